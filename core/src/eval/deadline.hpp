// The time limit and the cancel flag of one evaluation, as every loop that can run long asks them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "eval/options.hpp"
#include "value/value.hpp"

namespace qivra_core::eval {

class Deadline {
public:
    // Counts from the call's start (`options.started`, else now) when `options` has a timeout;
    // `options` must outlive the deadline.
    explicit Deadline(const Options& options) noexcept : options_(&options) {
        if (options.timeout) start_ = options.started ? *options.started : std::chrono::steady_clock::now();
    }

    // Whether there is anything to ask: a timeout, a cancel flag or the host's interrupt.
    bool active() const noexcept { return limited() || options_->interrupt.check != nullptr; }

    // Whether there is a timeout or a cancel flag.
    bool limited() const noexcept { return options_->timeout.has_value() || options_->cancel != nullptr; }

    // D1012 once the timeout has passed (or will have passed after `reserve`, the time the work
    // begun must still take to end), U1003 once the cancel flag is set; nothing otherwise. The
    // clock is read only with a timeout.
    std::optional<Error> check(std::chrono::nanoseconds reserve = std::chrono::nanoseconds(0)) const;

    // What a poll asks as the work goes: the host's interrupt, then `check`. An interrupt is given
    // once by the host (a signal's handler runs once) but stands from then on: every later ask gives
    // it again, as a passed time limit does, so that work which took the first answer for its own
    // failure and went on (a read of the input) still ends at the next ask. It stands until it is
    // taken back (see take_interrupt).
    std::optional<Error> polled(std::chrono::nanoseconds reserve = std::chrono::nanoseconds(0)) const {
        if (const Options::Interrupt& interrupt = options_->interrupt; interrupt.check) [[unlikely]] {
            if (interrupted_) return *interrupted_;
            if (std::optional<Error> e = interrupt.check(interrupt.context)) {
                // Kept apart, so that the deadline stays small beside the evaluator's hot state.
                interrupted_ = std::make_unique<Error>(*e);
                return e;
            }
        }
        return check(reserve);
    }

    // Whether an interrupt was given and stands.
    bool interrupted() const noexcept { return interrupted_ != nullptr; }

    // The interrupt given (none when none stands), which stands no more: the next ask asks the
    // host again. For an interrupt that goes to a host function as the error of a function it
    // applied: it is the host function's to handle from then on.
    std::unique_ptr<Error> take_interrupt() noexcept { return std::move(interrupted_); }

    // A poll that asks `polled` every Poll::kEvery steps (no check at all when the deadline is not
    // active); the deadline must outlive it.
    value::Poll poll() const noexcept {
        value::Poll p;
        if (active()) {
            p.context = const_cast<Deadline*>(this);
            p.check = [](void* self) { return static_cast<const Deadline*>(self)->polled(); };
        }
        return p;
    }

private:
    const Options* options_;
    std::optional<std::chrono::steady_clock::time_point> start_;
    mutable std::unique_ptr<Error> interrupted_;  // the host's interrupt, once given
};

// The detail by which a host marks an error that asks the whole program to stop (Python's
// KeyboardInterrupt, SystemExit, what a signal handler raised): such an error ends the evaluation
// as it is, even once the time limit has passed.
inline constexpr std::string_view kInterruptDetail = "hostInterrupt";

// Whether `e` is such an error.
inline bool interrupts(const Error& e) noexcept { return e.detail(kInterruptDetail) != nullptr; }

// Holds an outcome against the deadline's answer `late` (Deadline::check, Poll::ask): once the
// time limit has passed (or the cancel flag is set), the outcome, a value or an error alike, is
// that limit's error, so that nothing made past the limit is handed back. An error that is itself
// such a stop, or an interrupt, stays as it is.
template <class T>
void hold_to_limit(Result<T>& outcome, std::optional<Error> late) {
    if (!late) [[likely]]
        return;
    if (!outcome) {
        const Error& e = outcome.error();
        if (e.code() == late->code() || interrupts(e)) return;
    }
    outcome = std::unexpected(std::move(*late));
}

// `options` as an entry hands it down: when it has a timeout but no start yet, a copy in `own`
// started now, so that everything the entry runs spends from that one clock.
inline const Options& started(const Options& options, std::optional<Options>& own) {
    if (!options.timeout || options.started) return options;
    own.emplace(options);
    own->started = std::chrono::steady_clock::now();
    return *own;
}

}  // namespace qivra_core::eval
