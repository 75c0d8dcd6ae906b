// The time limit and the cancel flag as one check, for an evaluation and for the work a call does
// after its evaluation ended (converting a result, an error's value or an audit record for the host).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "error/error.hpp"
#include "eval/options.hpp"
#include "value/value.hpp"

namespace qivra_core::eval {

// D1012 (with the timeout in whole milliseconds as "value") when more than `timeout` has passed
// since `start`; else U1003 when `cancel` is set; else nothing. Without a timeout no clock is read.
std::optional<Error> time_limits(const std::optional<Timeout>& timeout,
                                 std::chrono::steady_clock::time_point start, const std::atomic<bool>* cancel);

// The time limit and the cancel flag of one call, counted from when this was made. Not copied or
// moved: its poll points at it.
class CallClock {
public:
    explicit CallClock(const Options& options);
    CallClock(const CallClock&) = delete;
    CallClock& operator=(const CallClock&) = delete;

    std::optional<Error> check() const { return time_limits(timeout_, start_, cancel_.get()); }
    // A poll of this check, or null when the options set neither a timeout nor a cancel flag.
    value::Poll* poll() noexcept { return poll_.check ? &poll_ : nullptr; }

private:
    std::optional<Timeout> timeout_;
    std::chrono::steady_clock::time_point start_;
    std::shared_ptr<const std::atomic<bool>> cancel_;
    value::Poll poll_;
};

}  // namespace qivra_core::eval
