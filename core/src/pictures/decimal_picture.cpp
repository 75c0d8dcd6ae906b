// Decimal-format pictures: the symbols from options, taking a sub-picture apart, its checks
// (D3081 to D3093) and its analysis.
#include "pictures/decimal_picture.hpp"

#include <algorithm>
#include <numeric>
#include <optional>

#include "base/utf.hpp"

namespace qivra_core::pictures {

namespace {

thread_local std::size_t g_analyses = 0;

using Chars = Vec<char32_t>;
using View = std::basic_string_view<char32_t>;
using error::Code;

Chars decode(std::string_view text) {
    Chars out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(utf::decode(text, i));
    return out;
}

Text encode(View chars) {
    Text out;
    for (char32_t c : chars) utf::append_utf8(out, c);
    return out;
}

bool contains(View v, char32_t c) noexcept { return v.find(c) != View::npos; }

// The characters the analysis tells apart.
struct Classes {
    const Symbols& symbols;
    std::array<char32_t, 10> family;

    bool is_family(char32_t c) const noexcept {
        return std::find(family.begin(), family.end(), c) != family.end();
    }
    bool is_digit(char32_t c) const noexcept { return is_family(c) || c == symbols.digit; }
    bool is_active(char32_t c) const noexcept {
        return is_family(c) || c == symbols.decimal_separator || c == symbols.exponent_separator ||
               c == symbols.grouping_separator || c == symbols.digit || c == symbols.pattern_separator;
    }
    std::size_t count_family(View v) const noexcept {
        return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [&](char32_t c) { return is_family(c); }));
    }
    std::size_t count_digits(View v) const noexcept {
        return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [&](char32_t c) { return is_digit(c); }));
    }
};

// One sub-picture taken apart.
struct Parts {
    View sub_picture, prefix, suffix, active, mantissa, integer, fraction;
    std::optional<View> exponent;  // absent: no exponent part (not the same as empty)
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
    std::size_t begin = 0, end = sub.size();  // the active part
    if (first != sub.size()) {
        begin = first;
        end = last + 1;
    }
    p.prefix = sub.substr(0, begin);
    p.suffix = sub.substr(end);
    p.active = sub.substr(begin, end - begin);
    const std::size_t mark = sub.find(exp, begin);
    if (mark != View::npos && mark <= end) {
        // Inside the active part, or the suffix's first character.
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

// The code of the last failing check, or none.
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
        const View before = p.integer.substr(0, first_digit);
        if (classes.count_family(before) > 0) code = Code("D3090");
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

std::size_t gcd_all(const Vec<std::size_t>& positions) {
    std::size_t g = 0;
    for (std::size_t p : positions) g = std::gcd(g, p);
    return g;
}

Analysis analyse(const Parts& p, const Classes& classes) {
    const Symbols& s = classes.symbols;
    Analysis a;
    a.prefix = encode(p.prefix);
    a.suffix = encode(p.suffix);
    for (std::size_t i = 0; i < p.integer.size(); ++i)
        if (p.integer[i] == s.grouping_separator) a.integer_positions.push_back(classes.count_digits(p.integer.substr(i)));
    if (!a.integer_positions.empty()) {
        const std::size_t g = gcd_all(a.integer_positions);
        bool regular = g != 0;
        for (std::size_t i = 1; regular && i <= a.integer_positions.size(); ++i)
            regular = std::find(a.integer_positions.begin(), a.integer_positions.end(), i * g) !=
                      a.integer_positions.end();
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

}  // namespace

void Symbols::set(std::string_view option, std::string_view text) {
    if (text.empty()) return;
    if (option == "minus-sign") {
        minus_sign = Text(text);
        return;
    }
    std::size_t i = 0;
    const char32_t c = utf::decode(text, i);
    if (option == "decimal-separator") decimal_separator = c;
    else if (option == "grouping-separator") grouping_separator = c;
    else if (option == "exponent-separator") exponent_separator = c;
    else if (option == "percent") percent = c;
    else if (option == "per-mille") per_mille = c;
    else if (option == "zero-digit") zero_digit = c;
    else if (option == "digit") digit = c;
    else if (option == "pattern-separator") pattern_separator = c;
}

Result<Picture> analyse_picture(std::string_view text, const Symbols& symbols) {
    ++g_analyses;
    Picture picture;
    for (std::uint32_t k = 0; k < 10; ++k) {
        const std::uint32_t c = static_cast<std::uint32_t>(symbols.zero_digit) + k;
        picture.family[k] = c > 0x10FFFF || utf::is_surrogate(c) ? utf::kReplacementCharacter : c;
    }
    const Classes classes{symbols, picture.family};
    const Chars chars = decode(text);
    const View all(chars.data(), chars.size());

    // The sub-pictures, empty ones kept.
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

std::size_t analyses_made() noexcept { return g_analyses; }

}  // namespace qivra_core::pictures
