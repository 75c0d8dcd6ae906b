// Formatting a number by an analysed decimal-format picture: sub-picture choice, percent and
// per-mille scaling, the exponent form, rounding half to even at the picture's fraction size,
// digits of the picture's family, zero fill, grouping, prefix and suffix.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/alloc.hpp"
#include "pictures/decimal_picture.hpp"

namespace qivra_core::pictures {

// Appends characters to a buffer, ASCII digits "0" to "9" replaced by the members of a digit
// family ("0" by the first); every other character unchanged.
struct Digits {
    Vec<char32_t>& out;
    const std::array<char32_t, 10>& family;

    void write_str(std::string_view text);
    void write_char(char32_t c);
};

// Writes the fixed-point text of |v| with exactly `fraction_digits` digits after a "." (no "."
// for 0), never in exponent form, into `out`. An exact tie at the last digit goes away from zero;
// any other value is rounded to the nearest such decimal of its exact value. NaN and the
// infinities are written "NaN" and "Infinity".
void write_fixed(double v, std::size_t fraction_digits, Digits& out);

// Appends the text of `x` by `picture` to `out`. NaN is written "NaN"; a number that is infinite
// (or becomes so by percent or per-mille scaling) is the chosen sub-picture's prefix, "Infinity"
// and its suffix.
void format_number(const Picture& picture, double x, Text& out);

}  // namespace qivra_core::pictures
