// Expression.reads and the module function union_reads: what expressions read of their input and
// bindings, in the JSON form of read sets, as Python dicts.
#include "analysis/read_analysis.hpp"
#include "call.hpp"
#include "convert.hpp"
#include "entries.hpp"
#include "failure.hpp"
#include "read_form.hpp"

namespace qivra_py {

namespace {

constexpr Entry kReads("Expression.reads");

}  // namespace

PyObject* expression_reads(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The bindings are converted as for an evaluation, so that the same errors arise; their host
    // functions tell the analysis which calls read only their arguments.
    Call call(self);
    if (!call.prepare(kReads, args, nargs, kwnames)) return nullptr;
    qivra_core::reads::Reads found = qivra_core::reads::analyse(*call.expression.compiled.ast().root, call.bindings);
    return convert::to_py(found.serialize());
}

PyObject* union_reads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kNames[] = {"reads"};
    PyObject* a[1] = {};
    if (!parse_arguments("union_reads", args, nargs, kwnames, kNames, 1, a)) return nullptr;
    if (!a[0]) {
        PyErr_SetString(PyExc_TypeError, "union_reads() missing required argument 'reads' (pos 1)");
        return nullptr;
    }
    std::optional<qivra_core::json::Value> items = read_form::read_sets(a[0]);
    if (!items) return nullptr;
    if (!items->is_array()) {
        PyErr_SetString(PyExc_TypeError, "reads must be a list");
        return nullptr;
    }
    qivra_core::reads::Accepted<qivra_core::reads::Reads> united = qivra_core::reads::union_reads(items->as_array());
    if (!united) {
        Text message("invalid reads: ");
        message += united.error().message;
        raise_value_error(message);
        return nullptr;
    }
    return convert::to_py(united->serialize());
}

}  // namespace qivra_py
