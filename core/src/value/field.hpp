// Field lookup, the wildcard and descendants.
#pragma once

#include <string_view>

#include "value/value.hpp"

namespace qivra_core::functions {

// The value of field `name` in `input`: for an object its entry (read lazily), for an array the
// field of each item, flattened into a sequence; undefined otherwise.
value::Value lookup(const value::Value& input, std::string_view name);

}  // namespace qivra_core::functions
