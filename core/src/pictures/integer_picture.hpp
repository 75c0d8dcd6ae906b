// Integer pictures: how a whole number is written as digits of one of 37 decimal digit families
// (with mandatory and optional digits and grouping separators), as letters, roman numerals or
// English words, optionally as an ordinal; and how such a text is read back.
//
// The analysed form `IntegerFormat` is also the numeric half of date/time picture markers, which
// set its fixed width and splice the matcher's expression into their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "pictures/watch.hpp"

namespace qivra_core::pictures {

enum class NameCase : std::uint8_t { Upper, Lower, Title };
enum class IntegerKind : std::uint8_t { Decimal, Letters, Roman, Words, Unsupported };

struct Separator {
    std::size_t position = 0;  // digit positions (digits and "#") to its right
    char32_t character = 0;
    friend bool operator==(const Separator&, const Separator&) = default;
};

// An analysed integer picture.
struct IntegerFormat {
    // The digits a decimal picture is read with (set by date/time pictures; writing ignores it).
    std::optional<std::size_t> fixed_width;
    // Irregular grouping: every separator, by increasing position. Regular grouping: the one entry
    // (interval, character). Empty without separators.
    Vec<Separator> separators;
    Text text;  // the main picture, kept for the error of an Unsupported picture
    std::size_t mandatory_digits = 0;
    std::size_t optional_digits = 0;
    char32_t zero_digit = U'0';
    bool ordinal = false;
    bool regular = false;
    NameCase name_case = NameCase::Lower;
    IntegerKind kind = IntegerKind::Unsupported;
};

// Analyses an integer picture: an optional ";" modifier ("o" first: ordinal), then "A", "a",
// "I", "i", "W", "w" or "Ww", or a decimal picture. A picture without a digit is Unsupported.
// Fails with D3131 when the digits come from two families. Linear in the picture's length, one
// step of `poll` per character or separator handled; the poll's error ends it.
Result<IntegerFormat> analyse_integer_picture(std::string_view picture, Poll* poll = nullptr);

// Writes `v` (normally whole; its sign decides a leading "-") by `format`, one step of `poll` per
// digit or separator written. D3130 (detail "value": the picture) for an Unsupported format; the
// poll's error ends the writing.
Result<Text> format_integer_with(const IntegerFormat& format, double v, Poll* poll = nullptr);
// The same, appended to `out`; on failure `out` is left as it was.
std::optional<Error> append_integer_with(Text& out, const IntegerFormat& format, double v, Poll* poll = nullptr);

// Writes `v` rounded down by an analysed picture, after the roman guard: U1001 when a roman
// numeral's |v| / 1000 exceeds `max_length` bytes.
Result<Text> format_integer_by(const IntegerFormat& format, std::size_t max_length, double v, Poll* poll = nullptr);

// Analyses `picture` and writes `v` by it (format_integer_by).
Result<Text> format_integer(std::string_view picture, std::size_t max_length, double v, Poll* poll = nullptr);

namespace number_to_words {
// The English words of a whole number n >= 0 in title case ("One Hundred and Twenty-Three");
// `prev`: a larger part comes before (" and " or ", " leads). Scales stop at "Trillion".
Text lookup(double n, bool prev, bool ordinal);
}  // namespace number_to_words

// The letters of x in base `base` ('a' or 'A'): 1 "a", 26 "z", 27 "aa"; empty for x <= 0 or
// infinite.
Text decimal_to_letters(char32_t base, double x);

// Reads a decimal integer the lenient way: white space (Unicode White_Space) skipped, an optional
// sign, the ASCII digits that follow; what comes after is ignored. NaN without digits.
double js_parse_int(std::string_view text) noexcept;
// The same for a text that may be long, a step of `poll` (when given) per piece of the text read:
// only the poll's error ends it.
Result<double> js_parse_int(std::string_view text, Poll* poll);

// The 66 number words in lower case with their values ("zero" 0 ... "trillionth" 10^12).
std::span<const std::pair<std::string_view, double>> word_values() noexcept;

// Reads `text` as a number written by `format`, as the matcher's reader does (see below), one
// step of `poll` per character handled; only the poll's error ends it. The second form takes the
// parts of a format the readers use: the kind, the ordinal flag, whether letters are upper case,
// the zero digit and the separator characters (sorted, without repeats).
Result<double> read_integer(const IntegerFormat& format, std::string_view text, Poll* poll = nullptr);
Result<double> read_integer(IntegerKind kind, bool ordinal, bool upper, char32_t zero,
                            std::span<const char32_t> separators, std::string_view text, Poll* poll = nullptr);

// Reads a number written by a format. Digits: an ordinal's last two characters dropped, the
// separators removed, the family shifted back to ASCII, then js_parse_int. Letters: base 26 from
// the last character. Roman: upper-cased, a digit smaller than one to its right subtracts. Words:
// lower-cased, split at ", ", " and ", white space, "\" and "-", the words' values summed by
// groups. Lenient: NaN, or a partial value, for a text it cannot read; only the poll's error ends
// a reading.
class IntegerReader {
public:
    explicit IntegerReader(const IntegerFormat& format);
    Result<double> operator()(std::string_view text, Poll* poll = nullptr) const;

private:
    IntegerKind kind_;
    bool ordinal_;
    bool upper_;
    char32_t zero_digit_;
    Vec<char32_t> separators_;  // the characters removed before reading digits, sorted, no repeats
};

// A regular expression matching a number written by a format, and the reader of such a text.
struct IntegerMatcher {
    Text expression;
    IntegerReader read;
};

// The matcher of a format; D3130 (detail "value": the picture) for an Unsupported one.
Result<IntegerMatcher> integer_matcher(const IntegerFormat& format);

}  // namespace qivra_core::pictures
