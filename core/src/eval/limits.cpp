// Limits: the time check, the size checks, and the evaluation's clock.
#include "base/limits.hpp"

#include <charconv>
#include <chrono>
#include <ctime>

#include "base/stack.hpp"
#include "eval/eval.hpp"

namespace qivra_core::eval {

namespace {

Error size_error(limits::Sized what, std::size_t limit) {
    return Error("U1001").with("message", limits::size_message(what, limit));
}

}  // namespace

std::optional<Error> Deadline::check(std::chrono::nanoseconds reserve) const {
    if (options_->timeout && start_) {
        // Compared as (seconds, nanoseconds) so that any timeout up to 2^64 seconds works.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *start_ + reserve)
                .count();
        const std::uint64_t ns = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
        const std::uint64_t seconds = ns / 1000000000, nanos = ns % 1000000000;
        const Timeout& limit = *options_->timeout;
        if (seconds > limit.seconds || (seconds == limit.seconds && nanos > limit.nanoseconds))
            return Error("D1012").with("value", limit.millis());
    }
    if (options_->cancel && options_->cancel->load(std::memory_order_relaxed)) return Error("U1003");
    return std::nullopt;
}

// Returning from a deep evaluation takes time in proportion to its depth: every frame written on
// the way down is read again, out of every cache, the evaluator's frames on the heap that they
// hold are freed, and every stack segment is given back to the system. Stopped at its deadline, a
// recursion two seconds deep (about 600 segments) took another 0.7 s to unwind, and no constant
// amount of work can make that shorter: it is the memory the recursion wrote. So the deadline
// counts that time in advance, by the segments in use (each kSegmentSize of stack): the evaluation
// stops once what it has spent and what it needs to unwind add up to its limit, which is also when
// it could no longer have returned a value in time. Measured at 1.1 to 1.3 ms per 4 MiB segment;
// shallow evaluations, which use none, reserve nothing.
constexpr std::chrono::nanoseconds kUnwindPerSegment = std::chrono::microseconds(1300);

std::optional<Error> Evaluator::time_limits() {
    const std::chrono::nanoseconds reserve = kUnwindPerSegment * static_cast<std::int64_t>(stack::segments_in_use());
    if (limit_unasked_) [[unlikely]] {
        limit_unasked_ = false;
        return deadline_.check(reserve);
    }
    return deadline_.polled(reserve);
}

std::optional<Error> Evaluator::poll_check(void* self) { return static_cast<Evaluator*>(self)->time_limits(); }

Error array_limit_error(std::size_t limit) { return size_error(limits::Sized::Array, limit); }

Error string_limit_error(std::size_t limit) { return size_error(limits::Sized::String, limit); }

Result<Value> Evaluator::check_size(Value v) const {
    if (v.is_string() && v.as_string().size() > max_string_length_)
        return std::unexpected(size_error(limits::Sized::String, max_string_length_));
    if (v.is_array() && v.as_array().items().size() > max_array_length_)
        return std::unexpected(size_error(limits::Sized::Array, max_array_length_));
    return v;
}

std::optional<Error> Context::check_string(std::size_t length) const {
    if (length > max_string_length_) return size_error(limits::Sized::String, max_string_length_);
    return std::nullopt;
}

Context::ClockReading Context::clock() {
    if (!clock_) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        ClockReading r;
        if (ts.tv_sec >= 0) {
            r.seconds = static_cast<std::uint64_t>(ts.tv_sec);
            r.nanoseconds = static_cast<std::uint32_t>(ts.tv_nsec);
        }
        clock_ = r;
    }
    return *clock_;
}

double Context::now_millis() {
    if (now_) return static_cast<double>(*now_);
    const ClockReading r = clock();
    // Whole milliseconds: the sub-millisecond part is dropped.
    const auto millis = r.seconds * 1000 + r.nanoseconds / 1000000;
    return static_cast<double>(millis);
}

}  // namespace qivra_core::eval
