// Raising the failures of the entries that run detached.
#include "failure.hpp"

#include "convert.hpp"
#include "eval/deadline.hpp"
#include "module.hpp"
#include "ref.hpp"

namespace qivra_py {

void raise(const Failure& failure, const Expression& expression, host::Host* host, qivra_core::value::Poll* poll,
           const Originals* originals) {
    if (const auto* error = std::get_if<qivra_core::Error>(&failure)) {
        host::raise_error(*error, host, *expression.source, poll, originals);
        return;
    }
    raise_value_error(std::get<Text>(failure));
}

namespace {

// Whether a pending exception goes on after the limit: an interrupt or an exit, or a QivraError that
// is the limit's error already.
bool goes_on(PyObject* exception, const qivra_core::Error& late) {
    if (!PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) return true;
    PyObject* type = error_type();
    if (!type || !PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(type))) {
        PyErr_Clear();
        return false;
    }
    Ref code = Ref::steal(PyObject_GetAttrString(exception, "code"));
    if (!code) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(code.get()) && convert::text(code.get()).view() == late.code();
}

}  // namespace

PyObject* in_time(PyObject* outcome, const qivra_core::Options& options, const Expression& expression) {
    const qivra_core::eval::Deadline deadline(options);
    // The host's interrupt is asked as the work goes, not after it.
    if (!deadline.limited()) [[likely]]
        return outcome;
    std::optional<qivra_core::Error> late = deadline.check();
    if (!late) return outcome;
    if (outcome) {
        Py_DECREF(outcome);
    } else if (PyObject* pending = compat::take_exception()) {
        if (goes_on(pending, *late)) {
            compat::raise_exception(pending);
            return nullptr;
        }
        Py_DECREF(pending);
    }
    convert::raise_error(*late, *expression.source);
    return nullptr;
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

}  // namespace qivra_py
