// The Python class Function: a function value of an expression handed to a Python host function,
// callable while the host call that received it runs.
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/alloc.hpp"

namespace qivra_py::host {

// The record behind a Python `Function`: a function value that an expression passed to a Python
// host function. It names the host call that received it (by frame id) and its place among that
// call's arguments; it holds no reference to the evaluation itself.
struct Function {
    qivra_core::Text name;    // the name the receiving host function was bound under
    std::uint64_t frame = 0;  // id of the host call that received it
    std::size_t index = 0;    // its position among that call's arguments
    std::size_t arity = 0;    // the arity the caller reported for it
};

// A new Function object (a new reference) for argument `index`, of the reported `arity`, of the
// host call `frame` to the function bound as `name`; nullptr with an exception pending on failure.
PyObject* new_function(std::string_view name, std::uint64_t frame, std::size_t index, std::size_t arity);

}  // namespace qivra_py::host
