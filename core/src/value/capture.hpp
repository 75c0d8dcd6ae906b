// Capture: a run-time value reduced to a bounded JSON value for the audit record.
#pragma once

#include <cstdint>
#include <optional>

#include "json/json.hpp"
#include "value/value.hpp"

namespace qivra_core::value {

// The limits of one audited evaluation. Capture uses the first three; the collector the next two;
// source snippets the last.
struct CaptureLimits {
    std::uint64_t max_items = 10;     // items of an array, entries of an object
    std::uint64_t max_string = 200;   // characters of a string (and of an object key)
    std::uint64_t max_depth = 4;      // nesting of arrays and objects
    std::uint64_t max_rejected = 5;   // rejected items kept per filter record
    std::uint64_t max_nodes = 10000;  // nodes kept in the audit tree
    std::uint64_t max_source = 200;   // characters of a source snippet
};

// The captured value of `v` at nesting `depth`: nothing for undefined; scalars as their JSON form;
// "<function>" for functions; strings cut to `max_string` characters plus "…"; containers at a
// depth of at least min(max_depth, 1000) as "…"; arrays cut to `max_items` items plus "… N more"
// (undefined items as null); objects to their first `max_items` entries plus the entry
// "…": "N more" (undefined members left out but counted). A key longer than `max_string` is cut
// like a string; an entry whose cut key repeats an earlier key is left out. Never fails; deep
// values recurse through the stack guard.
std::optional<json::Value> capture(const Value& v, const CaptureLimits& limits, std::uint64_t depth = 0);
// The same under `poll` (the evaluation's, or none), stepped for every item, entry and character
// looked at: its error is the only failure.
Result<std::optional<json::Value>> capture_within(const Value& v, const CaptureLimits& limits, std::uint64_t depth,
                                                  Poll* poll);

// `s` cut to `max` characters followed by "…" when it has more, else whole; and the same under a
// poll.
Text cut_text(std::string_view s, std::uint64_t max);
Result<Text> cut_text_within(std::string_view s, std::uint64_t max, Poll* poll);

}  // namespace qivra_core::value
