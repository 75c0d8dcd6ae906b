// What an evaluation is given besides its input: limits and settings, and bindings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "base/limits.hpp"
#include "base/ordered_map.hpp"
#include "error/error.hpp"
#include "eval/host.hpp"
#include "json/json.hpp"

namespace qivra_core {

struct Timeout {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // below 10^9
    // Whole milliseconds: seconds * 1000 + nanoseconds / 10^6, saturating at the largest value.
    std::uint64_t millis() const noexcept {
        const unsigned __int128 ms = static_cast<unsigned __int128>(seconds) * 1000 + nanoseconds / 1000000;
        return ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms);
    }
};

// Per-call options; an absent field takes its default when the evaluator is built.
struct Options {
    static constexpr std::size_t kDefaultMaxDepth = limits::kDefaultMaxDepth;
    static constexpr std::size_t kDefaultMaxStringLength = limits::kDefaultMaxStringLength;
    static constexpr std::size_t kDefaultMaxArrayLength = limits::kDefaultMaxArrayLength;
    static constexpr std::size_t kDefaultMaxResultSize = limits::kDefaultMaxResultSize;

    std::optional<std::size_t> max_depth;
    std::optional<std::int64_t> now;  // milliseconds since the epoch
    std::optional<std::uint64_t> seed;
    std::optional<std::size_t> max_string_length;
    std::optional<std::size_t> max_array_length;
    std::optional<std::size_t> max_result_size;
    std::optional<Timeout> timeout;
    // The instant the call began, from which its timeout counts. A host sets it once where the call
    // enters, so that every part of the call (a plan, the evaluation it steps back to, the
    // conversion of the result or of an error's value) spends from one clock; when it is absent,
    // the core's entry reads the clock as it starts. Read only with a timeout.
    std::optional<std::chrono::steady_clock::time_point> started;
    // Set from any thread to stop the evaluation with U1003.
    std::shared_ptr<const std::atomic<bool>> cancel;
    // The host's own reason to stop (a pending signal, such as Ctrl-C), asked on the evaluation's
    // thread by the poll, every Poll::kEvery steps of work, with or without a timeout, but never by
    // the checks after the work (nor by the first ask of a time limit): an error it returns ends
    // the evaluation as it is (it should carry eval::kInterruptDetail, so that the time limit does
    // not take its place); given while a host function applies a function it received, it is the
    // error of that apply, the host function's to handle (host::Caller::apply). Without a timeout
    // or cancel flag the evaluator counts no step per node, only where work repeats (see
    // Evaluator::repeat_due), so that the check costs nothing measurable while every long
    // evaluation still reaches it soon.
    using Interrupt = host::Interrupt;
    Interrupt interrupt;
};

// Values and host functions bound by name (without "$"). A name is in at most one of the two
// maps: adding it to one removes it from the other; adding it again keeps its first position.
//
// The names are strings that the evaluations binding them share rather than copy, looked up by the
// hash each keeps: a host may make a long name, and its hash, a piece at a time under its time
// limit. The names of functions are immortal strings (never counted), so that the evaluations that
// bind them share them on any thread.
class Bindings {
public:
    Bindings& value(std::string_view name, json::Value v);
    // The same under a name made by the caller (its hash computed already, or to be computed here).
    Bindings& value(Str name, json::Value v);
    Bindings& function(std::string_view name, std::shared_ptr<const host::HostFunction> f);
    // The same under a name made once and shared, not copied.
    Bindings& function(SharedStr name, std::shared_ptr<const host::HostFunction> f);

    const OrderedMap<Str, json::Value>& variables() const noexcept { return variables_; }
    const OrderedMap<Str, std::shared_ptr<const host::HostFunction>>& functions() const noexcept { return functions_; }

private:
    OrderedMap<Str, json::Value> variables_;
    Vec<SharedStr> names_;  // the functions' names: declared first, let go last
    OrderedMap<Str, std::shared_ptr<const host::HostFunction>> functions_;
};

}  // namespace qivra_core
