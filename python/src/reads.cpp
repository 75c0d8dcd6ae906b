// Expression.reads and the module function union_reads: what expressions read of their input and
// bindings, in the JSON form of read sets, as Python dicts.
#include "entries.hpp"

#include "evaluate.hpp"
#include "analysis/read_analysis.hpp"

namespace qivra_py {

PyObject* expression_reads(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kNames[] = {"bindings"};
    PyObject* a[1] = {};
    if (!parse_arguments("Expression.reads", args, nargs, kwnames, kNames, 1, a)) return nullptr;
    if (a[0] == Py_None) a[0] = nullptr;
    Expression& expression = record<Expression>(self);
    // Converted as for an evaluation, so that the same errors arise; the host functions of the
    // bindings tell the analysis which calls read only their arguments.
    std::optional<qivra_core::Bindings> bindings = convert_bindings(expression, a[0]);
    if (!bindings) return nullptr;
    qivra_core::reads::Reads found = qivra_core::reads::analyse(*expression.compiled.ast().root, *bindings);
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
    std::optional<qivra_core::json::Value> items = convert::to_json(a[0], "reads");
    if (!items) return nullptr;
    if (!items->is_array()) {
        PyErr_SetString(PyExc_TypeError, "reads must be a list");
        return nullptr;
    }
    qivra_core::reads::Accepted<qivra_core::reads::Reads> united = qivra_core::reads::union_reads(items->as_array());
    if (!united) {
        Text message("invalid reads: ");
        message += united.error().message;
        entries::raise_value_error(message);
        return nullptr;
    }
    return convert::to_py(united->serialize());
}

}  // namespace qivra_py
