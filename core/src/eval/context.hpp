// What a built-in function sees of the evaluation that calls it: the limits on strings and
// arrays, the random state, the evaluation's clock, and the application of function values it was
// given. The evaluator is this context; built-ins see nothing else of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "value/value.hpp"

namespace qivra_core::eval {

struct Frame;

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

    // One step of a loop that may run long: every few thousand steps the time limit and the cancel
    // flag are tested (when the evaluation has either), and their error ends the loop.
    std::optional<Error> poll() { return poll_.step(); }
    value::Poll& poller() noexcept { return poll_; }

    // Applies a function value to `args` as a callback of a built-in: with the depth, input and
    // time checks of a node and the context value null. `frame` is the frame of the built-in's call.
    Result<value::Value> callback(const value::Value& function, value::Items args, Frame& frame);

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
};

// Returns the poll's error from a function that returns a Result (see Context::poll).
#define QIVRA_POLL(context)                                         \
    do {                                                            \
        if (auto qivra_stop_ = (context).poll()) [[unlikely]]       \
            return std::unexpected(std::move(*qivra_stop_));        \
    } while (0)

// U1001 for an array that would exceed the array limit `limit`.
Error array_limit_error(std::size_t limit);

}  // namespace qivra_core::eval
