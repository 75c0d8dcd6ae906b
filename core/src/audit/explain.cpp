// Making the explanation of an audit record.
#include "audit/explain.hpp"

#include "base/stack.hpp"

namespace qivra_core::audit::explain {

namespace {

// Writes `v` compactly, floats with the JSON library's digits but exponents without "+".
void append_value(Text& out, const json::Value& v, std::size_t depth) {
    stack::nest(depth, [&] {
        switch (v.kind()) {
            case json::Kind::Float: {
                Text t = json::compact(v);
                for (char c : t)
                    if (c != '+') out.push_back(c);
                return;
            }
            case json::Kind::Array: {
                out.push_back('[');
                bool first = true;
                for (const json::Value& item : v.as_array()) {
                    if (!first) out.push_back(',');
                    first = false;
                    append_value(out, item, depth + 1);
                }
                out.push_back(']');
                return;
            }
            case json::Kind::Object: {
                out.push_back('{');
                bool first = true;
                for (const auto& e : v.as_object()) {
                    if (!first) out.push_back(',');
                    first = false;
                    json::write_json_string(out, e.key);
                    out.push_back(':');
                    append_value(out, e.value, depth + 1);
                }
                out.push_back('}');
                return;
            }
            default: json::append_compact(out, v); return;
        }
    });
}

void add_value(Text& out, const std::optional<json::Value>& v) {
    if (v) append_value(out, *v, 0);
    else out += "undefined";
}

bool speaks(const AuditNode& n) noexcept {
    return n.operands || n.label || n.binding || n.branch || n.outcome == OutcomeKind::Error ||
           (n.kind == "function" && (n.outcome == OutcomeKind::True || n.outcome == OutcomeKind::False));
}

Result<void> explain_at(const AuditNode& n, std::uint64_t depth, Vec<ExplanationLine>& lines, std::size_t level,
                        value::Poll* poll) {
    if (poll) QIVRA_STOP(poll->step());
    return stack::nest(level, [&]() -> Result<void> {
        std::uint64_t inner = depth;
        if (speaks(n)) {
            ExplanationLine line;
            if (n.outcome == OutcomeKind::True) line.passed = true;
            if (n.outcome == OutcomeKind::False) line.passed = false;
            Text& t = line.text;
            if (n.label) {
                t += *n.label;
                t += " \xE2\x80\x94 ";
            }
            t += n.source;
            if (n.outcome == OutcomeKind::Error && n.error) {
                t += " \xE2\x86\x92 error ";
                t += n.error->code;
                t += ": ";
                t += n.error->message;
            } else {
                t += n.binding ? " = " : " \xE2\x86\x92 ";
                add_value(t, n.output);
            }
            if (n.operands && n.op) {
                t += " (";
                add_value(t, n.operands->first);
                t += ' ';
                t += *n.op;
                t += ' ';
                add_value(t, n.operands->second);
                t += ')';
            }
            if (n.short_circuited) t += " (right side not evaluated)";
            if (n.branch) {
                t += *n.branch == Branch::Then ? " [then]" : *n.branch == Branch::Else ? " [else]" : " [no branch]";
            }
            if (n.outcome == OutcomeKind::False) line.message = n.message;
            line.node = n.node;
            line.depth = depth;
            lines.push_back(std::move(line));
            inner = depth + 1;
        }
        std::optional<OutcomeKind> only;
        if (n.op && *n.op == "or" && n.outcome == OutcomeKind::True) only = OutcomeKind::True;
        if (n.op && *n.op == "and" && n.outcome == OutcomeKind::False) only = OutcomeKind::False;
        for (const AuditNode& c : n.children)
            if (!only || c.outcome == *only) QIVRA_CHECK(explain_at(c, inner, lines, level + 1, poll));
        for (const FilterAudit& r : n.filters) {
            if (poll) QIVRA_STOP(poll->step());
            ExplanationLine line;
            line.depth = inner;
            line.node = r.node;
            Text& t = line.text;
            if (r.label) {
                t += *r.label;
                t += " \xE2\x80\x94 ";
            }
            t += '[';
            t += r.source;
            t += "]: ";
            t += std::to_string(r.passed);
            t += " of ";
            t += std::to_string(r.tested);
            t += " items passed";
            if (!r.rejected.empty()) {
                t += "; rejected: ";
                bool first = true;
                for (const json::Value& v : r.rejected) {
                    if (!first) t += ", ";
                    first = false;
                    append_value(t, v, 0);
                }
            }
            lines.push_back(std::move(line));
        }
        return {};
    });
}

}  // namespace

Text value_text(const std::optional<json::Value>& value) {
    Text t;
    add_value(t, value);
    return t;
}

void explain_node(const AuditNode& node, std::uint64_t depth, Vec<ExplanationLine>& lines) {
    (void)explain_at(node, depth, lines, 0, nullptr);
}

Explanation explain(const AuditTree& tree) { return *explain(tree, nullptr); }

Result<Explanation> explain(const AuditTree& tree, value::Poll* poll) {
    Explanation e;
    if (tree.header.error) {
        e.result = "error ";
        e.result += tree.header.error->code;
        e.result += ": ";
        e.result += tree.header.error->message;
    } else {
        e.result = value_text(tree.header.result);
    }
    if (tree.root) QIVRA_CHECK(explain_at(*tree.root, 0, e.lines, 0, poll));
    return e;
}

json::Value to_json(const Explanation& explanation) { return *to_json(explanation, nullptr); }

Result<json::Value> to_json(const Explanation& explanation, value::Poll* poll) {
    json::Array lines;
    lines.reserve(explanation.lines.size());
    for (const ExplanationLine& l : explanation.lines) {
        if (poll) QIVRA_STOP(poll->step());
        json::Object o;
        o.insert(Text("depth"), json::Value(l.depth));
        o.insert(Text("passed"), l.passed ? json::Value(*l.passed) : json::Value());
        o.insert(Text("text"), json::Value(l.text));
        if (l.message) o.insert(Text("message"), json::Value(*l.message));
        o.insert(Text("node"), json::Value(l.node));
        lines.push_back(json::Value(std::move(o)));
    }
    json::Object o;
    o.insert(Text("result"), json::Value(explanation.result));
    o.insert(Text("lines"), json::Value(std::move(lines)));
    return json::Value(std::move(o));
}

Text to_text(const Explanation& explanation) { return *to_text(explanation, nullptr); }

Result<Text> to_text(const Explanation& explanation, value::Poll* poll) {
    // Sized first: the text grows as lines times depth.
    std::size_t size = 9 + explanation.result.size();
    for (const ExplanationLine& l : explanation.lines) {
        size += 2 * l.depth + 5 + l.text.size();
        if (l.message) size += 2 * l.depth + 5 + l.message->size();
    }
    Text out;
    out.reserve(size);
    out += "result: ";
    out += explanation.result;
    out += '\n';
    for (const ExplanationLine& l : explanation.lines) {
        // A line weighs as much as the bytes it adds.
        if (poll)
            if (auto stop = poll->steps(2 * l.depth + l.text.size() + 1)) [[unlikely]]
                return std::unexpected(std::move(*stop));
        out.append(2 * l.depth, ' ');
        out += !l.passed ? "\xE2\x80\xA2" : *l.passed ? "\xE2\x9C\x94" : "\xE2\x9C\x98";
        out += ' ';
        out += l.text;
        out += '\n';
        if (l.message) {
            out.append(2 * l.depth + 4, ' ');
            out += *l.message;
            out += '\n';
        }
    }
    return out;
}

}  // namespace qivra_core::audit::explain
