// The syntax tree: names of kinds and operators, teardown, and the debug dump.
#include "syntax/ast.hpp"

#include <algorithm>

#include "syntax/annotation.hpp"
#include "syntax/tree_writer.hpp"

namespace qivra_core::annotation {
// The header only forward-declares the annotation type, so the delete has to stand here, where the
// full definition is included: it then runs the real destructor and finds the deallocation that
// comes with the Allocated base.
void AnnotationDeleter::operator()(Annotation* a) const noexcept { delete a; }
}  // namespace qivra_core::annotation

namespace qivra_core::ast {

namespace {

// Indexed by the number of the kind, so the entries must follow the order of the enum. Some kinds
// share a word: Negate, ArrayCons and ObjectCons are all "unary", Bool and Null are "value",
// Condition and Coalesce are "condition". A kind therefore can't be recovered from its word.
constexpr std::string_view kTypeNames[kNodeKindCount] = {
    "path",  "binary", "unary",    "unary",    "unary",      "name",   "variable",  "string",    "number",
    "value", "value",  "regex",    "wildcard", "descendant", "parent", "condition", "condition", "block",
    "bind",  "apply",  "function", "partial",  "operator",   "lambda", "transform", "sort",      "error",
};

}  // namespace

// There is no range check: `kind` must be one of the enumerators.
std::string_view type_name(NodeKind kind) noexcept { return kTypeNames[static_cast<std::size_t>(kind)]; }

Stage Stage::filter(NodePtr node, std::uint64_t start, std::uint64_t end, bool constant) {
    Stage s;
    s.kind = Kind::Filter;
    s.node = std::move(node);
    s.start = start;
    s.end = end;
    s.constant = constant;
    return s;
}

// Leaves `node` null and `constant` false; walkers test the stage's kind before they reach for a
// predicate.
Stage Stage::index(Text name, std::uint64_t start, std::uint64_t end) {
    Stage s;
    s.kind = Kind::Index;
    s.name = std::move(name);
    s.start = start;
    s.end = end;
    return s;
}

// Returns a piece that this list alone holds, ready to be changed: a new one when the list is
// empty, a copy when another list or an item of another piece also holds it. The copy is shallow,
// so nested parts stay shared and only the top level of items is duplicated.
SlotList::Piece& SlotList::own() {
    if (!piece_) piece_ = std::make_shared<Piece>();
    else if (piece_.use_count() > 1) piece_ = std::make_shared<Piece>(*piece_);
    return *piece_;
}

void SlotList::push_back(std::uint32_t slot) { own().items.push_back(Item{slot, nullptr}); }

void SlotList::append(const SlotList& other) {
    // Emptiness is judged by the null pointer alone, so returning before own() keeps an empty list
    // from gaining a piece with no items and counting as non-empty.
    if (!other.piece_) return;
    // A few plain slots are copied; anything more is shared as one item.
    constexpr std::size_t kCopied = 4;
    const Vec<Item>& items = other.piece_->items;
    // Both the count and the contents matter. Four plain slots are copied one by one; five become
    // a single item that points at the other piece. A list whose only item is itself a shared part
    // is also taken in as one item.
    bool plain = items.size() <= kCopied;
    for (std::size_t i = 0; plain && i < items.size(); ++i) plain = !items[i].part;
    Piece& mine = own();
    // Sharing raises the count of the other list's piece, so a later push_back on that list copies
    // the piece first and the slots recorded here do not change.
    if (plain) mine.items.insert(mine.items.end(), items.begin(), items.end());
    else mine.items.push_back(Item{0, other.piece_});
}

Node::~Node() {
    // Children go first, through the recursion guard: trees can be as deep as the parser allows,
    // and they are dropped on whatever thread releases the last reference.
    auto release = [this] {
        // Left to the implicit member destruction, the children would be freed after the body
        // returns, outside the guard. The lambda and transform resets only drop this node's
        // reference; a function value that still holds the definition keeps it alive.
        children.clear();
        lambda.reset();
        transform.reset();
        attrs.stages.clear();
        attrs.predicates.clear();
        attrs.group.reset();
    };
    stack::grow_noexcept(release);
}

bool has_attrs_besides_stages(const Node& n) noexcept {
    const Attrs& a = n.attrs;
    // `slot` and the names are optionals tested for presence, so slot number 0 counts as set.
    // Pending ancestry counts here too, unlike in has_attrs_besides_keep_array.
    return a.slot || !a.predicates.empty() || !a.ancestry.empty() || a.focus || a.index || a.label || a.group ||
           a.keep_array || a.cons_array || a.tuple;
}

bool has_attrs(const Node& n) noexcept { return !n.attrs.stages.empty() || has_attrs_besides_stages(n); }

bool Ast::has_errors() const noexcept {
    // Warnings alone do not make the tree count as having errors.
    for (const auto& d : diagnostics)
        if (d.severity == error::Severity::Error) return true;
    return false;
}

// Relies on `variables` being sorted in the byte order that string_view's compare uses. With "a",
// "eval", "x", the name "b" is first probed at "eval", then at "a", and is not found; the second
// search finds "eval", so the answer is still true.
bool Ast::may_look_up(std::string_view name) const noexcept {
    // One comparison of each name probed: a long name that is present is read once, not twice
    // (as by binary_search's lower bound and its test after).
    const auto named = [&](std::string_view n) {
        // The candidates are the half-open range from `low` to `high`. Each miss excludes the
        // probed element, so the range shrinks every time and the loop ends, at once when there
        // are no variables.
        std::size_t low = 0, high = variables.size();
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            const int order = std::string_view(variables[middle]).compare(n);
            if (order == 0) return true;
            if (order < 0) low = middle + 1;
            else high = middle;
        }
        return false;
    };
    return named(name) || named("eval");
}

namespace {

// Names print bare when they are plain identifiers, else in backquotes.
bool plain_name(std::string_view name) noexcept {
    // An empty name is not plain, so that it stays visible in the dump.
    bool plain = !name.empty();
    // A leading digit is accepted, and so is any byte from 0x80 up, which lets UTF-8 names through
    // without decoding them.
    for (char c : name)
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              static_cast<unsigned char>(c) >= 0x80))
            plain = false;
    return plain;
}

// Writes one tree as text in a single recursive pass: each node prints its head, its children and
// then its attributes, and nested nodes come back through node() with a depth one greater. The
// text gathers in `out`, which the caller moves away at the end, so a Dumper serves one dump.
class Dumper {
public:
    explicit Dumper(bool detailed) : detailed_(detailed) {}

    void node(const Node& n, std::size_t depth) {
        out.nested(depth, [&] { node_inner(n, depth); });
    }

    TreeWriter out;

private:
    void node_inner(const Node& n, std::size_t depth) {
        const bool atom = is_atom(n);
        // An atom prints bare only when nothing would follow its head: a plain name gives a, but
        // with "[]" attached it gives (a []). Annotations are tested separately because has_attrs
        // leaves them out.
        const bool wrap = !atom || has_attrs(n) || n.annotation || detailed_;
        if (wrap) out.put('(');
        head(n);
        if (detailed_) {
            out.put(" @");
            out.integer(n.span.start);
            out.put('-');
            out.integer(n.span.end);
            out.put(" pos ");
            out.integer(n.position);
            out.put(" id ");
            out.integer(n.id);
        }
        body(n, depth);
        attributes(n, depth);
        if (wrap) out.put(')');
    }

    // Kinds whose head tells everything, as they have no children to print.
    static bool is_atom(const Node& n) {
        switch (n.kind) {
            case NodeKind::Name:
            case NodeKind::Variable:
            case NodeKind::String:
            case NodeKind::Number:
            case NodeKind::Bool:
            case NodeKind::Null:
            case NodeKind::Regex:
            case NodeKind::Wildcard:
            case NodeKind::Descendants:
            case NodeKind::Parent:
            case NodeKind::Placeholder: return true;
            default: return false;
        }
    }

    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when a kind is added.
    void head(const Node& n) {
        switch (n.kind) {
            // This mark is the path's own flag; the " []" printed among the attributes is the
            // separate `keep_array`.
            case NodeKind::Path: out.put(n.flag ? "path[]" : "path"); break;
            case NodeKind::Binary: out.put(op_text(n.op)); break;
            case NodeKind::Negate: out.put("neg"); break;
            case NodeKind::ArrayCons: out.put("array"); break;
            case NodeKind::ObjectCons: out.put("object"); break;
            case NodeKind::Name: out.name(n.text, plain_name(n.text)); break;
            case NodeKind::Variable:
                out.put('$');
                out.put(n.text);
                break;
            case NodeKind::String: out.string(n.text); break;
            case NodeKind::Number: out.number(n.number); break;
            case NodeKind::Bool: out.put(n.flag ? "true" : "false"); break;
            case NodeKind::Null: out.put("null"); break;
            case NodeKind::Regex: out.regex(n.text, n.regex_flags); break;
            case NodeKind::Wildcard: out.put('*'); break;
            case NodeKind::Descendants: out.put("**"); break;
            case NodeKind::Parent:
                out.put('%');
                out.put(n.text);
                break;
            case NodeKind::Condition: out.put('?'); break;
            case NodeKind::Coalesce: out.put(n.flag ? "??" : "?:"); break;
            // The exclamation mark shows a scoped block, one that runs in a child frame of its
            // own.
            case NodeKind::Block: out.put(n.flag ? "block!" : "block"); break;
            case NodeKind::Bind: out.put(":="); break;
            case NodeKind::Apply: out.put("~>"); break;
            case NodeKind::Call: out.put("call"); break;
            case NodeKind::Partial: out.put("partial"); break;
            // A condition prints the same sign, but always inside parentheses with its children.
            case NodeKind::Placeholder: out.put('?'); break;
            case NodeKind::Lambda: out.put(n.lambda && n.lambda->thunk ? "thunk" : "lambda"); break;
            case NodeKind::Transform: out.put("transform"); break;
            case NodeKind::Sort: out.put("sort"); break;
            case NodeKind::Error:
                out.put("error");
                if (n.error) {
                    out.put(' ');
                    out.put(n.error->code());
                }
                break;
        }
    }

    void child(const Node& c, std::size_t depth) {
        out.put(' ');
        node(c, depth + 1);
    }

    // Lambdas and transforms keep their parts in shared definitions rather than in `children`, so
    // they are handled first. The remaining kinds, apart from sorts, use the plain loop at the
    // end.
    void body(const Node& n, std::size_t depth) {
        if (n.kind == NodeKind::Lambda && n.lambda) {
            const LambdaDef& def = *n.lambda;
            if (!def.thunk) {
                out.put(" (");
                for (std::size_t i = 0; i < def.params.size(); ++i) {
                    if (i) out.put(' ');
                    out.put('$');
                    out.put(def.params[i].view());
                }
                out.put(')');
                if (def.signature) {
                    out.put(' ');
                    out.put(def.signature->text);
                }
            }
            if (def.body) child(*def.body, depth);
            return;
        }
        if (n.kind == NodeKind::Transform && n.transform) {
            const TransformDef& def = *n.transform;
            // A missing clause leaves no placeholder, so a transform without a delete clause
            // simply shows two children.
            if (def.pattern) child(*def.pattern, depth);
            if (def.update) child(*def.update, depth);
            if (def.remove) child(*def.remove, depth);
            return;
        }
        if (n.kind == NodeKind::Sort) {
            for (std::size_t i = 0; i < n.children.size(); ++i) {
                // `descending` is read only within its length; a term without an entry prints as
                // ascending.
                out.put(i < n.descending.size() && n.descending[i] ? " (> " : " (< ");
                node(*n.children[i], depth + 1);
                out.put(')');
            }
            return;
        }
        for (const NodePtr& c : n.children) child(*c, depth);
    }

    // `word` tells path-step stages from predicates, which otherwise look alike. Index bindings
    // ignore it and print as [#$name].
    void stage(const Stage& s, const char* word, std::size_t depth) {
        if (s.kind == Stage::Kind::Index) {
            out.put(" [#$");
            out.put(s.name);
            out.put(']');
            return;
        }
        out.put(" [");
        out.put(word);
        if (s.constant) out.put(" const");
        if (s.node) child(*s.node, depth);
        out.put(']');
    }

    void attributes(const Node& n, std::size_t depth) {
        const Attrs& a = n.attrs;
        if (a.keep_array) out.put(" []");
        if (a.focus) {
            out.put(" @$");
            out.put(*a.focus);
        }
        if (a.index) {
            out.put(" #$");
            out.put(*a.index);
        }
        for (const Stage& s : a.stages) stage(s, "filter", depth);
        for (const Stage& s : a.predicates) stage(s, "pred", depth);
        if (a.group) {
            out.put(" {group");
            // Keys sit at even positions with their values just after; testing i + 1 keeps the
            // value's index in range.
            for (std::size_t i = 0; i + 1 < a.group->pairs.size(); i += 2)
                out.pair([&] { node(*a.group->pairs[i], depth + 1); },
                         [&] { node(*a.group->pairs[i + 1], depth + 1); });
            out.put('}');
        }
        // The label is printed only along with its slot. A label on its own still makes has_attrs
        // true, so the node gets parentheses but no label text.
        if (a.slot) {
            out.put(" {slot ");
            out.integer(*a.slot);
            if (a.label) {
                out.put(' ');
                out.put(*a.label);
            }
            out.put('}');
        }
        if (!a.ancestry.empty()) {
            out.put(" {ancestry");
            // Returning true keeps the walk going through every nested piece; false would end it
            // at that slot.
            a.ancestry.for_each([&](std::uint32_t i) {
                out.put(' ');
                out.integer(i);
                return true;
            });
            out.put('}');
        }
        if (a.cons_array) out.put(" {cons}");
        if (a.tuple) out.put(" {tuple}");
        // The description is not printed, so an annotation that has nothing else appears as a bare
        // {annotation}.
        if (n.annotation) {
            out.put(" {annotation");
            const annotation::Annotation& an = *n.annotation;
            auto tag = [&](const char* name, const std::optional<Text>& v) {
                if (!v) return;
                out.put(' ');
                out.tag(name, *v);
            };
            tag("label", an.label);
            tag("message", an.message);
            tag("id", an.id);
            out.put('}');
        }
    }

    bool detailed_;
};

}  // namespace

Text Node::dump() const {
    Dumper d(false);
    d.node(*this, 0);
    return std::move(d.out).take();
}

// Every node is parenthesised here, atoms included, since each carries its span, position and id
// after the head: a name might read (a @0-1 pos 0 id 0).
Text Node::dump_detailed() const {
    Dumper d(true);
    d.node(*this, 0);
    return std::move(d.out).take();
}

}  // namespace qivra_core::ast
