// Errors and diagnostics: the one error type of the core, and the compiler's warnings.
//
// Every operation that can fail returns its result or an Error (see Result below); nothing in the
// core throws. An error carries a code (the language's five-character codes, or a longer name such
// as a host exception's type), an optional position in UTF-16 code units of the expression text,
// an optional byte span, and ordered details from which its message is made on demand.
//
// Details keep what they are given whole: a text of any length, and the JSON form of an offending
// value within the 256 MiB budget of its writer (value::to_json_detail). Only the message bounds
// what it quotes: the text put in for each placeholder is cut after kMaxQuote bytes (see
// populate), so that a message stays short however large the data it is about.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "base/span.hpp"
#include "error/error_codes.hpp"
#include "json/json.hpp"

namespace qivra_core::error {

// The most bytes of a detail's text that a message quotes for one placeholder: a longer text is
// cut at the last character boundary within them and followed by "…" (U+2026).
inline constexpr std::size_t kMaxQuote = 4096;
inline constexpr std::string_view kQuoteCut = "\u2026";

struct ErrorInner : Allocated {
    Text code;
    std::optional<std::uint64_t> position;
    std::optional<ast::Span> span;
    json::Object details;  // in the order in which they were first set
    // What a message quotes for a detail that is absent because its value was too large to keep
    // (see Error::quoting): the quoted text itself, as JSON strings. Never a detail, so that the
    // error's details (and what the host makes of them) hold only whole values.
    json::Object quotes;
};

// An error code as the core writes it: a literal is looked up in the code table when compiled, so
// a mistyped code fails to build instead of printing "Unknown error" at run time.
class Code {
public:
    consteval Code(const char* literal) : text_(literal) {
        if (!is_known_code(text_)) throw "not an error code of the table";
    }
    std::string_view text() const noexcept { return text_; }

private:
    friend class Error;
    constexpr explicit Code(std::string_view text, int) noexcept : text_(text) {}
    std::string_view text_;
};

class Error {
public:
    // A new error with this code and nothing else.
    explicit Error(Code code);
    // An error whose code is only known at run time (such as a host exception's type name).
    static Error named(std::string_view code) { return Error(Code(code, 0)); }
    // The failure of an allocation: the operation that needed the memory ends with this error
    // (code "MemoryError"), and the host raises its own out-of-memory error for it.
    static Error out_of_memory() { return named(kOutOfMemory); }
    static constexpr std::string_view kOutOfMemory = "MemoryError";
    // The refusal to evaluate an expression with syntax errors (S0500), at position 0: `span` is
    // empty when the whole expression is refused before it runs, the erroneous node's when an
    // evaluation reaches one.
    static Error syntax_errors(ast::Span span = {});

    // Copies are deep and independent.
    Error(const Error& o);
    Error& operator=(const Error& o);
    Error(Error&& o) noexcept : inner_(std::exchange(o.inner_, nullptr)) {}
    Error& operator=(Error&& o) noexcept {
        std::swap(inner_, o.inner_);
        return *this;
    }
    // Inline, the freeing out of line: every Result and std::optional<Error> of the hot loops ends
    // here, almost always empty or moved from. Wholly out of line, it kept the compiler from
    // seeing that, and the -O3 build of the general road over live input took 1.25 to 1.45 times
    // as long as the -O2 one.
    ~Error() {
        if (inner_) [[unlikely]]
            destroy();
    }

    // Sets a detail, replacing an existing one in place. Text is stored whole as a JSON string; a
    // float that is NaN or infinite as null; integers as JSON integers.
    Error& with(std::string_view name, json::Value value) &;
    Error& with(std::string_view name, std::string_view text) & { return with(name, json::Value(text)); }
    Error& with(std::string_view name, const char* text) & { return with(name, json::Value(text)); }
    Error& with(std::string_view name, Text text) & { return with(name, json::Value(std::move(text))); }
    Error& with(std::string_view name, std::uint64_t n) & { return with(name, json::Value(n)); }
    Error& with(std::string_view name, std::int64_t n) & { return with(name, json::Value(n)); }
    Error& with(std::string_view name, std::uint32_t n) & { return with(name, json::Value(n)); }
    Error& with(std::string_view name, std::int32_t n) & { return with(name, json::Value(n)); }
    Error& with(std::string_view name, bool b) & { return with(name, json::Value(b)); }
    Error& with(std::string_view name, double f) & { return with(name, json::Value::number(f)); }
    template <class V>
    Error&& with(std::string_view name, V&& value) && {
        with(name, std::forward<V>(value));
        return std::move(*this);
    }

    // Sets the text that the message puts in for the placeholder `name` while the error has no
    // detail of that name: the bounded start of a value too large to be kept whole as the detail
    // (see value::attach_value), so that the message quotes it rather than saying "undefined".
    Error& quoting(std::string_view name, Text quote) &;

    // Sets the span and the position of `offset`, in UTF-16 code units of `text`.
    Error& located(std::string_view text, ast::Span span, std::uint64_t offset) &;
    Error&& located(std::string_view text, ast::Span span, std::uint64_t offset) && {
        located(text, span, offset);
        return std::move(*this);
    }
    void set_position(std::uint64_t position) noexcept { inner_->position = position; }
    void set_span(ast::Span span) noexcept { inner_->span = span; }

    std::string_view code() const noexcept { return inner_->code; }
    std::optional<std::uint64_t> position() const noexcept { return inner_->position; }
    std::optional<ast::Span> span() const noexcept { return inner_->span; }
    const json::Object& details() const noexcept { return inner_->details; }
    const json::Value* detail(std::string_view name) const noexcept { return inner_->details.find(name); }

    // The `token` detail as text: a string's characters, any other value's compact JSON text.
    std::optional<Text> token() const;

    // The message, from the code's template and the details (see populate); for a code outside the
    // table the `message` detail when it is a string, else "Unknown error".
    Text message() const;
    // The message with every text it puts in quoted, a message of its own too (such as $error's
    // text, or a message detail of a code outside the table): at most kMaxQuote bytes of each.
    // For a record that repeats the error at every node it passes through.
    Text short_message() const;

    // A debug rendering of the whole record, for the system's own diagnostics.
    Text debug() const;

private:
    void destroy() noexcept;
    ErrorInner* inner_;  // null only in a moved-from error
};

enum class Severity : std::uint8_t { Warning, Error };

// A finding of the compiler that does not stop compilation.
struct Diagnostic {
    Text code;
    Text message;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    Severity severity = Severity::Warning;

    // A warning over the byte range start..end, its message filled from the code's template (or
    // "{{{message}}}" for a code without one) with at most one string detail.
    static Diagnostic warning(std::string_view code, std::uint64_t start, std::uint64_t end,
                              std::optional<std::pair<std::string_view, std::string_view>> detail = {});
};

}  // namespace qivra_core::error

namespace qivra_core {

using error::Error;

// The result of an operation that can fail.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace qivra_core

// Evaluates `expr` (a Result); on failure returns its error from the enclosing function, else
// yields the value.
#define QIVRA_TRY(expr)                                                   \
    ({                                                                    \
        auto&& qivra_try_result_ = (expr);                                \
        if (!qivra_try_result_) [[unlikely]]                              \
            return std::unexpected(std::move(qivra_try_result_).error()); \
        std::move(*qivra_try_result_);                                    \
    })

// The same for a Result<void>.
#define QIVRA_CHECK(expr)                                                   \
    do {                                                                    \
        auto&& qivra_check_result_ = (expr);                                \
        if (!qivra_check_result_) [[unlikely]]                              \
            return std::unexpected(std::move(qivra_check_result_).error()); \
    } while (0)
