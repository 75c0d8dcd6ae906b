// The audit record: texts of its enumerations, hashes, the timestamp and the JSON form.
#include <cmath>
#include <limits>

#include "audit/audit.hpp"
#include "base/stack.hpp"
#include "pictures/datetime_format.hpp"

namespace qivra_core::audit {

std::string_view level_text(AuditLevel level) noexcept {
    switch (level) {
        case AuditLevel::Off: return "off";
        case AuditLevel::Decisions: return "decisions";
        case AuditLevel::Full: return "full";
    }
    // Reached only by a number outside the enumerators, which then reads as "decisions".
    return "decisions";
}

// The inverse of level_text for its three texts. The match is exact, so "Full" or an empty text
// gives nullopt and the caller has to choose what follows.
std::optional<AuditLevel> level_of(std::string_view text) noexcept {
    if (text == "off") return AuditLevel::Off;
    if (text == "decisions") return AuditLevel::Decisions;
    if (text == "full") return AuditLevel::Full;
    return std::nullopt;
}

// The table is indexed by the enumerator's number without a range check, so its order has to
// follow OutcomeKind's and a new enumerator needs its text here.
std::string_view outcome_text(OutcomeKind outcome) noexcept {
    constexpr std::string_view kTexts[] = {"true", "false", "value", "undefined", "error"};
    return kTexts[static_cast<std::size_t>(outcome)];
}

// Indexed like the table of outcome_text, so its order is bound to that of Branch in the same way.
std::string_view branch_text(Branch branch) noexcept {
    constexpr std::string_view kTexts[] = {"then", "else", "none"};
    return kTexts[static_cast<std::size_t>(branch)];
}

AuditNode::~AuditNode() {
    // Trees as deep as the evaluation are dropped through the stack guard.
    if (children.empty()) return;
    // clear() deletes the children, whose destructors come back here for their own, so the
    // recursion goes as deep as the tree. A leaf has returned before this and skips the guard.
    stack::grow_noexcept([this] { children.clear(); });
}

// The list owns the heap node it makes. `first_` and `last_` are null together, when the list is
// empty, and `next` is reset so that no link from the node's former list comes along.
void NodeList::push_back(AuditNode&& node) {
    auto* n = new AuditNode(std::move(node));
    n->next = nullptr;
    if (last_) last_->next = n;
    else first_ = n;
    last_ = n;
    ++size_;
}

// Moves all nodes of `other` to the end by relinking, in constant time and without allocating.
// `other` must be a different list; it is left empty, because otherwise both lists would delete
// the same nodes.
void NodeList::splice_back(NodeList& other) noexcept {
    if (!other.first_) return;
    if (last_) last_->next = other.first_;
    else first_ = other.first_;
    last_ = other.last_;
    size_ += other.size_;
    other.first_ = other.last_ = nullptr;
    other.size_ = 0;
}

void NodeList::clear() noexcept {
    // Siblings are freed in a loop; each one's own children through its destructor.
    AuditNode* n = first_;
    // The list is already empty before the first node is deleted, and each `next` is read before
    // its node goes.
    first_ = last_ = nullptr;
    size_ = 0;
    while (n) {
        AuditNode* next = n->next;
        delete n;
        n = next;
    }
}

// Digits are filled in from the right, four bits at a time, so the text has 16 digits whatever the
// value: 0x2f puts f at index 15, 2 at index 14 and leaves zeros before them.
Text Fnv1a::hex() const {
    Text out(16, '0');
    constexpr char kDigits[] = "0123456789abcdef";
    std::uint64_t h = h_;
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kDigits[h & 15];
    return out;
}

Text fnv1a_hex(std::string_view text) {
    Fnv1a hash;
    hash.add(text);
    return hash.hex();
}

// If write_datetime reports an error, the result is an empty text, and anything already written to
// `out` is dropped.
Text utc_timestamp(double millis) {
    Text out;
    if (datetime::write_datetime(out, nullptr, datetime::Offset{}, std::numeric_limits<std::size_t>::max(), millis))
        return Text();
    return out;
}

namespace {

json::Value error_json(const AuditError& e) {
    json::Object o;
    o.insert(Text("code"), json::Value(e.code));
    o.insert(Text("message"), json::Value(e.message));
    return json::Value(std::move(o));
}

json::Value filter_json(const FilterAudit& r) {
    json::Object o;
    o.insert(Text("node"), json::Value(r.node));
    o.insert(Text("source"), r.source.json());
    if (r.label) o.insert(Text("label"), r.label->json());
    o.insert(Text("tested"), json::Value(r.tested));
    o.insert(Text("passed"), json::Value(r.passed));
    // "rejected" is left out when nothing was rejected, while "tested" and "passed" are written
    // even when 0.
    if (!r.rejected.empty()) {
        json::Array a(r.rejected.begin(), r.rejected.end());
        o.insert(Text("rejected"), json::Value(std::move(a)));
    }
    return json::Value(std::move(o));
}

// Builds the object of one node and, through recursion, of the tree below it. Absent fields get no
// key, so a reader has to test for presence. The poll is stepped once per node and once per
// filter, and its error ends the whole conversion without a partial result.
Result<json::Value> node_json(const AuditNode& n, std::size_t depth, value::Poll* poll) {
    if (poll) QIVRA_STOP(poll->step());
    return stack::nest(depth, [&]() -> Result<json::Value> {
        json::Object o;
        o.insert(Text("node"), json::Value(n.node));
        o.insert(Text("kind"), json::Value(n.kind));
        if (n.op) o.insert(Text("op"), n.op->json());
        json::Object span;
        span.insert(Text("start"), json::Value(n.start));
        span.insert(Text("end"), json::Value(n.end));
        o.insert(Text("span"), json::Value(std::move(span)));
        o.insert(Text("source"), n.source.json());
        if (n.label) o.insert(Text("label"), n.label->json());
        if (n.message) o.insert(Text("message"), n.message->json());
        if (n.check_id) o.insert(Text("checkId"), n.check_id->json());
        if (n.input) o.insert(Text("input"), *n.input);
        // An undefined output gets no key, while an output that is JSON null is written as null.
        if (n.output) o.insert(Text("output"), *n.output);
        o.insert(Text("outcome"), json::Value(outcome_text(n.outcome)));
        if (n.error) o.insert(Text("error"), error_json(*n.error));
        if (n.operands) {
            // The pair keeps two places so that left and right stay apart: an undefined left
            // operand and a right one of 5 give [null,5]. Here undefined and null look alike.
            json::Array pair;
            pair.push_back(n.operands->first ? *n.operands->first : json::Value());
            pair.push_back(n.operands->second ? *n.operands->second : json::Value());
            o.insert(Text("operands"), json::Value(std::move(pair)));
        }
        // Written only when true; a missing key means false.
        if (n.short_circuited) o.insert(Text("shortCircuited"), json::Value(true));
        if (n.branch) o.insert(Text("branch"), json::Value(branch_text(*n.branch)));
        if (n.binding) o.insert(Text("binding"), n.binding->json());
        if (!n.filters.empty()) {
            json::Array fs;
            for (const FilterAudit& r : n.filters) {
                if (poll) QIVRA_STOP(poll->step());
                fs.push_back(filter_json(r));
            }
            o.insert(Text("filters"), json::Value(std::move(fs)));
        }
        if (!n.children.empty()) {
            json::Array cs;
            cs.reserve(n.children.size());
            // An error from a child leaves through QIVRA_TRY, and the children converted so far
            // are dropped.
            for (const AuditNode& c : n.children) cs.push_back(QIVRA_TRY(node_json(c, depth + 1, poll)));
            o.insert(Text("children"), json::Value(std::move(cs)));
        }
        return json::Value(std::move(o));
    });
}

}  // namespace

// Without a poll no time limit can end node_json, so the result is dereferenced unchecked.
json::Value to_json(const AuditNode& node) { return *node_json(node, 0, nullptr); }

json::Value to_json(const AuditTree& tree) { return *to_json(tree, nullptr); }

// The header is made without stepping the poll; only the nodes and their filters count. "result",
// "error" and "root" appear when the record has them, while "nodeCount" and "truncated" are
// written for each tree.
Result<json::Value> to_json(const AuditTree& tree, value::Poll* poll) {
    json::Object h;
    h.insert(Text("engine"), json::Value(tree.header.engine));
    h.insert(Text("expressionHash"), json::Value(tree.header.expression_hash));
    h.insert(Text("inputHash"), json::Value(tree.header.input_hash));
    h.insert(Text("timestamp"), json::Value(tree.header.timestamp));
    h.insert(Text("durationMs"), json::Value(tree.header.duration_ms));
    h.insert(Text("level"), json::Value(level_text(tree.header.level)));
    if (tree.header.result) h.insert(Text("result"), *tree.header.result);
    if (tree.header.error) h.insert(Text("error"), error_json(*tree.header.error));
    json::Object o;
    o.insert(Text("header"), json::Value(std::move(h)));
    if (tree.root) o.insert(Text("root"), QIVRA_TRY(node_json(*tree.root, 0, poll)));
    o.insert(Text("nodeCount"), json::Value(tree.node_count));
    o.insert(Text("truncated"), json::Value(tree.truncated));
    return json::Value(std::move(o));
}

}  // namespace qivra_core::audit
