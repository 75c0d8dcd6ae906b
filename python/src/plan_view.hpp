// Expression plans over live Python input: the view of exact dicts and lists that the core's plan
// runner walks (plan/run.hpp), and the run of an expression's plan for Expression.evaluate.
//
// The view reads exact dicts, lists, str, int, float, bool and None only, which runs no code of the
// user's (but a stored key's own __eq__ when its hash equals a name's, as the general reads would),
// and classifies scalars as the general reads do (convert::plain). The result is built from the
// input's own objects where the general road would give equal ones of the same type.
#pragma once

#include "compat.hpp"

#include <optional>

#include "error/error.hpp"
#include "eval/options.hpp"
#include "plan/plan.hpp"
#include "records.hpp"
#include "ref.hpp"
#include "value/value.hpp"

namespace qivra_py::plan_view {

// How a run of the plan went: the result (a new reference; None when undefined), stepping back
// (the general road must run; nothing observable happened), or the time limit or cancel flag with
// its error.
struct Outcome {
    enum class Kind : std::uint8_t { StepBack, Done, Stopped };
    Kind kind = Kind::StepBack;
    Ref result;
    std::optional<qivra_core::Error> stop;
};

// Runs `plan`, the plan of `expression`, on `input` with the call's bindings and options. Leaves no
// exception pending.
Outcome evaluate(Expression& expression, const qivra_core::plan::Plan& plan, PyObject* input,
                 const qivra_core::Bindings& bindings, const qivra_core::Options& options);

// How a run of the plan on a document went: the result (an owned reference, nullptr when it is
// undefined) or the exception raised while building it (owned), stepping back, or the time limit
// or cancel flag with its error.
struct DocumentOutcome {
    Outcome::Kind kind = Outcome::Kind::StepBack;
    PyObject* result = nullptr;
    PyObject* exception = nullptr;
    std::optional<qivra_core::Error> stop;
};

// Runs `plan` on `root`, the value of a document this thread converted, with the call's bindings
// and options: detached from the interpreter, then attached to write the result as Python objects
// (directly from the values the plan found, as the result builder writes values).
DocumentOutcome evaluate_document(const qivra_core::plan::Plan& plan, const qivra_core::value::Value& root,
                                  const qivra_core::Bindings& bindings, const qivra_core::Options& options);

}  // namespace qivra_py::plan_view
