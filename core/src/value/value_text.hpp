// The JSON text of run-time values, as the string functions make it.
//
// Unlike the result output, this text is for use inside the language: undefined is written null,
// functions as the empty string "", and non-integral numbers rounded to 15 significant digits
// (0.1 + 0.2 gives 0.3). Object entries whose value is undefined are left out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "value/value.hpp"

namespace qivra_core::value {

// Appends the JSON text of `v` (at nesting level `depth`) to `buffer`: compact, or indented two
// spaces per level when `pretty`. Fails with D1001 for an infinite number, with U1001 for an array
// or object nested 1000 levels deep or more, and with U1001 as soon as a value is complete and
// the whole buffer is longer than `limit` bytes. The buffer keeps what was written before a failure.
// `poll` (the evaluation's), when given, is stepped for every array item, object entry and byte of
// a long string, and its error ends the write.
Result<void> write_json(Text& buffer, const Value& v, bool pretty, std::size_t depth, std::uint64_t limit,
                        Poll* poll = nullptr);

// The JSON text of `v`; an outer-wrapper array with items stands for its first item.
Result<Text> stringify(const Value& v, bool pretty, std::uint64_t limit, Poll* poll = nullptr);

}  // namespace qivra_core::value
