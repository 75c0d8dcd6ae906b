// The audit record of one audited evaluation: its levels, nodes, filter records and header.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "eval/tracer.hpp"
#include "json/json.hpp"
#include "value/capture.hpp"

namespace qivra_core::audit {

using value::CaptureLimits;

enum class AuditLevel : std::uint8_t { Off, Decisions, Full };
// "off", "decisions", "full"; and the level of such a text.
std::string_view level_text(AuditLevel level) noexcept;
std::optional<AuditLevel> level_of(std::string_view text) noexcept;

// What the evaluation of a node gave. (The tracer's `Outcome` is the value or error handed over.)
enum class OutcomeKind : std::uint8_t { True, False, Value, Undefined, Error };
std::string_view outcome_text(OutcomeKind outcome) noexcept;

enum class Branch : std::uint8_t { Then, Else, None };
std::string_view branch_text(Branch branch) noexcept;

// A text of the record that many of its nodes may quote (a node's snippet and operator, its
// annotation's tags): held once as a JSON string, which every node, explanation line and JSON form
// that quotes it shares. Empty by default, which costs no allocation.
class SharedText {
public:
    SharedText() noexcept = default;
    explicit SharedText(std::string_view text) : json_(text) {}
    explicit SharedText(Text&& text) : json_(std::move(text)) {}

    std::string_view view() const noexcept { return json_.is_string() ? json_.as_string() : std::string_view(); }
    operator std::string_view() const noexcept { return view(); }
    std::size_t size() const noexcept { return view().size(); }
    // The text as a JSON string that shares it.
    json::Value json() const { return json_.is_string() ? json_ : json::Value(std::string_view()); }

    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }

private:
    json::Value json_;  // null for the empty text
};

struct AuditError {
    Text code;
    Text message;
};

// The record of one predicate stage run under a node.
struct FilterAudit {
    std::uint32_t node = 0;
    std::uint32_t text = 0;  // the text the predicate comes from, as for AuditNode; not in the JSON form
    SharedText source;
    std::optional<SharedText> label;
    std::uint64_t tested = 0;
    std::uint64_t passed = 0;
    Vec<json::Value> rejected;
};

struct AuditNode;

// The children of an audit node: a singly linked list, so that a dissolved node hands its children
// to its parent in constant time however many there are. Owns its nodes.
class NodeList {
public:
    NodeList() = default;
    NodeList(NodeList&& o) noexcept
        : first_(std::exchange(o.first_, nullptr)), last_(std::exchange(o.last_, nullptr)),
          size_(std::exchange(o.size_, 0)) {}
    NodeList& operator=(NodeList&& o) noexcept {
        NodeList tmp(std::move(o));
        std::swap(first_, tmp.first_);
        std::swap(last_, tmp.last_);
        std::swap(size_, tmp.size_);
        return *this;
    }
    ~NodeList() { clear(); }

    void push_back(AuditNode&& node);
    // Moves all of `other`'s nodes to the end of this list.
    void splice_back(NodeList& other) noexcept;
    void clear() noexcept;
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    class iterator {
    public:
        explicit iterator(AuditNode* n) noexcept : n_(n) {}
        AuditNode& operator*() const noexcept { return *n_; }
        AuditNode* operator->() const noexcept { return n_; }
        iterator& operator++() noexcept;
        friend bool operator==(iterator a, iterator b) noexcept { return a.n_ == b.n_; }

    private:
        AuditNode* n_;
    };
    iterator begin() const noexcept { return iterator(first_); }
    iterator end() const noexcept { return iterator(nullptr); }
    AuditNode& front() const noexcept { return *first_; }

private:
    AuditNode* first_ = nullptr;
    AuditNode* last_ = nullptr;
    std::size_t size_ = 0;
};

// One node of the audit tree. Dropping a tree of any depth is safe (through the stack guard).
struct AuditNode : Allocated {
    std::uint32_t node = 0;
    std::string_view kind;
    std::optional<SharedText> op;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // The text `start` and `end` point into and `source` comes from: 0 the audited expression,
    // i >= 1 the tree's `texts[i - 1]`. Not part of the JSON form.
    std::uint32_t text = 0;
    SharedText source;
    std::optional<SharedText> label;
    std::optional<SharedText> message;
    std::optional<SharedText> check_id;
    std::optional<json::Value> input;
    std::optional<json::Value> output;
    OutcomeKind outcome = OutcomeKind::Undefined;
    std::optional<AuditError> error;
    std::optional<std::pair<std::optional<json::Value>, std::optional<json::Value>>> operands;
    bool short_circuited = false;
    std::optional<Branch> branch;
    std::optional<SharedText> binding;
    Vec<FilterAudit> filters;
    NodeList children;
    AuditNode* next = nullptr;  // the next sibling, owned by the list

    AuditNode() = default;
    AuditNode(AuditNode&&) noexcept = default;
    AuditNode& operator=(AuditNode&&) noexcept = default;
    ~AuditNode();
};

inline NodeList::iterator& NodeList::iterator::operator++() noexcept {
    n_ = n_->next;
    return *this;
}

struct AuditHeader {
    Text engine;
    Text expression_hash;
    Text input_hash;
    Text timestamp;
    double duration_ms = 0;
    AuditLevel level = AuditLevel::Decisions;
    std::optional<json::Value> result;
    std::optional<AuditError> error;
};

struct AuditTree {
    AuditHeader header;
    std::optional<AuditNode> root;
    std::uint64_t node_count = 0;
    bool truncated = false;
    // The texts compiled during the evaluation ($eval), in the order they were compiled.
    Vec<Text> texts;
};

inline constexpr std::string_view kEngine = "qivra-core 0.19.0";

// The 64-bit FNV-1a hash of bytes added a piece at a time.
class Fnv1a {
public:
    void add(std::string_view bytes) noexcept {
        std::uint64_t h = h_;
        for (unsigned char c : bytes) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
        h_ = h;
    }
    // The hash of the bytes added, as 16 lower-case hexadecimal digits.
    Text hex() const;

private:
    std::uint64_t h_ = 0xcbf29ce484222325ull;
};

// The 64-bit FNV-1a hash of the bytes of `text`, as 16 lower-case hexadecimal digits.
Text fnv1a_hex(std::string_view text);

// The hash text of an input: over its compact JSON text (ECMAScript numbers), or of the empty text
// when there is no input.
Text input_hash(const json::Value* input);
// The same, the text written and hashed a piece at a time under `poll` (when given), whose error
// ends the hashing.
Result<Text> input_hash(const json::Value* input, value::Poll* poll);

// The ISO 8601 UTC text of an instant in milliseconds since the epoch ("2023-11-14T22:13:20.000Z"),
// as $fromMillis writes it by default: years beyond 9999 take more digits, years before 0 a sign.
// Empty for a reading that is not finite or lies beyond ±8.64e15 ms.
Text utc_timestamp(double millis);

// The JSON form of the record, keys in their fixed order; and of its parts. With a `poll` (the
// call's time limit), stepped for every node and filter record, its error ends the conversion.
json::Value to_json(const AuditTree& tree);
Result<json::Value> to_json(const AuditTree& tree, value::Poll* poll);
json::Value to_json(const AuditNode& node);

}  // namespace qivra_core::audit
