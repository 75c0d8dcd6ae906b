// Python host functions and the Function objects handed to them.
#pragma once

#include "compat.hpp"

#include <cstdint>

#include "alloc.hpp"

namespace qivra_py::host {

// The record behind a Python `Function`: a function value that an expression passed to a Python
// host function. It names the host call that received it (by frame id) and its place among that
// call's arguments; it holds no reference to the evaluation itself.
struct Function {
    qivra_core::Text name;        // the name the receiving host function was bound under
    std::uint64_t frame = 0;      // id of the host call that received it
    std::uint32_t index = 0;      // its position among that call's arguments
    std::uint32_t arity = 0;      // the arity the caller reported for it
};

}  // namespace qivra_py::host
