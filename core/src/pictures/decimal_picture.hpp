// Decimal-format pictures: the nine format symbols, and the analysis of a picture such as
// '#,##0.00;(#,##0.00)' or '0.000e0' into a positive and a negative sub-picture.
//
// All work is on characters (code points): every index, count and size below counts characters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "pictures/watch.hpp"

namespace qivra_core::pictures {

// The format symbols. The minus sign is text of any length; the other eight are one character.
// Nothing checks that they differ from one another.
struct Symbols {
    Text minus_sign = "-";
    char32_t decimal_separator = U'.';
    char32_t grouping_separator = U',';
    char32_t exponent_separator = U'e';
    char32_t percent = U'%';
    char32_t per_mille = U'\u2030';
    char32_t zero_digit = U'0';
    char32_t digit = U'#';
    char32_t pattern_separator = U';';

    friend bool operator==(const Symbols&, const Symbols&) = default;

    // Sets the symbol an option names ("minus-sign", "decimal-separator", "grouping-separator",
    // "exponent-separator", "percent", "per-mille", "zero-digit", "digit", "pattern-separator")
    // from its text: the whole text for the minus sign, else its first character. An empty text or
    // an unknown name changes nothing.
    void set(std::string_view option, std::string_view text);
};

// One analysed sub-picture.
struct Analysis {
    // For each grouping separator of the integer part, in picture order, the digit characters
    // (family members and digit signs) to its right in the integer part.
    Vec<std::size_t> integer_positions;
    Text prefix;
    // For each grouping separator of the fractional part, in picture order, the digit characters to
    // its left in the fractional part.
    Vec<std::size_t> fraction_positions;
    Text suffix;
    bool has_percent = false;          // the sub-picture holds the percent sign
    bool has_per_mille = false;        // ... the per-mille sign
    std::size_t regular_grouping = 0;  // the interval of regular integer grouping; 0: irregular or none
    std::size_t min_integer = 0;
    std::size_t scaling_factor = 0;  // family digits in the integer part, before adjustment
    std::size_t min_fraction = 0;
    std::size_t max_fraction = 0;
    std::size_t min_exponent = 0;  // 0: no exponent
};

// An analysed picture. `family` is the ten digits counted from the zero digit (a member that is no
// Unicode scalar value is U+FFFD). Numbers >= 0 use `positive`, others (NaN included) `negative`.
struct Picture {
    std::array<char32_t, 10> family{};
    Analysis positive;
    Analysis negative;
    Symbols symbols;
    Text text;
};

// Analyses `picture` under `symbols`, in time linear in its length, one step of `poll` per
// character handled. Fails with D3080 (more than two sub-pictures) or, for the first sub-picture
// that fails a check, the code of its last failing check (D3081 to D3093); the error has no
// details. With one sub-picture the negative one is the positive one whose prefix starts with the
// minus sign. The poll's error ends the analysis.
Result<Picture> analyse_picture(std::string_view picture, const Symbols& symbols, Poll* poll = nullptr);

// How many analyses `analyse_picture` has made on this thread (a measure for tests).
std::size_t analyses_made() noexcept;

}  // namespace qivra_core::pictures
