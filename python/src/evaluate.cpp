// Expression.evaluate: a compiled expression against live Python data, read one level at a time
// as the evaluation reaches it, with the result built directly as Python objects; its plan runs
// over the exact dicts and lists themselves.
#include <utility>

#include "base/immortal.hpp"
#include "call.hpp"
#include "entries.hpp"
#include "eval/deadline.hpp"
#include "failure.hpp"
#include "host.hpp"
#include "live_view.hpp"
#include "output.hpp"
#include "signals.hpp"
#include "source.hpp"

namespace qivra_py {

namespace {

constexpr Entry kEvaluate("Expression.evaluate", "input", false);

// What evaluate_view answers here: the result (a new reference, or nullptr with an exception
// raised), or the plan's stop.
using Answer = qivra_core::Result<PyObject*>;

// Raises the evaluation's error: the exception raised by code that a read of the input ran, else a
// container of the input that changed while it was read, else the Python exception that the error
// stands for, else the core's error as a QivraError (its value converted under the call's time
// limit, its strings tagged in `originals` as those strs).
void raise_failure(const Expression& expression, const qivra_core::Error& error, const source::PySource* source,
                   host::Host* host, qivra_core::value::Poll& poll, const Originals* originals = nullptr) {
    if (source && source->raised()) {
        compat::raise_exception(Ref::borrow(source->raised()).release());
        return;
    }
    if (source && source->changed()) {
        const Text& text = *source->changed();
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        return;
    }
    host::raise_error(error, host, *expression.source, &poll, originals);
}

// The general road: the input read lazily by the core, the plan not tried again.
PyObject* general_road(Call& call, const qivra_core::Options& options) {
    Expression& expression = call.expression;
    // The strings of the input's short strs hold their str: JSON copies find it through the table.
    const Originals::Reading reading(call.originals);
    output::PyBuilder builder;
    builder.use_originals(&call.originals);
    const qivra_core::eval::Deadline deadline(options);
    qivra_core::value::Poll poll = deadline.poll();
    qivra_core::Result<std::optional<Ref>> outcome = std::optional<Ref>();
    if (PyObject* input = call.input) {
        const KeyMap* keys = input_keys(expression);
        if (!keys) return nullptr;
        Ref held = Ref::borrow(input);
        source::PySource source(input, *keys, call.originals, deadline.active() ? &poll : nullptr);
        outcome = expression.compiled.evaluate_source_to(source, call.bindings, options, builder);
        if (!outcome || source.changed()) {
            raise_failure(expression, outcome ? qivra_core::Error("U1004") : outcome.error(), &source,
                          call.host().get(), poll, &call.originals);
            return nullptr;
        }
    } else {
        source::NoInput none;
        outcome = expression.compiled.evaluate_source_to(none, call.bindings, options, builder);
        if (!outcome) {
            raise_failure(expression, outcome.error(), nullptr, call.host().get(), poll, &call.originals);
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

// Evaluates against `input` with the plan of `expression` tried once over the exact dicts and lists
// (`plan` is that plan), and on a step back `general(options)`, which answers the result or nullptr
// with an exception raised.
template <class General>
PyObject* evaluate_planned(Expression& expression, const qivra_core::plan::Plan& plan, PyObject* input,
                           const qivra_core::Bindings& bindings, const qivra_core::Options& options, host::Host* host,
                           const Originals* originals, General&& general) {
    auto general_answer = [&](const qivra_core::Options& started) -> Answer { return general(started); };
    const KeyMap* keys = input_keys(expression);
    if (!keys) {
        PyErr_Clear();  // the general road meets it again
        return general(options);
    }
    plan_view::PyView view(plan, *keys, originals);
    if (!view.prepare()) return general(options);
    const plan_view::Obj held = plan_view::Obj::borrow(input);
    auto done = [](plan_view::Obj result, qivra_core::value::Poll&) -> Answer {
        if (!result) Py_RETURN_NONE;  // undefined
        return result.release();
    };
    Answer answer = expression.compiled.evaluate_view(view, held, bindings, options, done, general_answer);
    if (answer) return *answer;
    qivra_core::value::Poll none;
    raise_failure(expression, answer.error(), nullptr, host, none);
    return nullptr;
}

// The call prepared from its arguments; the plan tried unless it was already.
PyObject* prepared(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool tried) {
    Call call(self);
    if (!call.prepare(kEvaluate, args, nargs, kwnames)) return nullptr;
    // The evaluation keeps the interpreter: on the main thread it answers Ctrl-C as it goes.
    signals::watch(call.options);
    const qivra_core::plan::Plan* plan = call.expression.compiled.plan();
    PyObject* outcome;
    if (plan && call.input && !tried) {
        outcome = evaluate_planned(call.expression, *plan, call.input, call.bindings, call.options, call.host().get(),
                                   &call.originals,
                                   [&](const qivra_core::Options& started) { return general_road(call, started); });
    } else {
        outcome = general_road(call, call.options);
    }
    return in_time(outcome, call.options, call.expression);
}

}  // namespace

PyObject* expression_evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Expression& expression = record<Expression>(self);
    const qivra_core::plan::Plan* plan = expression.compiled.plan();
    // The input alone, by position: the plan runs before anything else is prepared, as there are no
    // bindings or options, unless it reads variables (registered functions may bind their names).
    // Its general road prepares the call, and does not try the plan again.
    if (plan && nargs == 1 && !kwnames && args[0] != Py_None && plan->variables.empty()) {
        // Never destroyed: a daemon thread may still be evaluating while the process exits.
        static const qivra_core::Immortal<qivra_core::Bindings> kNoBindings;
        static const qivra_core::Immortal<qivra_core::Options> kDefaults;
        const qivra_core::Options* watched = signals::watched_defaults();
        return evaluate_planned(expression, *plan, args[0], kNoBindings.get(), watched ? *watched : kDefaults.get(),
                                nullptr, nullptr,
                                [&](const qivra_core::Options&) { return prepared(self, args, nargs, kwnames, true); });
    }
    return prepared(self, args, nargs, kwnames, false);
}

}  // namespace qivra_py
