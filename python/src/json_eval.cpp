// Expression.evaluate_json: JSON text in, JSON text out, with the interpreter released while the
// text is parsed (skipping the fields the expression never reads) and evaluated.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "analysis/read_analysis.hpp"
#include "attach.hpp"
#include "call.hpp"
#include "entries.hpp"
#include "eval/deadline.hpp"
#include "failure.hpp"
#include "module.hpp"
#include "text_str.hpp"
#include "value/document.hpp"
#include "value/output_text.hpp"

namespace qivra_py {

namespace {

constexpr Entry kEvaluateJson("Expression.evaluate_json", "input", false);

// Evaluates against `input` and writes the result as compact JSON text directly, without a JSON
// value in between; nothing for an undefined result.
Outcome<std::optional<Text>> evaluate_to_text(const qivra_core::Expression& compiled, qivra_core::value::Value input,
                                              const qivra_core::Bindings& bindings,
                                              const qivra_core::Options& options) {
    auto written = compiled.evaluate_prepared(
        std::move(input), bindings, options,
        [](const qivra_core::value::Value& value, std::uint64_t limit,
           qivra_core::value::Poll* poll) -> qivra_core::Result<std::optional<Text>> {
            return qivra_core::output::to_json_text(qivra_core::output::Output{value, limit, nullptr, poll});
        });
    if (!written) return std::unexpected(Failure(std::move(written.error())));
    return std::move(*written);
}

// Everything between releasing the interpreter and taking it back: parse, evaluate, write. The
// time limit does not count the parse, which nothing interrupts: the call's clock starts again
// when the parse ends, and everything after it spends from that one start. A text that is not
// valid JSON is the outcome however long its parse took.
Outcome<std::optional<Text>> run(Expression& expression, std::optional<std::string_view> input,
                                 const qivra_core::Bindings& bindings, qivra_core::Options& options) {
    const qivra_core::Expression& compiled = expression.compiled;
    if (!input) return evaluate_to_text(compiled, qivra_core::value::Value(), bindings, options);
    // A binding that hides a built-in may receive fields the built-in would not have read, which
    // the expression's own cut leaves out: such a call is parsed with the cut of its bindings.
    const bool hidden = qivra_core::reads::hides_builtin(compiled.ast(), bindings);
    auto document = hidden ? qivra_core::document::Document::parse_cut(
                                 *input, qivra_core::reads::input_read(*compiled.ast().root, bindings))
                           : qivra_core::document::Document::parse_cut(*input, input_read(expression));
    if (options.timeout) options.started = std::chrono::steady_clock::now();
    if (!document) return std::unexpected(Failure(parse_failure("input is not valid JSON: ", document.error())));
    return evaluate_to_text(compiled, (*document)->root, bindings, options);
}

}  // namespace

PyObject* evaluate_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The text is borrowed from the str, which the caller's reference keeps alive.
    std::optional<std::string_view> input;
    Call call(self);
    const bool prepared = call.prepare(kEvaluateJson, args, nargs, kwnames, [&](PyObject* obj) {
        if (!PyUnicode_Check(obj)) {
            argument_type_error("input", obj, "str");
            return false;
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
        if (!data) {
            note_argument("input");
            return false;
        }
        input.emplace(data, static_cast<std::size_t>(size));
        return true;
    });
    if (!prepared) return nullptr;
    std::shared_ptr<host::Host> host = call.host();

    Outcome<std::optional<Text>> outcome = std::optional<Text>();
    {
        Detached detached;
        outcome = run(call.expression, input, call.bindings, call.options);
    }
    if (!outcome) {
        // An error's value is converted within what is left of the call's time.
        const qivra_core::eval::Deadline deadline(call.options);
        qivra_core::value::Poll poll = deadline.poll();
        raise(outcome.error(), call.expression, host.get(), &poll);
        return in_time(nullptr, call.options, call.expression);
    }
    if (!*outcome) return in_time(Py_NewRef(Py_None), call.options, call.expression);
    // A long text becomes its str under what is left of the call's time.
    const qivra_core::eval::Deadline deadline(call.options);
    qivra_core::value::Poll poll = deadline.poll();
    std::optional<qivra_core::Error> stopped;
    PyObject* str = str_of_text(**outcome, poll, stopped);
    if (stopped) {
        raise(Failure(std::move(*stopped)), call.expression, host.get(), &poll);
        return nullptr;
    }
    return in_time(str, call.options, call.expression);
}

}  // namespace qivra_py
