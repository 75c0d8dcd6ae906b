// Making the explanation of an audit record.
#include "audit/explain.hpp"

#include <type_traits>

#include "base/stack.hpp"

namespace qivra_core::audit::explain {

namespace {

// Writes `v` compactly, floats with the JSON library's digits but exponents without "+".
void append_value(Text& out, const json::Value& v, std::size_t depth) {
    // Each nested array or object is written with depth + 1, so stack::nest is told how deep the
    // recursion stands; callers start at 0.
    stack::nest(depth, [&] {
        switch (v.kind()) {
            case json::Kind::Float: {
                Text t = json::compact(v);
                // In a float's JSON text a "+" can only stand in the exponent, so 1e+16 becomes
                // 1e16 while 1e-7 passes unchanged.
                for (char c : t)
                    if (c != '+') out.push_back(c);
                return;
            }
            // Containers are walked here instead of going to append_compact, so that floats inside
            // them lose the "+" too.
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

// The bare word undefined marks an absent value. A JSON null is written as null and the string
// "undefined" keeps its quotes, so the three stay apart.
void add_value(Text& out, const std::optional<json::Value>& v) {
    if (v) append_value(out, *v, 0);
    else out += "undefined";
}

// Decides which nodes get a line of their own. A silent node still has its children and filters
// visited, and their lines take the depth it would have had.
bool speaks(const AuditNode& n) noexcept {
    return n.operands || n.label || n.binding || n.branch || n.outcome == OutcomeKind::Error ||
           (n.kind == "function" && (n.outcome == OutcomeKind::True || n.outcome == OutcomeKind::False));
}

// Adds the node's own line if it speaks, then the lines of its children, then those of its
// filters. `depth` is the indentation and grows only below a node that spoke; `level` is the
// recursion depth and grows with every step down, so neither can stand in for the other.
Result<void> explain_at(const AuditNode& n, std::uint64_t depth, Vec<ExplanationLine>& lines, std::size_t level,
                        value::Poll* poll) {
    if (poll) QIVRA_STOP(poll->step());
    return stack::nest(level, [&]() -> Result<void> {
        std::uint64_t inner = depth;
        if (speaks(n)) {
            ExplanationLine line;
            if (n.outcome == OutcomeKind::True) line.passed = true;
            if (n.outcome == OutcomeKind::False) line.passed = false;
            // With label Adult, source age >= 18, output true, op >= and operands 20 and 18, the
            // text becomes "Adult — age >= 18 → true (20 >= 18)".
            Text& t = line.text;
            if (n.label) {
                t += n.label->view();
                t += " \xE2\x80\x94 ";
            }
            t += n.source.view();
            // An error outcome without a recorded error takes the other arm and shows the output,
            // or undefined if there is none.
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
                t += n.op->view();
                t += ' ';
                add_value(t, n.operands->second);
                t += ')';
            }
            if (n.short_circuited) t += " (right side not evaluated)";
            if (n.branch) {
                t += *n.branch == Branch::Then ? " [then]" : *n.branch == Branch::Else ? " [else]" : " [no branch]";
            }
            // The message is carried over for a false outcome only; on other lines it stays absent
            // even if the node has one.
            if (n.outcome == OutcomeKind::False) line.message = n.message;
            line.node = n.node;
            line.depth = depth;
            // A line costs what its text does: a long label is copied into every line that quotes it.
            if (poll) QIVRA_STOP(poll->steps_bytes(t.size()));
            lines.push_back(std::move(line));
            inner = depth + 1;
        }
        // Narrows the children to those that decided the result. If "a or b" is true with a false
        // and b true, only b is explained; for a false "and" only the false operands are. A child
        // left out is not entered, so nothing below it appears either.
        std::optional<OutcomeKind> only;
        if (n.op && *n.op == "or" && n.outcome == OutcomeKind::True) only = OutcomeKind::True;
        if (n.op && *n.op == "and" && n.outcome == OutcomeKind::False) only = OutcomeKind::False;
        for (const AuditNode& c : n.children)
            if (!only || c.outcome == *only) QIVRA_CHECK(explain_at(c, inner, lines, level + 1, poll));
        // Filter lines leave `passed` unset and so get the no-verdict mark. With 5 items tested
        // and 3 rejected, one reads "[age > 18]: 2 of 5 items passed; rejected: 12, 15, 9".
        for (const FilterAudit& r : n.filters) {
            if (poll) QIVRA_STOP(poll->step());
            ExplanationLine line;
            line.depth = inner;
            line.node = r.node;
            Text& t = line.text;
            if (r.label) {
                t += r.label->view();
                t += " \xE2\x80\x94 ";
            }
            t += '[';
            t += r.source.view();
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
            // `t` refers into `line`, so its size has to be taken before the line is moved away.
            if (poll) QIVRA_STOP(poll->steps_bytes(t.size()));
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

// With a null poll none of the poll stops in explain_at can fire, so the dropped result holds no
// time limit error.
void explain_node(const AuditNode& node, std::uint64_t depth, Vec<ExplanationLine>& lines) {
    (void)explain_at(node, depth, lines, 0, nullptr);
}

Explanation explain(const AuditTree& tree) { return *explain(tree, nullptr); }

Result<Explanation> explain(const AuditTree& tree, value::Poll* poll) {
    Explanation e;
    // A recorded error takes the place of the result. The lines are still made below, so a failed
    // evaluation is explained as far as its tree goes.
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

namespace {

// Constness decides between copying and moving: a const explanation has its texts copied, a
// non-const one loses them, even if passed as an lvalue. Callers that must keep theirs pass it as
// const.
template <class E>
Result<json::Value> lines_json(E&& explanation, value::Poll* poll) {
    constexpr bool take = !std::is_const_v<std::remove_reference_t<E>>;
    json::Array lines;
    lines.reserve(explanation.lines.size());
    for (auto& l : explanation.lines) {
        if (poll) QIVRA_STOP(poll->step());
        json::Object o;
        o.insert(Text("depth"), json::Value(l.depth));
        // "passed" is written on each line, as null when there is no verdict, whereas "message" is
        // left out when absent.
        o.insert(Text("passed"), l.passed ? json::Value(*l.passed) : json::Value());
        // If the poll stops the loop later on, the texts of the lines already handled are gone
        // from the explanation.
        if constexpr (take) o.insert(Text("text"), json::Value(std::move(l.text)));
        else o.insert(Text("text"), json::Value(l.text));
        if (l.message) o.insert(Text("message"), l.message->json());
        o.insert(Text("node"), json::Value(l.node));
        lines.push_back(json::Value(std::move(o)));
    }
    json::Object o;
    o.insert(Text("result"), json::Value(explanation.result));
    o.insert(Text("lines"), json::Value(std::move(lines)));
    return json::Value(std::move(o));
}

// The text form's pieces counted in bytes.
struct Measure {
    // The member functions match those of Write, so write_text can drive either one; a piece
    // changed in one has to change in the other for the reserved size to fit.
    const Explanation& explanation;
    std::size_t size = 0;
    void text(std::string_view t) noexcept { size += t.size(); }
    void result() noexcept { size += explanation.result.size(); }
    void blanks(std::size_t n) noexcept { size += n; }
    void line(std::size_t i) noexcept { size += explanation.lines[i].text.size(); }
    void message(std::size_t i) noexcept { size += explanation.lines[i].message->size(); }
    // Measuring has to reach the last line, so it does not stop early and is not weighed on a
    // poll.
    bool stop() noexcept { return false; }
};

// The text form's pieces written to `out`, weighed on `poll` as they add up.
struct Write {
    const Explanation& explanation;
    Text& out;
    value::Poll* poll;
    // Bytes of `out` already charged. With 100 weighed and 120 written, the next stop() charges
    // 20.
    std::size_t weighed = 0;
    // Kept here because write_text only learns from stop() that it should end, not why; to_text
    // returns it afterwards.
    std::optional<Error> error;
    void text(std::string_view t) { out += t; }
    void result() { out += explanation.result; }
    void blanks(std::size_t n) { out.append(n, ' '); }
    void line(std::size_t i) { out += explanation.lines[i].text; }
    void message(std::size_t i) { out += explanation.lines[i].message->view(); }
    bool stop() {
        if (!poll) return false;
        error = poll->steps_bytes(out.size() - weighed);
        weighed = out.size();
        return error.has_value();
    }
};

}  // namespace

json::Value to_json(const Explanation& explanation) { return *to_json(explanation, nullptr); }

Result<json::Value> to_json(const Explanation& explanation, value::Poll* poll) { return lines_json(explanation, poll); }

Result<json::Value> to_json(Explanation&& explanation, value::Poll* poll) {
    return lines_json(std::move(explanation), poll);
}

Text to_text(const Explanation& explanation) { return *to_text(explanation, nullptr); }

Result<Text> to_text(const Explanation& explanation, value::Poll* poll) {
    // Sized first: the text grows as lines times depth.
    Measure measure{explanation};
    write_text(explanation, measure);
    Text out;
    out.reserve(measure.size);
    Write write{explanation, out, poll, 0, std::nullopt};
    write_text(explanation, write);
    // write_text asks stop() before each line, so what follows the last question is still
    // unweighed; with no lines that is the result line. After an error the call is skipped, since
    // it would overwrite that error.
    if (!write.error) write.stop();  // the last line
    if (write.error) return std::unexpected(std::move(*write.error));
    return out;
}

}  // namespace qivra_core::audit::explain
