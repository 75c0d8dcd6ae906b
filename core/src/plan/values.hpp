// Running plans over the core's own values (documents, JSON input), and what every run needs
// from the call: the constants of the plan, and whether plans run at all.
#pragma once

#include <optional>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "eval/options.hpp"
#include "plan/plan.hpp"
#include "plan/run.hpp"
#include "value/scalar.hpp"
#include "value/value.hpp"

namespace qivra_core::plan {

// Whether entries run plans at all (on by default). Tests turn them off to compare the plans'
// results with the evaluator's; the setting is process-wide. Answers the previous setting.
bool use_plans(bool enabled) noexcept;
bool plans_enabled() noexcept;

// The scalars of the plan's constants into `out`: its literals, then its variables as `bindings`
// bind them, each a value without parts (kept alive in `keep` while `out` is used). False when a
// variable is unbound, or bound to a function or to a value with parts: the evaluator's affair.
bool constants(const Plan& plan, const Bindings& bindings, Vec<value::Value>& keep, Vec<value::Scalar>& out);

// The outcome of a run over values: the result (undefined when it is), or the poll's error.
struct ValueOutcome {
    Ending ending = Ending::StepBack;
    value::Value result;
    std::optional<Error> stop;
};

// Runs `plan` on `input`, a value read by this thread (a map for the plan to apply), with the
// bindings and limits of the call; `poll` is the call's.
ValueOutcome run_values(const Plan& plan, const value::Value& input, const Bindings& bindings,
                        const Options& options, value::Poll& poll);

}  // namespace qivra_core::plan
