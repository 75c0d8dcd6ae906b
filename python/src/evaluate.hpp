// Expression.evaluate and what every evaluate method of Expression shares: argument parsing, the
// conversion of bindings, the expression's input read tree and its interned key strings.
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <optional>
#include <span>

#include "module.hpp"
#include "eval/options.hpp"
#include "reads/reads.hpp"

namespace qivra_py {

// Expression.evaluate(input=None, bindings=None, *, <options>).
PyObject* expression_evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Sorts the arguments of a fast call into `out` (one slot per name, nullptr when not given): the
// first `positional` names may come by position or keyword, the others by keyword only. Raises
// TypeError naming `function` (such as "Expression.evaluate") for a surplus positional argument,
// an unknown keyword or an argument given twice.
bool parse_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<const char* const> names, std::size_t positional, std::span<PyObject*> out);

// The bindings of one evaluation: the expression's registered functions, then the entries of the
// `bindings` dict (nullptr when absent). Raises and returns nothing on failure.
std::optional<qivra_core::Bindings> convert_bindings(Expression& expression, PyObject* bindings);

// What the expression reads of its input, computed once.
const qivra_core::reads::Read& input_read(Expression& expression);

// Interned str objects of the field names in the input read tree, made once; nullptr with an
// exception pending when making them failed.
const KeyMap* input_keys(Expression& expression);

}  // namespace qivra_py
