// Integer pictures: the analysis, and writing a number as grouped digits, letters, roman numerals
// or English words.
#include "pictures/integer_picture.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/limits.hpp"
#include "base/number_text.hpp"
#include "base/utf.hpp"
#include "pictures/grouping.hpp"

namespace qivra_core::pictures {

namespace {

// The zeros of the 37 decimal digit families; a family is its zero and the nine code points after.
constexpr std::array<char32_t, 37> kFamilyZeros = {
    0x0030, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66, 0x0CE6, 0x0D66,
    0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50,
    0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10,
};

// The zero of the first family holding `c`, or 0.
char32_t family_zero(char32_t c) noexcept {
    // The scan keeps no order requirement on the table, since the ranges do not overlap. A result
    // of 0 can mean "not a digit" because no family starts at code point 0.
    for (char32_t zero : kFamilyZeros)
        if (c >= zero && c <= zero + 9) return zero;
    return 0;
}

// Indexed by the value itself, 0 to 19. The ordinals below use the same indexes, so one flag picks
// the table.
constexpr std::array<std::string_view, 20> kCardinals = {
    "Zero", "One",    "Two",    "Three",    "Four",     "Five",    "Six",     "Seven",     "Eight",    "Nine",
    "Ten",  "Eleven", "Twelve", "Thirteen", "Fourteen", "Fifteen", "Sixteen", "Seventeen", "Eighteen", "Nineteen",
};
constexpr std::array<std::string_view, 20> kOrdinals = {
    "Zeroth",     "First",     "Second",    "Third",       "Fourth",     "Fifth",      "Sixth",
    "Seventh",    "Eighth",    "Ninth",     "Tenth",       "Eleventh",   "Twelfth",    "Thirteenth",
    "Fourteenth", "Fifteenth", "Sixteenth", "Seventeenth", "Eighteenth", "Nineteenth",
};
// Indexed by the tens digit minus 2, so 20 finds entry 0. Each entry ends in "y", which
// append_words relies on when it turns the last letter into "ieth".
constexpr std::array<std::string_view, 8> kTens = {
    "Twenty", "Thirty", "Forty", "Fifty", "Sixty", "Seventy", "Eighty", "Ninety",
};
// Entry s - 1 names 10^(3s). The cap of 4 on s in append_words must match the length of this
// table.
constexpr std::array<std::string_view, 4> kScales = {"Thousand", "Million", "Billion", "Trillion"};

struct RomanRow {
    std::uint64_t value;
    std::string_view text;
};
// Must stay in descending order with the subtractive pairs in place, because write_roman takes the
// largest row that still fits: with 4 after 1, the value 4 would come out as "iiii".
constexpr std::array<RomanRow, 13> kRoman = {{
    {1000, "m"},
    {900, "cm"},
    {500, "d"},
    {400, "cd"},
    {100, "c"},
    {90, "xc"},
    {50, "l"},
    {40, "xl"},
    {10, "x"},
    {9, "ix"},
    {5, "v"},
    {4, "iv"},
    {1, "i"},
}};

void to_upper(Text& text) noexcept {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

void to_lower(Text& text) noexcept {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The decimal exponent of a finite x > 0: its integer digits minus 1.
int decimal_exponent(double x) noexcept {
    // The exponent is read from the number's shortest scientific text, so no logarithm can round
    // across a power of ten: 1000 is written "1e+03" and gives 3.
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    const char* e = std::find(buffer, written.ptr, 'e');
    int exponent = 0;
    const char* p = e + 1;
    // std::from_chars accepts no leading plus sign; without this skip the exponent would stay 0.
    if (p < written.ptr && *p == '+') ++p;
    std::from_chars(p, written.ptr, exponent);
    return exponent;
}

// Recurses from the largest scale down, and `prev` tells a part to write its own joiner. Only the
// final part receives `ordinal`: 1234 gives "One Thousand", then ", Two Hundred", then " and
// Thirty-Four" or " and Thirty-Fourth". n must be whole and not negative, since a value between 19
// and 20 would reach the tens branch and index below its table.
void append_words(Text& out, double n, bool prev, bool ordinal) {
    if (n <= 19) {
        if (prev) out.append(" and ");
        out.append((ordinal ? kOrdinals : kCardinals)[saturating_u64(n)]);
        return;
    }
    if (n < 100) {
        if (prev) out.append(" and ");
        out.append(kTens[saturating_u64(std::floor(n / 10)) - 2]);
        const double r = std::fmod(n, 10);
        if (r > 0) {
            out.push_back('-');
            append_words(out, r, false, ordinal);
        } else if (ordinal) {
            // A round ten swaps its last letter: "Twenty" loses the "y" and becomes "Twentieth".
            out.pop_back();
            out.append("ieth");
        }
        return;
    }
    if (n < 1000) {
        if (prev) out.append(", ");
        out.append(kCardinals[saturating_u64(std::floor(n / 100))]);
        out.append(" Hundred");
        const double r = std::fmod(n, 100);
        if (r > 0) append_words(out, r, true, ordinal);
        else if (ordinal) out.append("th");
        return;
    }
    // The exponent divided by 3 selects the scale, capped at trillions. Beyond that the quotient
    // itself grows past 999 and is worded by the same function: 10^15 has exponent 15, s = 4 and q
    // = 1000, giving "One Thousand Trillion".
    const int s = std::min(decimal_exponent(n) / 3, 4);
    const double f = power_of_ten(3 * s);
    const double q = std::floor(n / f);
    const double r = n - f * q;
    if (prev) out.append(", ");
    // The quotient opens this part, so it takes no joiner, and it stays cardinal because the
    // ordinal ending belongs to the remainder or to the scale word.
    append_words(out, q, false, false);
    out.push_back(' ');
    out.append(kScales[static_cast<std::size_t>(s - 1)]);
    if (r > 0) append_words(out, r, true, ordinal);
    else if (ordinal) out.append("th");
}

// Writes lower case, which append_integer_with raises when needed; 0 writes nothing. For 1994 one
// "m" is filled in, then 994 takes "cm", "xc" and "iv", giving "mcmxciv".
std::optional<Error> write_roman(Text& out, double x, Poll* poll) {
    std::uint64_t m = saturating_u64(x);
    // The one row that repeats without bound, at once under the poll.
    if (auto stop = value::fill_polled(out, m / 1000, 'm', poll)) return stop;
    // With less than 1000 left, the rows add at most twelve letters (888 is "dccclxxxviii"), so
    // the loop needs no poll.
    m %= 1000;
    for (const RomanRow& row : kRoman)
        while (m >= row.value) {
            out.append(row.text);
            m -= row.value;
        }
    return std::nullopt;
}

// The digits to write: `pad` zeros, then the ASCII digits of the number, every one shifted to the
// format's family. Read by index so that a wide picture needs no array of characters.
struct DigitRun {
    // Borrowed: the text behind this view must outlive the run.
    std::string_view digits;
    std::size_t pad = 0;
    // Distance from ASCII '0' to the family's zero. With zero U+0660 it is 0x630, so '7' (0x37)
    // becomes U+0667.
    std::uint32_t shift = 0;

    std::size_t size() const noexcept { return pad + digits.size(); }
    char32_t operator[](std::size_t i) const noexcept {
        // The cast through unsigned char keeps a byte above 0x7F from turning into a huge code
        // point where char is signed.
        const char32_t c = i < pad ? U'0' : static_cast<char32_t>(static_cast<unsigned char>(digits[i - pad]));
        if (shift == 0) return c;
        const std::uint32_t shifted = static_cast<std::uint32_t>(c) + shift;
        // A shift that would land on a surrogate or past the last code point leaves the character
        // as it is, since neither can be encoded.
        return shifted <= 0x10FFFF && !utf::is_surrogate(shifted) ? shifted : c;
    }
};

// The separators beyond `n` digits, which lead the text. `beyond` holds the separators whose
// positions pass n, by increasing position; from the largest position to the smallest, each is
// placed as if inserted at index max(0, (separators placed) + n - position). Since positions never
// grow in that order, those indexes strictly grow: the separators up to the first positive index
// each go to the front (so they end up reversed), and every later one lands at its index for good,
// as each later insertion falls after it.
Result<Vec<char32_t>> leading_separators(std::span<const Separator> beyond, std::size_t n, Poll* poll) {
    // Example with n = 2 and three separators A, B, C, taken in that order, all at position 3: A
    // and B go to the front, C lands at index 2 + 2 - 3 = 1, and filling the gaps from the back of
    // `front` gives B, C, A.
    Vec<char32_t> leading(beyond.size(), 0);
    Vec<bool> placed(beyond.size(), false);
    Vec<char32_t> front;  // in insertion order
    QIVRA_STOP(each_index(0, beyond.size(), poll, [&](std::size_t k) {
        const Separator& s = beyond[beyond.size() - 1 - k];
        // The sum is compared before subtracting because the values are unsigned. Each position
        // here exceeds n, so the index stays below k and within `leading`.
        if (k + n > s.position) {
            leading[k + n - s.position] = s.character;
            placed[k + n - s.position] = true;
        } else {
            front.push_back(s.character);
        }
        return true;
    }));
    QIVRA_STOP(each_index(0, leading.size(), poll, [&](std::size_t i) {
        if (!placed[i]) {
            // Never empty here: the placed indexes are distinct, so the open slots are as many as
            // the entries in `front`.
            leading[i] = front.back();
            front.pop_back();
        }
        return true;
    }));
    return leading;
}

// Digits grouped by the format's separators.
std::optional<Error> write_grouped(Text& out, const IntegerFormat& format, const DigitRun& chars, Poll* poll) {
    const std::size_t n = chars.size();
    if (format.separators.empty()) {
        if (chars.shift == 0) {
            if (auto stop = value::fill_polled(out, chars.pad, '0', poll)) return stop;
            out.append(chars.digits);
            return std::nullopt;
        }
        return each_index(0, n, poll, [&](std::size_t i) {
            utf::append_utf8(out, chars[i]);
            return true;
        });
    }
    // The single entry holds the interval and the character, and it repeats for as many digits as
    // there are. With k = 3 and seven digits, separators come before i = 1 and i = 4, as in
    // 1,234,567; the test i > 0 keeps one from leading when n is a multiple of k.
    if (format.regular) {
        const auto [k, s] = format.separators.front();
        return each_index(0, n, poll, [&](std::size_t i) {
            if (i > 0 && (n - i) % k == 0) utf::append_utf8(out, s);
            utf::append_utf8(out, chars[i]);
            return true;
        });
    }
    // Separators beyond the digits lead the text; the others fall between the digits, from the
    // largest position to the smallest. The separators are by increasing position.
    const std::span<const Separator> all = format.separators;
    // A separator whose position equals n counts as within and is written just before the first
    // digit.
    std::size_t within = 0;
    while (within < all.size() && all[within].position <= n) ++within;
    auto leading = leading_separators(all.subspan(within), n, poll);
    if (!leading) return std::move(leading).error();
    for (char32_t c : *leading) utf::append_utf8(out, c);
    std::size_t next = within;  // all[next - 1] is the next separator to write
    // Positions 3 and 5 with seven digits give 12,34,567. Adjacent separators share a position,
    // hence a loop and not a single test; reading the list backwards restores their order in the
    // picture.
    if (auto stop = each_index(0, n, poll, [&](std::size_t i) {
            while (next > 0 && all[next - 1].position == n - i) utf::append_utf8(out, all[--next].character);
            utf::append_utf8(out, chars[i]);
            return true;
        }))
        return stop;
    // What remains has position 0: separators that stood to the right of the picture's last digit
    // position.
    for (; next > 0; --next) utf::append_utf8(out, all[next - 1].character);
    return std::nullopt;
}

std::optional<Error> write_decimal(Text& out, const IntegerFormat& format, double x, Poll* poll) {
    const Text digits = value::js_number(x);
    // Only the mandatory count pads: 5 with three mandatory digits is written 005, and a longer
    // number is never cut. Optional digits play no part in writing.
    DigitRun chars{digits, digits.size() < format.mandatory_digits ? format.mandatory_digits - digits.size() : 0,
                   static_cast<std::uint32_t>(format.zero_digit) - U'0'};
    // Marks where this number begins, so the ordinal suffix is chosen without looking at a sign or
    // text already in `out`.
    const std::size_t start = out.size();
    if (auto stop = write_grouped(out, format, chars, poll)) return stop;
    if (format.ordinal) {
        // The suffix follows the written text: 21 takes "st", while 11, 12 and 13 take "th"
        // because a '1' comes before. Digits of any family but ASCII end in a byte outside '1' to
        // '3' and so take "th".
        const std::string_view written(out.data() + start, out.size() - start);
        const char c = written.empty() ? '\0' : written.back();
        const char b = written.size() >= 2 ? written[written.size() - 2] : '\0';
        // The character before the last only matters when the last is an ASCII digit, so reading
        // bytes is enough: a multi-byte character's last byte is never '1'.
        if (c >= '1' && c <= '3' && b != '1') out.append(c == '1' ? "st" : c == '2' ? "nd" : "rd");
        else out.append("th");
    }
    return std::nullopt;
}

}  // namespace

Result<IntegerFormat> analyse_integer_picture(std::string_view picture, Poll* poll) {
    IntegerFormat format;
    std::string_view main = picture;
    // The last semicolon splits off the modifier, so an earlier one stays in the main part as a
    // separator.
    if (const std::size_t semicolon = picture.rfind(';'); semicolon != std::string_view::npos) {
        main = picture.substr(0, semicolon);
        format.ordinal = semicolon + 1 < picture.size() && picture[semicolon + 1] == 'o';
    }
    // Returns a copy of `format` as it stands, so the ordinal flag has to be set before any of the
    // calls below.
    const auto named = [&](IntegerKind kind, NameCase name_case) {
        format.kind = kind;
        format.name_case = name_case;
        return format;
    };
    if (main == "A") return named(IntegerKind::Letters, NameCase::Upper);
    if (main == "a") return named(IntegerKind::Letters, NameCase::Lower);
    if (main == "I") return named(IntegerKind::Roman, NameCase::Upper);
    if (main == "i") return named(IntegerKind::Roman, NameCase::Lower);
    if (main == "W") return named(IntegerKind::Words, NameCase::Upper);
    if (main == "w") return named(IntegerKind::Words, NameCase::Lower);
    if (main == "Ww") return named(IntegerKind::Words, NameCase::Title);

    // From the last character to the first.
    Vec<char32_t> chars;
    for (std::size_t i = 0; i < main.size();) {
        QIVRA_STOP(step(poll));
        chars.push_back(utf::decode(main, i));
    }
    // Counts the digit positions already passed, which are those to the right of the current
    // character. Walking backwards thus stores separators by increasing position, the order
    // write_grouped depends on: in "#,##0" the comma is met after three positions and stored with
    // 3.
    std::size_t position = 0;
    char32_t zero = 0;
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
        QIVRA_STOP(step(poll));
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
    // A new format is returned so that the counts and separators gathered so far do not leak into
    // it.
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
        bool one_character = true;
        // Regular grouping keeps a single character, so mixed separators stay a full list even at
        // evenly spaced positions.
        QIVRA_STOP(each_index(0, format.separators.size(), poll, [&](std::size_t i) {
            one_character = format.separators[i].character == first;
            return one_character;
        }));
        if (one_character) {
            const auto position = [&](std::size_t i) { return format.separators[i].position; };
            // "#,###,##0" has positions 3 and 6, so g is 3 and the list shrinks to one entry,
            // which also groups digits beyond the picture: 1234567890 becomes 1,234,567,890. A
            // result of 0 leaves the list as it is. `first` is a copy and so survives the
            // assignment.
            if (const std::size_t g = QIVRA_TRY(regular_interval(format.separators.size(), position, poll))) {
                format.separators.assign(1, Separator{g, first});
                format.regular = true;
            }
        }
    }
    return format;
}

std::optional<Error> append_integer_with(Text& out, const IntegerFormat& format, double v, Poll* poll) {
    // The kinds below see only the magnitude, and the sign is written here. Negative zero and NaN
    // are not below 0 and get no "-".
    const double x = std::fabs(v);
    const std::size_t start = out.size();
    if (v < 0) out.push_back('-');
    switch (format.kind) {
        case IntegerKind::Decimal:
            if (auto stop = write_decimal(out, format, x, poll)) {
                out.resize(start);
                return stop;
            }
            break;
        case IntegerKind::Letters:
            out.append(decimal_to_letters(format.name_case == NameCase::Upper ? U'A' : U'a', x));
            break;
        case IntegerKind::Roman: {
            // Taken after the sign, because the upper-casing below shifts each byte without
            // testing it and would corrupt a "-".
            const std::size_t roman = out.size();
            if (auto stop = write_roman(out, x, poll)) {
                out.resize(start);
                return stop;
            }
            if (format.name_case == NameCase::Upper)
                if (auto stop = each_index(roman, out.size(), poll, [&](std::size_t i) {
                        out[i] = static_cast<char>(out[i] - 'a' + 'A');
                        return true;
                    })) {
                    out.resize(start);
                    return stop;
                }
            break;
        }
        case IntegerKind::Words: {
            // Floors the magnitude, as append_words needs whole numbers. Infinity and NaN cannot
            // be split into scales and produce no words. The words are built in title case, so
            // only the other two cases need a pass.
            const double w = std::floor(x);
            Text words;
            if (std::isfinite(w)) append_words(words, w, false, format.ordinal);
            if (format.name_case == NameCase::Upper) to_upper(words);
            else if (format.name_case == NameCase::Lower) to_lower(words);
            out.append(words);
            break;
        }
        case IntegerKind::Unsupported:
            // Takes back the "-" that may already have been written.
            out.resize(start);
            return Error("D3130").with("value", std::string_view(format.text));
    }
    return std::nullopt;
}

Result<Text> format_integer_with(const IntegerFormat& format, double v, Poll* poll) {
    Text out;
    if (auto e = append_integer_with(out, format, v, poll)) return std::unexpected(std::move(*e));
    return out;
}

Result<Text> format_integer_by(const IntegerFormat& format, std::size_t max_length, double v, Poll* poll) {
    // Roman text grows in proportion to the value, one "m" per thousand, so the check runs before
    // anything is written: 5,000,000 needs 5000 letters. Infinity is rejected here too.
    if (format.kind == IntegerKind::Roman && std::fabs(v) / 1000 > static_cast<double>(max_length))
        return std::unexpected(Error("U1001").with("message", limits::size_message(limits::Sized::String, max_length)));
    // Rounding comes before the sign is split off, so -1.5 is written as -2 and not as -1.
    return format_integer_with(format, std::floor(v), poll);
}

Result<Text> format_integer(std::string_view picture, std::size_t max_length, double v, Poll* poll) {
    const IntegerFormat format = QIVRA_TRY(analyse_integer_picture(picture, poll));
    return format_integer_by(format, max_length, v, poll);
}

Text number_to_words::lookup(double n, bool prev, bool ordinal) {
    Text out;
    append_words(out, n, prev, ordinal);
    return out;
}

Text decimal_to_letters(char32_t base, double x) {
    Text out;
    // Infinity would never shrink in the loop below. NaN fails the loop's test and also gives an
    // empty text.
    if (std::isinf(x)) return out;
    while (x > 0) {
        // There is no letter for zero, hence the x - 1 in both steps. For 28, 27 mod 26 = 1 gives
        // "b" and 27 / 26 leaves 1, which gives "a"; the letters come out last first and are
        // reversed to "ab".
        const std::uint64_t r = saturating_u64(std::fmod(x - 1, 26));
        out.push_back(static_cast<char>(base + r));
        x = std::floor((x - 1) / 26);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Without a poll no step can fail, so the result always holds a value.
double js_parse_int(std::string_view text) noexcept { return *js_parse_int(text, nullptr); }

Result<double> js_parse_int(std::string_view text, Poll* poll) {
    const auto white = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    };
    std::optional<value::BytePoll> bytes;
    if (poll) bytes.emplace(*poll);
    std::size_t i = 0;
    while (i < text.size()) {
        if (bytes) QIVRA_STOP(bytes->at(i));
        // Decoding moves `next`, and `i` follows only past white space, so it stops exactly on the
        // first character that is not white.
        std::size_t next = i;
        if (!white(utf::decode(text, next))) break;
        i = next;
    }
    bool negative = false;
    // At most one sign is taken; in "+-5" the second is no digit and the result is NaN.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (bytes) QIVRA_STOP(bytes->at(i));
        ++i;
    }
    if (i == start) return std::numeric_limits<double>::quiet_NaN();
    // The digits are read again, at once: weighed, as is a text too short for a step.
    if (poll) poll->weigh_bytes(i + (i - start));
    // Only digits reach this point, and a failed conversion is read as infinity, with the sign
    // still applied. The text "-0" gives negative zero.
    const std::optional<double> read = read_decimal(text.substr(start, i - start));
    const double magnitude = read ? *read : std::numeric_limits<double>::infinity();
    return negative ? -magnitude : magnitude;
}

}  // namespace qivra_core::pictures
