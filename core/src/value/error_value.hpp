// The offending value of an error: kept whole as a detail when its JSON form fits the detail
// budget, and quoted by the error's message, of which only the start ever shows.
//
// A value too large for the budget (its JSON text longer than 256 MiB) or nested too deep is not
// kept; the error then keeps, outside its details, the text its message quotes in the value's
// place (Error::quoting): the start of the value's JSON text, written on its own, since the detail
// from which the message would quote it does not exist. So a message never says "undefined" of a
// value that exists, and the details still hold only whole values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "value/poll.hpp"
#include "value/value.hpp"

namespace qivra_core::value {

// The text that a message quotes for `v` (see error::populate): the compact JSON text that its
// detail would hold, at most error::kMaxQuote bytes of it, cut at a character boundary and
// followed by "…" when there is more. Only about that much is written whatever the size of `v`;
// `poll`, when given, is stepped for every array item and object entry passed, and its error is
// the outcome when it stops the walk. Absent for undefined and functions, which have no JSON text.
Result<std::optional<Text>> quote(const Value& v, Poll* poll = nullptr);

// Sets the detail `name` of `e` to the JSON form of `v` (to_json_detail). When `v` has a JSON form
// but not within the detail budget, the detail is not set and `e` keeps the quote of `v` for its
// message instead. The poll's error when it stops the work (`e` is then left as it was).
std::optional<Error> attach_value(Error& e, std::string_view name, const Value& v, Poll* poll);

// Sets the detail `name` of `e` to `text`, whole, copied a piece at a time under `poll` (see
// append_polled): for a text of the evaluation, which may be long; with `host_tag`, the tag a
// copy of the string that holds it carries (StrData::json_tag). The poll's error when it stops the
// copy (`e` is then left as it was).
std::optional<Error> attach_text(Error& e, std::string_view name, std::string_view text, Poll* poll,
                                 std::uint32_t host_tag = 0);

}  // namespace qivra_core::value
