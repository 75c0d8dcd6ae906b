// What a built-in function sees of the evaluation that calls it: the limits on strings and
// arrays, the random state, the evaluation's clock, the application of function values it was
// given, regular-expression searches under the evaluation's time limit, and the evaluation's cache
// of analysed pictures. The evaluator is this context; built-ins see nothing else of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "error/error.hpp"
#include "value/value.hpp"

namespace qivra_regex {
class Regex;
struct Match;
}  // namespace qivra_regex

namespace qivra_core::eval {

struct Frame;

// Analysed pictures of one evaluation, so that a picture used for many values is analysed once.
// An entry is the analysis of one picture text by one kind of analysis, held without its type
// (the kind tells the reader what it is). Each kind keeps at most `kPerKind` entries: when a kind
// is full, its oldest entry goes first; a hit does not move an entry. Failed analyses are not kept.
class PictureCache {
public:
    enum class Kind : std::uint8_t { Number, Integer, DateTime, DateTimeReader };
    static constexpr std::size_t kPerKind = 8;

    // The analysis of `kind` kept for `text` that `same(const T&)` also accepts, or null. `T` must
    // be the type the entry was added with.
    template <class T, class Same>
    const T* find(Kind kind, std::string_view text, Same&& same) const {
        for (const Entry& e : entries_) {
            if (e.kind != kind || e.text != text) continue;
            const T* found = static_cast<const T*>(e.value.get());
            if (same(*found)) return found;
        }
        return nullptr;
    }
    template <class T>
    const T* find(Kind kind, std::string_view text) const {
        return find<T>(kind, text, [](const T&) { return true; });
    }

    // Keeps an analysis and returns it.
    template <class T>
    const T* add(Kind kind, std::string_view text, T analysis) {
        auto held = std::allocate_shared<const T>(Allocator<T>(), std::move(analysis));
        const T* out = held.get();
        add_erased(kind, text, std::move(held));
        return out;
    }

    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        Kind kind;
        Text text;
        std::shared_ptr<const void> value;
    };
    void add_erased(Kind kind, std::string_view text, std::shared_ptr<const void> value);

    Vec<Entry> entries_;
};

// Why `Context::evaluate_text` failed: the error, and whether compiling the text raised it (else
// evaluating it did).
struct TextError {
    Error error;
    bool compiling = false;
};

class Context {
public:
    std::size_t max_string_length() const noexcept { return max_string_length_; }
    std::size_t max_array_length() const noexcept { return max_array_length_; }
    // U1001 when a string of `length` bytes would exceed the string limit.
    std::optional<Error> check_string(std::size_t length) const;

    // The state of $random: seeded by the `seed` option, else by the clock on first use.
    std::uint64_t& random_state() noexcept { return random_; }

    // The wall clock, read once per evaluation so every reader sees the same instant (a clock
    // before the epoch reads as 0).
    struct ClockReading {
        std::uint64_t seconds = 0;
        std::uint32_t nanoseconds = 0;
    };
    ClockReading clock();
    // Milliseconds since the epoch: the `now` option, else the evaluation's clock reading.
    double now_millis();

    // The analysed pictures of this evaluation ($formatNumber, $formatInteger, $parseInteger,
    // $fromMillis, $now, $toMillis).
    PictureCache& pictures() noexcept { return pictures_; }

    // One step of a loop that may run long: every few thousand steps the time limit and the cancel
    // flag are tested (when the evaluation has either), and their error ends the loop.
    std::optional<Error> poll() { return poll_.step(); }
    value::Poll& poller() noexcept { return poll_; }

    // Applies a function value to `args` as a callback of a built-in: with the depth, input and
    // time checks of a node and the context value null. `frame` is the frame of the built-in's call.
    Result<value::Value> callback(const value::Value& function, value::Items args, Frame& frame);

    // The first match of `regex` in `text` that begins at or after byte `start` (a character
    // boundary; beyond the end of the text nothing is found), with its captures, or none. Runs with
    // at least 1 MiB of stack. When the evaluation has a time limit or a cancel flag they are
    // tested every 1024 steps of the matcher, and D1012 or U1003 ends the search, even one whose
    // last attempt matched; without them the search runs to its end. A search whose backtracking
    // storage would pass the engine's cap fails with U1001.
    Result<std::optional<qivra_regex::Match>> find_regex(const qivra_regex::Regex& regex, std::string_view text,
                                                         std::size_t start);

    // Compiles `source` as an expression and evaluates it against `input` in `frame`, as part of
    // this evaluation: with its depth count, limits, clock, random state and tracer. Every block of
    // the text that may bind a name, a call included, runs in a frame of its own; a binding made
    // outside any block is made in `frame`. A text is compiled once per evaluation, and its tree
    // lives as long as the evaluation, so every value and function made from it stays valid.
    std::expected<value::Value, TextError> evaluate_text(std::string_view source, const value::Value& input,
                                                         Frame& frame);

protected:
    Context(std::size_t max_string_length, std::size_t max_array_length, std::optional<std::int64_t> now) noexcept
        : max_string_length_(max_string_length), max_array_length_(max_array_length), now_(now) {}
    ~Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    std::size_t max_string_length_;
    std::size_t max_array_length_;
    std::optional<std::int64_t> now_;
    std::optional<ClockReading> clock_;
    std::uint64_t random_ = 0;
    value::Poll poll_;
    PictureCache pictures_;
};

// Returns the poll's error from a function that returns a Result (see Context::poll).
#define QIVRA_POLL(context)                                   \
    do {                                                      \
        if (auto qivra_stop_ = (context).poll()) [[unlikely]] \
            return std::unexpected(std::move(*qivra_stop_));  \
    } while (0)

// U1001 for an array that would exceed the array limit `limit`.
Error array_limit_error(std::size_t limit);
// U1001 for a string that would exceed the string limit `limit`.
Error string_limit_error(std::size_t limit);

}  // namespace qivra_core::eval
