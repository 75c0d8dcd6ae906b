// Numbers as text: the ECMAScript text of a float, the 15-digit rounding of string conversion,
// reading decimal text, and the one saturating float-to-integer cast.
//
// Nothing here depends on the C locale: all formatting goes through std::to_chars/from_chars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"

namespace qivra_core::value {

// Appends the ECMAScript text of `x`: "0" for both zeros, "NaN", "Infinity", "-Infinity", else the
// shortest digits that read back to `x`, in plain notation for 1e-7 < |x| < 1e21 and in exponent
// notation ("1e+21", "1.5e-7") outside.
void append_js_number(Text& out, double x);
Text js_number(double x);

// The text of a non-integral `x` written with its fewest digits after the point when that is at
// most 9 and 1e-3 <= |x| < 2^50 (such as prices), into `buf` (32 bytes); 0 otherwise. It is what
// append_js_number writes, made without a general shortest-digits search: d digits after the point
// are enough when the integer m nearest to |x| * 10^d gives back x as m / 10^d (both exact, the
// division correctly rounded, as reading the text would be). Below 2^50 the steps of 10^-d are more
// than four units in the last place of x apart, so at most one m can give back x, the product is
// within a quarter of it, and the first d that works is the shortest text, which has no trailing zero.
std::size_t write_short_decimal(double x, char* buf) noexcept;

// Byte length of js_number(x), computed without building the text.
std::size_t js_number_length(double x) noexcept;

// `x` rounded to 15 significant digits (halfway cases to even on the exact binary value) and read
// back as the nearest float; how string conversion prints non-integral numbers.
double round_to_15_digits(double x) noexcept;

}  // namespace qivra_core::value

namespace qivra_core {

// Appends the decimal digits of `n`.
void append_integer(Text& out, std::uint64_t n);

// Float-to-integer conversion for every cast in the system: truncates toward zero, clamps to the
// target range, and maps NaN to 0 (a plain cast of an out-of-range float is undefined behaviour).
std::int64_t saturating_i64(double x) noexcept;
std::uint64_t saturating_u64(double x) noexcept;
std::int32_t saturating_i32(double x) noexcept;

// True when `x` is integral and |x| < 2^53, so it converts to int64 exactly.
bool is_safe_integer(double x) noexcept;

// Reads a decimal number that has already been checked against the JSON number grammar
// (-?digits[.digits][e[+-]digits]). Overflow gives nullopt; underflow gives a zero of the sign.
std::optional<double> read_decimal(std::string_view text) noexcept;

// x times ten to the power n, worked out on the decimal text of x so that digits move instead of
// being multiplied: decimal_shift(1.005, 2) is exactly 100.5. NaN when n is not a whole number or
// either argument is not finite; overflow gives an infinity, underflow a zero.
double decimal_shift(double x, double n) noexcept;

// 10 to the power e by repeated squaring (a negative power is the reciprocal of the positive one).
double power_of_ten(std::int32_t e) noexcept;

}  // namespace qivra_core
