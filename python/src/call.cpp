// The preparation of the entries of Expression that take bindings, the sorting of fast-call
// arguments, and what an expression reads of its input.
#include "call.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include "analysis/read_analysis.hpp"
#include "convert.hpp"
#include "source.hpp"

namespace qivra_py {

namespace {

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

// The bindings of one evaluation into `out`: the expression's registered functions, then the
// entries of the `bindings` dict (nullptr when absent). Raises and returns false on failure.
bool convert_bindings(Expression& expression, PyObject* bindings, qivra_core::Bindings& out) {
    // The registered functions first; every host function of the conversion shares one Host.
    std::shared_ptr<host::Host> host;
    if (!host::bind_registered(expression, host, out)) return false;
    if (!bindings) return true;
    if (!PyDict_Check(bindings)) {
        PyErr_SetString(PyExc_TypeError, "bindings must be a dict");
        return false;
    }
    for (const auto& [key, value] : dict_items(bindings)) {
        auto name = convert::key(key.get());
        if (!name) {
            PyErr_SetString(PyExc_TypeError, "the names of the bindings must be str");
            return false;
        }
        if (PyCallable_Check(value.get())) {
            auto f = convert::bindings(host, expression.source, name->view(), value.get(), std::nullopt,
                                       host::arity(value.get()));
            if (!f) return false;
            out.function(name->view(), std::move(*f));
            continue;
        }
        Text description("binding ");
        description += name->view();
        std::optional<qivra_core::json::Value> json = convert::to_json(value.get(), description);
        if (!json) return false;
        out.value(name->view(), std::move(*json));
    }
    return true;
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

bool Call::sort(const Entry& entry, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Slots a) {
    // An entry of bindings alone sorts its one argument into the bindings' slot.
    const std::span<const char* const> names(entry.names.data(), entry.count);
    const std::span<PyObject*> out = entry.evaluates ? std::span<PyObject*>(a) : a.subspan(1, 1);
    if (!parse_arguments(entry.function, args, nargs, kwnames, names, entry.positional, out)) return false;
    if (entry.required && !a[0]) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos 1)", entry.function, entry.names[0]);
        return false;
    }
    for (std::size_t i = entry.required ? 1 : 0; i < kArguments; ++i)
        if (a[i] == Py_None) a[i] = nullptr;
    return true;
}

bool Call::convert_arguments(const Entry& entry, Slots a) {
    if (!convert_bindings(expression, a[1], bindings)) return false;
    if (!entry.evaluates) return true;
    convert::OptionArgs o;
    o.timeout = a[2];
    o.max_depth = a[3];
    o.max_string_length = a[4];
    o.max_array_length = a[5];
    o.max_result_size = a[6];
    o.now = a[7];
    o.seed = a[8];
    return convert::options(o, options);
}

bool Call::convert(PyObject* bindings_arg, std::span<PyObject* const, std::size(kOptionNames)> option_args) {
    static constexpr Entry kOwnArguments("", "input", false);
    PyObject* a[kArguments] = {};
    a[1] = bindings_arg;
    for (std::size_t i = 0; i < option_args.size(); ++i) a[2 + i] = option_args[i];
    return convert_arguments(kOwnArguments, a);
}

const qivra_core::reads::Read& input_read(Expression& expression) {
    // Analysed with no host functions, so a call of a registered or bound function reads its
    // context whole: the tree serves every evaluation whose bindings hide no built-in.
    return expression.input_read.get([&] { return qivra_core::reads::input_read(*expression.compiled.ast().root); });
}

const KeyMap* input_keys(Expression& expression) {
    return expression.keys.get([&]() -> std::optional<KeyMap> { return source::intern_keys(input_read(expression)); });
}

}  // namespace qivra_py
