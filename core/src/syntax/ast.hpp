// The syntax tree: the form in which a compiled expression is held and evaluated.
//
// A Node owns its children in one list whose layout depends on the kind (see the accessors), so
// walkers treat every kind alike and the evaluator reaches a child by index. Lambda bodies and
// transforms sit in definitions shared by atomic counts with the function values made from them.
// Once the front end returns an Ast it is never changed and any number of threads may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "base/span.hpp"
#include "base/str.hpp"
#include "error/error.hpp"
#include "syntax/operators.hpp"
#include "syntax/signature.hpp"

namespace qivra_core::annotation {
struct Annotation;
// Frees an annotation (defined where the type is complete).
struct AnnotationDeleter {
    void operator()(Annotation* a) const noexcept;
};
using AnnotationPtr = std::unique_ptr<Annotation, AnnotationDeleter>;
}  // namespace qivra_core::annotation

namespace qivra_core::ast {

// In this order: the index is the kind's number, which the evaluator's dispatch and the audit use.
enum class NodeKind : std::uint8_t {
    Path,
    Binary,
    Negate,
    ArrayCons,
    ObjectCons,
    Name,
    Variable,
    String,
    Number,
    Bool,
    Null,
    Regex,
    Wildcard,
    Descendants,
    Parent,
    Condition,
    Coalesce,
    Block,
    Bind,
    Apply,
    Call,
    Partial,
    Placeholder,
    Lambda,
    Transform,
    Sort,
    Error,
};
inline constexpr std::size_t kNodeKindCount = 27;

// The kind's word in messages and audit records ("path", "binary", "unary", ...).
std::string_view type_name(NodeKind kind) noexcept;

// An immortal shared string owned by the tree: handles to it are never counted, so any number of
// threads evaluating the tree share it, and values made from literals and names allocate nothing.
// It is freed with the tree, which outlives every evaluation of it.
//
// A tree that one evaluation compiles for itself ($eval) may go before the values made from it:
// its strings are made counted (make_counted) before any handle is taken, the tree holding one
// count, so each value holds the text it shows.
class TreeStr {
public:
    TreeStr() noexcept = default;
    explicit TreeStr(std::string_view text) : p_(text.empty() ? nullptr : StrData::make_immortal(text)) {}
    // With the text's hash_text, computed by the caller.
    TreeStr(std::string_view text, std::uint64_t hash)
        : p_(text.empty() ? nullptr : StrData::make_immortal(text, hash)) {}
    TreeStr(TreeStr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    TreeStr& operator=(TreeStr&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~TreeStr() {
        if (p_ && (p_->refs == kImmortal || release(p_->refs))) StrData::destroy(p_);
    }
    // From now on handles count the string, and the tree holds one count. Only before any handle
    // was taken, and only for a tree that one thread evaluates.
    void make_counted() noexcept {
        if (p_) p_->refs = 1;
    }
    // A handle for values and frame keys; never counted.
    Str handle() const noexcept { return p_ ? Str::share(p_) : Str(); }
    std::string_view view() const noexcept { return p_ ? p_->view() : std::string_view(); }

private:
    StrData* p_ = nullptr;
};

struct Node;
// Nodes are allocated through mimalloc (Node derives from Allocated).
using NodePtr = std::unique_ptr<Node>;

// A stage of a step: a filter "[...]" or an index binding "#$name" written after a filter.
struct Stage {
    enum class Kind : std::uint8_t { Filter, Index };
    Kind kind = Kind::Filter;
    bool constant = false;  // a filter whose predicate is constant and can be evaluated once
    NodePtr node;           // the predicate of a filter
    Text name;              // the variable of an index binding, without "$"
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    static Stage filter(NodePtr node, std::uint64_t start, std::uint64_t end, bool constant);
    static Stage index(Text name, std::uint64_t start, std::uint64_t end);
};

// A group-by "{...}" attached to a node. The pairs are laid out as in an object constructor:
// key0, value0, key1, value1, ...
struct Group {
    Vec<NodePtr> pairs;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// One parent reference "%": its label ("!" and its index, or the label of the slot it shares a
// binding with) and the number of steps it still has to climb (bound once below 1).
struct Slot {
    Text label;
    std::int32_t level = 1;
};

// Parent slots in order, held in shared pieces: the slots pending at a node are those of its
// children and more, and taking a child's list in costs one entry however many slots it holds, so
// nodes nested to any depth above many parent references share one copy of them. Copies share
// their pieces; a piece is copied before it is changed while another list holds it.
class SlotList {
public:
    bool empty() const noexcept { return piece_ == nullptr; }
    void push_back(std::uint32_t slot);
    // Appends the slots of `other`.
    void append(const SlotList& other);
    // Calls f(slot) for each slot in order while it returns true; false when one returned false.
    template <class F>
    bool for_each(F&& f) const;

private:
    struct Piece;
    struct Item {
        std::uint32_t slot = 0;
        std::shared_ptr<const Piece> part;  // when set, the item is that piece's slots
    };
    struct Piece {
        Vec<Item> items;
    };
    Piece& own();

    std::shared_ptr<Piece> piece_;  // null when empty
};

template <class F>
bool SlotList::for_each(F&& f) const {
    if (!piece_) return true;
    struct At {
        const Piece* piece;
        std::size_t next;
    };
    Vec<At> open;
    open.push_back(At{piece_.get(), 0});
    while (!open.empty()) {
        At& top = open.back();
        if (top.next == top.piece->items.size()) {
            open.pop_back();
            continue;
        }
        const Item& item = top.piece->items[top.next++];
        if (item.part) {
            open.push_back(At{item.part.get(), 0});
        } else if (!f(item.slot)) {
            return false;
        }
    }
    return true;
}

struct Attrs {
    std::optional<std::uint32_t> slot;  // this step binds that parent slot
    Vec<Stage> stages;                  // filters and index bindings after a path step
    Vec<Stage> predicates;              // filters after anything else (filters only)
    SlotList ancestry;                  // parent slots beneath, not yet bound
    std::optional<Text> focus;          // "@$name"
    std::optional<Text> index;          // "#$name" before any filter
    std::optional<Text> label;          // the label of `slot`
    std::unique_ptr<Group> group;
    bool keep_array = false;  // "[]": the result stays an array with one item
    bool cons_array = false;  // an array constructor at either end of a path
    bool tuple = false;       // evaluated over tuples
};

// Whether anything is attached to the node's attributes: stages, predicates, a group, bindings,
// parent slots or marks (annotations are not attributes).
bool has_attrs(const Node& n) noexcept;
// The same, leaving the stages out.
bool has_attrs_besides_stages(const Node& n) noexcept;
// Whether anything is attached that the evaluator heeds besides "[]": has_attrs, leaving out "[]"
// (it changes no single value, and a path keeps its steps' own) and the parent slots pending
// beneath (only the processing pass reads them). Without any, a literal's value is its text and a
// name step reads its field.
inline bool has_attrs_besides_keep_array(const Node& n) noexcept;

struct LambdaDef {
    NodePtr body;
    Vec<TreeStr> params;  // without "$"
    std::optional<signature::Signature> signature;
    bool thunk = false;  // the parameterless wrapper of a call in tail position
};

struct TransformDef {
    NodePtr pattern;
    NodePtr update;
    NodePtr remove;  // the delete clause, or null
};

// What the evaluator may do instead of dispatching a node; set by the processing pass. A node with
// anything attached (stages, predicates, a group, bindings, marks) has none.
enum class Shortcut : std::uint8_t {
    None,
    Literal,   // a string, number, true, false or null: its value is made directly
    Fields,    // a name, or a path of names after an optional variable: read like a path's shortcut
    Constant,  // operators, constructors, blocks and conditions over literals only (no range): the
               // same value each time, so an evaluation may keep the first one it computes
};

struct Node : Allocated {
    NodeKind kind;
    Shortcut shortcut = Shortcut::None;
    // Path: keep_array of the payload; Bool: the value; Coalesce: "??" (true) or "?:" (false);
    // Block: scoped (runs in a child frame of its own).
    bool flag = false;
    BinaryOp op = BinaryOp::Add;  // Binary
    std::uint32_t id = 0;         // pre-order number in the tree, from 0 at the root
    std::uint32_t slot = 0;       // Parent: index into the Ast's slots
    std::uint32_t height = 0;     // Constant: how many levels of nodes lie beneath this one
    bool literal_keys = false;    // ObjectCons: every key a string literal with nothing attached, no two alike
    Span span;
    std::uint64_t offset = 0;    // where errors about this node point (byte offset)
    std::uint64_t position = 0;  // `offset` in UTF-16 code units of the source
    double number = 0;           // Number
    Text text;                   // Name, Variable, String: the text; Regex: the pattern; Parent: the label
    TreeStr symbol;              // `text` as a shared string, for Name, Variable, String and Parent
    Text regex_flags;            // Regex
    // The children, laid out by kind:
    //   Path: the steps; Binary, Coalesce, Bind, Apply: lhs, rhs; Negate: the operand;
    //   ArrayCons and Block: the items; ObjectCons: key0, value0, key1, value1, ...;
    //   Condition: condition, then[, otherwise]; Call and Partial: procedure, arguments...;
    //   Sort: the terms' keys (with `descending` alongside).
    Vec<NodePtr> children;
    Vec<bool> descending;                     // Sort
    std::shared_ptr<LambdaDef> lambda;        // Lambda
    std::shared_ptr<TransformDef> transform;  // Transform
    std::unique_ptr<Error> error;             // Error
    annotation::AnnotationPtr annotation;
    Attrs attrs;

    explicit Node(NodeKind k, Span s = {}, std::uint64_t off = 0) noexcept : kind(k), span(s), offset(off) {}
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    static NodePtr make(NodeKind k, Span s = {}, std::uint64_t off = 0) { return NodePtr(new Node(k, s, off)); }

    // Named views of the children.
    Node& lhs() const noexcept { return *children[0]; }
    Node& rhs() const noexcept { return *children[1]; }
    Node& operand() const noexcept { return *children[0]; }
    Node& condition() const noexcept { return *children[0]; }
    Node& then() const noexcept { return *children[1]; }
    Node* otherwise() const noexcept { return children.size() > 2 ? children[2].get() : nullptr; }
    Node& procedure() const noexcept { return *children[0]; }
    std::span<const NodePtr> arguments() const noexcept { return std::span<const NodePtr>(children).subspan(1); }
    std::size_t pair_count() const noexcept { return children.size() / 2; }
    Node& pair_key(std::size_t i) const noexcept { return *children[2 * i]; }
    Node& pair_value(std::size_t i) const noexcept { return *children[2 * i + 1]; }
    Node& last_step() const noexcept { return *children.back(); }

    // Calls f(Node&) once for each direct child: the payload children in layout order (a lambda's
    // body; a transform's pattern, update and delete), then the filter predicates of `stages`,
    // then those of `predicates`, then each group pair's key and value.
    template <class F>
    void for_each_child(F&& f) const;

    // Pre-order walks: the node, then each child in for_each_child order. walk_mut enters a
    // lambda or transform definition only when this tree holds the only reference to it. Both
    // recurse through the deep-recursion guard.
    template <class F>
    void walk(F&& f) const;
    template <class F>
    void walk_mut(F&& f);

    // An S-expression of the tree, for tests and diagnostics: kind, payload, children, and the
    // attributes that are set, e.g. (path (name a) (name b [stage (number 0) const])).
    Text dump() const;
    // The same with each node's span, position and id.
    Text dump_detailed() const;
};

// The result of compiling one expression.
struct Ast {
    NodePtr root;
    Vec<Slot> slots;
    Vec<error::Diagnostic> diagnostics;
    Text source;
    // The names the tree's variables look up ("" for `$`), sorted, each once.
    Vec<Text> variables;

    // True when a diagnostic of error severity is present (evaluation refuses the tree).
    bool has_errors() const noexcept;
    // Whether a variable of the tree looks up `name`, or may: any name, where text is evaluated
    // ($eval).
    bool may_look_up(std::string_view name) const noexcept;
};

template <class F>
void Node::for_each_child(F&& f) const {
    for (const NodePtr& c : children) f(*c);
    if (kind == NodeKind::Lambda && lambda && lambda->body) f(*lambda->body);
    if (kind == NodeKind::Transform && transform) {
        if (transform->pattern) f(*transform->pattern);
        if (transform->update) f(*transform->update);
        if (transform->remove) f(*transform->remove);
    }
    for (const Stage& s : attrs.stages)
        if (s.kind == Stage::Kind::Filter && s.node) f(*s.node);
    for (const Stage& s : attrs.predicates)
        if (s.kind == Stage::Kind::Filter && s.node) f(*s.node);
    if (attrs.group)
        for (const NodePtr& p : attrs.group->pairs) f(*p);
}

inline bool has_attrs_besides_keep_array(const Node& n) noexcept {
    const Attrs& a = n.attrs;
    return !a.stages.empty() || !a.predicates.empty() || a.group || a.focus || a.index || a.label || a.slot ||
           a.cons_array || a.tuple;
}

}  // namespace qivra_core::ast

#include "base/stack.hpp"

namespace qivra_core::ast {

namespace detail {
template <class F>
void walk_const(const Node& n, F& f, std::size_t depth) {
    f(n);
    stack::nest(depth + 1, [&] { n.for_each_child([&](const Node& c) { walk_const(c, f, depth + 1); }); });
}

template <class F>
void walk_mutable(Node& n, F& f, std::size_t depth) {
    f(n);
    stack::nest(depth + 1, [&] {
        // for_each_child hands out const references to nodes this walk owns exclusively; the
        // shared definitions are entered only when no function value holds them.
        for (NodePtr& c : n.children) walk_mutable(*c, f, depth + 1);
        if (n.kind == NodeKind::Lambda && n.lambda && n.lambda.use_count() == 1 && n.lambda->body)
            walk_mutable(*n.lambda->body, f, depth + 1);
        if (n.kind == NodeKind::Transform && n.transform && n.transform.use_count() == 1) {
            if (n.transform->pattern) walk_mutable(*n.transform->pattern, f, depth + 1);
            if (n.transform->update) walk_mutable(*n.transform->update, f, depth + 1);
            if (n.transform->remove) walk_mutable(*n.transform->remove, f, depth + 1);
        }
        for (Stage& s : n.attrs.stages)
            if (s.kind == Stage::Kind::Filter && s.node) walk_mutable(*s.node, f, depth + 1);
        for (Stage& s : n.attrs.predicates)
            if (s.kind == Stage::Kind::Filter && s.node) walk_mutable(*s.node, f, depth + 1);
        if (n.attrs.group)
            for (NodePtr& p : n.attrs.group->pairs) walk_mutable(*p, f, depth + 1);
    });
}
}  // namespace detail

template <class F>
void Node::walk(F&& f) const {
    detail::walk_const(*this, f, 0);
}

template <class F>
void Node::walk_mut(F&& f) {
    detail::walk_mutable(*this, f, 0);
}

}  // namespace qivra_core::ast
