// Numbers: $floor, $ceil, $round, $abs, $sqrt, $power, $random and its generator, $formatBase
// (radix conversion) and $number (number parsing), with the decimal shift that rounding at a
// decimal position rests on.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "base/number_text.hpp"
#include "eval/context.hpp"
#include "functions/builtins.hpp"
#include "value/error_value.hpp"

namespace qivra_core::functions::numeric {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Error out_of_range() { return Error("D1001").with("value", json::Value()); }

// The first argument when it is a number.
std::optional<double> number_arg(const Items& args, std::size_t index) noexcept {
    const Value& v = arg(args, index);
    if (!v.is_number()) return std::nullopt;
    return v.as_number();
}

// Rounds to a whole number, exact halves to the even neighbour; a zero comes out as +0.
double round_to_even(double x) noexcept {
    const double f = std::floor(x);
    double r = x - f < 0.5 ? f : f + 1;
    if (std::fabs(r - x) == 0.5 && std::fabs(std::fmod(r, 2)) == 1) r -= 1;
    return r == 0 ? 0.0 : r;
}

Value text_value(std::string_view text) { return Value::string(text); }

// Decimal syntax: -?digits(.digits)?([eE][+-]?digits)? with nothing around it. A long text is
// walked under `bytes` (when given): its error, kept in `stop`, ends the walk with false.
bool is_decimal_text(std::string_view s, value::BytePoll* bytes, std::optional<Error>& stop) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto digits = [&] {
        const std::size_t start = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') {
            if (bytes && (stop = bytes->at(i))) return false;
            ++i;
        }
        return i > start;
    };
    if (i < n && s[i] == '-') ++i;
    if (!digits()) return false;
    if (i < n && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == n;
}

// The value of a hexadecimal, octal or binary digit, or -1.
int digit_value(char c, int bits) noexcept {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    return d >= 0 && d < (1 << bits) ? d : -1;
}

// Writes the digits of `magnitude` (a whole number, at least 2^64) in `radix`, least significant
// first, through an exact multi-word integer.
std::size_t big_digits(double magnitude, int radix, char* out) noexcept {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent
    const std::uint64_t mantissa = saturating_u64(std::ldexp(fraction, 53));
    const int shift = exponent - 53;  // at least 11 here
    // 32-bit words, least significant first: 53 + 971 bits at most.
    std::array<std::uint32_t, 34> words{};
    const int word = shift / 32, bit = shift % 32;
    const unsigned __int128 placed = static_cast<unsigned __int128>(mantissa) << bit;
    for (int k = 0; k < 3 && word + k < static_cast<int>(words.size()); ++k)
        words[static_cast<std::size_t>(word + k)] = static_cast<std::uint32_t>(placed >> (32 * k));
    std::size_t top = words.size();
    while (top > 0 && words[top - 1] == 0) --top;
    std::size_t count = 0;
    while (top > 0) {
        std::uint64_t remainder = 0;
        for (std::size_t k = top; k-- > 0;) {
            const std::uint64_t current = (remainder << 32) | words[k];
            words[k] = static_cast<std::uint32_t>(current / static_cast<std::uint64_t>(radix));
            remainder = current % static_cast<std::uint64_t>(radix);
        }
        out[count++] = kDigits[remainder];
        while (top > 0 && words[top - 1] == 0) --top;
    }
    return count;
}

}  // namespace

double shift(double x, double n) noexcept { return decimal_shift(x, n); }

Result<double> round_half_even(double x, double precision) {
    // A precision that is not whole counts by its whole part.
    const double p = std::isnan(precision) ? 0 : std::trunc(precision);
    const double y = p != 0 ? shift(x, p) : x;
    if (std::isfinite(x) && std::isinf(y)) return x;
    const double f = std::floor(y);
    double r = y - f < 0.5 ? f : f + 1;
    if (std::fabs(r - y) == 0.5 && std::fabs(std::fmod(r, 2)) == 1) r -= 1;
    if (p != 0) r = shift(r, -p);
    if (r == 0) r = 0.0;
    if (std::isinf(r)) return std::unexpected(out_of_range());
    return r;
}

std::optional<double> radix_literal(std::string_view text) noexcept {
    std::optional<Error> none;
    return radix_literal(text, nullptr, none);
}

std::optional<double> radix_literal(std::string_view text, value::BytePoll* bytes, std::optional<Error>& stop) {
    if (text.size() < 3 || text[0] != '0') return std::nullopt;
    int bits = 0;
    switch (text[1]) {
        case 'x':
        case 'X': bits = 4; break;
        case 'o':
        case 'O': bits = 3; break;
        case 'b':
        case 'B': bits = 1; break;
        default: return std::nullopt;
    }
    // The top 64 significant bits, the number of bits below them, and whether any of those is set
    // (which settles ties when the 64 bits are rounded to a float).
    std::uint64_t top = 0;
    int below = 0;
    bool sticky = false;
    for (std::size_t i = 2; i < text.size(); ++i) {
        if (bytes && (stop = bytes->at(i))) return std::nullopt;
        const int d = digit_value(text[i], bits);
        if (d < 0) return std::nullopt;
        for (int b = bits - 1; b >= 0; --b) {
            const std::uint64_t bit = static_cast<std::uint64_t>((d >> b) & 1);
            if ((top >> 63) == 0) {
                top = (top << 1) | bit;
            } else {
                ++below;
                sticky = sticky || bit != 0;
            }
        }
    }
    if (sticky) top |= 1;
    return std::ldexp(static_cast<double>(top), below);
}

double draw(Context& context) noexcept {
    std::uint64_t& state = context.random_state();
    if (state == 0) {
        // Unseeded: start from the evaluation's clock reading, in nanoseconds.
        const Context::ClockReading r = context.clock();
        state = (r.seconds * 1000000000ULL + r.nanoseconds) | 1;
    }
    // xorshift64*: the state never becomes 0, and the top 53 bits of the product make the draw.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<double>((state * 0x2545F4914F6CDD1DULL) >> 11) * 0x1p-53;
}

Result<Value> floor(Context&, Items args, const Call&) {
    const auto x = number_arg(args, 0);
    return x ? Value::number(std::floor(*x)) : Value();
}

Result<Value> ceil(Context&, Items args, const Call&) {
    const auto x = number_arg(args, 0);
    return x ? Value::number(std::ceil(*x)) : Value();
}

Result<Value> abs(Context&, Items args, const Call&) {
    const auto x = number_arg(args, 0);
    return x ? Value::number(std::fabs(*x)) : Value();
}

Result<Value> round(Context&, Items args, const Call&) {
    const auto x = number_arg(args, 0);
    if (!x) return Value();
    const double r = QIVRA_TRY(round_half_even(*x, number_arg(args, 1).value_or(0)));
    return Value::number(r);
}

Result<Value> random(Context& context, Items, const Call&) { return Value::number(draw(context)); }

Result<Value> sqrt(Context&, Items args, const Call&) {
    const auto x = number_arg(args, 0);
    if (!x) return Value();
    if (*x < 0) return std::unexpected(Error("D3060").with("value", *x).with("index", std::uint64_t{1}));
    return Value::number(std::sqrt(*x));
}

Result<Value> power(Context&, Items args, const Call&) {
    const auto base = number_arg(args, 0);
    if (!base) return Value();
    const double exp = number_arg(args, 1).value_or(kNaN);
    // pow(±1, ±inf) and pow(1, NaN) are 1 in C; here they have no value.
    const double r = std::fabs(*base) == 1 && !std::isfinite(exp) ? kNaN : std::pow(*base, exp);
    if (!std::isfinite(r))
        return std::unexpected(Error("D3061").with("value", *base).with("exp", exp).with("index", std::uint64_t{1}));
    return Value::number(r);
}

Result<Value> format_base(Context&, Items args, const Call&) {
    const auto x = number_arg(args, 0);
    if (!x) return Value();
    const double v = round_to_even(*x);
    int radix = 10;
    if (const auto r = number_arg(args, 1)) {
        const double rounded = round_to_even(*r);
        if (!(rounded >= 2 && rounded <= 36)) return std::unexpected(Error("D3100").with("value", rounded));
        radix = saturating_i32(rounded);
    }
    if (radix == 10 || !std::isfinite(v)) return text_value(value::js_number(v));

    // Up to 1024 binary digits and a sign, written backwards from the end of the buffer.
    char digits[1030];
    std::size_t count = 0;
    const double magnitude = std::fabs(v);
    if (magnitude < 18446744073709551616.0) {
        static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::uint64_t u = saturating_u64(magnitude);
        do {
            digits[count++] = kDigits[u % static_cast<std::uint64_t>(radix)];
            u /= static_cast<std::uint64_t>(radix);
        } while (u != 0);
    } else {
        count = big_digits(magnitude, radix, digits);
    }
    if (v < 0) digits[count++] = '-';
    for (std::size_t i = 0, j = count - 1; i < j; ++i, --j) std::swap(digits[i], digits[j]);
    return text_value(std::string_view(digits, count));
}

Result<Value> number(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    switch (v.kind()) {
        case value::Kind::Undefined:
        case value::Kind::Number: return v;
        case value::Kind::Bool: return Value::number(v.as_bool() ? 1 : 0);
        case value::Kind::String: {
            const std::string_view text = v.as_string();
            std::optional<double> read;
            // The syntax is walked under the poll, but the reading of the digits cannot stop: it is
            // weighed, and so is a short text.
            context.poller().weigh_bytes(2 * text.size());
            value::BytePoll bytes(context.poller());
            std::optional<Error> stop;
            if (is_decimal_text(text, &bytes, stop)) read = read_decimal(text);  // nothing when the value overflows
            else if (!stop) read = radix_literal(text, &bytes, stop);
            if (stop) return std::unexpected(std::move(*stop));
            if (read && std::isfinite(*read)) return Value::number(*read);
            Error e("D3030");
            QIVRA_STOP(value::attach_text(e, "value", text, &context.poller(), v.string_data()->json_tag()));
            return std::unexpected(std::move(e.with("index", std::uint64_t{1})));
        }
        default: {
            Error e("D3030");
            e.with("index", std::uint64_t{1});
            QIVRA_STOP(value::attach_value(e, "value", v, &context.poller()));
            return std::unexpected(std::move(e));
        }
    }
}

}  // namespace qivra_core::functions::numeric
