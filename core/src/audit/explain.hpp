// The explanation: the human-readable reading of an audit record, as lines and as text.
#pragma once

#include <cstdint>
#include <optional>

#include "audit/audit.hpp"

namespace qivra_core::audit::explain {

struct ExplanationLine {
    std::uint64_t depth = 0;
    std::optional<bool> passed;  // absent: no verdict
    Text text;
    std::optional<Text> message;
    std::uint32_t node = 0;
};

struct Explanation {
    Text result;
    Vec<ExplanationLine> lines;
};

// "undefined" for nothing, else the value's compact JSON text (floats in their shortest digits
// with ".0" for integral ones and exponents as "1e16", "1e-7").
Text value_text(const std::optional<json::Value>& value);

// Appends the lines of `node` and of everything below it, depth first, in tree order.
void explain_node(const AuditNode& node, std::uint64_t depth, Vec<ExplanationLine>& lines);

// The explanation of a finished record. Each of these, given a `poll` (the call's time limit),
// steps it for every node, line and byte made, and ends with its error.
Explanation explain(const AuditTree& tree);
Result<Explanation> explain(const AuditTree& tree, value::Poll* poll);

// {"result": ..., "lines": [{"depth", "passed", "text", "message"?, "node"}]}.
json::Value to_json(const Explanation& explanation);
Result<json::Value> to_json(const Explanation& explanation, value::Poll* poll);

// "result: " and the result, then one line per explanation line: two blanks per depth level, the
// mark (✔, ✘ or •), a blank and the text, and the message on a line of its own four blanks further in.
Text to_text(const Explanation& explanation);
Result<Text> to_text(const Explanation& explanation, value::Poll* poll);

}  // namespace qivra_core::audit::explain
