// The methods of Expression that evaluate or analyse it, and the module function union_reads: the
// entries that the method tables name, each defined in the file named for it (evaluate.cpp,
// json_eval.cpp, document.cpp, audit.cpp, reads.cpp).
#pragma once

#include "compat.hpp"

namespace qivra_py {

// Expression.evaluate(input=None, bindings=None, *, <options>).
PyObject* expression_evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Expression.evaluate_json(input=None, bindings=None, *, <options>).
PyObject* evaluate_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Expression.evaluate_document(document, bindings=None, *, <options>).
PyObject* evaluate_document(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Expression.evaluate_with_audit(input=None, bindings=None, *, level=None, limits=None, <options>).
PyObject* evaluate_with_audit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Expression.reads(bindings=None).
PyObject* expression_reads(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// union_reads(reads), the module function.
PyObject* union_reads(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace qivra_py
