// The JSON text reader: one pass over the text that validates all of it (grammar, numbers,
// escapes, UTF-8) and reports what it finds to a handler. It builds nothing itself; `parse` below
// builds a json::Value, and the evaluator's documents build run-time values directly.
//
// The handler is a template parameter (no virtual calls) with these members:
//
//     void null();
//     void boolean(bool b);
//     void number_unsigned(std::uint64_t n);  // an integer 0 <= n < 2^64, written without . or e
//     void number_signed(std::int64_t n);     // a negative integer -2^63 <= n < 0, likewise
//     void number_float(double x);            // every other number: a fraction or an exponent,
//                                             // "-0", or an integer beyond 64 bits (nearest float)
//     void string(std::string_view s);        // decoded text of a string value
//     void begin_array();
//     void end_array();
//     void begin_object();
//     bool key(std::string_view k);           // decoded text of a field name; see below
//     void end_object();
//
// Views passed to `string` and `key` point into the input when the string has no escapes and into
// the reader's scratch buffer otherwise: they are valid only during the call.
//
// Cuts: `key` answers whether the field is wanted. On false the reader validates the field's value
// and moves past it without calling the handler for anything inside it (so a handler that reads a
// few fields of large records pays only for scanning the rest). The reader does not know which
// object it is in; the handler tracks that from the begin/end calls and decides.
//
// Rules: numbers follow JSON's grammar exactly; a float beyond the double range fails with
// "number out of range", one below it reads as a zero of its sign. Strings take all of JSON's
// escapes; \u surrogate pairs join, and a lone surrogate becomes U+FFFD. Raw control characters in
// strings and invalid UTF-8 anywhere are errors. Whitespace is space, tab, LF and CR. Duplicate keys
// are reported as they come. Kept arrays and objects nest up to the allowance of ReadOptions;
// skipped values are walked without recursion, so their depth is unlimited.
//
// Errors give a message and a line and column: lines count LFs from 1, columns count characters
// (code points) from 1 at the start of the line and point at the offending character, or just past
// the last character when the text ended early.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/alloc.hpp"
#include "base/limits.hpp"
#include "base/number_text.hpp"
#include "base/stack.hpp"
#include "base/utf.hpp"
#include "json/json.hpp"

namespace qivra_core::json {

struct ReadError {
    Text message;
    std::size_t line = 0;
    std::size_t column = 0;

    // "<message> at line <L> column <C>".
    Text display() const;
};

struct ReadOptions {
    // Units of nesting: each kept array or object that is open uses one, and opening one when a
    // single unit remains fails with "recursion limit exceeded". 128 lets 127 levels through.
    // Skipped values do not count.
    std::size_t nesting_allowance = limits::kMaxJsonNesting + 1;
};

namespace read_detail {

// What went wrong; make_error turns it into a message (the "EOF while ..." variant when the
// position is the end of the text).
enum class Fault : std::uint8_t {
    ExpectedValue,
    ExpectedArrayComma,   // `,` or `]`
    ExpectedObjectComma,  // `,` or `}`
    ExpectedColon,
    KeyMustBeString,
    InvalidLiteral,
    InvalidNumber,
    NumberOutOfRange,
    InvalidEscape,
    InvalidCodePoint,
    ControlCharacter,
    InvalidUtf8,
    UnterminatedString,
    TrailingCharacters,
    RecursionLimit,
};

// The error of `fault` at byte `offset` of `text`, with its line and column.
[[gnu::cold]] ReadError make_error(std::string_view text, std::size_t offset, Fault fault);

// Values of hexadecimal digits; -1 for other bytes.
inline constexpr std::array<std::int8_t, 256> kHexValue = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    return t;
}();

// Powers of ten that doubles hold exactly (10^n = 2^n * 5^n, and 5^22 < 2^53), for the quick float path.
inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline constexpr std::uint64_t kWhitespaceMask = (1ULL << ' ') | (1ULL << '\t') | (1ULL << '\n') | (1ULL << '\r');

inline bool is_digit(unsigned char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

// The first byte at or after `p` that ends a run of plain string characters: `"`, `\`, a control
// character or a non-ASCII byte; `end` when there is none. Sixteen bytes per step with SSE2, eight
// with plain 64-bit words elsewhere, then byte by byte for the tail; every step loads only bytes
// before `end`.
[[gnu::always_inline]] inline const char* scan_plain(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed compare below 0x20 takes in the control characters and every byte from 0x80 up.
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                          _mm_cmplt_epi8(w, space));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask) return p + std::countr_zero(mask);
        p += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        // Each test sets the top bit of the matching bytes, and the lowest set bit is exact (borrows
        // only run upwards).
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t high = 0x8080808080808080ULL;
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            const std::uint64_t q = w ^ (ones * '"');
            const std::uint64_t b = w ^ (ones * '\\');
            // (w - 0x20..) | w flags bytes below 0x20 and bytes from 0x80 up.
            const std::uint64_t hits = (((q - ones) & ~q) | ((b - ones) & ~b) | (w - ones * 0x20) | w) & high;
            if (hits) return p + (std::countr_zero(hits) >> 3);
            p += 8;
        }
    }
    for (; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    }
    return p;
}

// The end of the UTF-8 character whose lead byte (>= 0x80) is at `p`, or null when the bytes there
// are not a well-formed character (no overlong forms, no surrogates, nothing beyond U+10FFFF).
inline const char* utf8_step(const char* p, const char* end) noexcept {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const std::ptrdiff_t avail = end - p;
    const unsigned char b = u[0];
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) {
        if (avail >= 2 && cont(u[1])) return p + 2;
        return nullptr;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        if (avail < 3) return nullptr;
        const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;  // overlong
        const unsigned char hi = b == 0xED ? 0x9F : 0xBF;  // surrogates
        if (u[1] >= lo && u[1] <= hi && cont(u[2])) return p + 3;
        return nullptr;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (avail < 4) return nullptr;
        const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;  // overlong
        const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;  // beyond U+10FFFF
        if (u[1] >= lo && u[1] <= hi && cont(u[2]) && cont(u[3])) return p + 4;
        return nullptr;
    }
    return nullptr;
}

// The value of four hex digits at `p` (which must have four bytes), or -1.
inline std::int32_t hex4(const char* p) noexcept {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const std::int32_t a = kHexValue[u[0]], b = kHexValue[u[1]], c = kHexValue[u[2]], d = kHexValue[u[3]];
    if ((a | b | c | d) < 0) return -1;
    return (a << 12) | (b << 8) | (c << 4) | d;
}

// Appends the UTF-8 encoding of a code point that is not a surrogate.
inline void put_utf8(Text& out, std::uint32_t c) {
    char buf[4];
    std::size_t n;
    if (c < 0x80) {
        buf[0] = static_cast<char>(c);
        n = 1;
    } else if (c < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (c >> 6));
        buf[1] = static_cast<char>(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (c >> 12));
        buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (c & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (c >> 18));
        buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (c & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

// An integer of more than 19 digits (with its sign, if any): a u64 or i64 when it fits, else the
// nearest float, or OutOfRange when it is beyond even the float range.
struct BigInteger {
    enum Kind : std::uint8_t { Unsigned, Signed, Float, OutOfRange } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};
BigInteger read_big_integer(std::string_view text) noexcept;

// The reading of one text. Positions are pointers into the text; each step returns the position
// after what it read, or null after recording the fault.
template <class Handler>
class Parser {
public:
    Parser(std::string_view text, Handler& h, Text& scratch, Vec<std::uint64_t>& skip_stack,
           std::size_t allowance) noexcept
        : begin_(text.data()), end_(text.data() + text.size()), allowance_(allowance), h_(h), scratch_(scratch),
          skip_stack_(skip_stack) {}

    bool run() {
        const char* p = value(ws(begin_), allowance_);
        if (!p) return false;
        p = ws(p);
        if (p != end_) {
            fail(Fault::TrailingCharacters, p);
            return false;
        }
        return true;
    }

    ReadError error() const {
        return make_error(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                          static_cast<std::size_t>(fault_at_ - begin_), fault_);
    }

private:
    // The byte at `p`, or 0 at the end (a NUL in the text is never valid where this is used, so the
    // error path tells the two apart by position).
    unsigned char cur(const char* p) const noexcept { return p < end_ ? static_cast<unsigned char>(*p) : 0; }

    [[gnu::cold, gnu::noinline]] const char* fail(Fault f, const char* at) noexcept {
        fault_ = f;
        fault_at_ = at;
        return nullptr;
    }

    [[gnu::always_inline]] const char* ws(const char* p) const noexcept {
        while (p < end_) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c > ' ' || !((kWhitespaceMask >> c) & 1)) break;
            ++p;
        }
        return p;
    }

    // One value at `p` (whitespace already skipped); `left` is the nesting allowance that remains.
    const char* value(const char* p, std::size_t left) {
        switch (cur(p)) {
            case '"': {
                std::string_view s;
                p = string<true>(p + 1, s);
                if (!p) [[unlikely]]
                    return nullptr;
                h_.string(s);
                return p;
            }
            case '{': return stack::nest(depth_of(left), [&] { return object(p, left); });
            case '[': return stack::nest(depth_of(left), [&] { return array(p, left); });
            case 't':
                if (!(p = literal(p, "true"))) return nullptr;
                h_.boolean(true);
                return p;
            case 'f':
                if (!(p = literal(p, "false"))) return nullptr;
                h_.boolean(false);
                return p;
            case 'n':
                if (!(p = literal(p, "null"))) return nullptr;
                h_.null();
                return p;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': return number(p);
            default: return fail(Fault::ExpectedValue, p);
        }
    }

    // Kept containers open around a value read with `left` units remaining.
    std::size_t depth_of(std::size_t left) const noexcept { return allowance_ - left; }

    const char* array(const char* p, std::size_t left) {
        if (left <= 1) [[unlikely]]
            return fail(Fault::RecursionLimit, p);
        h_.begin_array();
        p = ws(p + 1);
        if (cur(p) == ']') {
            h_.end_array();
            return p + 1;
        }
        for (;;) {
            p = value(p, left - 1);
            if (!p) [[unlikely]]
                return nullptr;
            p = ws(p);
            const unsigned char c = cur(p);
            if (c == ',') {
                p = ws(p + 1);
                continue;
            }
            if (c == ']') {
                h_.end_array();
                return p + 1;
            }
            return fail(Fault::ExpectedArrayComma, p);
        }
    }

    const char* object(const char* p, std::size_t left) {
        if (left <= 1) [[unlikely]]
            return fail(Fault::RecursionLimit, p);
        h_.begin_object();
        p = ws(p + 1);
        if (cur(p) == '}') {
            h_.end_object();
            return p + 1;
        }
        for (;;) {
            if (cur(p) != '"') [[unlikely]]
                return fail(Fault::KeyMustBeString, p);
            std::string_view k;
            p = string<true>(p + 1, k);
            if (!p) [[unlikely]]
                return nullptr;
            const bool keep = h_.key(k);
            p = ws(p);
            if (cur(p) != ':') [[unlikely]]
                return fail(Fault::ExpectedColon, p);
            p = ws(p + 1);
            p = keep ? value(p, left - 1) : skip(p);
            if (!p) [[unlikely]]
                return nullptr;
            p = ws(p);
            const unsigned char c = cur(p);
            if (c == ',') {
                p = ws(p + 1);
                continue;
            }
            if (c == '}') {
                h_.end_object();
                return p + 1;
            }
            return fail(Fault::ExpectedObjectComma, p);
        }
    }

    // The literal `word` at `p`.
    template <std::size_t N>
    const char* literal(const char* p, const char (&word)[N]) noexcept {
        constexpr std::size_t n = N - 1;
        if (static_cast<std::size_t>(end_ - p) >= n && std::memcmp(p, word, n) == 0) return p + n;
        for (std::size_t i = 0;; ++i)
            if (p + i == end_ || p[i] != word[i]) return fail(Fault::InvalidLiteral, p + i);
    }

    // A number at `p` (a `-` or a digit), passed to the handler.
    const char* number(const char* p) {
        const char* const start = p;
        const bool negative = *p == '-';
        p += negative;
        const char* const digits = p;
        std::uint64_t m = 0;  // all digits so far, wrapping (only used while there are at most 19)
        unsigned char c = cur(p);
        if (c == '0') {
            c = cur(++p);
            if (is_digit(c)) [[unlikely]]
                return fail(Fault::InvalidNumber, p);
        } else if (is_digit(c)) {
            do {
                m = m * 10 + (c - '0');
                c = cur(++p);
            } while (is_digit(c));
        } else {
            return fail(Fault::InvalidNumber, p);
        }
        const std::size_t int_len = static_cast<std::size_t>(p - digits);
        if (c != '.' && (c | 0x20) != 'e') {
            if (int_len <= 19) [[likely]] {
                if (!negative) h_.number_unsigned(m);
                else if (m == 0) h_.number_float(-0.0);
                else if (m <= (std::uint64_t{1} << 63)) h_.number_signed(static_cast<std::int64_t>(~m + 1));
                else h_.number_float(-static_cast<double>(m));
                return p;
            }
            return big_integer(start, p);
        }
        std::size_t frac_len = 0;
        if (c == '.') {
            c = cur(++p);
            if (!is_digit(c)) [[unlikely]]
                return fail(Fault::InvalidNumber, p);
            const char* const frac = p;
            do {
                m = m * 10 + (c - '0');
                c = cur(++p);
            } while (is_digit(c));
            frac_len = static_cast<std::size_t>(p - frac);
        }
        std::int64_t exponent = 0;
        if ((c | 0x20) == 'e') {
            c = cur(++p);
            bool exponent_negative = false;
            if (c == '+' || c == '-') {
                exponent_negative = c == '-';
                c = cur(++p);
            }
            if (!is_digit(c)) [[unlikely]]
                return fail(Fault::InvalidNumber, p);
            do {
                if (exponent < 1000000) exponent = exponent * 10 + (c - '0');
                c = cur(++p);
            } while (is_digit(c));
            if (exponent_negative) exponent = -exponent;
        }
        // Both the digits and the power of ten are exact doubles, so one multiplication or
        // division rounds correctly.
        const std::int64_t e10 = exponent - static_cast<std::int64_t>(frac_len);
        if (int_len + frac_len <= 19 && m <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) [[likely]] {
            double x = static_cast<double>(m);
            x = e10 < 0 ? x / kPow10[-e10] : x * kPow10[e10];
            h_.number_float(negative ? -x : x);
            return p;
        }
        const auto x = read_decimal(std::string_view(start, static_cast<std::size_t>(p - start)));
        if (!x) return fail(Fault::NumberOutOfRange, start);
        h_.number_float(*x);
        return p;
    }

    // A number at `p` (a `-` or a digit) that is only checked: its grammar, the same faults at the
    // same places as `number`, and no value (so no range check either).
    const char* skip_number(const char* p) noexcept {
        p += *p == '-';
        unsigned char c = cur(p);
        if (c == '0') {
            c = cur(++p);
            if (is_digit(c)) [[unlikely]]
                return fail(Fault::InvalidNumber, p);
        } else if (is_digit(c)) {
            do c = cur(++p);
            while (is_digit(c));
        } else {
            return fail(Fault::InvalidNumber, p);
        }
        if (c != '.' && (c | 0x20) != 'e') return p;
        if (c == '.') {
            c = cur(++p);
            if (!is_digit(c)) [[unlikely]]
                return fail(Fault::InvalidNumber, p);
            do c = cur(++p);
            while (is_digit(c));
        }
        if ((c | 0x20) == 'e') {
            c = cur(++p);
            if (c == '+' || c == '-') c = cur(++p);
            if (!is_digit(c)) [[unlikely]]
                return fail(Fault::InvalidNumber, p);
            do c = cur(++p);
            while (is_digit(c));
        }
        return p;
    }

    [[gnu::noinline]] const char* big_integer(const char* start, const char* p) {
        const BigInteger r = read_big_integer(std::string_view(start, static_cast<std::size_t>(p - start)));
        switch (r.kind) {
            case BigInteger::Unsigned: h_.number_unsigned(r.u); break;
            case BigInteger::Signed: h_.number_signed(r.i); break;
            case BigInteger::Float: h_.number_float(r.f); break;
            case BigInteger::OutOfRange: return fail(Fault::NumberOutOfRange, start);
        }
        return p;
    }

    // The next `"` or `\` at or after `p`, checking the characters passed over.
    [[gnu::always_inline]] const char* run(const char* p) noexcept {
        for (;;) {
            p = scan_plain(p, end_);
            if (p == end_) [[unlikely]]
                return fail(Fault::UnterminatedString, p);
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\') return p;
            if (c < 0x20) [[unlikely]]
                return fail(Fault::ControlCharacter, p);
            const char* next = utf8_step(p, end_);
            if (!next) [[unlikely]]
                return fail(Fault::InvalidUtf8, p);
            p = next;
        }
    }

    static constexpr std::size_t kNotShort = ~std::size_t{0};

    // The length of the string at `p` (after its opening quote) when it closes within the next 16
    // bytes with only plain characters (no escape, control character or non-ASCII byte) before its
    // closing quote; kNotShort otherwise. The quote is found from the block's masks, not by reading
    // the byte a scan stopped at, so a walk over short strings never waits on that load.
    [[gnu::always_inline]] std::size_t short_string(const char* p) const noexcept {
#if defined(__SSE2__)
        if (end_ - p >= 16) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, _mm_set1_epi8('"'))));
            const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('\\')), _mm_cmplt_epi8(w, _mm_set1_epi8(0x20)))));
            // Bits below the first quote (all of them when there is none).
            const unsigned before = (quotes & (0u - quotes)) - 1;
            if (quotes && !(others & before)) return static_cast<std::size_t>(std::countr_zero(quotes));
        }
#else
        (void)p;
#endif
        return kNotShort;
    }

    // The rest of a string whose opening quote is just before `p`; returns the position after the
    // closing quote. With Decode, `out` receives the decoded text.
    template <bool Decode>
    [[gnu::always_inline]] const char* string(const char* p, std::string_view& out) {
        const char* const start = p;
        if (const std::size_t n = short_string(p); n != kNotShort) [[likely]] {
            if constexpr (Decode) out = std::string_view(start, n);
            return p + n + 1;
        }
        p = run(p);
        if (!p) [[unlikely]]
            return nullptr;
        if (*p == '"') [[likely]] {
            if constexpr (Decode) out = std::string_view(start, static_cast<std::size_t>(p - start));
            return p + 1;
        }
        return escaped_string<Decode>(start, p, out);
    }

    // A string from its first escape on (`p` at the backslash).
    template <bool Decode>
    [[gnu::noinline]] const char* escaped_string(const char* start, const char* p, std::string_view& out) {
        if constexpr (Decode) {
            scratch_.clear();
            scratch_.append(start, static_cast<std::size_t>(p - start));
        }
        for (;;) {
            p = escape<Decode>(p);
            if (!p) [[unlikely]]
                return nullptr;
            const char* const plain = p;
            p = run(p);
            if (!p) [[unlikely]]
                return nullptr;
            if constexpr (Decode) scratch_.append(plain, static_cast<std::size_t>(p - plain));
            if (*p == '"') {
                if constexpr (Decode) out = std::string_view(scratch_);
                return p + 1;
            }
        }
    }

    // One escape sequence at `p` (the backslash).
    template <bool Decode>
    const char* escape(const char* p) {
        char c;
        switch (cur(p + 1)) {
            case '"': c = '"'; break;
            case '\\': c = '\\'; break;
            case '/': c = '/'; break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'u': return unicode_escape<Decode>(p);
            default: return fail(Fault::InvalidEscape, p + 1);
        }
        if constexpr (Decode) scratch_.push_back(c);
        return p + 2;
    }

    // A \uXXXX escape at `p`, with the low half that follows a high surrogate.
    template <bool Decode>
    const char* unicode_escape(const char* p) {
        const char* hex = p + 2;
        std::int32_t unit = end_ - hex >= 4 ? hex4(hex) : -1;
        if (unit < 0) return bad_hex(hex);
        p = hex + 4;
        std::uint32_t code = static_cast<std::uint32_t>(unit);
        if (utf::is_surrogate(code)) {
            std::int32_t low = -1;
            if (utf::is_high_surrogate(code) && end_ - p >= 6 && p[0] == '\\' && p[1] == 'u') low = hex4(p + 2);
            if (low >= 0 && utf::is_low_surrogate(static_cast<std::uint32_t>(low))) {
                code = utf::combine_surrogates(code, static_cast<std::uint32_t>(low));
                p += 6;
            } else {
                code = utf::kReplacementCharacter;  // a lone surrogate; whatever follows is read on its own
            }
        }
        if constexpr (Decode) put_utf8(scratch_, code);
        return p;
    }

    // The fault of four hex digits at `hex` that are not all there or not all hex.
    [[gnu::cold]] const char* bad_hex(const char* hex) noexcept {
        for (;; ++hex) {
            if (hex == end_) return fail(Fault::UnterminatedString, hex);
            if (kHexValue[static_cast<unsigned char>(*hex)] < 0) return fail(Fault::InvalidCodePoint, hex);
        }
    }

    // A scalar value at `p` checked and passed over: a string, a number or a literal. Returns the
    // position after it; `p` itself when the byte there starts an array or an object (the caller
    // opens it); null after recording the fault.
    [[gnu::always_inline]] const char* skip_scalar(const char* p) {
        const unsigned char c = cur(p);
        if (c == '"') {
            std::string_view unused;
            return string<false>(p + 1, unused);
        }
        if (is_digit(c) || c == '-') return skip_number(p);
        switch (c) {
            case '[':
            case '{': return p;
            case 't': return literal(p, "true");
            case 'f': return literal(p, "false");
            case 'n': return literal(p, "null");
            default: return fail(Fault::ExpectedValue, p);
        }
    }

    // Skips the value at `p` (whitespace already skipped), checking it fully and stopping at the
    // first fault, without decoding anything. Nested arrays and objects are walked without
    // recursion: where the walk is (in an object or in an array) is the position in the code, and
    // the kinds of the open containers are bits (1 for an object), the first 64 levels in a
    // register and the deeper ones on the skip stack.
    const char* skip(const char* p) {
        {
            const char* const next = skip_scalar(p);
            if (next != p) return next;  // a scalar, or null after a fault
        }
        std::size_t depth = 0;    // containers open inside the skipped value
        std::uint64_t kinds = 0;  // their kinds, levels 0 to 63
        // Opens the container at `p` (its bracket) and returns whether it is an object.
        auto open = [&](const char* at) __attribute__((always_inline)) {
            const bool object = *at == '{';
            if (depth < 64) [[likely]] {
                const std::uint64_t bit = std::uint64_t{1} << depth;
                kinds = object ? kinds | bit : kinds & ~bit;
            } else {
                const std::size_t word = (depth >> 6) - 1;
                if (word >= skip_stack_.size()) skip_stack_.push_back(0);
                const std::uint64_t bit = std::uint64_t{1} << (depth & 63);
                skip_stack_[word] = object ? skip_stack_[word] | bit : skip_stack_[word] & ~bit;
            }
            ++depth;
            return object;
        };
        // Whether the innermost open container is an object (depth > 0).
        auto in_object = [&] {
            const std::size_t level = depth - 1;
            if (level < 64) [[likely]]
                return ((kinds >> level) & 1) != 0;
            return ((skip_stack_[(level >> 6) - 1] >> (level & 63)) & 1) != 0;
        };

        if (open(p)) goto object_open;
        goto array_open;

    object_open:  // `p` at the `{`
        p = ws(p + 1);
        if (cur(p) == '}') {
            ++p;
            goto closed;
        }
    object_member:  // `p` at a field name
        if (!(p = skip_key(p))) [[unlikely]]
            return nullptr;
        {
            const char* const next = skip_scalar(p);
            if (!next) [[unlikely]]
                return nullptr;
            if (next == p) {
                if (open(p)) goto object_open;
                goto array_open;
            }
            p = next;
        }
    object_next:  // after a field's value
        p = ws(p);
        if (cur(p) == ',') {
            p = ws(p + 1);
            goto object_member;
        }
        if (cur(p) == '}') {
            ++p;
            goto closed;
        }
        return fail(Fault::ExpectedObjectComma, p);

    array_open:  // `p` at the `[`
        p = ws(p + 1);
        if (cur(p) == ']') {
            ++p;
            goto closed;
        }
    array_item :  // `p` at an item
    {
        const char* const next = skip_scalar(p);
        if (!next) [[unlikely]]
            return nullptr;
        if (next == p) {
            if (open(p)) goto object_open;
            goto array_open;
        }
        p = next;
    }
    array_next:  // after an item
        p = ws(p);
        if (cur(p) == ',') {
            p = ws(p + 1);
            goto array_item;
        }
        if (cur(p) == ']') {
            ++p;
            goto closed;
        }
        return fail(Fault::ExpectedArrayComma, p);

    closed:  // `p` just after a closing bracket
        if (--depth == 0) return p;
        if (in_object()) goto object_next;
        goto array_next;
    }

    // A field name and its colon at `p`; returns the position of the value.
    const char* skip_key(const char* p) {
        if (cur(p) != '"') [[unlikely]]
            return fail(Fault::KeyMustBeString, p);
        std::string_view unused;
        p = string<false>(p + 1, unused);
        if (!p) [[unlikely]]
            return nullptr;
        p = ws(p);
        if (cur(p) != ':') [[unlikely]]
            return fail(Fault::ExpectedColon, p);
        return ws(p + 1);
    }

    const char* const begin_;
    const char* const end_;
    const std::size_t allowance_;
    Handler& h_;
    Text& scratch_;
    Vec<std::uint64_t>& skip_stack_;
    Fault fault_ = Fault::ExpectedValue;
    const char* fault_at_ = nullptr;
};

}  // namespace read_detail

// A reader keeps its scratch buffers between texts, so reading many texts with one reader does not
// allocate once the buffers have grown. A reader reads one text at a time: a handler must not use
// the reader that calls it.
class Reader {
public:
    template <class Handler>
    std::expected<void, ReadError> read(std::string_view text, Handler& h, const ReadOptions& options = {}) {
        read_detail::Parser<Handler> parser(text, h, scratch_, skip_stack_, options.nesting_allowance);
        if (parser.run()) [[likely]]
            return {};
        return std::unexpected(parser.error());
    }

private:
    Text scratch_;                   // decoded strings that contain escapes
    Vec<std::uint64_t> skip_stack_;  // kinds of the containers open in a skipped value
};

// Reads `text` with a fresh reader.
template <class Handler>
std::expected<void, ReadError> read(std::string_view text, Handler& h, const ReadOptions& options = {}) {
    Reader reader;
    return reader.read(text, h, options);
}

// The json::Value of a JSON text (every field kept; a repeated key keeps its last value at the
// position of its first appearance).
std::expected<Value, ReadError> parse(std::string_view text, const ReadOptions& options = {});

}  // namespace qivra_core::json
