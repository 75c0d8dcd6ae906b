// The shortcut of Expression.evaluate for an expression that is a path of plain field names (such as
// `a` or `orders.total`) read from an exact dict, with no bindings, no options and no registered
// functions: the names are looked up in the dicts directly and the value at the end handed back
// when it comes back as the object itself; any other case takes the general road.
#pragma once

#include "compat.hpp"

#include "module.hpp"

namespace qivra_py {

// The result of evaluating `expression` on `input`, a new reference; nullptr with no exception
// pending when the shortcut does not apply (nothing observable happened then), nullptr with an
// exception pending when it failed.
PyObject* evaluate_field_path(Expression& expression, PyObject* input);

}  // namespace qivra_py
