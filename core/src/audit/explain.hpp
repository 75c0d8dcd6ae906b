// The explanation: the human-readable reading of an audit record, as lines and as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "audit/audit.hpp"

namespace qivra_core::audit::explain {

struct ExplanationLine {
    std::uint64_t depth = 0;
    std::optional<bool> passed;  // absent: no verdict
    Text text;
    std::optional<SharedText> message;  // the annotation's, shared with the record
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

// {"result": ..., "lines": [{"depth", "passed", "text", "message"?, "node"}]}. From an rvalue, the
// texts of the lines move into it (the lines keep the rest).
json::Value to_json(const Explanation& explanation);
Result<json::Value> to_json(const Explanation& explanation, value::Poll* poll);
Result<json::Value> to_json(Explanation&& explanation, value::Poll* poll);

// The mark of a line in the text form: ✔ passed, ✘ failed, • no verdict.
inline std::string_view mark(const ExplanationLine& line) noexcept {
    return !line.passed ? "\xE2\x80\xA2" : *line.passed ? "\xE2\x9C\x94" : "\xE2\x9C\x98";
}

// The text form (see to_text) as pieces, in order, handed to `out`: out.text(t) for a fixed text of
// the form, out.result() for the result text, out.blanks(n) for n blanks, out.line(i) and
// out.message(i) for the text and the message of line i. Before each line it asks out.stop()
// whether to end there (a writer weighs what it wrote on its poll).
template <class Out>
void write_text(const Explanation& explanation, Out& out) {
    out.text("result: ");
    out.result();
    out.text("\n");
    for (std::size_t i = 0; i < explanation.lines.size(); ++i) {
        if (out.stop()) return;
        const ExplanationLine& line = explanation.lines[i];
        out.blanks(2 * line.depth);
        out.text(mark(line));
        out.text(" ");
        out.line(i);
        out.text("\n");
        if (line.message) {
            out.blanks(2 * line.depth + 4);
            out.message(i);
            out.text("\n");
        }
    }
}

// "result: " and the result, then one line per explanation line: two blanks per depth level, the
// mark (✔, ✘ or •), a blank and the text, and the message on a line of its own four blanks further in.
Text to_text(const Explanation& explanation);
Result<Text> to_text(const Explanation& explanation, value::Poll* poll);

}  // namespace qivra_core::audit::explain
