// The processing pass: raw tree to syntax tree.
#include "syntax/process.hpp"

#include <algorithm>
#include <charconv>

#include "base/number_text.hpp"
#include "base/ordered_map.hpp"
#include "base/stack.hpp"
#include "base/utf.hpp"

namespace qivra_core::process {

namespace {

using ast::Node;
using ast::NodeKind;
using ast::NodePtr;
using parser::Raw;
using parser::RawKind;

// Turns the raw parse tree into the syntax tree by recursive descent, then finishes it with passes
// over the whole result. process is the entry for one raw node; process_inner builds it or hands
// it to the methods that join paths and attach filters, bindings, sorts and groups. Parent
// references are the shared state: each adds an entry to slots_, and its index travels upward in
// attrs.ancestry until resolve_ancestry or filter finds the step that binds it. Labels may still
// change while that goes on, so process_root copies them into nodes only after the conversion. It
// also moves slots_ out, which ends the processor's work on that tree.
NodePtr fresh(NodeKind kind, const Raw& raw) { return Node::make(kind, raw.span, raw.offset); }

// Widens a span and never narrows it, so parts attached in turn can be added in any order. A span
// of 5 to 9 covered with 2 to 7 becomes 2 to 9.
void cover(ast::Span& span, std::uint64_t start, std::uint64_t end) {
    if (start < span.start) span.start = start;
    if (end > span.end) span.end = end;
}

void append(ast::SlotList& to, const ast::SlotList& from) { to.append(from); }

// The step that stages attach to: a path's last step, or the node itself.
Node& step_of(Node& n) { return n.kind == NodeKind::Path ? n.last_step() : n; }

// Stages begin one place before the given offset. The zero case is tested because the type is
// unsigned and 0 - 1 would wrap to a huge value: 8 gives 7, 0 gives 0.
std::uint64_t stage_start(std::uint64_t offset) { return offset == 0 ? 0 : offset - 1; }

// Anything but a variable yields an empty name and no error, so callers that need a real name
// cannot learn of a wrong kind from here.
std::string_view variable_name(const Raw& raw) {
    return raw.kind == RawKind::Variable ? raw.name() : std::string_view();
}

// Span and offset are read before the step is moved. The step keeps its own attributes and none
// are copied to the path, which is why path() adds a pending parent slot to the new path itself.
NodePtr wrap_in_path(NodePtr step) {
    NodePtr path = Node::make(NodeKind::Path, step->span, step->offset);
    path->children.push_back(std::move(step));
    return path;
}

}  // namespace

// Collects the slots still to be bound above this node: those it carries for its descendants, plus
// its own if it is a parent reference, whose slot is not in its own attrs.ancestry. The result is
// a copy, but callers must take it before they move the node away.
ast::SlotList ancestry(const Node& n) {
    ast::SlotList slots;
    slots.append(n.attrs.ancestry);
    if (n.kind == NodeKind::Parent) slots.push_back(n.slot);
    return slots;
}

Error Processor::error(error::Code code, std::uint64_t start, std::uint64_t end, std::uint64_t offset) const {
    return Error(code).located(source_, ast::Span{start, end}, offset);
}

// Child conversions come back through here, so the poll is charged before each node is built and
// can stop the whole pass by an error. Conversion consumes the raw node: its annotation is
// released into the new tree, so the same raw node must not be converted twice.
Result<NodePtr> Processor::process(Raw& raw) {
    // A node's text is copied into it: a long one weighs by its bytes.
    if (poll_) [[unlikely]]
        if (std::optional<Error> stop = poll_->steps(1 + raw.text.view().size() / value::Poll::kBytesPerStep))
            return std::unexpected(std::move(*stop));
    NodePtr n = QIVRA_TRY(stack::grow([&] { return process_inner(raw); }));
    // A name comes back as a path around a name step, and process_inner has already put the
    // annotation on the inner step and the array mark on both.
    if (raw.kind != RawKind::Name) {
        if (raw.annotation) n->annotation = annotation::AnnotationPtr(raw.annotation.release());
        // A node made or changed by a step operation keeps its own mark; new nodes start unmarked.
        n->attrs.keep_array = raw.keep_array || n->attrs.keep_array;
    }
    return n;
}

// Containers gather the pending slots of their children so that an enclosing path or filter can
// still bind them. Lambdas and transforms gather none, so a reference left pending inside them
// goes no further up.
Result<NodePtr> Processor::process_inner(Raw& raw) {
    switch (raw.kind) {
        case RawKind::Name: {
            NodePtr name = fresh(NodeKind::Name, raw);
            name->text.assign(raw.name());
            if (raw.annotation) name->annotation = annotation::AnnotationPtr(raw.annotation.release());
            name->attrs.keep_array = raw.keep_array;
            // Even a lone name becomes a path of one step. Later joins can then splice steps, and
            // filters and bindings have a step to attach to. The array mark goes on the step as
            // well, because path() recomputes the path's flag from its steps.
            NodePtr path = fresh(NodeKind::Path, raw);
            path->attrs.keep_array = raw.keep_array;
            path->flag = raw.keep_array;
            path->children.push_back(std::move(name));
            return path;
        }
        case RawKind::Variable: {
            NodePtr n = fresh(NodeKind::Variable, raw);
            n->text.assign(raw.name());
            return n;
        }
        case RawKind::String: {
            NodePtr n = fresh(NodeKind::String, raw);
            n->text.assign(raw.str());
            return n;
        }
        case RawKind::Number: {
            NodePtr n = fresh(NodeKind::Number, raw);
            n->number = raw.number;
            return n;
        }
        case RawKind::Value: {
            // Null gets a kind of its own; any other constant becomes a Bool whose flag is set
            // just for True.
            if (raw.constant == lexer::Constant::Null) return fresh(NodeKind::Null, raw);
            NodePtr n = fresh(NodeKind::Bool, raw);
            n->flag = raw.constant == lexer::Constant::True;
            return n;
        }
        case RawKind::Regex: {
            NodePtr n = fresh(NodeKind::Regex, raw);
            n->text.assign(raw.pattern_text());
            n->regex_flags.assign(raw.flags);
            return n;
        }
        case RawKind::Wildcard: return fresh(NodeKind::Wildcard, raw);
        case RawKind::Descendants: return fresh(NodeKind::Descendants, raw);
        case RawKind::Placeholder: return fresh(NodeKind::Placeholder, raw);
        case RawKind::Parent: {
            // The label takes the size before the push, so it matches the index of the new slot:
            // the first reference is "!0" at index 0, the second "!1" at index 1. The level starts
            // at 1, meaning one step still has to be climbed.
            Text label("!");
            append_integer(label, slots_.size());
            slots_.push_back(ast::Slot{std::move(label), 1});
            NodePtr n = fresh(NodeKind::Parent, raw);
            n->slot = static_cast<std::uint32_t>(slots_.size() - 1);
            return n;
        }
        case RawKind::Binary: return binary(raw);
        case RawKind::Sort: return sort(raw);
        case RawKind::Group: return group(raw);
        case RawKind::Array: {
            NodePtr n = fresh(NodeKind::ArrayCons, raw);
            for (const parser::RawPtr& item : raw.children) {
                NodePtr c = QIVRA_TRY(process(*item));
                append(n->attrs.ancestry, ancestry(*c));
                n->children.push_back(std::move(c));
            }
            return n;
        }
        case RawKind::Object: {
            NodePtr n = fresh(NodeKind::ObjectCons, raw);
            n->children = QIVRA_TRY(pairs(raw, &n->attrs.ancestry));
            return n;
        }
        case RawKind::Negate: {
            NodePtr operand = QIVRA_TRY(process(raw.operand()));
            // A negated number literal is folded into the literal, so minus 5 is one Number node
            // holding -5 and not a Negate around 5. The span grows to include the sign while the
            // offset stays that of the number.
            if (operand->kind == NodeKind::Number) {
                operand->number = -operand->number;
                operand->span = raw.span;
                return operand;
            }
            NodePtr n = fresh(NodeKind::Negate, raw);
            n->attrs.ancestry = ancestry(*operand);
            n->children.push_back(std::move(operand));
            return n;
        }
        case RawKind::Call: {
            // The arguments are converted before the procedure; parent references pending in the
            // procedure are not carried up.
            Vec<NodePtr> args;
            ast::SlotList pending;
            for (const parser::RawPtr& a : raw.arguments()) {
                NodePtr c = QIVRA_TRY(process(*a));
                append(pending, ancestry(*c));
                args.push_back(std::move(c));
            }
            NodePtr procedure = QIVRA_TRY(process(raw.procedure()));
            NodePtr n = fresh(raw.partial ? NodeKind::Partial : NodeKind::Call, raw);
            // The procedure is child 0 and the arguments follow in source order, although the
            // arguments were converted first.
            n->children.push_back(std::move(procedure));
            for (NodePtr& a : args) n->children.push_back(std::move(a));
            n->attrs.ancestry = std::move(pending);
            return n;
        }
        case RawKind::Lambda: {
            auto def = std::make_shared<ast::LambdaDef>();
            for (const parser::RawPtr& p : raw.params()) def->params.emplace_back(variable_name(*p));
            NodePtr body = QIVRA_TRY(process(raw.body()));
            // The body must be fully converted before this, since the rewrite looks at the kinds
            // and attributes of finished nodes and may hand back a different node.
            def->body = tail_call_optimize(std::move(body));
            if (raw.signature) def->signature = std::move(*raw.signature);
            NodePtr n = fresh(NodeKind::Lambda, raw);
            n->lambda = std::move(def);
            return n;
        }
        case RawKind::Condition: {
            NodePtr n = fresh(NodeKind::Condition, raw);
            for (const parser::RawPtr& c : raw.children) {
                NodePtr child = QIVRA_TRY(process(*c));
                append(n->attrs.ancestry, ancestry(*child));
                n->children.push_back(std::move(child));
            }
            return n;
        }
        case RawKind::Transform: {
            auto def = std::make_shared<ast::TransformDef>();
            def->pattern = QIVRA_TRY(process(raw.pattern()));
            def->update = QIVRA_TRY(process(raw.update()));
            // The third part is optional; without it def->remove stays empty, and later code tests
            // for that before using it.
            if (Raw* remove = raw.remove()) def->remove = QIVRA_TRY(process(*remove));
            NodePtr n = fresh(NodeKind::Transform, raw);
            n->transform = std::move(def);
            return n;
        }
        case RawKind::Block: {
            NodePtr n = fresh(NodeKind::Block, raw);
            n->flag = true;  // the final walk decides
            for (const parser::RawPtr& e : raw.children) {
                NodePtr c = QIVRA_TRY(process(*e));
                append(n->attrs.ancestry, ancestry(*c));
                // The mark spreads from any expression of the block, not just the last, and
                // through nested blocks. For a path the first step is what counts, where path()
                // has set the mark on an array constructor.
                if (c->attrs.cons_array || (c->kind == NodeKind::Path && c->children.front()->attrs.cons_array))
                    n->attrs.cons_array = true;
                n->children.push_back(std::move(c));
            }
            return n;
        }
        // The input ended where an expression was needed. The error reports the position of the
        // end node.
        case RawKind::End:
            return std::unexpected(error("S0207", raw.span.start, raw.span.end, raw.offset).with("token", "(end)"));
    }
    // Reached only by a raw kind that has no case above, since each case returns.
    return std::unexpected(error("S0207", raw.span.start, raw.span.end, raw.offset).with("token", "(end)"));
}

// The four constructs in the first switch are dispatched before the operands are converted,
// because their methods convert the operands themselves. Converting here as well would add parent
// slots twice and find annotations already taken. The remaining operators take both operands as
// plain children, left first.
Result<NodePtr> Processor::binary(Raw& raw) {
    const ops::Symbol& op = raw.symbol();
    const std::uint64_t start = raw.span.start, end = raw.span.end;
    switch (op.infix) {
        case ops::Construct::Path: return path(raw.lhs(), raw.rhs(), start, end);
        case ops::Construct::Filter: return filter(raw.lhs(), raw.rhs(), start, end, raw.offset);
        case ops::Construct::Focus: return focus(raw.lhs(), raw.rhs(), start, end, raw.offset, raw.keep_array);
        case ops::Construct::Index: return index(raw.lhs(), raw.rhs(), start, end, raw.offset);
        default: break;
    }

    NodePtr lhs = QIVRA_TRY(process(raw.lhs()));
    NodePtr rhs = QIVRA_TRY(process(raw.rhs()));
    NodePtr n;
    switch (op.infix) {
        case ops::Construct::Bind:
            n = fresh(NodeKind::Bind, raw);
            // Just the right side passes its pending slots on; the left side of a binding is not
            // consulted.
            n->attrs.ancestry = ancestry(*rhs);
            break;
        case ops::Construct::Coalesce:
            n = fresh(NodeKind::Coalesce, raw);
            n->flag = op.text == "??";
            n->attrs.ancestry = ancestry(*lhs);
            append(n->attrs.ancestry, ancestry(*rhs));
            break;
        case ops::Construct::Apply:
            n = fresh(NodeKind::Apply, raw);
            // The array mark of either side is kept on the result. process later combines it with
            // the raw node's mark by "or", so it is not lost.
            n->attrs.keep_array = lhs->attrs.keep_array || rhs->attrs.keep_array;
            break;
        default:
            // The parser makes binary raw nodes of binary rows only.
            n = fresh(NodeKind::Binary, raw);
            n->op = op.op;
            n->attrs.ancestry = ancestry(*lhs);
            append(n->attrs.ancestry, ancestry(*rhs));
            break;
    }
    n->children.push_back(std::move(lhs));
    n->children.push_back(std::move(rhs));
    return n;
}

// Joins two operands into one flat path: with a path of a and b on the left and c on the right, c
// is moved in and the result has three steps, not a path inside a path. Parent references are
// resolved at the end, when the new last step is in place.
Result<NodePtr> Processor::path(Raw& lhs_raw, Raw& rhs_raw, std::uint64_t start, std::uint64_t end) {
    NodePtr left = QIVRA_TRY(process(lhs_raw));
    NodePtr p;
    if (left->kind == NodeKind::Path) {
        p = std::move(left);
    } else {
        // Kind and slot are read before the move empties the pointer. The slot is then put on the
        // path, because a parent reference at the front has no earlier step to bind to and must be
        // resolved further out.
        const bool parent = left->kind == NodeKind::Parent;
        const std::uint32_t slot = left->slot;
        p = wrap_in_path(std::move(left));
        if (parent) p->attrs.ancestry.push_back(slot);
    }
    NodePtr right = QIVRA_TRY(process(rhs_raw));
    if (right->kind == NodeKind::Path) {
        for (NodePtr& s : right->children) p->children.push_back(std::move(s));
    } else {
        // Filters on a node outside a path are held as predicates. Once the node is a later step
        // they become stages, behind those already there, so their order holds and filters added
        // afterwards follow them. A left operand wrapped above keeps its predicates as they are.
        if (!right->attrs.predicates.empty()) {
            for (ast::Stage& s : right->attrs.predicates) right->attrs.stages.push_back(std::move(s));
            right->attrs.predicates.clear();
        }
        p->children.push_back(std::move(right));
    }
    Node* literal = nullptr;
    for (NodePtr& s : p->children) {
        // A quoted string used as a step selects a field by that text, so it becomes a name. This
        // comes before the literal test, which then sees numbers, booleans and nulls and remembers
        // the first for the error.
        if (s->kind == NodeKind::String) s->kind = NodeKind::Name;
        if (!literal && (s->kind == NodeKind::Number || s->kind == NodeKind::Bool || s->kind == NodeKind::Null))
            literal = s.get();
    }
    if (literal) {
        json::Value v = literal->kind == NodeKind::Number ? json::Value::integral_or_float(literal->number)
                        : literal->kind == NodeKind::Bool ? json::Value(literal->flag)
                                                          : json::Value();
        return std::unexpected(
            error("S0213", literal->span.start, literal->span.end, literal->offset).with("value", std::move(v)));
    }
    // The flag is derived again from the steps because the flag of a spliced right-hand path is
    // not carried over with its steps.
    for (const NodePtr& s : p->children)
        if (s->attrs.keep_array) p->flag = true;
    // Array constructors are marked just at the two ends of the path. The mark is not cleared when
    // a later join appends more steps, so a step that was once last stays marked in the middle.
    if (p->children.front()->kind == NodeKind::ArrayCons) p->children.front()->attrs.cons_array = true;
    if (p->children.back()->kind == NodeKind::ArrayCons) p->children.back()->attrs.cons_array = true;
    QIVRA_CHECK(resolve_ancestry(*p));
    cover(p->span, start, end);
    return p;
}

Result<NodePtr> Processor::filter(Raw& lhs_raw, Raw& predicate, std::uint64_t start, std::uint64_t end,
                                  std::uint64_t offset) {
    NodePtr n = QIVRA_TRY(process(lhs_raw));
    // On a path the filter belongs to the last step and becomes a stage; on any other node it
    // becomes a predicate of the node itself.
    const bool in_path = n->kind == NodeKind::Path;
    Node& s = step_of(*n);
    if (s.attrs.group) return std::unexpected(error("S0209", start, end, offset));
    NodePtr f = QIVRA_TRY(process(predicate));
    // A reference at level 1 inside the predicate means the parent of the filtered item, so the
    // search starts at this very step. A deeper one uses up a level by leaving the predicate:
    // level 2 becomes 1 and is left for the path to climb.
    const ast::SlotList pending = ancestry(*f);
    Result<void> sought;
    pending.for_each([&](std::uint32_t i) {
        if (slots_[i].level == 1) sought = seek_parent(s, i);
        else slots_[i].level -= 1;
        return sought.has_value();
    });
    // The callback can only return a bool, so the error is kept in sought and passed on here.
    QIVRA_CHECK(std::move(sought));
    // Slots already bound, at level 0, are added too. resolve_ancestry ignores them because its
    // climb runs only while the level is at least 1.
    append(s.attrs.ancestry, pending);
    // Must be computed before the next line moves the predicate into the stage.
    const bool constant = is_constant(*f);
    ast::Stage stage = ast::Stage::filter(std::move(f), stage_start(offset), end, constant);
    (in_path ? s.attrs.stages : s.attrs.predicates).push_back(std::move(stage));
    cover(s.span, start, end);
    cover(n->span, start, end);
    return n;
}

Result<NodePtr> Processor::focus(Raw& lhs_raw, Raw& variable, std::uint64_t start, std::uint64_t end,
                                 std::uint64_t offset, bool keep_array) {
    NodePtr n = QIVRA_TRY(process(lhs_raw));
    Node& s = step_of(*n);
    // The binding has to come before any filter on the step, and a sort step cannot take one; each
    // case has its own error code.
    if (!s.attrs.stages.empty() || !s.attrs.predicates.empty())
        return std::unexpected(error("S0215", start, end, offset));
    if (s.kind == NodeKind::Sort) return std::unexpected(error("S0216", start, end, offset));
    // process marks the node returned from here, which may be the path. The step needs the mark
    // too, since path() looks at the steps when it sets the flag.
    if (keep_array) s.attrs.keep_array = true;
    s.attrs.focus = Text(variable_name(variable));
    s.attrs.tuple = true;
    cover(n->span, start, end);
    return n;
}

Result<NodePtr> Processor::index(Raw& lhs_raw, Raw& variable, std::uint64_t start, std::uint64_t end,
                                 std::uint64_t offset) {
    NodePtr n = QIVRA_TRY(process(lhs_raw));
    const Text name(variable_name(variable));
    // An index variable needs a step to live on, so other nodes are wrapped first. Their
    // predicates become stages, as in path(), so that the index can take its place after them.
    if (n->kind != NodeKind::Path) {
        if (!n->attrs.predicates.empty()) {
            for (ast::Stage& st : n->attrs.predicates) n->attrs.stages.push_back(std::move(st));
            n->attrs.predicates.clear();
        }
        n = wrap_in_path(std::move(n));
    }
    Node& s = n->last_step();
    // With filters already present the index is one more stage, which records that it comes after
    // them. Without any it sits on the step itself, ahead of filters added later.
    if (!s.attrs.stages.empty()) s.attrs.stages.push_back(ast::Stage::index(name, stage_start(offset), end));
    else s.attrs.index = name;
    s.attrs.tuple = true;
    cover(n->span, start, end);
    return n;
}

Result<NodePtr> Processor::sort(Raw& raw) {
    NodePtr n = QIVRA_TRY(process(raw.lhs()));
    // The sort is added as a step of its own, so whatever is being sorted must be a path with that
    // input as its earlier steps.
    if (n->kind != NodeKind::Path) n = wrap_in_path(std::move(n));
    NodePtr sorter = Node::make(NodeKind::Sort, ast::Span{stage_start(raw.offset), raw.span.end}, raw.offset);
    std::size_t i = 0;
    for (const parser::RawPtr& term : raw.terms()) {
        NodePtr t = QIVRA_TRY(process(*term));
        append(sorter->attrs.ancestry, ancestry(*t));
        sorter->children.push_back(std::move(t));
        // descending runs parallel to the sort terms. A term beyond the end of the raw list counts
        // as ascending.
        sorter->descending.push_back(i < raw.descending.size() && raw.descending[i]);
        ++i;
    }
    // The sorter must be in the path before resolve_ancestry runs, because that call takes the
    // pending slots from the last step and climbs from the one before it.
    n->children.push_back(std::move(sorter));
    QIVRA_CHECK(resolve_ancestry(*n));
    cover(n->span, raw.span.start, raw.span.end);
    return n;
}

Result<NodePtr> Processor::group(Raw& raw) {
    NodePtr n = QIVRA_TRY(process(raw.lhs()));
    // A node takes one group at most. The group is attached to the node as a whole, so for a path
    // it is not part of the last step.
    if (n->attrs.group) return std::unexpected(error("S0210", raw.span.start, raw.span.end, raw.offset));
    auto g = std::make_unique<ast::Group>();
    // The null argument means that pending parent references in the keys and values are not
    // carried up from a group.
    g->pairs = QIVRA_TRY(pairs(raw, nullptr));
    g->start = stage_start(raw.offset);
    g->end = raw.span.end;
    n->attrs.group = std::move(g);
    cover(n->span, raw.span.start, raw.span.end);
    return n;
}

// Flattens the pairs into one list of alternating keys and values: two pairs give key 0, value 0,
// key 1, value 1. When extend is given, it receives the pending slots of both halves.
Result<Vec<NodePtr>> Processor::pairs(Raw& raw, ast::SlotList* extend) {
    Vec<NodePtr> out;
    out.reserve(raw.pair_count() * 2);
    for (std::size_t i = 0; i < raw.pair_count(); ++i) {
        NodePtr key = QIVRA_TRY(process(raw.pair_key(i)));
        NodePtr value = QIVRA_TRY(process(raw.pair_value(i)));
        if (extend) {
            append(*extend, ancestry(*key));
            append(*extend, ancestry(*value));
        }
        out.push_back(std::move(key));
        out.push_back(std::move(value));
    }
    return out;
}

// Binds what the last step left pending by walking back over earlier steps. Take steps a, b,
// parent, parent: the first parent is bound to b when it is appended. For the second, k starts at
// 2, the other parent raises its level from 1 to 2, b lowers it to 1 and a to 0, so it binds to a.
Result<void> Processor::resolve_ancestry(Node& p) {
    if (p.kind != NodeKind::Path) return {};
    const ast::SlotList pending = ancestry(p.last_step());
    // Signed, because k starts at the count minus 2 and has to go below zero to show that the
    // steps have run out; a path of one step starts at -1.
    const auto steps = static_cast<std::int64_t>(p.children.size());
    Result<void> sought;
    pending.for_each([&](std::uint32_t i) {
        // Every pending slot climbs from the step before the last, so references that reach the
        // same step share its binding.
        std::int64_t k = steps - 2;
        while (slots_[i].level >= 1) {
            if (k < 0) {
                // No step is left, so the path itself carries the slot with its remaining level,
                // for an enclosing path or filter to continue.
                p.attrs.ancestry.push_back(i);
                break;
            }
            Node* taken = p.children[static_cast<std::size_t>(k--)].get();
            // In a run of focus-bound steps the seek goes to the first of the run.
            while (taken->attrs.focus && k >= 0 && p.children[static_cast<std::size_t>(k)]->attrs.focus)
                taken = p.children[static_cast<std::size_t>(k--)].get();
            sought = seek_parent(*taken, i);
            if (!sought) return false;
        }
        return true;
    });
    return sought;
}

// Moves slot i past one node and adjusts its level. Success does not mean that the slot is bound:
// callers must look at the level and go on to an earlier step while it is still 1 or more.
Result<void> Processor::seek_parent(Node& n, std::uint32_t i) {
    return stack::grow([&]() -> Result<void> {
        switch (n.kind) {
            case NodeKind::Path: {
                n.attrs.tuple = true;
                // Walks a nested path from its last step backwards. The path must have a step, or
                // the unsigned subtraction wraps; for the same reason k is compared with zero
                // before it is decreased.
                std::size_t k = n.children.size() - 1;
                QIVRA_CHECK(seek_parent(*n.children[k], i));
                while (slots_[i].level >= 1 && k > 0) {
                    --k;
                    QIVRA_CHECK(seek_parent(*n.children[k], i));
                }
                return {};
            }
            case NodeKind::Name:
            case NodeKind::Wildcard:
                // A name or wildcard is one real move down the data, so it pays for one level. At
                // zero this is the step whose input the reference wants.
                slots_[i].level -= 1;
                if (slots_[i].level == 0) {
                    // If the step already has a slot, the new one adopts its label, so references
                    // to the same step share one label. Say slot 0 with "!0" is bound here and
                    // slot 2 arrives: slot 2 is relabelled "!0" and then replaces 0 on the step.
                    if (n.attrs.slot) slots_[i].label = slots_[*n.attrs.slot].label;
                    n.attrs.slot = i;
                    n.attrs.tuple = true;
                }
                return {};
            // A parent step goes up instead of down, so one more step has to be climbed to make up
            // for it.
            case NodeKind::Parent: slots_[i].level += 1; return {};
            case NodeKind::Block:
                // A block yields its last expression, so the search continues there. An empty
                // block leaves the level alone, and the climb moves on to the step before it.
                if (!n.children.empty()) {
                    n.attrs.tuple = true;
                    return seek_parent(*n.children.back(), i);
                }
                return {};
            default:
                return std::unexpected(
                    error("S0217", n.span.start, n.span.end, n.offset).with("token", ast::type_name(n.kind)));
        }
    });
}

Result<Processor::Processed> Processor::process_root(Raw& root_raw) {
    NodePtr root = QIVRA_TRY(process(root_raw));
    // Nothing lies above the root, so a reference still pending here can never be bound. A root
    // that is itself a parent reference is tested by kind, as its slot is not in its own ancestry.
    if (root->kind == NodeKind::Parent || !root->attrs.ancestry.empty())
        return std::unexpected(
            error("S0217", root->span.start, root->span.end, root->offset).with("token", ast::type_name(root->kind)));

    Vec<Text> variables;
    std::optional<Error> stopped;
    root->walk([&](const Node& n) {
        // Once the poll has stopped the pass, the walk still visits the remaining nodes but does
        // nothing for them.
        if (n.kind != NodeKind::Variable || stopped) return;
        if (poll_) [[unlikely]]
            if ((stopped = poll_->steps(1 + n.text.size() / value::Poll::kBytesPerStep))) return;
        variables.emplace_back(n.text);
    });
    if (stopped) return std::unexpected(std::move(*stopped));
    // unique drops only adjacent duplicates and binary_search needs order, so the sort must come
    // first: x, eval, x becomes eval, x.
    std::sort(variables.begin(), variables.end());
    variables.erase(std::unique(variables.begin(), variables.end()), variables.end());
    // Must be known before the second walk, which passes it to mark_frame::binds for each block.
    const bool uses_eval = std::binary_search(variables.begin(), variables.end(), std::string_view("eval"));

    std::uint32_t next_id = 0;
    // The positions pass over the whole text once, and every text is copied and hashed into the
    // tree's strings: each weighs by its bytes before it starts.
    if (poll_) [[unlikely]]
        if ((stopped = poll_->steps_bytes(source_.size()))) return std::unexpected(std::move(*stopped));
    const utf::Utf16Positions positions(source_);
    root->walk_mut([&](Node& n) {
        if (stopped) return;
        if (poll_) [[unlikely]]
            if ((stopped = poll_->steps(1 + n.text.size() / value::Poll::kBytesPerStep))) return;
        // Ids are handed out from zero in the order of the walk.
        n.id = next_id++;
        n.position = positions(n.offset);
        // Labels are final only after all references are bound, since seek_parent may replace
        // them. The text must be set before it is hashed further down.
        if (n.kind == NodeKind::Parent) n.text = slots_[n.slot].label;
        if (n.attrs.slot) n.attrs.label = slots_[*n.attrs.slot].label;
        else n.attrs.label.reset();
        if (n.kind == NodeKind::Block) {
            // Replaces the provisional value from process_inner. The flag ends up true only if
            // some expression directly in this block may bind a variable outside nested blocks and
            // lambdas.
            n.flag = false;
            for (const NodePtr& e : n.children)
                if (mark_frame::binds(*e, uses_eval)) {
                    n.flag = true;
                    break;
                }
        }
        // Names, variables, string literals and parent labels become shared strings of the tree,
        // so evaluating them allocates nothing.
        if (n.kind == NodeKind::Name || n.kind == NodeKind::Variable || n.kind == NodeKind::String ||
            n.kind == NodeKind::Parent) {
            auto hash = value::hash_text_polled(n.text, poll_);
            if (!hash) {
                stopped = std::move(hash.error());
                return;
            }
            n.symbol = ast::TreeStr(n.text, *hash);
        }
    });
    if (stopped) return std::unexpected(std::move(*stopped));
    mark_shortcuts(*root);
    // Handing over slots_ leaves this processor without the table that slot indices refer to, so
    // one processor serves one root.
    return Processed{std::move(root), std::move(slots_), std::move(variables)};
}

// Wraps calls in tail position in a parameterless lambda marked as a thunk, so that the call is
// returned instead of made on the spot. Callers must store the result, because it may be a new
// node that owns the old one.
NodePtr tail_call_optimize(NodePtr n) {
    // A node whose value is filtered, grouped or kept as an array does more after its last
    // expression: nothing inside it is in tail position.
    if (!n->attrs.predicates.empty() || !n->attrs.stages.empty() || n->attrs.group || n->attrs.keep_array) return n;
    switch (n->kind) {
        case NodeKind::Condition:
            // Child 0 is the test, whose value is still needed, so it is left alone. Both branches
            // are tail positions, and the second may be absent.
            n->children[1] = tail_call_optimize(std::move(n->children[1]));
            if (n->children.size() > 2) n->children[2] = tail_call_optimize(std::move(n->children[2]));
            return n;
        // The left operand has to be evaluated before the choice can be made, so just the right
        // one is in tail position.
        case NodeKind::Coalesce: n->children[1] = tail_call_optimize(std::move(n->children[1])); return n;
        case NodeKind::Block:
            if (!n->children.empty()) n->children.back() = tail_call_optimize(std::move(n->children.back()));
            return n;
        case NodeKind::Call: {
            // Span and offset are copied out before the call is moved into the thunk's body, which
            // empties n.
            const ast::Span span = n->span;
            const std::uint64_t offset = n->offset;
            auto def = std::make_shared<ast::LambdaDef>();
            def->body = std::move(n);
            def->thunk = true;
            NodePtr thunk = Node::make(NodeKind::Lambda, span, offset);
            thunk->lambda = std::move(def);
            return thunk;
        }
        default: return n;
    }
}

// A conservative test by structure: a sum of two numbers or an array of strings passes, while one
// variable anywhere inside fails it. Empty arrays and blocks pass because there is no child to
// refute them. Ranges count as constant here, unlike in mark, and object constructors do not.
bool is_constant(const Node& n) {
    if (!n.attrs.stages.empty() || !n.attrs.predicates.empty() || n.attrs.group) return false;
    switch (n.kind) {
        case NodeKind::String:
        case NodeKind::Number:
        case NodeKind::Bool:
        case NodeKind::Null: return true;
        case NodeKind::Negate:
        case NodeKind::Binary:
        case NodeKind::ArrayCons:
        case NodeKind::Block:
            return stack::grow([&] {
                for (const NodePtr& c : n.children)
                    if (!is_constant(*c)) return false;
                return true;
            });
        default: return false;
    }
}

namespace {

// Nothing attached: the node's value is its kind's value, as is.
bool bare(const Node& n) { return !ast::has_attrs(n); }

// Accepts an optional plain variable in front, followed by plain names. A path that is just a
// variable also passes, since the loop then has nothing to check; an empty path does not.
bool names_only(const Node& path) {
    const Vec<NodePtr>& steps = path.children;
    if (steps.empty()) return false;
    const std::size_t start = steps[0]->kind == NodeKind::Variable && bare(*steps[0]) ? 1 : 0;
    for (std::size_t i = start; i < steps.size(); ++i)
        if (steps[i]->kind != NodeKind::Name || !bare(*steps[i])) return false;
    return true;
}

// Marks `n` and everything beneath it; true when `n` is a literal or a constant.
bool mark(Node& n, std::size_t depth) {
    bool constant_children = true;
    // Height counts the levels of nesting below a constant. For an array holding 1 and an inner
    // array of 2, the literals have 0, the inner array 1 and the outer 2.
    std::uint32_t height = 0;
    stack::nest(depth + 1, [&] {
        // Children come first because the decision about this node rests on their results and
        // heights.
        for (NodePtr& c : n.children) {
            if (!mark(*c, depth + 1)) constant_children = false;
            height = std::max(height, c->height + 1);
        }
        // Bodies are changed in place, so only one with a single owner is marked. The result is
        // ignored: a constant body does not make the lambda itself a constant.
        if (n.kind == NodeKind::Lambda && n.lambda && n.lambda.use_count() == 1 && n.lambda->body)
            mark(*n.lambda->body, depth + 1);
        if (n.kind == NodeKind::Transform && n.transform && n.transform.use_count() == 1) {
            if (n.transform->pattern) mark(*n.transform->pattern, depth + 1);
            if (n.transform->update) mark(*n.transform->update, depth + 1);
            if (n.transform->remove) mark(*n.transform->remove, depth + 1);
        }
        // Expressions inside filters and groups get their own shortcuts, but their results do not
        // count towards this node, which fails the bare test below when it has attachments.
        for (ast::Stage& s : n.attrs.stages)
            if (s.kind == ast::Stage::Kind::Filter && s.node) mark(*s.node, depth + 1);
        for (ast::Stage& s : n.attrs.predicates)
            if (s.kind == ast::Stage::Kind::Filter && s.node) mark(*s.node, depth + 1);
        if (n.attrs.group)
            for (NodePtr& p : n.attrs.group->pairs) mark(*p, depth + 1);
    });
    n.shortcut = ast::Shortcut::None;
    n.height = 0;
    if (n.kind == NodeKind::ObjectCons) {
        // Stays true only while each key is a plain string and its insertion into seen succeeds;
        // the loop ends at the first failure. It is settled before the bare test, so an object
        // with attachments gets it too, and an empty object keeps true.
        n.literal_keys = true;
        OrderedMap<Text, bool> seen;
        for (std::size_t i = 0; i < n.pair_count() && n.literal_keys; ++i) {
            const Node& key = n.pair_key(i);
            n.literal_keys = key.kind == NodeKind::String && bare(key) && seen.insert(key.text, true);
        }
    }
    if (!bare(n)) return false;
    switch (n.kind) {
        case NodeKind::String:
        case NodeKind::Number:
        case NodeKind::Bool:
        case NodeKind::Null: n.shortcut = ast::Shortcut::Literal; return true;
        case NodeKind::Name: n.shortcut = ast::Shortcut::Fields; return false;
        case NodeKind::Path:
            // A path that must keep its array result does more than look up fields, so it is left
            // without the shortcut.
            if (!n.flag && names_only(n)) n.shortcut = ast::Shortcut::Fields;
            return false;
        case NodeKind::Binary:
            // A range makes a sequence, which later steps may mark in place: never kept.
            if (n.op == ast::BinaryOp::Range) return false;
            [[fallthrough]];
        case NodeKind::Negate:
        case NodeKind::ArrayCons:
        case NodeKind::ObjectCons:
        case NodeKind::Block:
        case NodeKind::Condition:
        case NodeKind::Coalesce:
            // An empty container would pass the children test with nothing to check, so it is
            // excluded explicitly.
            if (!constant_children || n.children.empty()) return false;
            n.shortcut = ast::Shortcut::Constant;
            n.height = height;
            return true;
        default: return false;
    }
}

}  // namespace

void mark_shortcuts(Node& root) { mark(root, 0); }

namespace mark_frame {

// Tells whether evaluating the node may bind a variable in the surrounding frame. Nested blocks
// and lambdas end the search, as bindings inside them are not counted for the outer block. If the
// expression names "eval" anywhere, each call or application counts as binding, whatever it calls.
bool binds(const Node& n, bool uses_eval) {
    switch (n.kind) {
        case NodeKind::Bind: return true;
        case NodeKind::Block:
        case NodeKind::Lambda: return false;
        case NodeKind::Apply:
        case NodeKind::Call:
            if (uses_eval) return true;
            break;
        default: break;
    }
    return stack::grow([&] {
        bool any = false;
        n.for_each_child([&](const Node& c) {
            // After the first hit the remaining children are still visited but no longer searched.
            if (!any && binds(c, uses_eval)) any = true;
        });
        return any;
    });
}

}  // namespace mark_frame

}  // namespace qivra_core::process
