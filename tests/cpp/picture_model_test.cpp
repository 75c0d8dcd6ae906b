// The analyses of decimal-format, integer and date/time pictures, and the grouping of integer
// pictures, against models of their first, straightforward forms. Those rescanned the picture for
// every grouping separator and inserted separators one by one (quadratic in the picture's length);
// the analyses now make a fixed number of passes, and these tests keep them giving the same
// results and errors for every picture: random short pictures over every special character (and
// over symbols that coincide), and longer ones built to analyse cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>
#include <string>

#include "base/number_text.hpp"
#include "base/utf.hpp"
#include "pictures/datetime_picture.hpp"
#include "pictures/decimal_picture.hpp"
#include "pictures/integer_picture.hpp"

namespace {

using namespace qivra_core;
using pictures::Analysis;
using pictures::IntegerFormat;
using pictures::IntegerKind;
using pictures::Picture;
using pictures::Separator;
using pictures::Symbols;

// ---- The model of the decimal-format analysis, as first written. ----
namespace decimal_model {

using Chars = Vec<char32_t>;
using View = std::basic_string_view<char32_t>;
using error::Code;

Chars decode(std::string_view text) {
    Chars out;
    for (std::size_t i = 0; i < text.size();) out.push_back(utf::decode(text, i));
    return out;
}

Text encode(View chars) {
    Text out;
    for (char32_t c : chars) utf::append_utf8(out, c);
    return out;
}

bool contains(View v, char32_t c) { return v.find(c) != View::npos; }

struct Classes {
    const Symbols& symbols;
    std::array<char32_t, 10> family;

    bool is_family(char32_t c) const { return std::find(family.begin(), family.end(), c) != family.end(); }
    bool is_digit(char32_t c) const { return is_family(c) || c == symbols.digit; }
    bool is_active(char32_t c) const {
        return is_family(c) || c == symbols.decimal_separator || c == symbols.exponent_separator ||
               c == symbols.grouping_separator || c == symbols.digit || c == symbols.pattern_separator;
    }
    std::size_t count_family(View v) const {
        return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [&](char32_t c) { return is_family(c); }));
    }
    std::size_t count_digits(View v) const {
        return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [&](char32_t c) { return is_digit(c); }));
    }
};

struct Parts {
    View sub_picture, prefix, suffix, active, mantissa, integer, fraction;
    std::optional<View> exponent;
};

Parts take_apart(View sub, const Classes& classes) {
    Parts p;
    p.sub_picture = sub;
    const char32_t exp = classes.symbols.exponent_separator;
    const auto starts = [&](char32_t c) { return classes.is_active(c) && c != exp; };
    std::size_t first = sub.size(), last = sub.size();
    for (std::size_t i = 0; i < sub.size(); ++i)
        if (starts(sub[i])) {
            if (first == sub.size()) first = i;
            last = i;
        }
    std::size_t begin = 0, end = sub.size();
    if (first != sub.size()) {
        begin = first;
        end = last + 1;
    }
    p.prefix = sub.substr(0, begin);
    p.suffix = sub.substr(end);
    p.active = sub.substr(begin, end - begin);
    const std::size_t mark = sub.find(exp, begin);
    if (mark != View::npos && mark <= end) {
        p.mantissa = sub.substr(begin, mark - begin);
        p.exponent = mark < end ? sub.substr(mark + 1, end - mark - 1) : View();
    } else {
        p.mantissa = p.active;
    }
    const std::size_t point = p.mantissa.find(classes.symbols.decimal_separator);
    if (point != View::npos) {
        p.integer = p.mantissa.substr(0, point);
        p.fraction = p.mantissa.substr(point + 1);
    } else {
        p.integer = p.mantissa;
    }
    return p;
}

std::optional<Code> check(const Parts& p, const Classes& classes) {
    const Symbols& s = classes.symbols;
    const View sub = p.sub_picture;
    std::optional<Code> code;
    const auto count = [&](char32_t c) { return std::count(sub.begin(), sub.end(), c); };
    const std::size_t point = sub.find(s.decimal_separator);
    if (point != View::npos && sub.rfind(s.decimal_separator) != point) code = Code("D3081");
    if (count(s.percent) > 1) code = Code("D3082");
    if (count(s.per_mille) > 1) code = Code("D3083");
    if (contains(sub, s.percent) && contains(sub, s.per_mille)) code = Code("D3084");
    if (!std::any_of(p.mantissa.begin(), p.mantissa.end(), [&](char32_t c) { return classes.is_digit(c); }))
        code = Code("D3085");
    if (!std::all_of(p.active.begin(), p.active.end(), [&](char32_t c) { return classes.is_active(c); }))
        code = Code("D3086");
    if (point != View::npos && ((point > 0 && sub[point - 1] == s.grouping_separator) ||
                                (point + 1 < sub.size() && sub[point + 1] == s.grouping_separator)))
        code = Code("D3087");
    if (point == View::npos && !p.integer.empty() && p.integer.back() == s.grouping_separator) code = Code("D3088");
    for (std::size_t i = 0; i + 1 < sub.size(); ++i)
        if (sub[i] == s.grouping_separator && sub[i + 1] == s.grouping_separator) code = Code("D3089");
    if (const std::size_t first_digit = p.integer.find(s.digit); first_digit != View::npos) {
        if (classes.count_family(p.integer.substr(0, first_digit)) > 0) code = Code("D3090");
    }
    if (const std::size_t last_digit = p.fraction.rfind(s.digit); last_digit != View::npos) {
        if (classes.count_family(p.fraction.substr(last_digit + 1)) > 0) code = Code("D3091");
    }
    if (p.exponent && !p.exponent->empty() && (contains(sub, s.percent) || contains(sub, s.per_mille)))
        code = Code("D3092");
    if (p.exponent && (p.exponent->empty() || classes.count_family(*p.exponent) != p.exponent->size()))
        code = Code("D3093");
    return code;
}

Analysis analyse(const Parts& p, const Classes& classes) {
    const Symbols& s = classes.symbols;
    Analysis a;
    a.prefix = encode(p.prefix);
    a.suffix = encode(p.suffix);
    for (std::size_t i = 0; i < p.integer.size(); ++i)
        if (p.integer[i] == s.grouping_separator)
            a.integer_positions.push_back(classes.count_digits(p.integer.substr(i)));
    if (!a.integer_positions.empty()) {
        std::size_t g = 0;
        for (std::size_t q : a.integer_positions) g = std::gcd(g, q);
        bool regular = g != 0;
        for (std::size_t i = 1; regular && i <= a.integer_positions.size(); ++i)
            regular =
                std::find(a.integer_positions.begin(), a.integer_positions.end(), i * g) != a.integer_positions.end();
        a.regular_grouping = regular ? g : 0;
    }
    for (std::size_t i = 0; i < p.fraction.size(); ++i)
        if (p.fraction[i] == s.grouping_separator)
            a.fraction_positions.push_back(classes.count_digits(p.fraction.substr(0, i)));
    a.min_integer = classes.count_family(p.integer);
    a.scaling_factor = a.min_integer;
    a.max_fraction = classes.count_digits(p.fraction);
    a.min_fraction = classes.count_family(p.fraction);
    if (a.min_integer == 0 && a.max_fraction == 0) {
        if (p.exponent) a.min_fraction = a.max_fraction = 1;
        else a.min_integer = 1;
    }
    if (p.exponent && a.min_integer == 0 && contains(p.integer, s.digit)) a.min_integer = 1;
    if (a.min_integer == 0 && a.min_fraction == 0) a.min_fraction = 1;
    a.min_exponent = p.exponent ? classes.count_family(*p.exponent) : 0;
    a.has_percent = contains(p.sub_picture, s.percent);
    a.has_per_mille = contains(p.sub_picture, s.per_mille);
    return a;
}

Result<Picture> analyse_picture(std::string_view text, const Symbols& symbols) {
    Picture picture;
    for (std::uint32_t k = 0; k < 10; ++k) {
        const std::uint32_t c = static_cast<std::uint32_t>(symbols.zero_digit) + k;
        picture.family[k] = c > 0x10FFFF || utf::is_surrogate(c) ? utf::kReplacementCharacter : c;
    }
    const Classes classes{symbols, picture.family};
    const Chars chars = decode(text);
    const View all(chars.data(), chars.size());
    std::array<View, 2> subs;
    std::size_t count = 0, start = 0;
    for (std::size_t i = 0; i <= all.size(); ++i) {
        if (i < all.size() && all[i] != symbols.pattern_separator) continue;
        if (count == 2) return std::unexpected(Error("D3080"));
        subs[count++] = all.substr(start, i - start);
        start = i + 1;
    }
    std::array<Parts, 2> parts;
    for (std::size_t k = 0; k < count; ++k) parts[k] = take_apart(subs[k], classes);
    for (std::size_t k = 0; k < count; ++k)
        if (const std::optional<Code> code = check(parts[k], classes)) return std::unexpected(Error(*code));
    picture.positive = analyse(parts[0], classes);
    if (count == 2) {
        picture.negative = analyse(parts[1], classes);
    } else {
        picture.negative = picture.positive;
        picture.negative.prefix = symbols.minus_sign + picture.positive.prefix;
    }
    picture.symbols = symbols;
    picture.text = Text(text);
    return picture;
}

}  // namespace decimal_model

// ---- The model of the integer-picture analysis and of its grouped writing. ----
namespace integer_model {

constexpr std::array<char32_t, 37> kFamilyZeros = {
    0x0030, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66, 0x0CE6, 0x0D66,
    0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50,
    0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10,
};

char32_t family_zero(char32_t c) {
    for (char32_t zero : kFamilyZeros)
        if (c >= zero && c <= zero + 9) return zero;
    return 0;
}

Result<IntegerFormat> analyse(std::string_view picture) {
    IntegerFormat format;
    std::string_view main = picture;
    if (const std::size_t semicolon = picture.rfind(';'); semicolon != std::string_view::npos) {
        main = picture.substr(0, semicolon);
        format.ordinal = semicolon + 1 < picture.size() && picture[semicolon + 1] == 'o';
    }
    const auto named = [&](IntegerKind kind, pictures::NameCase name_case) {
        format.kind = kind;
        format.name_case = name_case;
        return format;
    };
    using pictures::NameCase;
    if (main == "A") return named(IntegerKind::Letters, NameCase::Upper);
    if (main == "a") return named(IntegerKind::Letters, NameCase::Lower);
    if (main == "I") return named(IntegerKind::Roman, NameCase::Upper);
    if (main == "i") return named(IntegerKind::Roman, NameCase::Lower);
    if (main == "W") return named(IntegerKind::Words, NameCase::Upper);
    if (main == "w") return named(IntegerKind::Words, NameCase::Lower);
    if (main == "Ww") return named(IntegerKind::Words, NameCase::Title);
    Vec<char32_t> chars;
    for (std::size_t i = 0; i < main.size();) chars.push_back(utf::decode(main, i));
    std::size_t position = 0;
    char32_t zero = 0;
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
        const char32_t c = *it;
        if (const char32_t z = family_zero(c)) {
            if (zero != 0 && z != zero) return std::unexpected(Error("D3131"));
            zero = z;
            ++format.mandatory_digits;
            ++position;
        } else if (c == U'#') {
            ++format.optional_digits;
            ++position;
        } else {
            format.separators.push_back({position, c});
        }
    }
    if (format.mandatory_digits == 0) {
        IntegerFormat unsupported;
        unsupported.ordinal = format.ordinal;
        unsupported.text = Text(main);
        return unsupported;
    }
    format.kind = IntegerKind::Decimal;
    format.zero_digit = zero;
    if (!format.separators.empty()) {
        const char32_t first = format.separators.front().character;
        const bool one_character = std::all_of(format.separators.begin(), format.separators.end(),
                                               [&](const Separator& s) { return s.character == first; });
        if (one_character) {
            std::size_t g = 0;
            for (const Separator& s : format.separators) g = std::gcd(g, s.position);
            bool regular = g > 0;
            for (std::size_t k = 1; regular && k <= format.separators.size(); ++k)
                regular = std::any_of(format.separators.begin(), format.separators.end(),
                                      [&](const Separator& s) { return s.position == g * k; });
            if (regular) {
                format.separators.assign(1, Separator{g, first});
                format.regular = true;
            }
        }
    }
    return format;
}

// The decimal writing of |v| by a Decimal format.
Text write_decimal(const IntegerFormat& format, double v) {
    const Text ascii = value::js_number(std::fabs(v));
    Vec<char32_t> chars;
    for (std::size_t k = ascii.size(); k < format.mandatory_digits; ++k) chars.push_back(U'0');
    for (char c : ascii) chars.push_back(static_cast<char32_t>(static_cast<unsigned char>(c)));
    const std::uint32_t shift = static_cast<std::uint32_t>(format.zero_digit) - U'0';
    if (shift != 0)
        for (char32_t& c : chars) {
            const std::uint32_t shifted = static_cast<std::uint32_t>(c) + shift;
            if (shifted <= 0x10FFFF && !utf::is_surrogate(shifted)) c = shifted;
        }
    const std::size_t n = chars.size();
    Text out;
    if (v < 0) out.push_back('-');
    if (format.separators.empty()) {
        for (char32_t c : chars) utf::append_utf8(out, c);
    } else if (format.regular) {
        const auto [k, s] = format.separators.front();
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0 && (n - i) % k == 0) utf::append_utf8(out, s);
            utf::append_utf8(out, chars[i]);
        }
    } else {
        Vec<char32_t> leading;
        Vec<Separator> pending;
        for (auto it = format.separators.rbegin(); it != format.separators.rend(); ++it) {
            if (it->position > n) {
                const std::size_t room = leading.size() + n;
                const std::size_t at = room > it->position ? room - it->position : 0;
                leading.insert(leading.begin() + static_cast<std::ptrdiff_t>(at), it->character);
            } else {
                pending.push_back(*it);
            }
        }
        for (char32_t c : leading) utf::append_utf8(out, c);
        std::size_t next = 0;
        for (std::size_t i = 0; i < n; ++i) {
            while (next < pending.size() && pending[next].position == n - i)
                utf::append_utf8(out, pending[next++].character);
            utf::append_utf8(out, chars[i]);
        }
        for (; next < pending.size(); ++next) utf::append_utf8(out, pending[next].character);
    }
    if (format.ordinal) {
        const char c = out.empty() ? '\0' : out.back();
        const char b = out.size() >= 2 ? out[out.size() - 2] : '\0';
        if (c >= '1' && c <= '3' && b != '1') out.append(c == '1' ? "st" : c == '2' ? "nd" : "rd");
        else out.append("th");
    }
    return out;
}

}  // namespace integer_model

// ---- The model of the date/time analysis, as first written (its integer pictures by the model
// above). ----
namespace datetime_model {

using namespace datetime;

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The components with a default presentation, and that default.
std::optional<std::string_view> default_presentation(char32_t c) noexcept {
    switch (c) {
        case U'Y':
        case U'M':
        case U'D':
        case U'd':
        case U'W':
        case U'w':
        case U'X':
        case U'x':
        case U'H':
        case U'h':
        case U'f': return "1";
        case U'F':
        case U'P':
        case U'C':
        case U'E': return "n";
        case U'm':
        case U's': return "01";
        case U'Z':
        case U'z': return "01:01";
        default: return std::nullopt;
    }
}

bool is_integer_component(char32_t c) noexcept {
    return c < 0x80 && std::string_view("YMDdFWwXxHhmsf").find(static_cast<char>(c)) != std::string_view::npos;
}

using Chars = Vec<char32_t>;

Text utf8(const Chars& chars, std::size_t from, std::size_t to) {
    Text out;
    for (std::size_t i = from; i < to && i < chars.size(); ++i) utf::append_utf8(out, chars[i]);
    return out;
}

// A width bound: absent for "*", for no text and for a text without a leading number.
std::optional<std::uint64_t> bound(const std::optional<Text>& text) {
    if (!text || *text == "*") return std::nullopt;
    const double v = pictures::js_parse_int(*text);
    if (std::isnan(v)) return std::nullopt;
    return v < 0 ? 0 : saturating_u64(v);
}

void add_literal(DateTimePicture& parts, std::string_view text) {
    if (text.empty()) return;
    Part part;
    part.literal.reserve(text.size());
    // "]]" stands for "]", read from the left without overlap.
    for (std::size_t i = 0; i < text.size(); ++i) {
        part.literal.push_back(text[i]);
        if (text[i] == ']' && i + 1 < text.size() && text[i + 1] == ']') ++i;
    }
    parts.push_back(std::move(part));
}

Result<Marker> analyse_marker(std::string_view text, Part* previous) {
    Chars chars;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = utf::decode(text, i);
        if (!is_white_space(c)) chars.push_back(c);
    }
    Marker m;
    m.component = chars.empty() ? U' ' : chars[0];

    std::size_t from = 1, to = chars.size();
    if (const auto comma = std::find(chars.rbegin(), chars.rend(), U','); comma != chars.rend()) {
        const std::size_t k = static_cast<std::size_t>(chars.rend() - comma) - 1;
        const auto dash = std::find(chars.begin() + static_cast<std::ptrdiff_t>(k) + 1, chars.end(), U'-');
        const std::size_t d = static_cast<std::size_t>(dash - chars.begin());
        std::optional<Text> max;
        if (dash != chars.end()) max = utf8(chars, d + 1, chars.size());
        m.width = Width{bound(utf8(chars, k + 1, d)), bound(max)};
        from = std::min<std::size_t>(1, k);
        to = std::max<std::size_t>(1, k);
    }
    const std::size_t length = to > from && from < chars.size() ? std::min(to, chars.size()) - from : 0;

    if (length == 0) {
        const auto fallback = default_presentation(m.component);
        if (!fallback) {
            Text component;
            utf::append_utf8(component, m.component);
            return std::unexpected(Error("D3132").with("value", std::move(component)));
        }
        m.presentation1 = Text(*fallback);
    } else {
        const char32_t last = chars[from + length - 1];
        if (length >= 2 && (last == U'a' || last == U'c' || last == U'o' || last == U't')) {
            m.presentation2 = last;
            m.presentation1 = utf8(chars, from, from + length - 1);
        } else {
            m.presentation1 = utf8(chars, from, from + length);
        }
    }

    const std::string_view p1 = m.presentation1;
    if (!p1.empty() && p1[0] == 'N') m.names = p1.size() >= 2 && p1[1] == 'n' ? NameCase::Title : NameCase::Upper;
    else if (!p1.empty() && p1[0] == 'n') m.names = NameCase::Lower;

    if (!m.names && is_integer_component(m.component)) {
        Text picture = m.presentation1;
        if (m.presentation2) {
            picture.push_back(';');
            utf::append_utf8(picture, *m.presentation2);
        }
        IntegerFormat format = QIVRA_TRY(integer_model::analyse(picture));
        if (m.width && m.width->min)
            format.mandatory_digits = std::max<std::uint64_t>(format.mandatory_digits, *m.width->min);
        if (m.component == U'Y') {
            if (m.width && m.width->max) {
                format.mandatory_digits = *m.width->max;
                m.year_digits = static_cast<std::int64_t>(std::min<std::uint64_t>(*m.width->max, INT64_MAX));
            } else {
                const std::size_t n = format.mandatory_digits + format.optional_digits;
                const bool overflow = n < format.mandatory_digits;
                if (!overflow && n == 2) m.year_digits = 2;
            }
        }
        // A numeric marker right after another makes the earlier one read a fixed number of digits.
        if (previous && previous->is_marker() && previous->marker->integer_format) {
            IntegerFormat& earlier = *previous->marker->integer_format;
            earlier.fixed_width = earlier.mandatory_digits;
        }
        m.integer_format = std::move(format);
    }
    if (m.component == U'Z' || m.component == U'z')
        m.integer_format = QIVRA_TRY(integer_model::analyse(m.presentation1));
    return m;
}

Result<DateTimePicture> analyse_datetime_picture(std::string_view picture) {
    DateTimePicture parts;
    std::size_t literal = 0, pos = 0;
    while (pos < picture.size()) {
        if (picture[pos] != '[') {
            ++pos;
            continue;
        }
        add_literal(parts, picture.substr(literal, pos - literal));
        if (pos + 1 < picture.size() && picture[pos + 1] == '[') {
            Part bracket;
            bracket.literal = "[";
            parts.push_back(std::move(bracket));
            pos += 2;
            literal = pos;
            continue;
        }
        const std::size_t close = picture.find(']', pos);
        if (close == std::string_view::npos) return std::unexpected(Error("D3135"));
        Part part;
        part.marker = QIVRA_TRY(
            analyse_marker(picture.substr(pos + 1, close - pos - 1), parts.empty() ? nullptr : &parts.back()));
        parts.push_back(std::move(part));
        pos = literal = close + 1;
    }
    add_literal(parts, picture.substr(literal));
    return parts;
}

}  // namespace datetime_model

// ---- Comparing. ----

std::string text_of(const Text& t) { return std::string(std::string_view(t)); }

std::string describe(const Analysis& a) {
    std::string out = "prefix=" + text_of(a.prefix) + " suffix=" + text_of(a.suffix) + " int=[";
    for (std::size_t p : a.integer_positions) out += std::to_string(p) + " ";
    out += "] frac=[";
    for (std::size_t p : a.fraction_positions) out += std::to_string(p) + " ";
    out += "] regular=" + std::to_string(a.regular_grouping) + " min_int=" + std::to_string(a.min_integer) +
           " scaling=" + std::to_string(a.scaling_factor) + " fraction=" + std::to_string(a.min_fraction) + "-" +
           std::to_string(a.max_fraction) + " exp=" + std::to_string(a.min_exponent) +
           " pct=" + std::to_string(a.has_percent) + " pm=" + std::to_string(a.has_per_mille);
    return out;
}

std::string describe(const Result<Picture>& p) {
    if (!p) return "error " + text_of(p.error().debug());
    std::string out = "family=";
    for (char32_t c : p->family) out += std::to_string(static_cast<std::uint32_t>(c)) + ",";
    return out + " +{" + describe(p->positive) + "} -{" + describe(p->negative) + "} text=" + text_of(p->text);
}

std::string describe(const IntegerFormat& f) {
    std::string out = "kind=" + std::to_string(static_cast<int>(f.kind)) +
                      " case=" + std::to_string(static_cast<int>(f.name_case)) + " text=" + text_of(f.text) +
                      " mandatory=" + std::to_string(f.mandatory_digits) +
                      " optional=" + std::to_string(f.optional_digits) +
                      " zero=" + std::to_string(static_cast<std::uint32_t>(f.zero_digit)) +
                      " ordinal=" + std::to_string(f.ordinal) + " regular=" + std::to_string(f.regular) +
                      " fixed=" + (f.fixed_width ? std::to_string(*f.fixed_width) : "-") + " seps=";
    for (const Separator& s : f.separators)
        out += std::to_string(s.position) + ":" + std::to_string(static_cast<std::uint32_t>(s.character)) + " ";
    return out;
}

std::string describe(const Result<IntegerFormat>& f) {
    if (!f) return "error " + text_of(f.error().debug());
    return describe(*f);
}

std::string describe(const Result<datetime::DateTimePicture>& parts) {
    if (!parts) return "error " + text_of(parts.error().debug());
    std::string out;
    for (const datetime::Part& part : *parts) {
        if (!part.is_marker()) {
            out += "<" + text_of(part.literal) + ">";
            continue;
        }
        const datetime::Marker& m = *part.marker;
        out += "[" + std::to_string(static_cast<std::uint32_t>(m.component)) + " p1=" + text_of(m.presentation1) +
               " p2=" + (m.presentation2 ? std::to_string(static_cast<std::uint32_t>(*m.presentation2)) : "-") +
               " names=" + (m.names ? std::to_string(static_cast<int>(*m.names)) : "-");
        if (m.width)
            out += " width=" + (m.width->min ? std::to_string(*m.width->min) : "*") + "-" +
                   (m.width->max ? std::to_string(*m.width->max) : "*");
        if (m.integer_format) out += " {" + describe(*m.integer_format) + "}";
        out += " year=" + std::to_string(m.year_digits) + "]";
    }
    return out;
}

// A random text of up to `max_length` characters from `alphabet`.
std::string random_text(std::mt19937_64& rng, std::u32string_view alphabet, std::size_t max_length) {
    std::uniform_int_distribution<std::size_t> length(0, max_length), pick(0, alphabet.size() - 1);
    Text out;
    for (std::size_t n = length(rng); n > 0; --n) utf::append_utf8(out, alphabet[pick(rng)]);
    return text_of(out);
}

TEST(PictureModel, DecimalAnalysisMatchesTheModelOverRandomPictures) {
    std::mt19937_64 rng(32);
    // Every special character of the default symbols, characters of another digit family, and
    // passive ones.
    const std::u32string_view specials = U".,e%\u2030019#;-x \u0660\u0669";
    const Symbols defaults;
    std::size_t valid = 0, regular = 0;
    for (int i = 0; i < 80000; ++i) {
        const std::string picture = random_text(rng, specials, i % 4 == 0 ? 24 : 8);
        const auto expected = decimal_model::analyse_picture(picture, defaults);
        const auto got = pictures::analyse_picture(picture, defaults);
        ASSERT_EQ(describe(got), describe(expected)) << picture;
        valid += expected.has_value();
        regular += expected && expected->positive.regular_grouping != 0;
    }
    // Pictures that pass the checks, with many grouping separators: groups of digits of one size
    // (regular grouping) or of mixed sizes, in the integer part and in the fraction.
    std::uniform_int_distribution<std::size_t> size(1, 4), groups(0, 12);
    const auto grouped = [&](char32_t digit, bool even) {
        Text out;
        const std::size_t g = size(rng);
        for (std::size_t k = groups(rng) + 1; k > 0; --k) {
            for (std::size_t n = even ? g : size(rng); n > 0; --n) utf::append_utf8(out, digit);
            if (k > 1) out.push_back(',');
        }
        return text_of(out);
    };
    for (int i = 0; i < 20000; ++i) {
        const bool even = i % 2 == 0;
        std::string picture = i % 3 == 0 ? "ab" : "";
        if (i % 4 != 0) picture += grouped(U'#', even) + ",";
        picture += grouped(U'0', even);
        if (i % 3 != 1) picture += "." + grouped(U'0', i % 5 == 0) + (i % 4 == 0 ? "," + grouped(U'#', false) : "");
        if (i % 5 == 0) picture += "e" + std::string(i % 3, '0');
        if (i % 7 == 0) picture += "%";
        if (i % 3 == 0) picture += ";(" + picture + ")";
        const auto expected = decimal_model::analyse_picture(picture, defaults);
        const auto got = pictures::analyse_picture(picture, defaults);
        ASSERT_EQ(describe(got), describe(expected)) << picture;
        valid += expected.has_value();
        regular += expected && expected->positive.regular_grouping != 0;
    }
    // Symbols drawn from a few characters, so that they often coincide (a grouping separator that
    // is also the digit sign or a family digit, a pattern separator that is the decimal one, ...).
    const std::u32string_view few = U".,#0;e5";
    std::uniform_int_distribution<std::size_t> pick(0, few.size() - 1);
    for (int i = 0; i < 40000; ++i) {
        Symbols symbols;
        symbols.decimal_separator = few[pick(rng)];
        symbols.grouping_separator = few[pick(rng)];
        symbols.exponent_separator = few[pick(rng)];
        symbols.digit = few[pick(rng)];
        symbols.pattern_separator = few[pick(rng)];
        symbols.zero_digit = few[pick(rng)];
        symbols.percent = few[pick(rng)];
        const std::string picture = random_text(rng, U".,#0;e5%x", 12);
        const auto expected = decimal_model::analyse_picture(picture, symbols);
        const auto got = pictures::analyse_picture(picture, symbols);
        ASSERT_EQ(describe(got), describe(expected)) << picture;
        valid += expected.has_value();
    }
    // The draws reach both outcomes and both kinds of grouping.
    EXPECT_GT(valid, 20000u);
    EXPECT_GT(regular, 4000u);
}

TEST(PictureModel, IntegerAnalysisAndWritingMatchTheModelOverRandomPictures) {
    std::mt19937_64 rng(3232);
    const std::u32string_view specials = U"0159#,. ;oaAiIwW\u0660\u0663x";
    const double numbers[] = {0, 5, 42, 123, 1234, 12345678, 9007199254740993.0, 1e21, -7, -1234.5};
    std::size_t irregular = 0;
    const auto compare = [&](const std::string& picture) {
        const auto expected = integer_model::analyse(picture);
        const auto got = pictures::analyse_integer_picture(picture);
        ASSERT_EQ(describe(got), describe(expected)) << picture;
        if (!expected || expected->kind != IntegerKind::Decimal) return;
        irregular += !expected->regular && !expected->separators.empty();
        for (double v : numbers) {
            const auto written = pictures::format_integer_with(*got, v);
            ASSERT_TRUE(written) << picture;
            ASSERT_EQ(text_of(*written), text_of(integer_model::write_decimal(*expected, v))) << picture << " " << v;
        }
    };
    for (int i = 0; i < 40000; ++i) compare(random_text(rng, specials, i % 4 == 0 ? 24 : 8));
    // Separators well beyond the digits of small numbers, of one character or of several.
    std::uniform_int_distribution<std::size_t> size(0, 30);
    for (int i = 0; i < 12000; ++i) {
        const std::u32string_view separators = i % 2 == 0 ? std::u32string_view(U",") : std::u32string_view(U",. ");
        Text picture;
        for (std::size_t k = size(rng); k > 0; --k) {
            utf::append_utf8(picture, k % 3 == 0 ? U'0' : U'#');
            if (size(rng) < 12) utf::append_utf8(picture, separators[size(rng) % separators.size()]);
            if (size(rng) < 3) utf::append_utf8(picture, separators[size(rng) % separators.size()]);
        }
        picture.push_back('0');
        if (i % 7 == 0) picture.append(";o");
        compare(text_of(picture));
    }
    EXPECT_GT(irregular, 12000u);
}

TEST(PictureModel, DateTimeAnalysisMatchesTheModelOverRandomPictures) {
    std::mt19937_64 rng(3233);
    std::size_t markers = 0;
    const auto compare = [&](const std::string& picture) {
        const auto expected = datetime_model::analyse_datetime_picture(picture);
        ASSERT_EQ(describe(datetime::analyse_datetime_picture(picture)), describe(expected)) << picture;
        if (expected)
            markers += static_cast<std::size_t>(std::count_if(expected->begin(), expected->end(),
                                                              [](const datetime::Part& p) { return p.is_marker(); }));
    };
    // Any text over the special characters.
    for (int i = 0; i < 40000; ++i)
        compare(random_text(rng, U"[]YMDdFwHhPmsfZzE01#,-*;onNat 2\u0660", i % 4 == 0 ? 40 : 12));
    // Markers of a known component with random modifiers and widths, between literals.
    const std::u32string_view components = U"YMDdFWwXxHhPmsfZzCE";
    std::uniform_int_distribution<std::size_t> component(0, components.size() - 1), count(0, 5);
    for (int i = 0; i < 20000; ++i) {
        Text picture;
        for (std::size_t k = count(rng) + 1; k > 0; --k) {
            picture.append(random_text(rng, U"-: ]T", 2));
            picture.push_back('[');
            utf::append_utf8(picture, components[component(rng)]);
            picture.append(random_text(rng, U"01#,;NnIiWwAaotc9 \u0660", 5));
            if (count(rng) < 2) picture.append("," + random_text(rng, U"0123*-x ", 5));
            picture.push_back(']');
        }
        compare(text_of(picture));
    }
    EXPECT_GT(markers, 40000u);
}

}  // namespace
