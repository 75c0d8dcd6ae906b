// The arity of a Python callable.
#include "arity.hpp"

#include "attach.hpp"
#include "ref.hpp"

namespace qivra_py::host {

namespace {

// The arity of a plain function, or of a method bound to one, from its code and defaults, as
// inspect.signature gives it; nothing for another callable, or for a function that may tell
// inspect otherwise (one that wraps another, or carries a signature of its own).
std::optional<std::size_t> plain_arity(PyObject* callable) noexcept {
    PyObject* function = callable;
    std::size_t bound = 0;
    if (PyMethod_Check(callable)) {
        function = PyMethod_GET_FUNCTION(callable);
        bound = 1;  // its first parameter is taken by the object
    }
    if (!PyFunction_Check(function)) return std::nullopt;
    if (PyObject* attributes = reinterpret_cast<PyFunctionObject*>(function)->func_dict;
        attributes && PyDict_GET_SIZE(attributes) != 0) {
        // Looked up without running code of the dict's keys: inspect is asked when in doubt.
        for (const char* name : {"__wrapped__", "__signature__"}) {
            Ref key = Ref::steal(PyUnicode_FromString(name));
            if (!key) {
                PyErr_Clear();
                return std::nullopt;
            }
            if (const int found = PyDict_Contains(attributes, key.get()); found != 0) {
                if (found < 0) PyErr_Clear();
                return std::nullopt;
            }
        }
    }
    const auto* code = reinterpret_cast<const PyCodeObject*>(PyFunction_GET_CODE(function));
    PyObject* defaults = PyFunction_GET_DEFAULTS(function);
    const Py_ssize_t given = defaults && PyTuple_Check(defaults) ? PyTuple_GET_SIZE(defaults) : 0;
    // Positional parameters (positional-only ones among them) come first, the defaults last.
    if (given > code->co_argcount) return std::nullopt;
    const auto required = static_cast<std::size_t>(code->co_argcount - given);
    return required > bound ? required - bound : 0;
}

// The count through inspect.signature; nothing with an exception pending when a step failed.
std::optional<std::size_t> inspected_arity(PyObject* callable) {
    // Every step runs Python code (the import system's, inspect's), which the finalizing
    // interpreter may end (see attach.hpp).
    Ref inspect = Ref::steal(or_wait_for_exit([&] { return PyImport_ImportModule("inspect"); }));
    if (!inspect) return std::nullopt;
    Ref parameter = Ref::steal(or_wait_for_exit([&] { return PyObject_GetAttrString(inspect.get(), "Parameter"); }));
    if (!parameter) return std::nullopt;
    Ref empty = Ref::steal(or_wait_for_exit([&] { return PyObject_GetAttrString(parameter.get(), "empty"); }));
    if (!empty) return std::nullopt;
    Ref signature =
        Ref::steal(or_wait_for_exit([&] { return PyObject_CallMethod(inspect.get(), "signature", "O", callable); }));
    if (!signature) return std::nullopt;
    Ref parameters =
        Ref::steal(or_wait_for_exit([&] { return PyObject_GetAttrString(signature.get(), "parameters"); }));
    if (!parameters) return std::nullopt;
    Ref values = Ref::steal(or_wait_for_exit([&] { return PyObject_CallMethod(parameters.get(), "values", nullptr); }));
    if (!values) return std::nullopt;
    Ref iterator = Ref::steal(or_wait_for_exit([&] { return PyObject_GetIter(values.get()); }));
    if (!iterator) return std::nullopt;
    std::size_t n = 0;
    while (Ref p = Ref::steal(or_wait_for_exit([&] { return PyIter_Next(iterator.get()); }))) {
        Ref kind = Ref::steal(or_wait_for_exit([&] { return PyObject_GetAttrString(p.get(), "kind"); }));
        if (!kind) return std::nullopt;
        const long k = PyLong_AsLong(kind.get());
        if (k == -1 && PyErr_Occurred()) return std::nullopt;
        if (k != 0 && k != 1) return n;  // *args, keyword-only or **kwargs
        Ref fallback = Ref::steal(or_wait_for_exit([&] { return PyObject_GetAttrString(p.get(), "default"); }));
        if (!fallback) return std::nullopt;
        if (fallback.get() != empty.get()) return n;
        ++n;
    }
    if (PyErr_Occurred()) return std::nullopt;
    return n;
}

}  // namespace

std::optional<std::size_t> arity(PyObject* callable) {
    if (std::optional<std::size_t> n = plain_arity(callable)) return n;
    if (std::optional<std::size_t> n = inspected_arity(callable)) return n;
    // A callable without a signature counts none; an interrupt stays raised for the caller.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
    PyErr_Clear();
    return 0;
}

}  // namespace qivra_py::host
