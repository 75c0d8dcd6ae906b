// Expression.evaluate: a compiled expression against live Python data, read one level at a time
// as the evaluation reaches it, with the result built directly as Python objects.
#include <utility>

#include "call.hpp"
#include "entries.hpp"
#include "eval/deadline.hpp"
#include "host.hpp"
#include "output.hpp"
#include "plan_view.hpp"
#include "source.hpp"

namespace qivra_py {

namespace {

constexpr Entry kEvaluate("Expression.evaluate", "input", false);

// Raises the evaluation's error: a container of the input that changed while it was read, else
// the Python exception that the error stands for, else the core's error as a QivraError (its value
// converted under the call's time limit).
void raise_failure(const Expression& expression, const qivra_core::Error& error, const source::PySource* source,
                   host::Host* host, qivra_core::value::Poll& poll) {
    if (source && source->changed()) {
        const Text& text = *source->changed();
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        return;
    }
    host::raise_error(error, host, *expression.source, &poll);
}

}  // namespace

PyObject* expression_evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const qivra_core::plan::Plan* plan = record<Expression>(self).compiled.plan();
    // The input alone, by position: there are no bindings or options to prepare, unless the
    // plan reads variables (registered functions may bind their names).
    if (plan && nargs == 1 && !kwnames && args[0] != Py_None && plan->variables.empty()) {
        static const qivra_core::Bindings kNoBindings;
        static const qivra_core::Options kDefaults;
        plan_view::Outcome planned =
            plan_view::evaluate(record<Expression>(self), *plan, args[0], kNoBindings, kDefaults);
        if (planned.kind == plan_view::Outcome::Kind::Done) return planned.result.release();
    }
    Call call(self);
    if (!call.prepare(kEvaluate, args, nargs, kwnames)) return nullptr;
    Expression& expression = call.expression;
    if (plan && call.input) {
        plan_view::Outcome planned = plan_view::evaluate(expression, *plan, call.input, call.bindings, call.options);
        if (planned.kind == plan_view::Outcome::Kind::Done) return planned.result.release();
        if (planned.kind == plan_view::Outcome::Kind::Stopped) {
            qivra_core::value::Poll none;
            raise_failure(expression, *planned.stop, nullptr, call.host().get(), none);
            return nullptr;
        }
    }

    output::PyBuilder builder;
    const qivra_core::eval::Deadline deadline(call.options);
    qivra_core::value::Poll poll = deadline.poll();
    qivra_core::Result<std::optional<Ref>> outcome = std::optional<Ref>();
    if (PyObject* input = call.input) {
        const KeyMap* keys = input_keys(expression);
        if (!keys) return nullptr;
        Ref held = Ref::borrow(input);
        source::PySource source(input, *keys);
        builder.use_originals(&source.originals());
        outcome = expression.compiled.evaluate_source_to(source, call.bindings, call.options, builder);
        if (!outcome || source.changed()) {
            raise_failure(expression, outcome ? qivra_core::Error("U1004") : outcome.error(), &source,
                          call.host().get(), poll);
            return nullptr;
        }
    } else {
        source::NoInput none;
        outcome = expression.compiled.evaluate_source_to(none, call.bindings, call.options, builder);
        if (!outcome) {
            raise_failure(expression, outcome.error(), nullptr, call.host().get(), poll);
            return nullptr;
        }
    }
    if (PyObject* error = builder.take_error()) {
        outcome->reset();
        compat::raise_exception(error);
        return nullptr;
    }
    if (!*outcome) Py_RETURN_NONE;
    return (*outcome)->release();
}

}  // namespace qivra_py
