// Expression.evaluate: a compiled expression against live Python data, read one level at a time
// as the evaluation reaches it, with the result built directly as Python objects.
#include "evaluate.hpp"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "convert.hpp"
#include "entries.hpp"
#include "host.hpp"
#include "output.hpp"
#include "analysis/read_analysis.hpp"
#include "source.hpp"

namespace qivra_py {

namespace {

constexpr const char* const kEvaluateNames[] = {
    "input", "bindings", "timeout", "max_depth", "max_string_length", "max_array_length", "max_result_size",
    "now", "seed",
};

// The (key, value) pairs of a dict (or subclass) in its storage order, each held by a strong
// reference; no Python code runs while they are taken.
Vec<std::pair<Ref, Ref>> dict_items(PyObject* dict) {
    Vec<std::pair<Ref, Ref>> items;
    compat::CriticalSection section(dict);
    items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) items.emplace_back(Ref::borrow(k), Ref::borrow(v));
    return items;
}

// Raises the evaluation's error: a container of the input that changed while it was read, else
// the Python exception that the error stands for, else the core's error as a QivraError.
void raise_failure(const Expression& expression, const qivra_core::Error& error, const source::PySource* source,
                   host::Host* host) {
    if (source && source->changed()) {
        const Text& text = *source->changed();
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        return;
    }
    host::raise_error(error, host, *expression.source);
}

}  // namespace

bool parse_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<const char* const> names, std::size_t positional, std::span<PyObject*> out) {
    if (static_cast<std::size_t>(nargs) > positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes from 0 to %zu positional arguments but %zd were given", function,
                     positional, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
    if (!kwnames) return true;
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
        if (!text) return false;
        std::size_t slot = names.size();
        for (std::size_t n = 0; n < names.size(); ++n) {
            if (std::strlen(names[n]) == static_cast<std::size_t>(size) && std::memcmp(names[n], text, size) == 0) {
                slot = n;
                break;
            }
        }
        if (slot == names.size()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, keyword);
            return false;
        }
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[slot]);
            return false;
        }
        out[slot] = args[nargs + k];
    }
    return true;
}

std::optional<qivra_core::Bindings> convert_bindings(Expression& expression, PyObject* bindings) {
    // The registered functions first; every host function of the conversion shares one Host.
    qivra_core::Bindings out;
    std::shared_ptr<host::Host> host;
    if (!host::bind_registered(expression, host, out)) return std::nullopt;
    if (!bindings) return out;
    if (!PyDict_Check(bindings)) {
        PyErr_SetString(PyExc_TypeError, "bindings must be a dict");
        return std::nullopt;
    }
    for (const auto& [key, value] : dict_items(bindings)) {
        auto name = convert::key(key.get());
        if (!name) {
            PyErr_SetString(PyExc_TypeError, "the names of the bindings must be str");
            return std::nullopt;
        }
        if (PyCallable_Check(value.get())) {
            auto f = convert::bindings(host, expression.source, name->view(), value.get(), std::nullopt,
                                       host::arity(value.get()));
            if (!f) return std::nullopt;
            out.function(name->view(), std::move(*f));
            continue;
        }
        Text description("binding ");
        description += name->view();
        std::optional<qivra_core::json::Value> json = convert::to_json(value.get(), description);
        if (!json) return std::nullopt;
        out.value(name->view(), std::move(*json));
    }
    return out;
}

const qivra_core::reads::Read& input_read(Expression& expression) {
    // Analysed with no host functions, so a call of a registered or bound function reads its
    // context whole: the tree serves every evaluation, whatever it binds.
    return expression.input_read.get([&] { return qivra_core::reads::input_read(*expression.compiled.ast().root); });
}

const KeyMap* input_keys(Expression& expression) {
    return expression.keys.get([&]() -> std::optional<KeyMap> { return source::intern_keys(input_read(expression)); });
}

PyObject* expression_evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[std::size(kEvaluateNames)] = {};
    if (!parse_arguments("Expression.evaluate", args, nargs, kwnames, kEvaluateNames, 2, a)) return nullptr;
    for (PyObject*& arg : a)
        if (arg == Py_None) arg = nullptr;
    Expression& expression = record<Expression>(self);

    std::optional<qivra_core::Bindings> bindings = convert_bindings(expression, a[1]);
    if (!bindings) return nullptr;
    std::optional<qivra_core::Options> options = convert::options(entries::option_args(a));
    if (!options) return nullptr;

    output::PyBuilder builder;
    qivra_core::Result<std::optional<Ref>> outcome = std::optional<Ref>();
    if (PyObject* input = a[0]) {
        const KeyMap* keys = input_keys(expression);
        if (!keys) return nullptr;
        Ref held = Ref::borrow(input);
        source::PySource source(input, *keys);
        outcome = expression.compiled.evaluate_source_to(source, *bindings, *options, builder);
        if (!outcome || source.changed()) {
            raise_failure(expression, outcome ? qivra_core::Error("U1004") : outcome.error(), &source,
                          host::of(*bindings).get());
            return nullptr;
        }
    } else {
        output::NoInput none;
        outcome = expression.compiled.evaluate_source_to(none, *bindings, *options, builder);
        if (!outcome) {
            raise_failure(expression, outcome.error(), nullptr, host::of(*bindings).get());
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
