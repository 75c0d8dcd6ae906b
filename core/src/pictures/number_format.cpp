// Formatting a number by an analysed decimal-format picture, and the fixed-point writer under it.
#include "pictures/number_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/number_text.hpp"
#include "base/utf.hpp"

namespace qivra_core::pictures {

namespace {

// True when |v| * 10^n lies exactly halfway between two integers: |v| = m * 2^k with m odd and
// k + n = -1.
bool exact_tie(double a, std::size_t n) noexcept {
    if (a == 0 || n > 1100) return false;  // no float has a binary fraction that long
    int e = 0;
    const double f = std::frexp(a, &e);
    std::uint64_t m = saturating_u64(std::ldexp(f, 53));
    int k = e - 53;
    while ((m & 1) == 0) {
        m >>= 1;
        ++k;
    }
    return static_cast<long long>(k) + static_cast<long long>(n) == -1;
}

// Rounds half to even at `n` decimal places on the number's decimal text; unrounded when the
// shifted value would overflow. `whole` is set to the rounded value times 10^n when that was made.
double round_at(double x, std::size_t n, std::optional<double>& whole) noexcept {
    const double shifted = n > 0 ? decimal_shift(x, static_cast<double>(n)) : x;
    if (std::isfinite(x) && std::isinf(shifted)) return x;
    const double f = std::floor(shifted);
    double r = shifted - f >= 0.5 ? f + 1 : f;
    if (std::fabs(r - shifted) == 0.5 && std::fabs(std::fmod(r, 2)) == 1) r -= 1;
    whole = r;
    if (n > 0) r = decimal_shift(r, -static_cast<double>(n));
    return r == 0 ? 0.0 : r;
}

// write_fixed(r, n) for r the nearest float to w / 10^n, with w whole and below 2^51 and n at most
// 22: r's spacing is then finer than 10^-n, so its n-digit decimal is w's digits with the point
// put in, and no exact tie can arise.
bool write_scaled_whole(double w, std::size_t n, Digits& out) {
    if (n > 22 || !(std::fabs(w) < 2251799813685248.0)) return false;
    char digits[32];
    const auto written = std::to_chars(digits, digits + sizeof digits, saturating_u64(std::fabs(w)));
    const std::size_t count = static_cast<std::size_t>(written.ptr - digits);
    char text[64];
    std::size_t length = 0;
    for (std::size_t k = count; k < n + 1; ++k) text[length++] = '0';  // a digit before the point
    for (std::size_t k = 0; k < count; ++k) text[length++] = digits[k];
    if (n > 0) {
        std::copy_backward(text + length - n, text + length, text + length + 1);
        text[length - n] = '.';
        ++length;
    }
    out.write_str(std::string_view(text, length));
    return true;
}

std::optional<Error> append_chars(Text& out, CharBuffer& chars, Poll* poll) {
    for (char32_t c : chars) {
        if (auto stop = step(poll)) [[unlikely]]
            return stop;
        if (c < 0x80) out.push_back(static_cast<char>(c));
        else utf::append_utf8(out, c);
    }
    return std::nullopt;
}

}  // namespace

void CharBuffer::grow(std::size_t n) {
    const std::size_t capacity = std::max(n, capacity_ * 2);
    Vec<char32_t> bigger(capacity);
    std::copy(data_, data_ + size_, bigger.data());
    heap_.swap(bigger);
    data_ = heap_.data();
    capacity_ = capacity;
}

void Digits::write_str(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            const char c = text[i++];
            out.push_back(c >= '0' && c <= '9' ? family[static_cast<std::size_t>(c - '0')] : static_cast<char32_t>(c));
            continue;
        }
        const char32_t c = utf::decode(text, i);
        out.push_back(c >= U'0' && c <= U'9' ? family[c - U'0'] : c);
    }
}

void Digits::write_char(char32_t c) {
    Text one;
    utf::append_utf8(one, c);
    write_str(one);
}

void write_fixed(double v, std::size_t fraction_digits, Digits& out) {
    if (!std::isfinite(v)) {
        out.write_str(std::isnan(v) ? "NaN" : "Infinity");
        return;
    }
    double a = std::fabs(v);
    if (exact_tie(a, fraction_digits)) a += 0.5 * power_of_ten(-saturating_i32(static_cast<double>(fraction_digits)));
    // 309 integer digits at most, the point, the fraction.
    const int precision = saturating_i32(static_cast<double>(fraction_digits));
    const std::size_t size = 320 + static_cast<std::size_t>(precision);
    char small[512];
    Text large;
    char* buffer = small;
    if (size > sizeof small) {
        large.resize(size);
        buffer = large.data();
    }
    const auto written = std::to_chars(buffer, buffer + size, a, std::chars_format::fixed, precision);
    out.write_str(std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)));
}

std::optional<Error> format_number(const Picture& picture, double x, Text& result, Poll* poll) {
    const Symbols& symbols = picture.symbols;
    const Analysis& a = x >= 0 ? picture.positive : picture.negative;
    if (std::isnan(x)) {
        result.append("NaN");
        return std::nullopt;
    }
    if (a.has_percent) x *= 100;
    else if (a.has_per_mille) x *= 1000;
    if (std::isinf(x)) {
        result.append(a.prefix).append("Infinity").append(a.suffix);
        return std::nullopt;
    }

    // The exponent form: the mantissa brought between 10^(s-1) and 10^s. The exponent is settled
    // here, before rounding, as XPath's format-number settles it: a mantissa that rounds up to 10^s
    // keeps the extra digit (9.999 by '0.00e0' is 10.00e0).
    std::int32_t e = 0;
    if (a.min_exponent != 0 && x != 0) {
        const std::int32_t s = saturating_i32(static_cast<double>(a.scaling_factor));
        const double max = power_of_ten(s);
        const double min = power_of_ten(s - 1);  // s >= 0
        while (min > std::fabs(x)) {
            x *= 10;
            --e;
        }
        while (std::fabs(x) > max) {
            x /= 10;
            ++e;
        }
    }

    const std::size_t n = a.max_fraction;
    std::optional<double> whole;
    const double r = round_at(x, n, whole);

    CharBuffer digits;
    Digits writer{digits, picture.family};
    if (!whole || !write_scaled_whole(*whole, n, writer)) write_fixed(r, n, writer);

    const char32_t zero = symbols.zero_digit;
    const char32_t point = symbols.decimal_separator;
    // The decimal separator in place of the ".", or after the digits.
    bool replaced = false;
    for (char32_t& c : digits)
        if (c == U'.') {
            c = point;
            replaced = true;
            break;
        }
    if (!replaced) digits.push_back(point);
    // Zeros off both ends (the separator stops both).
    std::size_t begin = 0, end = digits.size();
    while (begin < end && digits[begin] == zero) ++begin;
    while (end > begin && digits[end - 1] == zero) --end;
    const auto find_point = [&](std::size_t from, std::size_t to) {
        std::size_t i = from;
        while (i < to && digits[i] != point) ++i;
        return i - from;
    };
    // Zero fill to the minimum sizes.
    const std::size_t length = end - begin;
    const std::size_t d0 = find_point(begin, end);
    const std::size_t lead = a.min_integer > d0 ? a.min_integer - d0 : 0;
    const std::size_t have_fraction = d0 < length ? length - d0 - 1 : 0;
    const std::size_t trail = a.min_fraction + (d0 < length ? 0 : 1) > have_fraction
                                  ? a.min_fraction + (d0 < length ? 0 : 1) - have_fraction
                                  : 0;
    // The characters now: `lead` zeros, digits[begin, end), `trail` zeros.
    const std::size_t total = lead + length + trail;
    const auto at = [&](std::size_t i) -> char32_t {
        if (i < lead) return zero;
        if (i < lead + length) return digits[begin + i - lead];
        return zero;
    };
    std::size_t d = 0;  // the first decimal separator, or the end
    while (d < total && at(d) != point) ++d;

    // Grouping: the positions are strictly monotone in every picture that passed the checks
    // (adjacent grouping separators are refused), so each separator lands before one original
    // character, counted from the decimal separator.
    CharBuffer out;
    out.reserve(total + a.integer_positions.size() + a.fraction_positions.size() + 1);
    const char32_t group = symbols.grouping_separator;
    const std::size_t g = a.regular_grouping;
    std::size_t next_integer = 0;  // index into integer_positions of the next separator to place
    while (next_integer < a.integer_positions.size() && a.integer_positions[next_integer] >= d) ++next_integer;
    for (std::size_t i = 0; i < d; ++i) {
        if (auto stop = step(poll)) [[unlikely]]
            return stop;
        if (g != 0) {
            if (i > 0 && (d - i) % g == 0) out.push_back(group);
        } else {
            while (next_integer < a.integer_positions.size() && d - a.integer_positions[next_integer] == i) {
                out.push_back(group);
                ++next_integer;
            }
        }
        out.push_back(at(i));
    }
    if (g == 0)
        for (; next_integer < a.integer_positions.size(); ++next_integer) out.push_back(group);  // a position of 0
    if (d < total) {
        out.push_back(at(d));
        const std::size_t fraction = total - d - 1;
        std::size_t next_fraction = 0;
        for (std::size_t i = 0; i < fraction; ++i) {
            if (auto stop = step(poll)) [[unlikely]]
                return stop;
            while (next_fraction < a.fraction_positions.size() && a.fraction_positions[next_fraction] == i) {
                out.push_back(group);
                ++next_fraction;
            }
            out.push_back(at(d + 1 + i));
        }
        for (; next_fraction < a.fraction_positions.size(); ++next_fraction) out.push_back(group);
    } else {
        for (std::size_t k = 0; k < a.fraction_positions.size(); ++k) out.push_back(group);
    }
    // A decimal separator left last goes.
    if (!out.empty() && out.back() == point) out.pop_back();

    const std::size_t start = result.size();
    result.append(a.prefix);
    if (auto stop = append_chars(result, out, poll)) {
        result.resize(start);
        return stop;
    }
    if (a.min_exponent != 0) {
        // The exponent in family digits, zero-filled to its minimum size.
        char buffer[16];
        const std::uint32_t magnitude = e < 0 ? 0u - static_cast<std::uint32_t>(e) : static_cast<std::uint32_t>(e);
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, magnitude);
        const std::size_t count = static_cast<std::size_t>(written.ptr - buffer);
        utf::append_utf8(result, symbols.exponent_separator);
        if (e < 0) result.append(symbols.minus_sign);
        for (std::size_t k = count; k < a.min_exponent; ++k) utf::append_utf8(result, zero);
        for (std::size_t k = 0; k < count; ++k)
            utf::append_utf8(result, picture.family[static_cast<std::size_t>(buffer[k] - '0')]);
    }
    result.append(a.suffix);
    return std::nullopt;
}

}  // namespace qivra_core::pictures
