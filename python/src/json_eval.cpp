// Expression.evaluate_json: JSON text in, JSON text out, with the interpreter released while the
// text is parsed (skipping the fields the expression never reads) and evaluated. Also the pieces
// that evaluate_document shares with it.
#include "entries.hpp"

#include <utility>

#include "evaluate.hpp"
#include "json/json.hpp"

namespace qivra_py {

namespace entries {

// PyGILState_Ensure nests, so the guard needs no test of whether the thread is attached (a test
// that interpreters before 3.12 cannot answer per thread: the thread state they report as current
// is the one holding the lock, whichever thread asks).
Attached::Attached() noexcept : state_(PyGILState_Ensure()) {}

Attached::~Attached() { PyGILState_Release(state_); }

convert::OptionArgs option_args(std::span<PyObject* const, kArguments> a) noexcept {
    convert::OptionArgs o;
    o.timeout = a[2];
    o.max_depth = a[3];
    o.max_string_length = a[4];
    o.max_array_length = a[5];
    o.max_result_size = a[6];
    o.now = a[7];
    o.seed = a[8];
    return o;
}

void raise(const Failure& failure, const Expression& expression, host::Host* host) {
    if (const auto* error = std::get_if<qivra_core::Error>(&failure)) {
        host::raise_error(*error, host, *expression.source);
        return;
    }
    raise_value_error(std::get<Text>(failure));
}

void raise_value_error(std::string_view text) {
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
}

Text parse_failure(std::string_view prefix, const qivra_core::json::ReadError& error) {
    Text out(prefix);
    out += error.line == 0 ? error.message : error.display();
    return out;
}

}  // namespace entries

namespace {

using entries::Failure;
using entries::Outcome;

constexpr const char* const kNames[entries::kArguments] = {
    "input", "bindings", "timeout", "max_depth", "max_string_length", "max_array_length", "max_result_size",
    "now", "seed",
};

// The compact JSON text of a result; nothing for an undefined one.
std::optional<Text> text_of(const std::optional<qivra_core::json::Value>& value) {
    if (!value) return std::nullopt;
    Text out;
    qivra_core::json::write(out, *value, false, 0);
    return out;
}

// Everything between releasing the interpreter and taking it back: parse, evaluate, write.
Outcome<std::optional<Text>> run(Expression& expression, std::optional<std::string_view> input,
                                 const qivra_core::Bindings& bindings, const qivra_core::Options& options) {
    const qivra_core::Expression& compiled = expression.compiled;
    if (!input) {
        auto result = compiled.evaluate_with(bindings, options);
        if (!result) return std::unexpected(Failure(std::move(result.error())));
        return text_of(*result);
    }
    auto document = qivra_core::document::Document::parse_cut(*input, input_read(expression));
    if (!document)
        return std::unexpected(Failure(entries::parse_failure("input is not valid JSON: ", document.error())));
    auto written = entries::evaluate_prepared(
        compiled, (*document)->root, bindings, options,
        [](const qivra_core::value::Value& value, std::uint64_t limit) -> qivra_core::Result<std::optional<Text>> {
            auto json = QIVRA_TRY(qivra_core::to_json(qivra_core::output::Output{value, limit, nullptr}));
            return text_of(json);
        });
    if (!written) return std::unexpected(Failure(std::move(written.error())));
    return std::move(*written);
}

}  // namespace

PyObject* evaluate_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[entries::kArguments] = {};
    if (!parse_arguments("Expression.evaluate_json", args, nargs, kwnames, kNames, 2, a)) return nullptr;
    for (PyObject*& arg : a)
        if (arg == Py_None) arg = nullptr;

    // The text is borrowed from the str, which the caller's reference keeps alive.
    std::optional<std::string_view> input;
    if (PyObject* obj = a[0]) {
        if (!PyUnicode_Check(obj)) {
            argument_type_error("input", obj, "str");
            return nullptr;
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
        if (!data) {
            note_argument("input");
            return nullptr;
        }
        input.emplace(data, static_cast<std::size_t>(size));
    }

    Expression& expression = record<Expression>(self);
    std::optional<qivra_core::Bindings> bindings = convert_bindings(expression, a[1]);
    if (!bindings) return nullptr;
    std::optional<qivra_core::Options> options = convert::options(entries::option_args(a));
    if (!options) return nullptr;
    std::shared_ptr<host::Host> host = host::of(*bindings);

    Outcome<std::optional<Text>> outcome = std::optional<Text>();
    {
        entries::Detached detached;
        outcome = run(expression, input, *bindings, *options);
    }
    if (!outcome) {
        entries::raise(outcome.error(), expression, host.get());
        return nullptr;
    }
    if (!*outcome) Py_RETURN_NONE;
    const Text& text = **outcome;
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace qivra_py
