// Writing the result of an evaluation straight as compact JSON text within a size budget.
//
// The text is exactly what writing the result through JsonBuilder and then json::write (compact)
// gives, and the write fails exactly where that one does, with the same error: every part is
// charged the same cost in the same depth-first order, the poll is stepped at the same points, and
// arrays and objects nested too deep fail the same way (see value/output.hpp for the accounting).
// Texts also weigh their bytes on the poll as they are escaped, a long one a piece at a time, so
// that writing a long result ends soon after the time limit.
// No json::Value is built on the way, and each number is formatted once: the text of a finite
// number is as long as its cost.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "value/output.hpp"
#include "value/value.hpp"

namespace qivra_core::value {

// Appends the text of `v` (at nesting level `depth`) to `out`, taking the cost of every part from
// `budget` before it is written. False (nothing appended) for undefined and functions. On failure
// `out` holds a partial text that the caller drops, and `budget` what was left before the part
// that did not fit.
std::expected<bool, TooLarge> write_text_spending(const Value& v, Text& out, std::uint64_t& budget, std::size_t depth,
                                                  Poll* poll = nullptr);

}  // namespace qivra_core::value

namespace qivra_core::output {

// The compact JSON text of the final result, as `to_json(out)` followed by json::write would give
// it: absent for undefined and functions; U1001 when the result is nested too deep or does not fit
// (before any input failure); else U1004 after a failed read of the input.
Result<std::optional<Text>> to_json_text(const Output& out);

}  // namespace qivra_core::output
