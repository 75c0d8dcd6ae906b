// A hash of values that agrees with deep equality (`Value::deep_eq_at`), for the built-ins that
// find equal values by hashing instead of comparing every pair.
#pragma once

#include <cstdint>

#include "value/value.hpp"

namespace qivra_core::functions {

// Values that deep equality finds equal hash alike: numbers by value (0 and -0 alike), texts by
// their bytes, functions by identity, arrays by their items in order, objects by their entries in
// any order (a pending level is read first). Containers more than `kDeepHashLevels` levels down
// count by their size alone, so a hash costs at most the top of a value and no deep recursion;
// equality decides between values that hash alike. `poll` (the evaluation's) is stepped for every
// item and entry, and its error is the only failure.
inline constexpr std::size_t kDeepHashLevels = 16;
Result<std::uint64_t> deep_hash(const value::Value& v, value::Poll& poll);

}  // namespace qivra_core::functions
