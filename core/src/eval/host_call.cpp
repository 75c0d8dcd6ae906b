// Calling host functions: their arguments go out as JSON values within the result budget, their
// result comes back as a value; while they run they may apply the functions they were given.
#include <charconv>

#include "base/limits.hpp"
#include "eval/deadline.hpp"
#include "eval/eval.hpp"
#include "eval/function_values.hpp"
#include "eval/native.hpp"
#include "value/inspect.hpp"
#include "value/output.hpp"

namespace qivra_core::eval {

namespace {

// `prefix` + the limit in decimal + " bytes".
Error arguments_too_large(const value::TooLarge& why, std::uint64_t limit) {
    return why.error([&] { return limits::size_message(limits::Sized::HostArguments, limit); });
}

Error busy_error() {
    return Error("U1001").with("message",
                               "A host function called a function it received while the evaluation was busy");
}

// Sets a re-entry count for the life of the guard and restores 0 after.
class Busy {
public:
    Busy(int& count, int value) noexcept : count_(count) { count_ = value; }
    ~Busy() { count_ = 0; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    int& count_;
};

// The steps a call of the host's code weighs on the poll when it is not asked at once: some
// hundreds of nodes' time, the least a call into the host costs.
constexpr std::size_t kHostCallSteps = 256;

}  // namespace

Result<Value> Evaluator::call_host(const value::HostFunctionValue& function, Items args, const Value& input,
                                   Frame& frame) {
    // One budget for all the arguments: the host is not entered when they do not fit together.
    const std::uint64_t limit = max_result_size_;
    std::uint64_t budget = limit;
    // Long texts are copied under the poll.
    value::PolledJsonBuilder builder(&poll_);
    host::JsonArgs json_args;
    json_args.reserve(args.size());
    // A string the host tagged goes to a host that takes it by itself as it is, charged as written.
    const bool tagged = function.callable->takes_tagged_strings(shared_.get());
    std::uint64_t handed = 0;
    for (const Value& a : args) {
        if (tagged && a.host_tag() != 0) {
            const std::uint64_t cost = static_cast<std::uint64_t>(a.as_string().size()) + 2;
            if (cost > budget) return std::unexpected(arguments_too_large(value::TooLarge{}, limit));
            budget -= cost;
            handed += cost;
            json_args.emplace_back();
            continue;
        }
        auto written = value::write_spending(a, builder, budget, 0, &poll_);
        if (auto stopped = builder.stopped()) return std::unexpected(std::move(*stopped));
        if (!written) return std::unexpected(arguments_too_large(written.error(), limit));
        json_args.push_back(std::move(*written));
    }
    if (shared_ && shared_->failed) return std::unexpected(shared_->failure_error());
    // The arguments written weighed as they were copied; the host converts them again.
    QIVRA_STOP(poll_.steps_bytes(limit - budget - handed));

    // The context: at the top of an evaluation over an array, the array rather than its wrapper.
    const Value context = function.context ? context_item(input) : Value();
    const value::InspectValue context_view(context);
    HostCaller caller(*this, args, frame);
    host::HostCall call{context_view, caller, limit, std::nullopt, &poll_, args, shared_.get(), max_string_length()};
    // What earlier host results left behind is let go before the host makes more.
    release_host_texts();
    Result<Value> out = [&]() -> Result<Value> {
        if (function.callable->makes_values()) {
            Result<Value> made = function.callable->call_value(std::move(json_args), call);
            if (call.overflow) return std::unexpected(arguments_too_large(*call.overflow, limit));
            return made;
        }
        auto result = function.callable->call(std::move(json_args), call);
        if (call.overflow) return std::unexpected(arguments_too_large(*call.overflow, limit));
        if (!result) return std::unexpected(std::move(result.error()));
        if (!*result) return Value();
        value::Keys keys;
        return Value::from_json_polled(**result, keys, host_texts(), poll_);
    }();
    if (shared_) ++shared_->host_runs;
    // A host call costs far more than a clock read and may take any time: with a time limit (or a
    // cancel flag) the clock is read as it returns, and what it gave after the limit is the limit's
    // error. The host's interrupt alone is asked as the work goes: the host ran its own signal
    // handlers during the call, so the call weighs as the work it stands for.
    if (deadline_.limited()) hold_to_limit(out, poll_.ask());
    else poll_.weigh(kHostCallSteps);
    return out;
}

std::optional<Error> HostCaller::read_failure() {
    if (busy_ < 0) return busy_error();
    ++busy_;
    std::optional<Error> failure;
    if (value::Shared* shared = evaluator_.shared(); shared && shared->failed) failure = shared->failure_error();
    --busy_;
    return failure;
}

std::optional<std::size_t> HostCaller::arity(std::size_t index) {
    if (index >= args_.size()) return std::nullopt;
    return eval::arity(args_[index]);
}

Evaluator::Applying::Applying(Evaluator& e, host::Interrupt interrupt) noexcept : e_(e) {
    if (e.options_.interrupt.check || !interrupt.check) return;
    asks_ = true;
    e.options_.interrupt = interrupt;  // what the deadline asks
    if (e.checks_) return;
    // An evaluation that checks nothing otherwise: the poll checks for the apply, counting where
    // work repeats.
    polls_ = true;
    e.checks_ = true;
    e.counts_repeats_ = true;
    e.poll_.context = &e;
    e.poll_.check = poll_check;
    e.poll_.countdown = value::Poll::kEvery;
    if (e.shared_ && !e.shared_->poll) {
        lends_ = true;
        e.shared_->poll = &e.poll_;
    }
}

Evaluator::Applying::~Applying() {
    if (!asks_) return;
    e_.options_.interrupt = host::Interrupt();
    if (!polls_) return;
    e_.checks_ = false;
    e_.counts_repeats_ = false;
    e_.poll_.check = nullptr;
    e_.poll_.context = nullptr;
    e_.poll_.countdown = value::Poll::kEvery;
    if (lends_) e_.shared_->poll = nullptr;
}

std::optional<Error> Evaluator::Applying::handed_over(const Error* failure) {
    std::unique_ptr<Error> given = e_.deadline_.take_interrupt();
    const bool carried = failure && interrupts(*failure);
    if (!given && !carried) return std::nullopt;
    // The host function has the interrupt now: what it stopped goes on if the host does.
    if (value::Shared* shared = e_.shared_.get(); shared && shared->stopped && interrupts(*shared->stopped))
        shared->resume();
    if (e_.tracer_) e_.tracer_->interrupt_handed_over();
    if (carried) return std::nullopt;
    return std::move(*given);
}

Result<std::optional<json::Value>> HostCaller::apply(std::size_t index, host::JsonArgs args,
                                                     host::Interrupt interrupt) {
    if (busy_ != 0) return std::unexpected(busy_error());
    return guarded(index, args, interrupt);
}

Result<std::optional<json::Value>> HostCaller::guarded(std::size_t index, host::JsonArgs& args,
                                                       host::Interrupt interrupt) {
    Busy busy(busy_, -1);
    Evaluator::Applying applying(evaluator_, interrupt);
    Result<std::optional<json::Value>> outcome = applied(index, args);
    applying.hand_over(outcome);
    return outcome;
}

Result<std::optional<json::Value>> HostCaller::applied(std::size_t index, host::JsonArgs& args) {
    // The host's code ran since the evaluation last read: the callback's reads must not trust
    // what was learned before.
    if (value::Shared* shared = evaluator_.shared()) ++shared->host_runs;
    const Value function = index < args_.size() ? args_[index] : Value();
    // Converted under the evaluation's poll, a long string made once (also when the host hands it
    // over again), and kept with its JSON text while a value holds it: the text stands for the
    // host's object, which the evaluation may hand back.
    Items converted;
    converted.reserve(args.size());
    {
        value::Keys keys;
        for (const std::optional<json::Value>& a : args)
            converted.push_back(
                a ? QIVRA_TRY(Value::from_json_polled(*a, keys, evaluator_.host_texts(), evaluator_.poller()))
                  : Value());
    }
    args = host::JsonArgs();

    Value result = QIVRA_TRY(evaluator_.callback(function, std::move(converted), frame_));
    // The arguments are let go by now: so are their texts, before the host makes more.
    evaluator_.release_host_texts();

    const std::uint64_t limit = evaluator_.max_result_size();
    std::uint64_t budget = limit;
    value::PolledJsonBuilder builder(&evaluator_.poller());
    auto written = value::write_spending(result, builder, budget, 0, &evaluator_.poller());
    if (auto stopped = builder.stopped()) return std::unexpected(std::move(*stopped));
    if (!written) {
        return std::unexpected(
            written.error().error([&] { return limits::size_message(limits::Sized::HostCallbackResult, limit); }));
    }
    if (value::Shared* shared = evaluator_.shared(); shared && shared->failed)
        return std::unexpected(shared->failure_error());
    return std::move(*written);
}

}  // namespace qivra_core::eval
