// The fixed limits of the core and the per-call defaults, each stated once with its message.
//
// A limit is exceeded when a length is strictly greater than it. Failures of these limits are
// reported with the code U1001 and one of the messages below (the depth of evaluation has its own
// code, D1011, and the time limit D1012).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/alloc.hpp"

namespace qivra_core::limits {

// Values nested deeper than this are refused by equality, conversion, output, copying and the
// descendant walk: a container at depth 1000 (the root at depth 0) fails.
inline constexpr std::size_t kMaxNesting = 1000;
inline constexpr std::string_view kNestingMessage = "A value is nested more than 1000 levels deep";

// Expressions nested deeper than this (parentheses, operands, blocks) are refused when parsed.
inline constexpr std::uint32_t kMaxExpressionNesting = 1000;
// "The expression is nested too deeply (the limit is 1000 levels)".
Text expression_nesting_message();

// JSON text read into values: kept arrays and objects may be nested this deep (skipped ones any
// deeper); one more fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxJsonNesting = 127;

// Per-call defaults of the options that bound one evaluation.
inline constexpr std::size_t kDefaultMaxDepth = 50000;
inline constexpr std::size_t kDefaultMaxStringLength = 268435456;  // bytes
inline constexpr std::size_t kDefaultMaxArrayLength = 16777216;    // items
inline constexpr std::size_t kDefaultMaxResultSize = 268435456;    // bytes

// What a size limit bounds, for its message.
enum class Sized : std::uint8_t {
    String,              // "A string would exceed the size limit of N bytes"
    Array,               // "An array would exceed the size limit of N items"
    Result,              // "The result would exceed the size limit of N bytes"
    HostArguments,       // "The arguments of a host function would exceed ... N bytes"
    HostCallbackResult,  // "The result of a function called by a host function would exceed ... N bytes"
};

// The message of a size limit of `limit` on `what`.
Text size_message(Sized what, std::uint64_t limit);

// A regular-expression search whose backtracking storage would pass `limit` bytes (the engine's
// cap): "A regular expression search would exceed the backtracking limit of N bytes".
Text backtrack_message(std::uint64_t limit);

}  // namespace qivra_core::limits
