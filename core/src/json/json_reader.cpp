// The cold half of the JSON reader: error messages and their positions, integers beyond 64 bits,
// and `parse`, which builds json::Value.
#include "json/json_reader.hpp"

#include <charconv>
#include <limits>

namespace qivra_core::json {

namespace {

// The message of a fault in the middle of the text, and the one when the text ended there instead.
struct Messages {
    std::string_view here;
    std::string_view at_end;
};

// The views point at string literals, so they outlive the call. Faults whose wording does not
// depend on the position carry the same text twice, and make_error can pick either one without a
// special case.
Messages messages(read_detail::Fault fault) noexcept {
    using read_detail::Fault;
    switch (fault) {
        case Fault::ExpectedValue: return {"expected value", "EOF while parsing a value"};
        case Fault::ExpectedArrayComma: return {"expected `,` or `]`", "EOF while parsing a list"};
        case Fault::ExpectedObjectComma: return {"expected `,` or `}`", "EOF while parsing an object"};
        case Fault::ExpectedColon: return {"expected `:`", "EOF while parsing an object"};
        case Fault::KeyMustBeString: return {"key must be a string", "EOF while parsing an object"};
        case Fault::InvalidLiteral: return {"invalid literal", "EOF while parsing a value"};
        case Fault::InvalidNumber: return {"invalid number", "EOF while parsing a number"};
        case Fault::NumberOutOfRange: return {"number out of range", "number out of range"};
        case Fault::InvalidEscape: return {"invalid escape", "EOF while parsing a string"};
        case Fault::InvalidCodePoint: return {"invalid unicode code point", "EOF while parsing a string"};
        case Fault::ControlCharacter: return {"control character in string", "EOF while parsing a string"};
        case Fault::InvalidUtf8: return {"invalid UTF-8", "EOF while parsing a string"};
        case Fault::UnterminatedString: return {"EOF while parsing a string", "EOF while parsing a string"};
        case Fault::TrailingCharacters: return {"trailing characters", "trailing characters"};
        case Fault::RecursionLimit: return {"recursion limit exceeded", "recursion limit exceeded"};
    }
    // Reached only by a value outside the enumerators, as the switch handles each of them.
    return {"invalid JSON", "invalid JSON"};
}

// Builds json::Value from the reader's calls: a stack of the open containers, each with the key
// of its next field.
class ValueBuilder {
public:
    void null() { put(Value()); }
    void boolean(bool b) { put(Value(b)); }
    void number_unsigned(std::uint64_t n) { put(Value(static_cast<unsigned long long>(n))); }
    void number_signed(std::int64_t n) { put(Value(static_cast<long long>(n))); }
    // Value(double) needs a finite number. The reader meets that by failing with NumberOutOfRange
    // instead of passing on an infinity.
    void number_float(double x) { put(Value(x)); }
    void string(std::string_view s) { put(Value(s)); }
    void begin_array() { open_.push_back(Open{Value::array(), Text()}); }
    void end_array() { close(); }
    void begin_object() { open_.push_back(Open{Value::object(), Text()}); }
    bool key(std::string_view k) {
        // The view may point into the reader's scratch buffer, which the next escaped string
        // overwrites, so the name is stored before the field's value is read.
        open_.back().key.assign(k);
        // Each field is wanted, so the reader's skipping path is not taken for this handler.
        return true;
    }
    void end_object() { close(); }

    // Meaningful only after a successful read: until the outermost value is complete, the root is
    // still null.
    Value take() { return std::move(root_); }

private:
    struct Open {
        Value container;
        // Stays empty for an array. For an object it is moved out by each insertion and assigned
        // again by the next `key` call.
        Text key;
    };

    // Delivers a finished value to the innermost open container, or makes it the root when none is
    // open.
    void put(Value v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return;
        }
        Open& top = open_.back();
        if (top.container.is_array()) top.container.as_array().push_back(std::move(v));
        else top.container.as_object().insert(std::move(top.key), std::move(v));
    }

    // A container joins its parent when it closes, not when it opens. It is moved out before the
    // pop destroys its entry, and the pop comes before `put` so that `put` sees the parent. For
    // [[1]] the stack goes from 2 entries to 1 and the inner array is appended to the outer; the
    // next close empties the stack and sets the root.
    void close() {
        Value done = std::move(open_.back().container);
        open_.pop_back();
        put(std::move(done));
    }

    Vec<Open> open_;
    Value root_;
};

}  // namespace

Text ReadError::display() const {
    Text out = message;
    out += " at line ";
    append_integer(out, line);
    out += " column ";
    append_integer(out, column);
    return out;
}

namespace read_detail {

ReadError make_error(std::string_view text, std::size_t offset, Fault fault) {
    // Keeps the indexing and the loops below inside the text.
    if (offset > text.size()) offset = text.size();
    const Messages m = messages(fault);
    std::string_view message = offset == text.size() ? m.at_end : m.here;
    // Outside strings a byte that starts no valid character says more than "expected ...".
    if (offset < text.size() && static_cast<unsigned char>(text[offset]) >= 0x80 &&
        !utf8_step(text.data() + offset, text.data() + text.size()))
        message = "invalid UTF-8";

    ReadError e;
    e.message = Text(message);
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    // Everything before the fault has been read as valid UTF-8, so characters are the bytes that
    // are not continuation bytes.
    std::size_t column = 1;
    // In {"é":x the fault at x has byte offset 6, but é takes two bytes and counts once, so the
    // column is 6, not 7.
    for (std::size_t i = line_start; i < offset; ++i) column += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    e.line = line;
    e.column = column;
    return e;
}

// `text` must be an optional minus sign followed by digits, and not empty: the first byte is read
// unchecked and no character is validated.
BigInteger read_big_integer(std::string_view text) noexcept {
    const bool negative = text[0] == '-';
    std::uint64_t v = 0;
    bool fits = true;
    // 18446744073709551615 just fits; with a final 6 the addition overflows. `v` has then wrapped,
    // so it may be used only while `fits` holds.
    for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i)
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(text[i] - '0'), &v)) {
            fits = false;
            break;
        }
    BigInteger r{};
    if (fits && !negative) {
        r.kind = BigInteger::Unsigned;
        r.u = v;
        return r;
    }
    if (fits && v <= (std::uint64_t{1} << 63)) {
        r.kind = BigInteger::Signed;
        // Negates in unsigned arithmetic, because 2^63 has no positive signed counterpart: v =
        // 2^63 maps to itself and converts to the lowest 64-bit integer.
        r.i = static_cast<std::int64_t>(~v + 1);
        return r;
    }
    // Starts again from the whole text, sign included, since `v` may have wrapped.
    const auto x = read_decimal(text);
    if (!x) {
        r.kind = BigInteger::OutOfRange;
        return r;
    }
    r.kind = BigInteger::Float;
    r.f = *x;
    return r;
}

}  // namespace read_detail

std::expected<Value, ReadError> parse(std::string_view text, const ReadOptions& options) {
    ValueBuilder builder;
    // On a fault the builder is dropped with its open containers, so the caller gets the error and
    // no partial value.
    if (auto r = read(text, builder, options); !r) return std::unexpected(std::move(r.error()));
    return builder.take();
}

}  // namespace qivra_core::json
