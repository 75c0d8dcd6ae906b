// The analyses of decimal-format, integer and date/time pictures, and the writing of decimal integer
// pictures, against models written rule by rule from the description of the picture languages
// rather than from the product: plain code over UTF-32 strings that rescans wherever a rule reads
// that way, with no polls. The product makes a fixed number of passes per picture; random short
// pictures over every special character (and over symbols that coincide) and longer ones built to
// analyse cleanly reach the corners that the case tables cannot list.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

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
using pictures::NameCase;
using pictures::Picture;
using pictures::Separator;
using pictures::Symbols;

using U32 = std::u32string;
// Short for the value that find and rfind return when nothing matches; in substr it also means up
// to the end, which the models rely on when a separator is absent.
constexpr std::size_t npos = U32::npos;

U32 to_u32(std::string_view text) {
    U32 out;
    // The call to decode moves i past the character it reads, so the loop has no step of its own.
    for (std::size_t i = 0; i < text.size();) out.push_back(utf::decode(text, i));
    return out;
}

Text to_utf8(const U32& chars) {
    Text out;
    for (char32_t c : chars) utf::append_utf8(out, c);
    return out;
}

bool has(const U32& text, char32_t c) { return text.find(c) != npos; }

// ---- Decimal-format pictures. ----
namespace decimal_model {

// One subpicture cut into pieces. whole is prefix, active and suffix in that order; mantissa and
// exponent come from the active part, and integer and fraction from the mantissa. With the usual
// symbols "ab#,##0.00e0%" gives prefix "ab", suffix "%", mantissa "#,##0.00", exponent "0",
// integer "#,##0" and fraction "00". fraction is empty both without a decimal separator and with
// nothing after it.
struct Taken {
    U32 whole, prefix, suffix, active, mantissa, integer, fraction;
    std::optional<U32> exponent;  // absent: no exponent part; empty: a mark with nothing after it
};

// The rules for one set of symbols. The symbols are held by reference, so they must outlive the
// object, and family must hold its ten characters before a method is called, since digit tests
// look there.
struct Rules {
    const Symbols& s;
    U32 family;

    bool in_family(char32_t c) const { return has(family, c); }
    bool digit_char(char32_t c) const { return in_family(c) || c == s.digit; }
    // Percent and per-mille signs are not active, so at the ends of a subpicture they fall into
    // the prefix or suffix; between active characters they make check report D3086.
    bool active(char32_t c) const {
        return in_family(c) || c == s.decimal_separator || c == s.exponent_separator || c == s.grouping_separator ||
               c == s.digit || c == s.pattern_separator;
    }
    std::size_t count_family(const U32& t) const {
        return static_cast<std::size_t>(std::count_if(t.begin(), t.end(), [&](char32_t c) { return in_family(c); }));
    }
    std::size_t count_digit_chars(const U32& t) const {
        return static_cast<std::size_t>(std::count_if(t.begin(), t.end(), [&](char32_t c) { return digit_char(c); }));
    }

    // With no active character, prefix and suffix stay empty and the active part is the whole
    // text: "abc" then goes to check as a mantissa without digits and ends as D3086.
    Taken take_apart(const U32& sub) const {
        Taken p;
        p.whole = sub;
        // The exponent separator counts as passive at the two ends.
        std::optional<std::size_t> first, last;
        for (std::size_t i = 0; i < sub.size(); ++i)
            if (active(sub[i]) && sub[i] != s.exponent_separator) {
                if (!first) first = i;
                last = i;
            }
        if (first) {
            p.prefix = sub.substr(0, *first);
            p.suffix = sub.substr(*last + 1);
        }
        p.active = sub.substr(p.prefix.size(), sub.size() - p.prefix.size() - p.suffix.size());
        const std::size_t start = p.prefix.size(), stop = start + p.active.size();
        // The search starts after the prefix, so an exponent separator in leading text is never
        // the mark. One directly behind the last active character still counts, although it lies
        // in the suffix: "0e" has mantissa "0" and an empty exponent. In "0 e" the mark is further
        // off and remains plain suffix text.
        const std::size_t mark = sub.find(s.exponent_separator, start);
        if (mark != npos && (mark < stop || (mark == stop && !p.suffix.empty()))) {
            p.mantissa = sub.substr(start, mark - start);
            // A mark at stop has no active character after it, so the exponent is present but
            // empty, which check turns into D3093; an absent exponent is valid.
            p.exponent = mark < stop ? sub.substr(mark + 1, stop - mark - 1) : U32();
        } else {
            p.mantissa = p.active;
        }
        const std::size_t point = p.mantissa.find(s.decimal_separator);
        // Without a decimal separator point is npos and this takes the whole mantissa.
        p.integer = p.mantissa.substr(0, point);
        if (point != npos) p.fraction = p.mantissa.substr(point + 1);
        return p;
    }

    // Every check runs; the last one to fail names the error.
    std::optional<error::Code> check(const Taken& p) const {
        // The counts run over the whole subpicture, prefix and suffix included, because percent
        // and per-mille signs normally stand there. Later failures overwrite earlier ones, so the
        // order of these statements decides the reported code and must not change: "%%" fails
        // D3082, D3085 and D3086, and reports D3086.
        const U32& w = p.whole;
        const auto occurrences = [&](char32_t c) { return std::count(w.begin(), w.end(), c); };
        std::optional<error::Code> code;
        if (w.find(s.decimal_separator) != w.rfind(s.decimal_separator)) code = error::Code("D3081");
        if (occurrences(s.percent) >= 2) code = error::Code("D3082");
        if (occurrences(s.per_mille) >= 2) code = error::Code("D3083");
        if (has(w, s.percent) && has(w, s.per_mille)) code = error::Code("D3084");
        if (std::none_of(p.mantissa.begin(), p.mantissa.end(), [&](char32_t c) { return digit_char(c); }))
            code = error::Code("D3085");
        if (!std::all_of(p.active.begin(), p.active.end(), [&](char32_t c) { return active(c); }))
            code = error::Code("D3086");
        // A grouping separator may not touch the decimal one on either side, so "0,.0" and "0.,0"
        // both fail. The index tests keep the look to the left and right inside the text.
        if (const std::size_t at = w.find(s.decimal_separator); at != npos) {
            const bool before = at > 0 && w[at - 1] == s.grouping_separator;
            const bool after = at + 1 < w.size() && w[at + 1] == s.grouping_separator;
            if (before || after) code = error::Code("D3087");
        }
        // Only asked without a decimal separator; with one, the neighbour test above already
        // covers the end of the integer part. "0," fails here.
        if (!has(w, s.decimal_separator) && !p.integer.empty() && p.integer.back() == s.grouping_separator)
            code = error::Code("D3088");
        if (w.find(U32{s.grouping_separator, s.grouping_separator}) != npos) code = error::Code("D3089");
        if (const std::size_t at = p.integer.find(s.digit); at != npos && count_family(p.integer.substr(0, at)) > 0)
            code = error::Code("D3090");
        if (const std::size_t at = p.fraction.rfind(s.digit); at != npos && count_family(p.fraction.substr(at + 1)) > 0)
            code = error::Code("D3091");
        if (p.exponent && !p.exponent->empty() && (has(w, s.percent) || has(w, s.per_mille)))
            code = error::Code("D3092");
        // A present exponent needs at least one character, and each must be a family digit: "0e"
        // and "0e#" fail, "0e00" passes.
        if (p.exponent && (p.exponent->empty() || count_family(*p.exponent) != p.exponent->size()))
            code = error::Code("D3093");
        return code;
    }

    // Turns a subpicture that passed check into the numbers used for writing. "#,##0.00" gives
    // integer position 3, regular grouping 3, at least one integer digit and exactly two fraction
    // digits.
    Analysis analyse(const Taken& p) const {
        Analysis a;
        a.prefix = to_utf8(p.prefix);
        a.suffix = to_utf8(p.suffix);
        // A position is the number of digit characters to the right of the separator. "#,##,000"
        // yields 5 and then 3.
        for (std::size_t i = 0; i < p.integer.size(); ++i)
            if (p.integer[i] == s.grouping_separator)
                a.integer_positions.push_back(count_digit_chars(p.integer.substr(i)));
        if (!a.integer_positions.empty()) {
            // Starting from zero works because gcd(0, x) is x.
            const std::size_t g =
                std::accumulate(a.integer_positions.begin(), a.integer_positions.end(), std::size_t{0},
                                [](std::size_t x, std::size_t y) { return std::gcd(x, y); });
            // Grouping is regular when each multiple of g, up to as many as there are separators,
            // is itself a position. 6 and 3 give g = 3 with 3 and 6 both present, so 3 is kept; 5
            // and 3 give g = 1, but 1 is missing, so the result is 0.
            bool regular = g != 0;
            for (std::size_t i = 1; i <= a.integer_positions.size(); ++i)
                if (std::count(a.integer_positions.begin(), a.integer_positions.end(), i * g) == 0) regular = false;
            a.regular_grouping = regular ? g : 0;
        }
        // In the fraction the count runs the other way, over the digit characters to the left:
        // "0.00,00" yields 2.
        for (std::size_t i = 0; i < p.fraction.size(); ++i)
            if (p.fraction[i] == s.grouping_separator)
                a.fraction_positions.push_back(count_digit_chars(p.fraction.substr(0, i)));
        a.min_integer = count_family(p.integer);
        // Taken before the adjustments below, which may still raise min_integer: the picture "#"
        // ends with a minimum of 1 but a scaling factor of 0.
        a.scaling_factor = a.min_integer;
        a.max_fraction = count_digit_chars(p.fraction);
        a.min_fraction = count_family(p.fraction);
        // A picture with neither a mandatory integer digit nor any fraction digit would allow an
        // empty number. With an exponent it gets one fraction digit, otherwise one integer digit.
        if (a.min_integer == 0 && a.max_fraction == 0) {
            if (p.exponent) {
                a.min_fraction = 1;
                a.max_fraction = 1;
            } else {
                a.min_integer = 1;
            }
        }
        // This runs after the step above and can add to it: "#e0" first gets one fraction digit
        // and then, for its "#", one integer digit as well.
        if (p.exponent && a.min_integer == 0 && has(p.integer, s.digit)) a.min_integer = 1;
        // Catches what is still without a mandatory digit, such as "#.#", whose fraction minimum
        // becomes 1.
        if (a.min_integer == 0 && a.min_fraction == 0) a.min_fraction = 1;
        a.min_exponent = p.exponent ? count_family(*p.exponent) : 0;
        a.has_percent = has(p.whole, s.percent);
        a.has_per_mille = has(p.whole, s.per_mille);
        return a;
    }
};

// Splits the picture, takes each subpicture apart, checks them all and only then analyses them.
// The first subpicture that fails supplies the error, even if the second fails too.
Result<Picture> analyse_picture(std::string_view text, const Symbols& symbols) {
    Rules rules{symbols, U32()};
    for (std::uint32_t k = 0; k < 10; ++k) {
        const std::uint32_t c = static_cast<std::uint32_t>(symbols.zero_digit) + k;
        // Counting up from the zero digit can run into the surrogates or past the last code point.
        // Such values are no characters, so U+FFFD takes their place.
        rules.family.push_back(c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{c});
    }
    const U32 chars = to_u32(text);
    // The list starts with one empty subpicture, so n pattern separators give n + 1 of them. An
    // empty picture is therefore one empty subpicture, which fails with D3085.
    std::vector<U32> subs(1);
    for (char32_t c : chars) {
        if (c == symbols.pattern_separator) subs.emplace_back();
        else subs.back().push_back(c);
    }
    // Too many subpictures are reported before any of them is checked, whatever else is wrong with
    // them.
    if (subs.size() > 2) return std::unexpected(Error("D3080"));
    std::vector<Taken> taken;
    for (const U32& sub : subs) taken.push_back(rules.take_apart(sub));
    for (const Taken& t : taken)
        if (const auto code = rules.check(t)) return std::unexpected(Error(*code));
    Picture picture;
    std::copy(rules.family.begin(), rules.family.end(), picture.family.begin());
    picture.positive = rules.analyse(taken[0]);
    if (taken.size() == 2) {
        picture.negative = rules.analyse(taken[1]);
    } else {
        // Without a second subpicture negative numbers use the positive analysis, with the minus
        // sign put in front of its prefix: "$0" gives the negative prefix "-$".
        picture.negative = picture.positive;
        picture.negative.prefix = symbols.minus_sign;
        picture.negative.prefix.append(picture.positive.prefix);
    }
    picture.symbols = symbols;
    picture.text = Text(text);
    return picture;
}

}  // namespace decimal_model

// ---- Integer pictures: their analysis, and the writing of decimal ones. ----
namespace integer_model {

// The zeros of the 37 decimal digit families, in the order a character is looked up in.
constexpr char32_t kZeros[] = {
    0x0030, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66, 0x0CE6, 0x0D66,
    0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50,
    0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10,
};

std::optional<char32_t> zero_of(char32_t c) {
    // The subtraction is unsigned, so a character below a zero wraps round to a huge number and
    // fails the test. One comparison thus covers both ends: U+0663 less U+0660 is 3, a match.
    const auto* found = std::find_if(std::begin(kZeros), std::end(kZeros), [&](char32_t z) { return c - z < 10; });
    if (found == std::end(kZeros)) return std::nullopt;
    return *found;
}

Result<IntegerFormat> analyse(const U32& picture) {
    IntegerFormat f;
    U32 main = picture;
    // Only the last semicolon starts the modifier, and only its first character matters. "1;2;o"
    // is ordinal with the main part "1;2", whose remaining semicolon then counts as a separator.
    if (const std::size_t semicolon = picture.rfind(U';'); semicolon != npos) {
        main = picture.substr(0, semicolon);
        f.ordinal = picture.substr(semicolon + 1).starts_with(U'o');
    }
    struct Named {
        std::u32string_view text;
        IntegerKind kind;
        NameCase name_case;
    };
    static constexpr Named kNamed[] = {
        {U"A", IntegerKind::Letters, NameCase::Upper}, {U"a", IntegerKind::Letters, NameCase::Lower},
        {U"I", IntegerKind::Roman, NameCase::Upper},   {U"i", IntegerKind::Roman, NameCase::Lower},
        {U"W", IntegerKind::Words, NameCase::Upper},   {U"w", IntegerKind::Words, NameCase::Lower},
        {U"Ww", IntegerKind::Words, NameCase::Title},
    };
    // Named presentations need an exact match of the main part; "Aa" is none and goes on to the
    // digit scan. The ordinal flag set above is kept on this return.
    for (const Named& named : kNamed)
        if (main == named.text) {
            f.kind = named.kind;
            f.name_case = named.name_case;
            return f;
        }
    std::size_t position = 0;
    std::optional<char32_t> family;
    // Read from right to left, so that position is always the number of digits already seen to the
    // right. In "#,##0" the comma comes after three of them and gets position 3. Separators are
    // therefore stored with the rightmost first, an order that write_decimal reverses.
    for (std::size_t k = main.size(); k-- > 0;) {
        const char32_t c = main[k];
        if (const auto zero = zero_of(c)) {
            // All mandatory digits must come from one family: "0" together with U+0660 is D3131.
            // Optional "#" signs belong to none.
            if (family && *family != *zero) return std::unexpected(Error("D3131"));
            family = zero;
            ++f.mandatory_digits;
            ++position;
        } else if (c == U'#') {
            ++f.optional_digits;
            ++position;
        } else {
            f.separators.push_back(Separator{position, c});
        }
    }
    if (f.mandatory_digits == 0) {
        // Without a mandatory digit the result starts from a fresh format, so the optional digits
        // and separators gathered so far are dropped; just the ordinal flag and the text are
        // carried over.
        IntegerFormat unsupported;
        unsupported.ordinal = f.ordinal;
        unsupported.text = to_utf8(main);
        return unsupported;
    }
    f.kind = IntegerKind::Decimal;
    f.zero_digit = *family;
    // Grouping can be regular only with a single separator character. The predicate reads element
    // 0, which is fine for an empty list because it then never runs.
    const bool one_character = std::all_of(f.separators.begin(), f.separators.end(), [&](const Separator& s) {
        return s.character == f.separators[0].character;
    });
    if (!f.separators.empty() && one_character) {
        std::size_t g = 0;
        for (const Separator& s : f.separators) g = std::gcd(g, s.position);
        // A separator behind the last digit has position 0. If all are there, g is 0 and the
        // format stays irregular, so write_decimal never takes a remainder by zero.
        bool regular = g > 0;
        for (std::size_t k = 1; k <= f.separators.size(); ++k)
            if (std::none_of(f.separators.begin(), f.separators.end(),
                             [&](const Separator& s) { return s.position == g * k; }))
                regular = false;
        if (regular) {
            // One entry now stands for the whole series: "#,###,##0" has positions 3 and 6 and
            // becomes a single comma at 3, which also repeats for numbers longer than the picture.
            f.separators = {Separator{g, f.separators[0].character}};
            f.regular = true;
        }
    }
    return f;
}

// |v| by a Decimal format, a "-" in front when v < 0.
Text write_decimal(const IntegerFormat& f, double v) {
    U32 chars = to_u32(value::js_number(std::fabs(v)));
    // Padding comes before the digits are shifted to their family and before grouping, so the
    // added zeros are treated like the others: 5 with three mandatory digits becomes "005".
    if (chars.size() < f.mandatory_digits) chars.insert(0, f.mandatory_digits - chars.size(), U'0');
    for (char32_t& c : chars) {
        // Every character moves by the distance between the family's zero and "0", not just the
        // digits: for U+0660 the "5" becomes U+0665. A character whose shifted value would be no
        // valid code point stays as it is.
        const std::uint32_t shifted = static_cast<std::uint32_t>(c) + (f.zero_digit - U'0');
        if (shifted <= 0x10FFFF && !(shifted >= 0xD800 && shifted <= 0xDFFF)) c = shifted;
    }
    const std::size_t n = chars.size();
    U32 out;
    if (f.separators.empty()) {
        out = chars;
    } else if (f.regular) {
        const Separator s = f.separators[0];
        // The first character goes out before the loop so that no separator can stand in front of
        // it. Seven digits at interval 3 get one where 6 and 3 characters remain: "1234567"
        // becomes "1,234,567".
        out.push_back(chars[0]);
        for (std::size_t i = 1; i < n; ++i) {
            if ((n - i) % s.position == 0) out.push_back(s.character);
            out.push_back(chars[i]);
        }
    } else {
        U32 prefix;
        std::vector<Separator> pending;
        // Walking the list backwards visits the separators in picture order, from the largest
        // position down. Those beyond the number's length go to the prefix, the others wait in
        // pending in that same order.
        for (std::size_t k = f.separators.size(); k-- > 0;) {
            const Separator& s = f.separators[k];
            if (s.position > n) {
                // The insertion point is counted from the right end of prefix and number together,
                // with separators already placed included, and is held at 0. For two digits and
                // the separators ".", " " and "," at 5, 4 and 3, the prefix grows from "." to " ."
                // to " ,.".
                const std::size_t room = prefix.size() + n;
                prefix.insert(room > s.position ? room - s.position : 0, 1, s.character);
            } else {
                pending.push_back(s);
            }
        }
        out = prefix;
        for (std::size_t i = 0; i < n; ++i) {
            // Here n - i is the number of characters still to write. The loop is a while because a
            // picture may have several separators in one place, and all of them go out before the
            // next digit.
            while (!pending.empty() && pending.front().position == n - i) {
                out.push_back(pending.front().character);
                pending.erase(pending.begin());
            }
            out.push_back(chars[i]);
        }
        // Whatever is still pending has position 0, a separator after the picture's last digit:
        // "0," writes 5 as "5,".
        for (const Separator& s : pending) out.push_back(s.character);
    }
    if (f.ordinal) {
        // The suffix is chosen from the written text, after shifting and grouping. A "1" before
        // the last digit keeps "th", so 21 gives "21st" but 11 gives "11th". The comparisons are
        // with ASCII digits, so other families get "th".
        const char32_t c = out.empty() ? 0 : out.back();
        const char32_t b = out.size() >= 2 ? out[out.size() - 2] : 0;
        const char32_t* suffix = U"th";
        if (b != U'1' && c == U'1') suffix = U"st";
        if (b != U'1' && c == U'2') suffix = U"nd";
        if (b != U'1' && c == U'3') suffix = U"rd";
        out += suffix;
    }
    // The sign is added last so that it counts neither for padding nor for grouping: -1234 with
    // "#,##0" is "-1,234".
    if (v < 0) out.insert(out.begin(), U'-');
    return to_utf8(out);
}

}  // namespace integer_model

// ---- Date/time pictures (their integer pictures by the model above). ----
namespace datetime_model {

using datetime::DateTimePicture;
using datetime::Marker;
using datetime::Part;
using datetime::Width;

constexpr std::u32string_view kWhiteSpace =
    U"\u0009\u000A\u000B\u000C\u000D\u0020\u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
    U"\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";

// The components with a default first presentation, and those defaults, in one order.
constexpr std::u32string_view kDefaulted = U"YMDdFWwXxHhPmsfZzCE";
// Entry k belongs to character k of kDefaulted, so both must be edited together. F, P, C and E
// default to lower-case names, m and s to two digits.
constexpr std::string_view kDefaults[] = {"1", "1", "1",  "1",  "n", "1",     "1",     "1", "1", "1",
                                          "1", "n", "01", "01", "1", "01:01", "01:01", "n", "n"};
// Catches an entry added to only one of the two lists; a wrong order would still compile.
static_assert(std::size(kDefaults) == kDefaulted.size());

// Components whose presentation is read as an integer picture unless it asks for names. Z and z
// are handled separately at the end of analyse_marker.
constexpr std::u32string_view kIntegerComponents = U"YMDdFWwXxHhmsf";

// Skips leading white space, takes one optional sign and then decimal digits, and ignores the
// rest: "12x" is 12. Without a digit the result is NaN, which bound reads as no limit.
double js_parse_int(const U32& text) {
    std::size_t i = 0;
    while (i < text.size() && kWhiteSpace.find(text[i]) != npos) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == U'+' || text[i] == U'-')) negative = text[i++] == U'-';
    std::string digits;
    while (i < text.size() && text[i] >= U'0' && text[i] <= U'9') digits.push_back(static_cast<char>(text[i++]));
    if (digits.empty()) return std::numeric_limits<double>::quiet_NaN();
    double v = 0;
    // The text holds nothing but digits, so the only possible failure is a value out of range.
    // from_chars leaves v untouched then, hence the explicit infinity.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec != std::errc())
        v = std::numeric_limits<double>::infinity();  // too many digits for a double
    return negative ? -v : v;
}

// No limit results from an absent text, "*" or a text without a number. Other values are clamped
// to the range of the result: "2--3" has the maximum "-3", which becomes 0.
std::optional<std::uint64_t> bound(const std::optional<U32>& text) {
    if (!text || *text == U"*") return std::nullopt;
    const double v = js_parse_int(*text);
    if (std::isnan(v)) return std::nullopt;
    if (v <= 0) return 0;
    // The constant is 2 to the power of 64. Converting a double of that size or more to the
    // integer type is undefined, so the test has to come before the cast; it takes in infinity
    // too.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Reads the text between the brackets: component, presentation, optional second modifier and
// width. It may also change the part before it, because an integer marker directly after another
// one fixes the width of the earlier number.
Result<Marker> analyse_marker(const U32& text, Part* previous) {
    U32 chars;
    for (char32_t c : text)
        if (kWhiteSpace.find(c) == npos) chars.push_back(c);
    Marker m;
    // Spaces were removed above, so a blank component can only mean an empty marker. It has no
    // default, and "[]" thus ends as D3132.
    m.component = chars.empty() ? U' ' : chars[0];

    U32 presentation = chars.size() >= 2 ? chars.substr(1) : U32();
    // The last comma starts the width, which leaves earlier ones to the presentation: "Y#,##0,2-4"
    // has the presentation "#,##0" and the width 2 to 4.
    if (const std::size_t k = chars.rfind(U','); k != npos) {
        const U32 width = chars.substr(k + 1);
        const std::size_t dash = width.find(U'-');
        std::optional<U32> max;
        if (dash != npos) max = width.substr(dash + 1);
        m.width = Width{bound(width.substr(0, dash)), bound(max)};
        // If the comma is the very first character it is also the component. Ordering the two ends
        // makes the presentation "," in that case, where a plain k - 1 would wrap round.
        const std::size_t from = std::min<std::size_t>(1, k), to = std::max<std::size_t>(1, k);
        presentation = chars.substr(from, to - from);
    }

    if (presentation.empty()) {
        const std::size_t at = kDefaulted.find(m.component);
        // An unknown component is an error only without a presentation: "[Q]" fails here, while
        // "[Q1]" passes the analysis.
        if (at == npos) return std::unexpected(Error("D3132").with("value", to_utf8(U32(1, m.component))));
        m.presentation1 = Text(kDefaults[at]);
    } else if (presentation.size() >= 2 && U32(U"acot").find(presentation.back()) != npos) {
        // A modifier needs something before it: "1o" splits into "1" and "o", but a lone "a"
        // remains the first presentation and means letters.
        m.presentation2 = presentation.back();
        m.presentation1 = to_utf8(presentation.substr(0, presentation.size() - 1));
    } else {
        m.presentation1 = to_utf8(presentation);
    }

    const U32 p1 = to_u32(m.presentation1);
    if (p1.starts_with(U'N')) m.names = p1.starts_with(U"Nn") ? NameCase::Title : NameCase::Upper;
    else if (p1.starts_with(U'n')) m.names = NameCase::Lower;

    if (!m.names && kIntegerComponents.find(m.component) != npos) {
        U32 picture = p1;
        // The modifier is passed on in integer picture syntax, so "1" with "o" is analysed as
        // "1;o" and becomes ordinal. Being added at the end, its semicolon is the last one, which
        // is the one that counts there.
        if (m.presentation2) picture += U32{U';', *m.presentation2};
        IntegerFormat f = QIVRA_TRY(integer_model::analyse(picture));
        // A minimum width can only raise the number of mandatory digits: "[D1,2]" writes at least
        // two, "[D001,2]" still three.
        if (m.width && m.width->min) f.mandatory_digits = std::max<std::size_t>(f.mandatory_digits, *m.width->min);
        if (m.component == U'Y') {
            if (m.width && m.width->max) {
                // For years the maximum width replaces the digit count, even one just raised by
                // the minimum, and also says how many digits of the year are kept. year_digits is
                // signed, hence the cap.
                f.mandatory_digits = *m.width->max;
                m.year_digits = static_cast<std::int64_t>(std::min<std::uint64_t>(*m.width->max, INT64_MAX));
            } else {
                std::size_t n = f.mandatory_digits + f.optional_digits;
                // A huge minimum width can make the sum wrap round. A sum smaller than one of its
                // terms shows that, and the largest value is used instead.
                if (n < f.mandatory_digits) n = std::numeric_limits<std::size_t>::max();
                if (n >= 2) m.year_digits = static_cast<std::int64_t>(std::min<std::size_t>(n, INT64_MAX));
                // Open: the rule keeps n trailing digits for every n of 2 or more ('[Y0001]' writes
                // the year 12345 as 2345), while the product keeps them only for n = 2 and writes
                // other years whole, as tests/cases/builtins_dates.json pins. Until that is settled
                // the model follows the product here.
                if (n > 2) m.year_digits = -1;
            }
        }
        // In "[H01][m01]" reading the second marker fixes the first at 2 digits, since nothing
        // else separates the two numbers. A literal between them is a part of its own, so previous
        // is then no marker and nothing changes.
        if (previous && previous->marker && previous->marker->integer_format) {
            IntegerFormat& earlier = *previous->marker->integer_format;
            earlier.fixed_width = earlier.mandatory_digits;
        }
        m.integer_format = std::move(f);
    }
    // Offsets are analysed from the first presentation alone, so a second modifier never makes
    // them ordinal, and names do not prevent this step.
    if (m.component == U'Z' || m.component == U'z') m.integer_format = QIVRA_TRY(integer_model::analyse(p1));
    return m;
}

Result<DateTimePicture> analyse(std::string_view picture_text) {
    const U32 picture = to_u32(picture_text);
    DateTimePicture parts;
    // Adds the characters in [from, to) as one literal. An empty range adds no part, which keeps
    // adjacent markers adjacent, and a doubled "]" is written once: "a]]b" becomes "a]b".
    const auto flush = [&](std::size_t from, std::size_t to) {
        if (to <= from) return;
        U32 text;
        for (std::size_t i = from; i < to; ++i) {
            text.push_back(picture[i]);
            if (picture[i] == U']' && i + 1 < to && picture[i + 1] == U']') ++i;
        }
        Part part;
        part.literal = to_utf8(text);
        parts.push_back(std::move(part));
    };
    std::size_t literal = 0, pos = 0;
    while (pos < picture.size()) {
        if (picture[pos] != U'[') {
            ++pos;
        } else if (pos + 1 < picture.size() && picture[pos + 1] == U'[') {
            // The text so far ends before the doubled bracket, which becomes a literal of its own:
            // "a[[b" gives the three parts "a", "[" and "b".
            flush(literal, pos);
            Part bracket;
            bracket.literal = "[";
            parts.push_back(std::move(bracket));
            pos += 2;
            literal = pos;
        } else {
            flush(literal, pos);
            // A marker ends at the first closing bracket; doubling has no meaning inside it. If
            // none follows, the picture fails with D3135.
            const std::size_t close = picture.find(U']', pos);
            if (close == npos) return std::unexpected(Error("D3135"));
            Part part;
            // The pointer to the last part is used only during this call. The push_back below may
            // move the parts, so it must not be kept beyond that.
            part.marker = QIVRA_TRY(
                analyse_marker(picture.substr(pos + 1, close - pos - 1), parts.empty() ? nullptr : &parts.back()));
            parts.push_back(std::move(part));
            pos = literal = close + 1;
        }
    }
    flush(literal, picture.size());
    return parts;
}

}  // namespace datetime_model

// ---- Comparing. ----

std::string text_of(const Text& t) { return std::string(std::string_view(t)); }

// The comparisons are made on text, so that a mismatch shows both sides in full. A field added to
// Analysis takes part only once it is written here.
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

// Errors are compared by their debug text, values by family, both analyses and the source text.
// The symbols are not written, so they are not compared.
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

// Literals stand in angle brackets and markers in square ones, so two results that split the same
// text into different parts do not compare equal.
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
    // Both ends are inclusive, so empty texts occur as well. The alphabet must not be empty, or
    // its size less 1 would wrap round.
    std::uniform_int_distribution<std::size_t> length(0, max_length), pick(0, alphabet.size() - 1);
    Text out;
    for (std::size_t n = length(rng); n > 0; --n) utf::append_utf8(out, alphabet[pick(rng)]);
    return text_of(out);
}

TEST(PictureModel, DecimalAnalysisMatchesTheModelOverRandomPictures) {
    // A fixed seed repeats the same pictures on each run with one standard library. The
    // distributions may draw differently in another, so the counts at the end are only lower
    // bounds.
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
    // Writes 1 to 13 groups of the given digit with a comma between them, none at the end. With
    // even set all have the size g, as in "###,###"; otherwise each draws its own size from 1 to
    // 4.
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
        // When i is divisible by 3 as well, no digit follows the mark and D3093 is the expected
        // outcome, so the failing side is compared too.
        if (i % 5 == 0) picture += "e" + std::string(i % 3, '0');
        if (i % 7 == 0) picture += "%";
        // The second subpicture repeats the first in parentheses, which gives the negative
        // analysis its own prefix and suffix instead of the minus sign.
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
        // The family is the ten characters from this one on, so it need not be digits: from "." it
        // runs to "7" and takes in "0" and "5".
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
    const std::u32string_view specials = U"0159#,. ;oaAiIwW\u0660\u0663\u0967\u1946\u194F\uFF19x";
    // Short values leave separators beyond their digits, long ones pass the picture's length, and
    // negative ones test the sign. 9007199254740993 is not a double; the value used is
    // 9007199254740992.
    const double numbers[] = {0, 5, 42, 123, 1234, 12345678, 9007199254740993.0, 1e21, -7, -1234.5};
    std::size_t irregular = 0;
    // A failed ASSERT leaves only this lambda, so the loops that call it go on with the next
    // picture.
    const auto compare = [&](const std::string& picture) {
        const auto expected = integer_model::analyse(to_u32(picture));
        const auto got = pictures::analyse_integer_picture(picture);
        ASSERT_EQ(describe(got), describe(expected)) << picture;
        if (!expected || expected->kind != IntegerKind::Decimal) return;
        irregular += !expected->regular && !expected->separators.empty();
        for (double v : numbers) {
            // Each side writes with the format of its own analysis, after the two were found equal
            // above.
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
            // The digits are mostly optional, which keeps the mandatory count low and leaves many
            // separators to the left of short numbers.
            utf::append_utf8(picture, k % 3 == 0 ? U'0' : U'#');
            if (size(rng) < 12) utf::append_utf8(picture, separators[size(rng) % separators.size()]);
            // A second draw can put two separators in one place, the case for which write_decimal
            // needs its inner loop.
            if (size(rng) < 3) utf::append_utf8(picture, separators[size(rng) % separators.size()]);
        }
        // The closing zero guarantees a mandatory digit, so all these pictures are decimal and
        // reach the writing.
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
        const auto expected = datetime_model::analyse(picture);
        ASSERT_EQ(describe(datetime::analyse_datetime_picture(picture)), describe(expected)) << picture;
        if (expected)
            markers += static_cast<std::size_t>(std::count_if(expected->begin(), expected->end(),
                                                              [](const datetime::Part& p) { return p.is_marker(); }));
    };
    // Any text over the special characters.
    for (int i = 0; i < 40000; ++i)
        compare(random_text(rng, U"[]YMDdFwHhPmsfZzE01#,-*;onNat 2\u0660\t\u00A0\u3000", i % 4 == 0 ? 40 : 12));
    // Markers of a known component with random modifiers and widths, between literals.
    const std::u32string_view components = U"YMDdFWwXxHhPmsfZzCE";
    std::uniform_int_distribution<std::size_t> component(0, components.size() - 1), count(0, 5);
    for (int i = 0; i < 20000; ++i) {
        Text picture;
        for (std::size_t k = count(rng) + 1; k > 0; --k) {
            // The literal may be empty, which puts markers side by side and exercises the fixed
            // width of the earlier one.
            picture.append(random_text(rng, U"-: ]T", 2));
            picture.push_back('[');
            utf::append_utf8(picture, components[component(rng)]);
            picture.append(random_text(rng, U"01#,;NnIiWwAaotc9 \u0660", 5));
            // About one marker in three gets a width, often a malformed one. The modifiers above
            // contain commas too, so a width can also start there.
            if (count(rng) < 2) picture.append("," + random_text(rng, U"0123*-x ", 5));
            picture.push_back(']');
        }
        compare(text_of(picture));
    }
    EXPECT_GT(markers, 40000u);
}

}  // namespace
