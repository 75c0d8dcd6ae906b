// Numbers as text.
#include "base/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace qivra_core {

namespace {

// Writes doubles as JavaScript-style text, reads decimal text back, and clamps doubles to integer
// types. Whole values strictly within 2^53 are printed as integers; other finite ones go through
// shortest_digits, whose digit count and exponent select plain or exponent notation.
// js_number_length mirrors those branches to count characters, so a change to the format has to be
// made in both places. decimal_shift moves the exponent in decimal form and uses read_decimal only
// when its exact shortcuts do not apply.
constexpr double kTwo53 = 9007199254740992.0;
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// The shortest round-trip digits of a finite positive `x`, and the decimal exponent e such that
// x = d.ddd x 10^e.
struct Shortest {
    // Not null-terminated; only the first `count` characters are valid.
    char digits[24];
    int count;
    int exponent;
};

// to_chars without a precision gives the fewest digits that read back as x, and the text is then
// taken apart: 1234.5 prints as "1.2345e+03", giving digits 12345, count 5 and exponent 3. A
// negative x would put its minus sign in as the first digit, so callers strip the sign first.
Shortest shortest_digits(double x) noexcept {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    Shortest s{};
    const char* p = buf;
    s.digits[s.count++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e') s.digits[s.count++] = *p++;
    }
    ++p;  // 'e'
    // The sign is read by hand because from_chars does not accept a leading plus.
    bool negative = *p == '-';
    ++p;
    int e = 0;
    std::from_chars(p, r.ptr, e);
    s.exponent = negative ? -e : e;
    return s;
}

// The sign is always written and the exponent is not padded: 21 gives "e+21" and -7 gives "e-7".
void append_exponent(Text& out, int e) {
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, r.ptr);
}

}  // namespace

namespace value {

void append_js_number(Text& out, double x) {
    // Negative zero compares equal to 0 as well, so it is written without a sign.
    if (x == 0) {
        out.push_back('0');
        return;
    }
    if (std::isnan(x)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(x)) {
        out.append(x < 0 ? "-Infinity" : "Infinity");
        return;
    }
    char buf[32];
    // Below 2^53 the cast is exact, and to_chars writes the minus sign itself.
    if (is_safe_integer(x)) {
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(x));
        out.append(buf, r.ptr);
        return;
    }
    if (x < 0) {
        out.push_back('-');
        x = -x;
    }
    Shortest s = shortest_digits(x);
    const int k = s.count;
    const int n = s.exponent + 1;  // x = 0.digits x 10^n
    // All digits lie before the decimal point and zeros fill up to it: 1e20 has k = 1 and n = 21,
    // so twenty zeros follow the 1. 1e21 has n = 22 and takes the exponent form.
    if (k <= n && n <= 21) {
        out.append(s.digits, static_cast<std::size_t>(k));
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: 1234.5 has n = 4 and k = 5, giving "1234", the point
        // and "5".
        out.append(s.digits, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(s.digits + n, static_cast<std::size_t>(k - n));
    } else if (-6 < n && n <= 0) {
        // 0.00012 has digits 12 and n = -3, giving "0.", three zeros and "12". The smallest power
        // of ten written this way is 1e-6; 1e-7 has n = -6 and falls through.
        out.append("0.");
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(s.digits, static_cast<std::size_t>(k));
    } else {
        out.push_back(s.digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(s.digits + 1, static_cast<std::size_t>(k - 1));
        }
        append_exponent(out, n - 1);
    }
}

Text js_number(double x) {
    Text out;
    append_js_number(out, x);
    return out;
}

// Looks for the fewest decimals, 1 to 9, that reproduce x, and returns the length written without
// a terminator, or 0 when the general path is needed. At most 18 characters are written. A whole x
// would come out as "5.0", so such values must be handled before the call, as js_number_length
// does.
std::size_t write_short_decimal(double x, char* buf) noexcept {
    const double a = std::fabs(x);
    // Written as a negation so that NaN is turned away too.
    if (!(a >= 1e-3 && a < 0x1p50)) return 0;
    for (int d = 1; d <= 9; ++d) {
        const double scaled = a * kPow10[d];
        // Below this bound the rounded integer is exact as a double. More decimals only make it
        // larger, so the search ends.
        if (scaled >= 0x1p50) return 0;
        const double m = std::nearbyint(scaled);
        // Both operands are exact, so this single division rounds just as reading the decimal text
        // would. For 0.25, one decimal gives 2 / 10 and fails, while two give 25 / 100 and match.
        if (m / kPow10[d] != a) continue;
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(m)).ptr;
        const std::size_t len = static_cast<std::size_t>(end - digits);
        const std::size_t frac = static_cast<std::size_t>(d);
        char* p = buf;
        if (x < 0) *p++ = '-';
        if (len > frac) {
            p = std::copy(digits, digits + (len - frac), p);
            *p++ = '.';
            p = std::copy(digits + (len - frac), end, p);
        } else {
            *p++ = '0';
            *p++ = '.';
            // Zeros between the point and the first digit: 0.05 has m = 5 and two decimals, so one
            // zero is filled in.
            p = std::fill_n(p, frac - len, '0');
            p = std::copy(digits, end, p);
        }
        return static_cast<std::size_t>(p - buf);
    }
    return 0;
}

std::size_t js_number_length(double x) noexcept {
    if (is_safe_integer(x)) {
        // Negating cannot overflow, as the magnitude is below 2^53. Zero of either sign counts as
        // one character.
        std::uint64_t m = static_cast<std::uint64_t>(x < 0 ? -x : x);
        std::size_t len = x < 0 ? 2 : 1;
        while (m >= 10) {
            m /= 10;
            ++len;
        }
        return len;
    }
    if (std::isnan(x)) return 3;
    if (std::isinf(x)) return x < 0 ? 9 : 8;
    // The length of the text append_js_number writes, without writing it.
    char buf[32];
    // Saves the costlier digit search for common values. Its range lies within the plain notation
    // of append_js_number, so the lengths agree.
    if (const std::size_t n = write_short_decimal(x, buf)) return n;
    const std::size_t sign = x < 0 ? 1 : 0;
    const Shortest s = shortest_digits(x < 0 ? -x : x);
    const int k = s.count;
    const int n = s.exponent + 1;
    if (k <= n && n <= 21) return sign + static_cast<std::size_t>(n);
    if (0 < n && n <= 21) return sign + static_cast<std::size_t>(k) + 1;
    if (-6 < n && n <= 0) return sign + 2 + static_cast<std::size_t>(-n + k);
    const int e = n - 1 < 0 ? 1 - n : n - 1;
    const std::size_t exponent_digits = e >= 100 ? 3 : e >= 10 ? 2 : 1;
    // For k > 1 the point and the k - 1 remaining digits make k characters, and the 2 is for "e"
    // and its sign: 1.5e-7 counts 1 + 2 + 2 + 1 = 6.
    return sign + 1 + (k > 1 ? static_cast<std::size_t>(k) : 0) + 2 + exponent_digits;
}

// Precision 14 counts the digits after the first, hence 15 in all: 0.30000000000000004 becomes
// 0.3.
double round_to_15_digits(double x) noexcept {
    if (!std::isfinite(x) || x == 0) return x;
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 14);
    double y = x;
    auto back = std::from_chars(buf, r.ptr, y);
    if (back.ec != std::errc()) return x;  // cannot happen for finite non-zero x; keep x then
    return y;
}

}  // namespace value

// NaN fails the comparisons and the infinities fail the bounds, so both give false. The bounds are
// exclusive because from 2^53 on neighbouring integers share a double.
bool is_safe_integer(double x) noexcept { return x > -kTwo53 && x < kTwo53 && x == std::trunc(x); }

// Casting a double outside the target range is undefined, so the ends are clamped first. The upper
// test uses >= because 2^63 itself does not fit, the lower one < because -2^63 does.
std::int64_t saturating_i64(double x) noexcept {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

std::uint64_t saturating_u64(double x) noexcept {
    if (std::isnan(x) || x <= 0) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

std::int32_t saturating_i32(double x) noexcept {
    if (std::isnan(x)) return 0;
    if (x >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
    if (x < -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

// The text must already be a well-formed number: trailing characters are not reported, and a
// failure of from_chars is treated as out of range. Overflow gives nullopt, underflow a zero with
// the sign of the text.
std::optional<double> read_decimal(std::string_view text) noexcept {
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc()) return v;
    // Out of range: from_chars leaves `v` untouched, so tell overflow from underflow by the
    // decimal exponent of the leading non-zero digit.
    bool negative = !text.empty() && text[0] == '-';
    std::size_t i = negative ? 1 : 0;
    long long int_digits = 0, fraction_zeros = 0;
    bool nonzero = false;
    for (; i < text.size() && text[i] != '.' && text[i] != 'e' && text[i] != 'E'; ++i)
        if (nonzero || text[i] != '0') {
            nonzero = true;
            ++int_digits;
        }
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i)
            if (!nonzero) {
                if (text[i] == '0') ++fraction_zeros;
                else nonzero = true;
            }
    long long exponent = 0;
    if (i < text.size()) {
        ++i;
        bool exponent_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
        for (; i < text.size(); ++i)
            if (exponent < 1000000000LL) exponent = exponent * 10 + (text[i] - '0');
        if (exponent_negative) exponent = -exponent;
    }
    // "123e400" has three integer digits, so leading is 2 and the sum 402 means overflow.
    // "0.001e-400" has two fraction zeros, so leading is -3 and the sum -403 means underflow.
    long long leading = int_digits > 0 ? int_digits - 1 : -fraction_zeros - 1;
    if (nonzero && leading + exponent > 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
}

void append_integer(Text& out, std::uint64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

double decimal_shift(double x, double n) noexcept {
    // The decimal text of x with n added to its exponent: written and read back, never multiplied.
    if (!std::isfinite(x) || !std::isfinite(n) || n != std::trunc(n)) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0) return 0.0;
    // Powers of ten that are exact as floats.
    static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // A whole x below 2^53 is its own digits: x / 10^k is the nearest float to the shifted text.
    if (n <= 0 && n >= -22 && std::fabs(x) < kTwo53 && x == std::trunc(x))
        return x / kExact[static_cast<std::size_t>(-n)];
    char buf[64];
    const auto written = std::to_chars(buf, buf + 32, x, std::chars_format::scientific);  // "-d.ddde+XX"
    char* e = buf;
    while (e < written.ptr && *e != 'e') ++e;
    int exponent = 0;
    const char* p = e + 1;
    if (*p == '+') ++p;
    std::from_chars(p, written.ptr, exponent);
    // Added as doubles because n may be far outside the range of int.
    const double total = static_cast<double>(exponent) + n;
    // The digits as an integer d and the power p with x = d * 10^p: when d is exact and 10^p too,
    // one multiplication or division rounds exactly as reading the text would.
    {
        std::uint64_t digits = 0;
        int count = 0;
        for (const char* c = buf; c < e; ++c)
            if (*c >= '0' && *c <= '9') {
                digits = digits * 10 + static_cast<std::uint64_t>(*c - '0');
                ++count;
            }
        // Reading the digits as an integer moves the point past count - 1 places. For x = 1.25 and
        // n = 1, digits is 125, total is 1 and power is -1, giving 125 / 10 = 12.5.
        const double power = total - (count - 1);
        if (static_cast<double>(digits) < kTwo53 && power >= -22 && power <= 22) {
            const double d = x < 0 ? -static_cast<double>(digits) : static_cast<double>(digits);
            return power >= 0 ? d * kExact[static_cast<std::size_t>(power)]
                              : d / kExact[static_cast<std::size_t>(-power)];
        }
    }
    // Seventeen significant digits at most: far beyond the range either way.
    if (total > 400) return x < 0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (total < -400) return x < 0 ? -0.0 : 0.0;
    // The new exponent overwrites the old one after the "e"; the checks above keep it within 400
    // either way, so it fits the buffer.
    char* q = e + 1;
    q = std::to_chars(q, buf + sizeof buf, saturating_i32(total)).ptr;
    const std::optional<double> read = read_decimal(std::string_view(buf, static_cast<std::size_t>(q - buf)));
    // Totals from about 308 up to 400 can still overflow here.
    if (!read) return x < 0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return *read;
}

// Squares repeatedly, multiplying in the powers for the set bits of the exponent: 5 is binary 101,
// so the result is 10 * 10^4. Large exponents run to infinity, and their negatives to 0 through
// the final division.
double power_of_ten(std::int32_t e) noexcept {
    // Negated as unsigned, since the smallest int32 has no positive counterpart.
    std::uint32_t n = e < 0 ? 0u - static_cast<std::uint32_t>(e) : static_cast<std::uint32_t>(e);
    double result = 1, square = 10;
    while (n != 0) {
        if (n & 1) result *= square;
        square *= square;
        n >>= 1;
    }
    return e < 0 ? 1 / result : result;
}

}  // namespace qivra_core
