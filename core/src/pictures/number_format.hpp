// Formatting a number by an analysed decimal-format picture: sub-picture choice, percent and
// per-mille scaling, the exponent form, rounding half to even at the picture's fraction size,
// digits of the picture's family, zero fill, grouping, prefix and suffix.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "pictures/decimal_picture.hpp"

namespace qivra_core::pictures {

// A list of characters held in place while it is short (formatting an ordinary number allocates
// nothing for its digits), on the heap beyond.
class CharBuffer {
public:
    CharBuffer() = default;
    CharBuffer(const CharBuffer&) = delete;
    CharBuffer& operator=(const CharBuffer&) = delete;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    char32_t& operator[](std::size_t i) noexcept { return data_[i]; }
    char32_t operator[](std::size_t i) const noexcept { return data_[i]; }
    char32_t back() const noexcept { return data_[size_ - 1]; }
    char32_t* begin() noexcept { return data_; }
    char32_t* end() noexcept { return data_ + size_; }
    void pop_back() noexcept { --size_; }
    void push_back(char32_t c) {
        if (size_ == capacity_) grow(size_ + 1);
        data_[size_++] = c;
    }
    void reserve(std::size_t n) {
        if (n > capacity_) grow(n);
    }

private:
    void grow(std::size_t n);

    static constexpr std::size_t kInline = 96;
    char32_t inline_[kInline];
    Vec<char32_t> heap_;
    char32_t* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = kInline;
};

// Appends characters to a buffer, ASCII digits "0" to "9" replaced by the members of a digit
// family ("0" by the first); every other character unchanged.
struct Digits {
    CharBuffer& out;
    const std::array<char32_t, 10>& family;

    void write_str(std::string_view text);
    void write_char(char32_t c);
};

// Writes the fixed-point text of |v| with exactly `fraction_digits` digits after a "." (no "."
// for 0), never in exponent form, into `out`. An exact tie at the last digit goes away from zero;
// any other value is rounded to the nearest such decimal of its exact value. NaN and the
// infinities are written "NaN" and "Infinity".
void write_fixed(double v, std::size_t fraction_digits, Digits& out);

// Appends the text of `x` by `picture` to `result`, one step of `poll` per character of the digits
// written. NaN is written "NaN"; a number that is infinite (or becomes so by percent or per-mille
// scaling) is the chosen sub-picture's prefix, "Infinity" and its suffix. The poll's error ends
// the writing and leaves `result` as it was.
std::optional<Error> format_number(const Picture& picture, double x, Text& result, Poll* poll = nullptr);

}  // namespace qivra_core::pictures
