// Decimal-format pictures: the symbols from options, taking a sub-picture apart, its checks
// (D3081 to D3093) and its analysis. Each step is a fixed number of passes over the sub-picture,
// one step of the poll per character.
#include "pictures/decimal_picture.hpp"

#include <algorithm>
#include <optional>

#include "base/utf.hpp"
#include "pictures/grouping.hpp"

namespace qivra_core::pictures {

namespace {

// One counter per thread, so counting needs no lock and a thread sees just its own analyses.
thread_local std::size_t g_analyses = 0;

using Chars = Vec<char32_t>;
using View = std::basic_string_view<char32_t>;
using error::Code;

Result<Chars> decode(std::string_view text, Poll* poll) {
    Chars out;
    // The byte count is an upper bound for the characters, so the list does not grow while
    // decoding.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        QIVRA_STOP(step(poll));
        out.push_back(utf::decode(text, i));
    }
    return out;
}

Result<Text> encode(View chars, Poll* poll) {
    Text out;
    QIVRA_STOP(each_index(0, chars.size(), poll, [&](std::size_t i) {
        utf::append_utf8(out, chars[i]);
        return true;
    }));
    return out;
}

// The characters the analysis tells apart.
struct Classes {
    // A reference, so the caller's symbols must outlive this object; the digit family is a copy.
    const Symbols& symbols;
    std::array<char32_t, 10> family;

    bool is_family(char32_t c) const noexcept { return std::find(family.begin(), family.end(), c) != family.end(); }
    bool is_digit(char32_t c) const noexcept { return is_family(c) || c == symbols.digit; }
    // The percent, per-mille and minus signs are not active unless they equal one of these
    // symbols. They normally end up in the prefix or suffix, and one between digits fails with
    // D3086.
    bool is_active(char32_t c) const noexcept {
        return is_family(c) || c == symbols.decimal_separator || c == symbols.exponent_separator ||
               c == symbols.grouping_separator || c == symbols.digit || c == symbols.pattern_separator;
    }
};

// One sub-picture taken apart.
struct Parts {
    // These are views into the decoded characters that `analyse_picture` holds, valid only while
    // that list lives; `analyse` copies what must last into texts.
    View sub_picture, prefix, suffix, active, mantissa, integer, fraction;
    std::optional<View> exponent;  // absent: no exponent part (not the same as empty)
};

// Splits by position alone and never rejects a picture. Malformed ones also get their parts, which
// `check` then judges.
Result<Parts> take_apart(View sub, const Classes& classes, Poll* poll) {
    Parts p;
    p.sub_picture = sub;
    const char32_t exp = classes.symbols.exponent_separator;
    std::size_t first = sub.size(), last = sub.size();
    QIVRA_STOP(each_index(0, sub.size(), poll, [&](std::size_t i) {
        // The exponent separator is left out when finding the ends, so that the letter "e" in
        // surrounding text, as in "price 0", does not stretch the active part.
        if (classes.is_active(sub[i]) && sub[i] != exp) {
            if (first == sub.size()) first = i;
            last = i;
        }
        return true;
    }));
    std::size_t begin = 0, end = sub.size();  // the active part
    // With no active character other than the exponent separator, the whole sub-picture counts as
    // active and prefix and suffix stay empty, so plain text such as "abc" fails the checks.
    if (first != sub.size()) {
        begin = first;
        end = last + 1;
    }
    p.prefix = sub.substr(0, begin);
    p.suffix = sub.substr(end);
    p.active = sub.substr(begin, end - begin);
    // The first exponent separator from the active part's start, when it lies inside the active
    // part or is the suffix's first character.
    std::size_t mark = View::npos;
    // Looking one character past the active part finds a trailing separator: in "0e" the active
    // part is "0" and the mark is at 1, which gives an exponent that is present but empty, and
    // later D3093.
    QIVRA_STOP(each_index(begin, std::min(end + 1, sub.size()), poll, [&](std::size_t i) {
        if (sub[i] != exp) return true;
        mark = i;
        return false;
    }));
    if (mark != View::npos) {
        p.mantissa = sub.substr(begin, mark - begin);
        // For "0.0e0" the mark is 3 and the end 5, so the mantissa is "0.0" and the exponent is
        // the one character "0".
        p.exponent = mark < end ? sub.substr(mark + 1, end - mark - 1) : View();
    } else {
        p.mantissa = p.active;
    }
    std::size_t point = View::npos;
    // Only the first decimal separator splits the mantissa; a second one stays in the fraction and
    // is reported as D3081.
    QIVRA_STOP(each_index(0, p.mantissa.size(), poll, [&](std::size_t i) {
        if (p.mantissa[i] != classes.symbols.decimal_separator) return true;
        point = i;
        return false;
    }));
    if (point != View::npos) {
        p.integer = p.mantissa.substr(0, point);
        p.fraction = p.mantissa.substr(point + 1);
    } else {
        p.integer = p.mantissa;
    }
    return p;
}

// The code of the last failing check, or none.
Result<std::optional<Code>> check(const Parts& p, const Classes& classes, Poll* poll) {
    const Symbols& s = classes.symbols;
    const View sub = p.sub_picture;
    const auto scan = [&](View v, auto&& visit) {
        return each_index(0, v.size(), poll, [&](std::size_t i) { return visit(v[i]); });
    };

    // The sub-picture's separators and signs.
    std::size_t points = 0, percents = 0, per_milles = 0, point = View::npos;
    bool adjacent_groups = false;
    QIVRA_STOP(each_index(0, sub.size(), poll, [&](std::size_t i) {
        const char32_t c = sub[i];
        // The increment runs only for a decimal separator: `points` counts them all while `point`
        // keeps the first one's index.
        if (c == s.decimal_separator && points++ == 0) point = i;
        percents += c == s.percent;
        per_milles += c == s.per_mille;
        if (c == s.grouping_separator && i + 1 < sub.size() && sub[i + 1] == s.grouping_separator)
            adjacent_groups = true;
        return true;
    }));
    bool mantissa_digit = false, all_active = true;
    QIVRA_STOP(scan(p.mantissa, [&](char32_t c) {
        mantissa_digit = classes.is_digit(c);
        return !mantissa_digit;  // up to the first digit
    }));
    QIVRA_STOP(scan(p.active, [&](char32_t c) {
        all_active = classes.is_active(c);
        return all_active;  // up to the first passive character
    }));
    // A family digit before the integer part's first digit sign; one after the fraction's last.
    bool integer_sign = false, family_before_sign = false, fraction_sign = false, family_after_sign = false;
    // Stopping at the first digit sign is what lets "#0" pass and makes "0#" fail with D3090.
    QIVRA_STOP(scan(p.integer, [&](char32_t c) {
        if (c == s.digit) {
            integer_sign = true;
            return false;
        }
        family_before_sign = family_before_sign || classes.is_family(c);
        return true;
    }));
    // The fraction has the mirrored rule, so each digit sign clears the flag again: "0#" ends with
    // it cleared and passes, "#0" ends with it set and fails with D3091.
    QIVRA_STOP(scan(p.fraction, [&](char32_t c) {
        if (c == s.digit) {
            fraction_sign = true;
            family_after_sign = false;
        } else if (classes.is_family(c)) {
            family_after_sign = true;
        }
        return true;
    }));
    // An empty exponent leaves this true, which is why the D3093 test also asks whether the
    // exponent is empty.
    bool exponent_all_family = true;
    if (p.exponent)
        QIVRA_STOP(scan(*p.exponent, [&](char32_t c) {
            exponent_all_family = classes.is_family(c);
            return exponent_all_family;
        }));

    // The order of these tests is part of the result, because a later failure overwrites an
    // earlier one. "%0%‰" sets D3082 for two percent signs, then D3084 for mixing both signs, and
    // reports D3084.
    std::optional<Code> code;
    if (points > 1) code = Code("D3081");
    if (percents > 1) code = Code("D3082");
    if (per_milles > 1) code = Code("D3083");
    if (percents > 0 && per_milles > 0) code = Code("D3084");
    if (!mantissa_digit) code = Code("D3085");
    if (!all_active) code = Code("D3086");
    if (point != View::npos && ((point > 0 && sub[point - 1] == s.grouping_separator) ||
                                (point + 1 < sub.size() && sub[point + 1] == s.grouping_separator)))
        code = Code("D3087");
    // Covers a grouping separator that ends the integer part when there is no decimal separator,
    // as in "#,##0," or before the exponent in "0,e0".
    if (point == View::npos && !p.integer.empty() && p.integer.back() == s.grouping_separator) code = Code("D3088");
    if (adjacent_groups) code = Code("D3089");
    if (integer_sign && family_before_sign) code = Code("D3090");
    if (fraction_sign && family_after_sign) code = Code("D3091");
    if (p.exponent && !p.exponent->empty() && (percents > 0 || per_milles > 0)) code = Code("D3092");
    if (p.exponent && (p.exponent->empty() || !exponent_all_family)) code = Code("D3093");
    return code;
}

// Expects parts that have passed `check`; the counts below rely on it, for example on the exponent
// holding nothing but family digits.
Result<Analysis> analyse(const Parts& p, const Classes& classes, Poll* poll) {
    const Symbols& s = classes.symbols;
    Analysis a;
    a.prefix = QIVRA_TRY(encode(p.prefix, poll));
    a.suffix = QIVRA_TRY(encode(p.suffix, poll));
    // The integer part from its end: digits at or after each grouping separator (the separator
    // itself counts when it is also a digit character).
    std::size_t digits = 0;
    bool digit_sign = false;
    // For "#,##0" the walk from the right counts 0, # and # to 3, stores 3 at the comma and goes
    // on to 4. "#,###,##0" stores 3 then 6, which the reversal below turns into picture order, 6
    // then 3.
    QIVRA_STOP(each_index(0, p.integer.size(), poll, [&](std::size_t k) {
        const char32_t c = p.integer[p.integer.size() - 1 - k];
        digits += classes.is_digit(c);
        a.min_integer += classes.is_family(c);
        digit_sign = digit_sign || c == s.digit;
        if (c == s.grouping_separator) a.integer_positions.push_back(digits);
        return true;
    }));
    std::reverse(a.integer_positions.begin(), a.integer_positions.end());
    const auto position = [&](std::size_t i) { return a.integer_positions[i]; };
    a.regular_grouping = QIVRA_TRY(regular_interval(a.integer_positions.size(), position, poll));
    // The fraction from its start: digits before each grouping separator.
    QIVRA_STOP(each_index(0, p.fraction.size(), poll, [&](std::size_t i) {
        const char32_t c = p.fraction[i];
        // The position is stored before this character is counted, so in "000,000" the comma is at
        // 3 and max_fraction ends at 6.
        if (c == s.grouping_separator) a.fraction_positions.push_back(a.max_fraction);
        a.max_fraction += classes.is_digit(c);
        a.min_fraction += classes.is_family(c);
        return true;
    }));
    // Must be taken before the adjustments below: for "#e0" the scaling factor stays 0 although
    // min_integer becomes 1.
    a.scaling_factor = a.min_integer;
    // A number needs at least one mandatory digit. "#" gets min_integer 1; "#e0" gets one fraction
    // digit here instead, and then an integer digit from the next rule.
    if (a.min_integer == 0 && a.max_fraction == 0) {
        if (p.exponent) a.min_fraction = a.max_fraction = 1;
        else a.min_integer = 1;
    }
    if (p.exponent && a.min_integer == 0 && digit_sign) a.min_integer = 1;
    // Runs last, on the adjusted counts: "#.##" has no mandatory digit and no exponent, so neither
    // rule above changed it, and here min_fraction becomes 1.
    if (a.min_integer == 0 && a.min_fraction == 0) a.min_fraction = 1;
    if (p.exponent)
        QIVRA_STOP(each_index(0, p.exponent->size(), poll, [&](std::size_t i) {
            // The checks reject an empty exponent, so a present one counts at least 1 and 0 can
            // stand for no exponent.
            a.min_exponent += classes.is_family((*p.exponent)[i]);
            return true;
        }));
    // The signs are looked for in the whole sub-picture because they lie outside the active part;
    // they also remain in the prefix or suffix text.
    QIVRA_STOP(each_index(0, p.sub_picture.size(), poll, [&](std::size_t i) {
        a.has_percent = a.has_percent || p.sub_picture[i] == s.percent;
        a.has_per_mille = a.has_per_mille || p.sub_picture[i] == s.per_mille;
        return true;
    }));
    return a;
}

}  // namespace

void Symbols::set(std::string_view option, std::string_view text) {
    // Besides leaving the symbol as it is, this guarantees that the decoding below has a first
    // byte to read.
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

Result<Picture> analyse_picture(std::string_view text, const Symbols& symbols, Poll* poll) {
    // Counted before any work, so analyses that fail are included.
    ++g_analyses;
    Picture picture;
    for (std::uint32_t k = 0; k < 10; ++k) {
        const std::uint32_t c = static_cast<std::uint32_t>(symbols.zero_digit) + k;
        // The family is ten consecutive code points: zero digit U+0660 gives U+0660 to U+0669.
        // From U+D7FA the seventh member would be the surrogate U+D800, so the last four become
        // the replacement character.
        picture.family[k] = c > 0x10FFFF || utf::is_surrogate(c) ? utf::kReplacementCharacter : c;
    }
    const Classes classes{symbols, picture.family};
    // The views made from here on point into this list, so it must stay alive and unchanged until
    // the last `analyse` call is done.
    const Chars chars = QIVRA_TRY(decode(text, poll));
    const View all(chars.data(), chars.size());

    // The sub-pictures, empty ones kept.
    std::array<View, 2> subs;
    std::size_t count = 0, start = 0;
    // The extra round at i == size closes the last sub-picture. An empty picture thus gives one
    // empty sub-picture, and "0;" gives two, of which the second fails with D3085 for having no
    // digit.
    for (std::size_t i = 0; i <= all.size(); ++i) {
        QIVRA_STOP(step(poll));
        if (i < all.size() && all[i] != symbols.pattern_separator) continue;
        // Tested before storing, as `subs` has room for two; a third sub-picture is refused when
        // it would be closed.
        if (count == 2) return std::unexpected(Error("D3080"));
        subs[count++] = all.substr(start, i - start);
        start = i + 1;
    }
    std::array<Parts, 2> parts;
    for (std::size_t k = 0; k < count; ++k) parts[k] = QIVRA_TRY(take_apart(subs[k], classes, poll));
    // Both sub-pictures are checked before either is analysed, and the second one's failure is
    // reported only when the first passes.
    for (std::size_t k = 0; k < count; ++k)
        if (const std::optional<Code> code = QIVRA_TRY(check(parts[k], classes, poll)))
            return std::unexpected(Error(*code));

    picture.positive = QIVRA_TRY(analyse(parts[0], classes, poll));
    if (count == 2) {
        picture.negative = QIVRA_TRY(analyse(parts[1], classes, poll));
    } else {
        // The digit counts, grouping and suffix are shared with the positive form; with the
        // default minus sign and the prefix "$" the negative prefix is "-$".
        picture.negative = picture.positive;
        picture.negative.prefix = symbols.minus_sign + picture.positive.prefix;
    }
    // The symbols and the text are copied in, so the result does not depend on the arguments after
    // the call.
    picture.symbols = symbols;
    picture.text = Text(text);
    return picture;
}

std::size_t analyses_made() noexcept { return g_analyses; }

}  // namespace qivra_core::pictures
