// Trying an expression's plan for one call: what every road needs from the call (whether plans run
// at all, the constants of the plan, the limits), the run through the road's view of its input,
// and the one collapse of the parts into the result.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "base/alloc.hpp"
#include "base/thread_state.hpp"
#include "error/error.hpp"
#include "eval/options.hpp"
#include "plan/plan.hpp"
#include "plan/run.hpp"
#include "value/lazy.hpp"
#include "value/poll.hpp"
#include "value/scalar.hpp"
#include "value/value.hpp"

namespace qivra_core::plan {

// Whether entries run plans at all (on by default). Tests turn them off to compare the plans'
// results with the evaluator's; the setting is process-wide. Answers the previous setting.
bool use_plans(bool on) noexcept;
bool plans_enabled() noexcept;

// The scalars of the plan's constants into `out`: its literals, then its variables as `bindings`
// bind them, each a value without parts (its text borrowed from `bindings`). False when a
// variable is unbound, or bound to a function or to a value with parts: the evaluator's affair.
bool constants(const Plan& plan, const Bindings& bindings, Vec<value::Scalar>& out);

// How trying a plan went: Done with the result, StepBack (nothing observable done: the general road
// runs), or Stopped with the poll's error.
template <class Out>
struct Tried {
    Ending ending = Ending::StepBack;
    Out result{};
    std::optional<Error> stop;
};

// The vector a run gathers its parts in: one the thread keeps from call to call, emptied after
// each, so that its memory stays mapped (grown anew, it costs a large result a tenth of its time
// in copies and page faults), but its own for a run within a run (a stored key's __eq__ may
// evaluate). A vector that grew large is let go.
template <class Out>
class KeptParts {
public:
    KeptParts() noexcept : thread_(thread_parts.get()), nested_(thread_.busy) { thread_.busy = true; }
    KeptParts(const KeptParts&) = delete;
    KeptParts& operator=(const KeptParts&) = delete;
    ~KeptParts() {
        Vec<Out>& used = parts();
        if (used.capacity() > kKeepCapacity) Vec<Out>().swap(used);
        else used.clear();
        thread_.busy = nested_;
    }

    Vec<Out>& parts() noexcept { return nested_ ? own_ : thread_.kept; }

private:
    static constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;
    struct Thread {
        Vec<Out> kept;
        bool busy = false;
    };
    // One thread-local object, so that a run looks it up once.
    static inline constinit thread_local ThreadState<Thread> thread_parts;
    Thread& thread_;
    const bool nested_;
    Vec<Out> own_;
};

// Tries `plan` on `input`, read through `view`, with the call's bindings and options (their clock
// started) and the call's `poll`. It steps back where the evaluator would not fit the limits, where
// a variable is not a constant the plan can read, and where the run steps back. The parts of a run
// that is done collapse as a node's value does: none is undefined (an Out made by default), one is
// itself, more are the list that `view.list(parts, out)` makes (false to step back).
template <class V>
Tried<typename V::Out> attempt(const Plan& plan, V& view, const typename V::Item& input, const Bindings& bindings,
                               const Options& options, value::Poll& poll) {
    Tried<typename V::Out> tried;
    const Limits limits(options);
    if (!limits.fit(plan)) return tried;
    Vec<value::Scalar> scalars;
    if (!constants(plan, bindings, scalars)) return tried;
    KeptParts<typename V::Out> kept;
    Vec<typename V::Out>& parts = kept.parts();
    if constexpr (requires { view.poll_with(poll); }) view.poll_with(poll);
    Runner<V> runner(plan, view, scalars, limits, poll, parts);
    tried.ending = runner.run(input);
    if (tried.ending == Ending::Stopped) tried.stop = std::move(runner.stop());
    if (tried.ending != Ending::Done) return tried;
    if (parts.size() == 1) {
        tried.result = std::move(parts[0]);
    } else if (parts.size() > 1 && !view.list(parts, tried.result)) {
        tried.ending = Ending::StepBack;
    }
    return tried;
}

}  // namespace qivra_core::plan
