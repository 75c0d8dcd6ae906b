// JSON values and the JSON text writer.
#include "json/json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/number_text.hpp"
#include "base/stack.hpp"
#include "base/utf.hpp"

namespace qivra_core::json {

// The array moves into its own block, which this value alone owns. The block comes from
// allocate(), so destroy() has to run the destructor by hand and hand the memory to deallocate();
// a plain delete would not match. If allocate() throws, the constructor has not finished, so no
// destructor sees the null pointer.
Value::Value(Array a) : kind_(Kind::Array), a_(nullptr) {
    a_ = static_cast<Array*>(allocate(sizeof(Array)));
    new (a_) Array(std::move(a));
}

// Same ownership as for an array: one block, one owner, released in destroy().
Value::Value(Object o) : kind_(Kind::Object), o_(nullptr) {
    o_ = static_cast<Object*>(allocate(sizeof(Object)));
    new (o_) Object(std::move(o));
}

namespace detail {

// The count starts at 1 for the caller, who must give that reference back through release().
// Copying the characters can throw, and at that point nobody else knows the raw block, so it is
// freed here before the exception goes on.
SharedText* new_text(std::string_view s) {
    auto* t = static_cast<SharedText*>(allocate(sizeof(SharedText)));
    try {
        new (t) SharedText{1, 0, Text(s)};
    } catch (...) {
        deallocate(t);
        throw;
    }
    return t;
}

// Takes over the characters of `s` instead of copying them, for a caller that has no more use for
// its text. The count again starts at 1.
SharedText* new_text(Text&& s) {
    auto* t = static_cast<SharedText*>(allocate(sizeof(SharedText)));
    new (t) SharedText{1, 0, std::move(s)};
    return t;
}

void release(SharedText* t) noexcept {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last owner. With
    // two owners, the first call sees 2 and leaves, the second sees 1 and frees. The
    // acquire-release order makes what the other owners did with the text happen before its
    // destruction.
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        t->~SharedText();
        deallocate(t);
    }
}

}  // namespace detail

// JSON has no way to write NaN or an infinity, so these become a default Value instead of a
// number.
Value Value::number(double f) noexcept {
    if (!std::isfinite(f)) return Value();
    return Value(f);
}

// The test has to come first: casting a double outside the range of long long is undefined. With
// it, 3.0 is stored as an integer and compact() writes 3, where number(3.0) would give 3.0. What
// fails the test, NaN included, goes on to number().
Value Value::integral_or_float(double f) noexcept {
    if (is_safe_integer(f)) return Value(static_cast<long long>(f));
    return number(f);
}

// Copying the union as raw bits already completes the copy of a number, a boolean or null. A
// string shares its text and adds a reference, which may be relaxed because `o` holds one
// throughout. Arrays and objects are copied in depth, so a change to the copy doesn't reach the
// original.
Value::Value(const Value& o) : kind_(o.kind_), u_(o.u_) {
    switch (kind_) {
        case Kind::String: s_->refs.fetch_add(1, std::memory_order_relaxed); break;
        case Kind::Array:
            kind_ = Kind::Null;  // stays destructible if the copy below throws
            // Until this assignment the union still holds the pointer of `o`; with the kind at
            // Null nothing takes that array for our own and frees it. Copying the items comes back
            // to this constructor for each nested value, so every level passes through
            // stack::grow.
            stack::grow([&] { *this = Value(Array(*o.a_)); });
            break;
        case Kind::Object:
            kind_ = Kind::Null;
            stack::grow([&] { *this = Value(Object(*o.o_)); });
            break;
        default: break;
    }
}

// Gives up what the value owns and leaves it Null, so a second call finds nothing to free. A
// string loses one reference; an array or object is destroyed together with its contents.
void Value::destroy() noexcept {
    switch (kind_) {
        case Kind::String: detail::release(s_); break;
        case Kind::Array:
            // Destroying the items leads back here for nested arrays and objects, so the recursion
            // is as deep as the value. The memory may be handed back only after the destructor has
            // run.
            stack::grow_noexcept([&] { a_->~Array(); });
            deallocate(a_);
            break;
        case Kind::Object:
            stack::grow_noexcept([&] { o_->~Object(); });
            deallocate(o_);
            break;
        default: break;
    }
    kind_ = Kind::Null;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 gives 9007199254740992. A value that is
// not a number gives 0, which looks like a real zero, so test is_number() first where the
// difference matters.
double Value::to_double() const noexcept {
    switch (kind_) {
        case Kind::Unsigned: return static_cast<double>(u_);
        case Kind::Signed: return static_cast<double>(i_);
        case Kind::Float: return f_;
        default: return 0;
    }
}

bool operator==(const Value& a, const Value& b) noexcept {
    // Kinds must match before contents are looked at, so an Unsigned 1 and a Float 1.0 are unequal
    // although they stand for the same number.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Kind::Null: return true;
        case Kind::Bool: return a.b_ == b.b_;
        case Kind::Unsigned: return a.u_ == b.u_;
        case Kind::Signed: return a.i_ == b.i_;
        // This is the comparison of doubles, so 0.0 equals -0.0 although compact() writes them
        // differently.
        case Kind::Float: return a.f_ == b.f_;
        // Copies of a string share one text, so comparing the pointers first settles that case
        // without reading the characters.
        case Kind::String: return a.s_ == b.s_ || a.s_->text == b.s_->text;
        case Kind::Array: return stack::grow([&] { return *a.a_ == *b.a_; });
        case Kind::Object:
            return stack::grow([&] {
                // Equal sizes are what allows `j` to advance below without a test for the end.
                // Entries are then compared pair by pair in iteration order, key before value.
                if (a.o_->size() != b.o_->size()) return false;
                auto j = b.o_->begin();
                for (const auto& e : *a.o_) {
                    if (e.key != j->key || !(e.value == j->value)) return false;
                    ++j;
                }
                return true;
            });
    }
    return false;
}

void write_json_string(Text& out, std::string_view s) {
    out.push_back('"');
    write_json_string_chars(out, s);
    out.push_back('"');
}

namespace {

// The first byte at or after `p` that a JSON string writes escaped: `"`, `\` or a control
// character; `end` when there is none. Sixteen bytes per step with SSE2, eight with plain 64-bit
// words elsewhere, then byte by byte for the tail; every step loads only bytes before `end`.
[[gnu::always_inline]] inline const char* scan_unescaped(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    // Bytes from 0x80 up match none of the three tests, so UTF-8 text beyond ASCII passes through
    // unescaped.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // max(w, 0x1F) == 0x1F exactly for the bytes up to 0x1F, compared unsigned.
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                          _mm_cmpeq_epi8(_mm_max_epu8(w, control), control));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        // Bit i of the mask stands for byte i, so the lowest set bit is the first match: for a
        // block starting ab"c the mask ends in binary 100 and the result is p + 2.
        if (mask) return p + std::countr_zero(mask);
        p += 16;
    }
#endif
    // In a little-endian word the first byte of the text is the lowest one, which the search for
    // the lowest set bit relies on. On other machines the byte loop does all the work.
    if constexpr (std::endian::native == std::endian::little) {
        // Each test sets the top bit of the matching bytes, and the lowest set bit is exact (borrows
        // only run upwards).
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t high = 0x8080808080808080ULL;
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // XOR turns each byte equal to the character into zero. Subtracting 1 from zero gives
            // 0xFF, whose top bit survives the mask, while a byte one higher, 0x23 for the quote,
            // becomes 0x01 and then 0x00 and is not marked.
            const std::uint64_t q = w ^ (ones * '"');
            const std::uint64_t b = w ^ (ones * '\\');
            // The third test finds control characters: 0x0A - 0x20 wraps to 0xEA, with the top bit
            // set, while a space gives 0. The `& ~w` drops bytes that had the top bit from the
            // start, such as those of UTF-8 sequences.
            const std::uint64_t hits = (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & high;
            // The marker is bit 7 of its byte, so a match in byte 2 is bit 23, and 23 >> 3 gives 2
            // again.
            if (hits) return p + (std::countr_zero(hits) >> 3);
            p += 8;
        }
    }
    for (; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
    }
    return p;
}

}  // namespace

// Characters that need no escape are appended in whole runs, and the scan finds where each run
// ends. For a, newline, b it appends "a", then the two-character escape, and the last append after
// the loop writes "b". No quotes are added, so a caller can write part of a string.
void write_json_string_chars(Text& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char* const end = s.data() + s.size();
    const char* run = s.data();  // start of the pending run of characters written as themselves
    for (const char* p = scan_unescaped(run, end); p != end; p = scan_unescaped(run, end)) {
        out.append(run, static_cast<std::size_t>(p - run));
        // Escapes often come in runs: each one is followed by a look at the next byte alone.
        do {
            const unsigned char c = static_cast<unsigned char>(*p);
            switch (c) {
                case '\b': out.append("\\b", 2); break;
                case '\t': out.append("\\t", 2); break;
                case '\n': out.append("\\n", 2); break;
                case '\f': out.append("\\f", 2); break;
                case '\r': out.append("\\r", 2); break;
                case '"': out.append("\\\"", 2); break;
                case '\\': out.append("\\\\", 2); break;
                default: {
                    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                    out.append(esc, 6);
                }
            }
            ++p;
        } while (p != end && (static_cast<unsigned char>(*p) < 0x20 || *p == '"' || *p == '\\'));
        run = p;
    }
    out.append(run, static_cast<std::size_t>(end - run));
}

namespace {

void append_integer(Text& out, const Value& v) {
    char buf[24];
    // The longest 64-bit integers take 20 characters, sign included, so the buffer can't run out
    // and the error code need not be looked at.
    auto r = v.kind() == Kind::Unsigned ? std::to_chars(buf, buf + sizeof buf, v.as_unsigned())
                                        : std::to_chars(buf, buf + sizeof buf, v.as_signed());
    out.append(buf, r.ptr);
}

// Floats in the JSON library's layout: the shortest digits, always with a fractional part or an
// exponent so the text reads back as a float.
void append_library_float(Text& out, double x) {
    if (!std::isfinite(x)) {
        out.append("null");
        return;
    }
    // signbit also catches negative zero, which a test for x < 0 would miss, so -0.0 is written as
    // "-0.0".
    if (std::signbit(x)) {
        out.push_back('-');
        x = -x;
    }
    if (x == 0) {
        out.append("0.0");
        return;
    }
    char buf[40];
    // Without a precision, to_chars gives the fewest digits that read back as the same double, at
    // most 17, so both buffers are large enough. 123.45 arrives as 1.2345e+02 and is taken apart
    // into the digits 12345, k = 5 and e = 2.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    // buf holds d[.ddd]e(+|-)XX
    char digits[24];
    int k = 0;
    const char* p = buf;
    digits[k++] = *p++;
    if (*p == '.')
        for (++p; *p != 'e'; ++p) digits[k++] = *p;
    ++p;
    // The sign is read by hand because from_chars does not accept a leading plus.
    bool negative_exponent = *p++ == '-';
    int e = 0;
    std::from_chars(p, r.ptr, e);
    if (negative_exponent) e = -e;
    // Plain notation covers values from 0.00001 up to, but not including, 1e16. Just outside,
    // 0.000001 becomes 1e-6 and 1e16 becomes 1e+16.
    if (e >= -5 && e < 16) {
        if (e >= 0) {
            // All digits lie before the point, so zeros fill up to the units: 100 has k = 1 and e
            // = 2, giving "1", "00" and ".0". Otherwise the point falls inside the digits, after
            // the first e + 1 of them: 123 and 45 for 123.45.
            if (k <= e + 1) {
                out.append(digits, static_cast<std::size_t>(k));
                out.append(static_cast<std::size_t>(e + 1 - k), '0');
                out.append(".0");
            } else {
                out.append(digits, static_cast<std::size_t>(e + 1));
                out.push_back('.');
                out.append(digits + e + 1, static_cast<std::size_t>(k - e - 1));
            }
        } else {
            out.append("0.");
            // 0.0012 has e = -3, so two zeros go between the point and the digits 12.
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out.append(digits, static_cast<std::size_t>(k));
        }
        return;
    }
    out.push_back(digits[0]);
    if (k > 1) {
        out.push_back('.');
        out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    // The buffer can be used again because the digits were copied out of it. Written anew, the
    // exponent loses the padding zero of to_chars: e-07 becomes e-7.
    auto er = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, er.ptr);
}

// The one writer behind `write` and `append_compact`; they differ in the text of floats only.
template <bool Library>
void write_value(Text& out, const Value& v, bool pretty, std::size_t depth) {
    switch (v.kind()) {
        case Kind::Null: out.append("null"); return;
        case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
        case Kind::Unsigned:
        case Kind::Signed: append_integer(out, v); return;
        case Kind::Float:
            if constexpr (Library) append_library_float(out, v.as_float());
            else value::append_js_number(out, v.as_float());
            return;
        case Kind::String: write_json_string(out, v.as_string()); return;
        case Kind::Array: {
            const Array& a = v.as_array();
            // Handled before any line break is written, so an empty array stays "[]" in pretty
            // output too.
            if (a.empty()) {
                out.append("[]");
                return;
            }
            out.push_back('[');
            // Nested values come back to write_value() inside this call, and the depth goes along
            // both for stack::nest and for the indentation.
            stack::nest(depth + 1, [&] {
                bool first = true;
                for (const Value& item : a) {
                    if (!first) out.push_back(',');
                    first = false;
                    newline(pretty, out, depth + 1);
                    write_value<Library>(out, item, pretty, depth + 1);
                }
            });
            // The closing bracket goes at the depth of the array itself, one less than its items.
            newline(pretty, out, depth);
            out.push_back(']');
            return;
        }
        case Kind::Object: {
            const Object& o = v.as_object();
            if (o.empty()) {
                out.append("{}");
                return;
            }
            out.push_back('{');
            stack::nest(depth + 1, [&] {
                bool first = true;
                for (const auto& e : o) {
                    if (!first) out.push_back(',');
                    first = false;
                    newline(pretty, out, depth + 1);
                    write_json_string(out, e.key);
                    out.push_back(':');
                    if (pretty) out.push_back(' ');
                    write_value<Library>(out, e.value, pretty, depth + 1);
                }
            });
            newline(pretty, out, depth);
            out.push_back('}');
            return;
        }
    }
}

// The compact writer of append_compact that stops once the text is longer than `end` bytes: it
// looks before each piece, and writes of a string only as many bytes as can still be wanted (each
// byte of a string gives at least one byte of text), so it never writes much past `end`.
struct Until {
    Text& out;
    // A length of `out` as a whole, including what it held before the call, not a number of bytes
    // to add.
    std::size_t end;
    bool as_doubles = false;

    // Strictly greater, so a text of exactly `end` bytes still counts as complete, and one byte
    // more is the sign that something has to be cut.
    bool full() const noexcept { return out.size() > end; }

    // As in value(), true means stop: the caller returns at once and appends nothing more.
    bool string(std::string_view s) {
        out.push_back('"');
        if (full()) return true;
        // Can't wrap, because full() was just false and so the size is at most `end`. With end =
        // 10 and 4 bytes written, 7 are wanted, and those bring the text to at least 11, past the
        // limit.
        const std::size_t wanted = end + 1 - out.size();
        if (s.size() > wanted) {
            // The cut may fall inside a UTF-8 character, which cut_within() puts right later. The
            // closing quote is left off since the text is already too long.
            write_json_string_chars(out, s.substr(0, wanted));
            return true;
        }
        write_json_string_chars(out, s);
        out.push_back('"');
        return full();
    }

    bool value(const Value& v, std::size_t depth) {
        switch (v.kind()) {
            case Kind::String: return string(v.as_string());
            case Kind::Array: {
                const Array& a = v.as_array();
                out.push_back('[');
                const bool stopped = stack::nest(depth + 1, [&] {
                    for (std::size_t i = 0; i < a.size(); ++i) {
                        if (i != 0) out.push_back(',');
                        if (full() || value(a[i], depth + 1)) return true;
                    }
                    return false;
                });
                // Once stopped, the brackets of all enclosing levels stay open, so the text is
                // then a prefix and not valid JSON.
                if (stopped) return true;
                out.push_back(']');
                return full();
            }
            case Kind::Object: {
                const Object& o = v.as_object();
                out.push_back('{');
                const bool stopped = stack::nest(depth + 1, [&] {
                    bool first = true;
                    for (const auto& e : o) {
                        if (!first) out.push_back(',');
                        first = false;
                        if (full() || string(e.key)) return true;
                        out.push_back(':');
                        if (value(e.value, depth + 1)) return true;
                    }
                    return false;
                });
                if (stopped) return true;
                out.push_back('}');
                return full();
            }
            default:  // a few bytes
                // Integers pass through a double here, so an Unsigned 5 and a Float 5.0 both come
                // out as 5.
                if (as_doubles && v.is_number())
                    write_value<true>(out, Value::integral_or_float(v.to_double()), false, depth);
                else write_value<true>(out, v, false, depth);
                return full();
        }
    }
};

}  // namespace

void write(Text& out, const Value& v, bool pretty, std::size_t depth) { write_value<false>(out, v, pretty, depth); }

// True means the text went past `end`; `out` may then be a little longer than that and stop in the
// middle of a value. Use append_compact_within() for a hard limit.
bool append_compact_until(Text& out, const Value& v, std::size_t end, bool as_doubles) {
    return Until{out, end, as_doubles}.value(v, 0);
}

bool append_string_until(Text& out, std::string_view s, std::size_t end) { return Until{out, end}.string(s); }

// Limits what was written from `start` on to `max` bytes and tells whether it had to cut; what
// lies before `start` is untouched. With start = 5, max = 10 and 18 bytes in `out`, it keeps at
// most 15, fewer if byte 15 lies inside a UTF-8 character. `start` must not exceed the size of
// `out`.
bool cut_within(Text& out, std::size_t start, std::size_t max) {
    if (out.size() - start <= max) return false;
    const std::string_view written = std::string_view(out).substr(start);
    out.resize(start + utf::floor_boundary(written, max));
    return true;
}

bool append_compact_within(Text& out, const Value& v, std::size_t max) {
    const std::size_t start = out.size();
    // The result can be ignored: the writer stops just when the text is longer than start + max,
    // and cut_within() makes the same test on the length.
    append_compact_until(out, v, start + max);
    return cut_within(out, start, max);
}

// Writes floats in the library's layout, so 1.0 keeps its fraction, unlike write(), which leaves
// floats to append_js_number().
void append_compact(Text& out, const Value& v) { write_value<true>(out, v, false, 0); }

Text compact(const Value& v) {
    Text out;
    append_compact(out, v);
    return out;
}

}  // namespace qivra_core::json
