// The truth value of values and their conversion to text, shared by the evaluator and the
// built-in functions.
#pragma once

#include <cstdint>
#include <optional>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "value/value.hpp"

namespace qivra_core::value {

// True or false, nothing for undefined, or D1001 for an infinite number (at any depth of an array).
// A one-item array has the truth value of its item; other arrays are true when any item at any
// depth is; objects when they have an entry; functions are false. `poll` (the evaluation's), when
// given, is stepped for every item visited, and its error ends the walk.
Result<std::optional<bool>> boolean(const value::Value& v, Poll* poll = nullptr);

// The loose truth of a value that answers a question (a comparator's "after", the hint of a call
// of a non-function): true, a number other than 0 and NaN, a non-empty text, and any array,
// object or function count; everything else does not. Never looks inside a container.
bool loosely_true(const value::Value& v) noexcept;

// The text of a value: strings unchanged, numbers as JSON text (non-integral ones rounded to 15
// significant digits), functions empty, everything else its JSON text (indented when `pretty`)
// within `limit` bytes. Nothing for undefined. D3001 for a non-finite number. The JSON text is
// written under `poll` (see write_json).
Result<std::optional<Text>> to_string(const value::Value& v, bool pretty, std::uint64_t limit, Poll* poll = nullptr);

}  // namespace qivra_core::value
