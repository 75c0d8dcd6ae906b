// The arity of a Python callable: how many arguments `$map` and the like pass it.
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <optional>

namespace qivra_py::host {

// The number of leading positional parameters without a default that `inspect.signature` finds in
// the callable; 0 when it finds no signature or fails with an Exception. A plain function, or a
// method of one, is read in its code, with no Python code run; any other callable is asked through
// `inspect`, and an exception that is no Exception raised meanwhile (a KeyboardInterrupt that a
// signal handler raised as that code ran) is left raised: nothing is answered. Attached.
std::optional<std::size_t> arity(PyObject* callable);

}  // namespace qivra_py::host
