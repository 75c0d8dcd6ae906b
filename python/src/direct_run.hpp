// The direct road of Expression.evaluate: an expression with a plan (direct_plan.hpp), called with
// an input and nothing else (no bindings, no options, no registered functions), is run straight
// over the input's exact dicts and lists, and its result built from the input's own objects.
//
// The road gives exactly what the general one gives, or steps aside having done nothing
// observable: it reads exact dicts, lists, str, int, float, bool and None only, which runs no code
// of the user's (but a stored key's own __eq__ when its hash equals a name's, as the general reads
// would), and it steps aside at anything else: other types, containers where a value is compared
// or written, lists within lists, a container that holds itself, keys or operands whose kinds the
// general road might refuse to compare, and results near the size limits.
#pragma once

#include "compat.hpp"

#include "module.hpp"

namespace qivra_py::direct {

// The result of evaluating `expression` on `input`, a new reference; nullptr with no exception
// pending when the direct road does not apply (the general road must run), nullptr with an
// exception pending when making the plan failed.
PyObject* evaluate(Expression& expression, PyObject* input);

}  // namespace qivra_py::direct
