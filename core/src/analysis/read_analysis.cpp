// Read analysis: the entry points, the recording of reads, scopes, and the rule of each node kind
// other than calls.
#include "analysis/read_analysis.hpp"

#include <algorithm>
#include <bit>

#include "base/hash.hpp"
#include "base/stack.hpp"
#include "functions/builtins.hpp"

namespace qivra_core::reads {

using ast::Node;
using ast::NodeKind;

namespace {

// The map borrows the signature pointers, so the functions must outlive the analysis. A function
// without a signature is still entered, with null: it is known, and known not to take its context.
OrderedMap<Text, const signature::Signature*> known_of(HostFunctions functions) {
    OrderedMap<Text, const signature::Signature*> known;
    // A function that takes its context is left out: a call of it is opaque.
    for (const auto& [name, f] : functions)
        if (!f.context) known.insert(name, f.signature.get());
    return known;
}

// Evaluation binds every name in the root frame, where a look-up finds it before the built-in
// table; "$" it drops, so that "$$" stays the input.
void hide(OrderedMap<Text, bool>& hidden, std::string_view name) {
    if (name != "$") hidden.insert(Text(name), true);
}

// Functions that take their context are hidden too, although known_of leaves them out. Their names
// then neither resolve to a built-in nor count as known.
OrderedMap<Text, bool> hidden_of(HostFunctions functions, ValueNames values) {
    OrderedMap<Text, bool> hidden;
    for (const auto& f : functions) hide(hidden, f.first);
    for (const Text& name : values) hide(hidden, name);
    return hidden;
}

}  // namespace

Reads analyse(const Node& root, HostFunctions functions, ValueNames values, std::span<const eval::Native> builtins) {
    return Analysis(known_of(functions), hidden_of(functions, values), builtins).run(root);
}

Reads analyse(const Node& root, HostFunctions functions, ValueNames values) {
    return analyse(root, functions, values, qivra_core::functions::table());
}

Reads analyse(const Node& root, const Bindings& bindings) {
    OrderedMap<Text, const signature::Signature*> known;
    OrderedMap<Text, bool> hidden;
    for (const auto& e : bindings.functions()) {
        // An entry with a null function is not known, yet its name is hidden below all the same.
        if (e.value && !e.value->context) known.insert(Text(e.key.view()), e.value->signature.get());
        hide(hidden, e.key.view());
    }
    for (const auto& e : bindings.variables()) hide(hidden, e.key.view());
    return Analysis(std::move(known), std::move(hidden), qivra_core::functions::table()).run(root);
}

bool hides_builtin(const ast::Ast& tree, const Bindings& bindings) {
    // Most expressions look up few names, and most bindings are not named after built-ins: the
    // tree's sorted names are asked first.
    const auto hides = [&](std::string_view name) {
        // "$" is skipped for the same reason as in hide: evaluation drops that binding, so it can
        // hide nothing.
        if (name == "$" || !tree.may_look_up(name)) return false;
        for (const eval::Native& n : qivra_core::functions::table())
            if (n.name == name) return true;
        return false;
    };
    for (const auto& e : bindings.functions())
        if (hides(e.key.view())) return true;
    for (const auto& e : bindings.variables())
        if (hides(e.key.view())) return true;
    return false;
}

Place Place::input() {
    Place p;
    p.hash = kEmptyTextHash;
    return p;
}

Place Place::binding(std::string_view name) {
    Place p;
    p.root = Text(name);
    // The hash only speeds up join, which compares the places themselves once the hashes agree. A
    // collision costs a comparison and never merges two places.
    p.hash = std::rotl(hash_text(name), 1);
    return p;
}

Place Place::child(std::string_view name) const {
    Place p = *this;
    p.path.emplace_back(name);
    // The hash is extended from the parent's, so the path is not hashed again. The rotation makes
    // the order of names count: with a plain xor, a.b and b.a would always hash alike.
    p.hash = std::rotl(hash, 7) ^ hash_text(name);
    return p;
}

Read input_read(const Node& root) {
    Reads reads = analyse(root);
    // An input that was never touched has no entry at all; callers of this function get a read
    // with no fields instead.
    return reads.input ? std::move(*reads.input) : Read::fields();
}

Read input_read(const Node& root, const Bindings& bindings) {
    Reads reads = analyse(root, bindings);
    return reads.input ? std::move(*reads.input) : Read::fields();
}

bool takes_context(const signature::Signature& signature) noexcept {
    for (const signature::Param& p : signature.params)
        if (p.context) return true;
    return false;
}

// ---- The run -----------------------------------------------------------------------------------

Analysis::Analysis(OrderedMap<Text, const signature::Signature*> known, OrderedMap<Text, bool> hidden,
                   std::span<const eval::Native> builtins)
    : known_(std::move(known)), hidden_(std::move(hidden)), builtins_(builtins) {}

// The order matters. Scope 0 must exist before the root is evaluated in it, and the survey must
// have seen the whole tree first, because variable() asks bound_ about names that may be bound
// further on. The value of the root is the result of the expression, so it counts as read whole.
Reads Analysis::run(const Node& root) {
    new_scope(std::nullopt);
    root.walk([this](const Node& n) { survey(n); });
    used(root, Places{Place::input()}, 0);
    // Bodies queued while analysing a body are analysed in turn.
    while (deferred_next_ < deferred_.size()) {
        // Moved out of the queue before use: analysing a body may push further entries, and the
        // growth would leave a reference into deferred_ dangling.
        Deferred d = std::move(deferred_[deferred_next_++]);
        analyse_deferred(d);
    }
    // A function that may read its context escaped as a value: any call kept aside may be a call of it.
    if (escaped_opaque_ || escaped_context_)
        for (const Places& ctx : pending_) use_whole(ctx);
    // Done after the queue is empty, when referenced_ holds every name met. The input is made
    // whole even if nothing had touched it, and so is each referenced binding.
    if (reads_all_) {
        if (!input_) input_ = found_.root();
        found_.make_whole(*input_);
        for (const auto& e : referenced_) found_.make_whole(binding_root(e.key));
    }
    Reads out;
    if (input_) out.input = found_.to_read(*input_);
    Vec<ReadMap::Entry> bindings;
    bindings.reserve(bindings_.size());
    for (const auto& e : bindings_) bindings.emplace_back(e.key, found_.to_read(e.value));
    out.bindings = ReadMap::from_entries(std::move(bindings));
    out.every_binding = every_binding_;
    return out;
}

// The search has to come first, since push_unique is given a name that must not be present yet.
ReadTree::NodeId Analysis::binding_root(std::string_view name) {
    if (const ReadTree::NodeId* n = bindings_.find(name)) return *n;
    const ReadTree::NodeId n = found_.root();
    bindings_.push_unique(Text(name), n);
    return n;
}

// Collects in bound_ each name the expression binds anywhere, whatever its scope: assignments,
// parameters, focus, index and label names. variable() uses this to tell a name that is merely out
// of reach from one the expression never binds.
void Analysis::survey(const Node& n) {
    auto add = [this](std::string_view name) { bound_.insert(Text(name), true); };
    // "$eval" may read any binding, unless a binding hides it.
    if (n.kind == NodeKind::Variable && n.text == "eval" && !hidden_.contains("eval")) {
        reads_all_ = true;
        every_binding_ = true;
    }
    if (n.kind == NodeKind::Bind && n.children.size() == 2 && n.lhs().kind == NodeKind::Variable) add(n.lhs().text);
    if (n.kind == NodeKind::Lambda && n.lambda)
        for (const ast::TreeStr& p : n.lambda->params) add(p.view());
    if (n.attrs.focus) add(*n.attrs.focus);
    if (n.attrs.index) add(*n.attrs.index);
    if (n.attrs.label) add(*n.attrs.label);
    for (const ast::Stage& s : n.attrs.stages)
        if (s.kind == ast::Stage::Kind::Index) add(s.name);
}

void Analysis::analyse_deferred(const Deferred& d) {
    // Lambdas and transforms met inside this body are deferred with marks_ as their outer link, so
    // they inherit all marks in force here.
    marks_ = d.marks;
    earliest_.clear();
    for (std::uint32_t l = marks_; l != kNoMarks; l = mark_links_[l].outer) earliest_.push_back(mark_links_[l].mark);
    // Inner scopes come first because lookup walks outwards and passes over this list once. Marks
    // (scope 2, generation 9), (0, 4) and (2, 6) sort to (2, 6), (2, 9), (0, 4), and after the
    // removal below (2, 6) and (0, 4) are left.
    std::sort(earliest_.begin(), earliest_.end(), [](const Mark& a, const Mark& b) {
        return a.scope != b.scope ? a.scope > b.scope : a.generation < b.generation;
    });
    // The first of each scope is its earliest.
    earliest_.erase(std::unique(earliest_.begin(), earliest_.end(),
                                [](const Mark& a, const Mark& b) { return a.scope == b.scope; }),
                    earliest_.end());
    const std::size_t s = new_scope(d.scope);
    if (d.kind == Deferred::Kind::Transform) {
        // With no context places, field names in the three expressions record nothing; only what
        // they reach through variables does.
        const Places none;
        if (d.transform->pattern) used(*d.transform->pattern, none, s);
        if (d.transform->update) used(*d.transform->update, none, s);
        if (d.transform->remove) used(*d.transform->remove, none, s);
        return;
    }
    const ast::LambdaDef& def = *d.lambda;
    // Such a lambda may read the context of whichever call runs it, so the calls kept aside must
    // count their context as read.
    if (def.signature && takes_context(*def.signature)) escaped_context_ = true;
    const std::uint64_t g = ++clock_;
    // Parameters stand for no known place, but they have to be bound: lookup then stops at them
    // and does not go on to an outer variable or a caller's binding of the same name.
    for (const ast::TreeStr& p : def.params) bind(s, p.view(), Places{}, g);
    if (def.body) used(*def.body, d.context, s);
}

// ---- Recording reads ---------------------------------------------------------------------------

void Analysis::mark(const Place& place, bool whole) {
    ReadTree::NodeId cur;
    if (place.root) {
        cur = binding_root(*place.root);
    } else {
        // The node is made at the first touch, so that run can tell an input that is never read by
        // its absence.
        if (!input_) input_ = found_.root();
        cur = *input_;
    }
    // Marking a.b without whole adds field a and, below it, field b, but takes neither value
    // whole. This is how a mere test for presence is recorded.
    for (const Text& name : place.path) {
        if (found_.is_whole(cur)) return;  // a whole value covers everything below it
        cur = found_.field(cur, name);
    }
    if (whole) found_.make_whole(cur);
}

void Analysis::use_whole(const Places& places) {
    for (const Place& p : places) {
        if (p.is_binding()) {
            // A binding read whole may be a function that now escapes as a value.
            const signature::Signature* const* k = known_.find(*p.root);
            // A name missing from known_ may hold anything, even a function that reads its
            // context, so run must then count the contexts of all pending calls as read.
            if (!k) escaped_opaque_ = true;
            else if (*k && takes_context(**k)) escaped_context_ = true;
        }
        mark(p, true);
    }
}

void Analysis::used(const Node& node, const Places& ctx, std::size_t scope) { use_whole(eval(node, ctx, scope)); }

void Analysis::join(Places& target, const Places& source) {
    for (const Place& p : source) {
        bool present = false;
        for (const Place& q : target)
            if (q.hash == p.hash && q == p) {
                present = true;
                break;
            }
        if (!present) target.push_back(p);
    }
    if (target.size() > kMaxPlaces) {
        // Past the limit precision is given up, not correctness: all the places are marked whole,
        // and the set is emptied because nothing below them is left to record.
        const Places all = std::move(target);
        target.clear();
        use_whole(all);
    }
}

Places Analysis::field(const Places& ctx, std::string_view name) {
    Places out;
    for (const Place& p : ctx) {
        // A path at the limit is read whole and dropped from the result, which bounds the length
        // of the places that later steps build on.
        if (p.path.size() >= kMaxFieldNames) {
            mark(p, true);
            continue;
        }
        Place next = p.child(name);
        mark(next, false);
        out.push_back(std::move(next));
    }
    return out;
}

// Keys and values alternate in pairs, so key i goes with value i + 1. Both are read whole, because
// the object built from them is a new value that can no longer be followed back to places. The
// context is marked even when there are no pairs.
void Analysis::group(std::span<const ast::NodePtr> pairs, const Places& ctx, std::size_t scope) {
    for (const Place& p : ctx) mark(p, false);
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        used(*pairs[i], ctx, scope);
        used(*pairs[i + 1], ctx, scope);
    }
}

// ---- Scopes and names --------------------------------------------------------------------------

std::size_t Analysis::new_scope(std::optional<std::size_t> parent) {
    scopes_.push_back(Scope{parent, {}});
    return scopes_.size() - 1;
}

void Analysis::bind(std::size_t scope, std::string_view name, const Places& places, std::uint64_t generation) {
    // Rebinding adds places instead of replacing them, since the order in which evaluation reaches
    // the bindings is not followed. Keeping the first generation matters to lookup: a name bound
    // at 3 and again at 8 is surely bound for a body deferred at 5.
    if (Var* v = scopes_[scope].vars.find(name)) {
        join(v->places, places);  // the first binding's generation stays
        return;
    }
    Var v;
    v.generation = generation;
    join(v.places, places);
    scopes_[scope].vars.insert(Text(name), std::move(v));
}

// The body is queued, not walked now, because it may run after later bindings have been made. The
// mark notes the scope and the moment of the deferral, and is linked to the marks around it. The
// entry keeps raw pointers into the tree, which must outlive the run.
void Analysis::defer(Deferred::Kind kind, const Node& node, const Places& ctx, std::size_t scope) {
    Deferred d;
    d.kind = kind;
    d.lambda = node.lambda.get();
    d.transform = node.transform.get();
    d.context = ctx;
    mark_links_.push_back(MarkLink{Mark{scope, ++clock_}, marks_});
    d.marks = static_cast<std::uint32_t>(mark_links_.size() - 1);
    d.scope = scope;
    deferred_.push_back(std::move(d));
}

Lookup Analysis::lookup(std::string_view name, std::size_t scope) {
    Lookup out;
    std::optional<std::size_t> s = scope;
    std::size_t m = 0;
    while (s) {
        // The earliest deferral mark on this scope: bindings from then on may not be in force yet.
        // Scopes are made after their parents, so the walk meets ever smaller numbers.
        while (m < earliest_.size() && earliest_[m].scope > *s) ++m;
        std::optional<std::uint64_t> since;
        if (m < earliest_.size() && earliest_[m].scope == *s) since = earliest_[m].generation;
        const Scope& sc = scopes_[*s];
        if (const Var* v = sc.vars.find(name)) {
            join(out.places, v->places);
            out.found = true;
            // Bound before the body was deferred, or in a scope without a mark: nothing further
            // out can be meant. For a body deferred at 5, a binding made at 8 is found but not
            // definitive, so the walk goes on and collects the outer candidates too.
            if (!since || v->generation < *since) {
                out.definitive = true;
                return out;
            }
        }
        s = scopes_[*s].parent;
    }
    return out;
}

const eval::Native* Analysis::table_record(std::string_view name) const noexcept {
    // A name bound for the evaluation is found before the built-in table.
    if (hidden_.contains(name)) return nullptr;
    for (const eval::Native& n : builtins_)
        if (n.name == name) return &n;
    return nullptr;
}

Places Analysis::variable(std::string_view name, const Places& ctx, std::size_t scope) {
    if (name.empty()) return ctx;  // "$"
    Lookup l = lookup(name, scope);
    // Only a definitive binding ends the search. In the cases below, the places found so far are
    // joined with what the name would mean outside the expression.
    if (l.definitive) return std::move(l.places);
    if (name == "$") {  // "$$": the input, unless bound
        join(l.places, Places{Place::input()});
        return std::move(l.places);
    }
    if (const eval::Native* record = table_record(name)) {
        // A built-in that takes its context, used as a value.
        if (record->signature && takes_context(*record->signature)) escaped_context_ = true;
        return std::move(l.places);
    }
    // Bound by the expression, but no binding of it is in reach here: what evaluation finds cannot
    // be followed. It may also be the caller's binding of the name, as anywhere else.
    if (!l.found && bound_.contains(name)) reads_all_ = true;
    // Noted apart from the marks, so that run can make the binding whole under reads_all_ even if
    // its place is never marked.
    referenced_.insert(Text(name), true);
    join(l.places, Places{Place::binding(name)});
    return std::move(l.places);
}

// ---- The rule of each node kind ----------------------------------------------------------------

Places Analysis::eval(const Node& node, const Places& ctx, std::size_t scope) {
    // The places returned are those the node's value may come from; their use is still to be
    // recorded by the caller. An empty result means that the value is new or that its reads are
    // recorded already.
    return stack::grow([&] {
        Places r = eval_kind(node, ctx, scope);
        for (const ast::Stage& s : node.attrs.predicates) {
            if (s.kind != ast::Stage::Kind::Filter || !s.node) continue;
            for (const Place& p : r) mark(p, false);
            if (s.node->kind != NodeKind::Number) used(*s.node, r, scope);  // an index reads nothing
        }
        // A path groups for itself, in the scope that holds its step variables; doing it here too
        // would evaluate the pairs again in the outer scope.
        if (node.kind != NodeKind::Path && node.attrs.group) {
            group(node.attrs.group->pairs, r, scope);
            r.clear();
        }
        return r;
    });
}

Places Analysis::eval_kind(const Node& node, const Places& ctx, std::size_t scope) {
    switch (node.kind) {
        case NodeKind::Path: return path(node, ctx, scope);
        case NodeKind::Binary:
            used(node.lhs(), ctx, scope);
            used(node.rhs(), ctx, scope);
            return {};
        case NodeKind::Negate: used(node.operand(), ctx, scope); return {};
        case NodeKind::ArrayCons: {
            Places out;
            // Items keep their places, so [a, b].c reads only a.c and b.c, not a and b whole.
            for (const ast::NodePtr& item : node.children) join(out, eval(*item, ctx, scope));
            return out;
        }
        case NodeKind::ObjectCons: group(node.children, ctx, scope); return {};
        case NodeKind::Name: return field(ctx, node.text);
        case NodeKind::Variable: return variable(node.text, ctx, scope);
        case NodeKind::String:
        case NodeKind::Number:
        case NodeKind::Bool:
        case NodeKind::Null:
        case NodeKind::Regex:
        case NodeKind::Placeholder:
        case NodeKind::Sort:  // outside a path
        case NodeKind::Error: return {};
        case NodeKind::Wildcard:
        // Any field may be picked, so the context is read whole and there is nothing narrower to
        // return.
        case NodeKind::Descendants: use_whole(ctx); return {};
        case NodeKind::Parent: {
            Lookup l = lookup(node.text, scope);
            // Without a label in reach, the value the parent step stands for cannot be followed,
            // so everything counts as read.
            if (!l.found) reads_all_ = true;
            return std::move(l.places);
        }
        case NodeKind::Condition: {
            used(node.condition(), ctx, scope);
            // Which branch runs is not known, so the value may come from either.
            Places out = eval(node.then(), ctx, scope);
            if (const Node* otherwise = node.otherwise()) join(out, eval(*otherwise, ctx, scope));
            return out;
        }
        case NodeKind::Coalesce: {
            Places left = eval(node.lhs(), ctx, scope);
            if (node.flag) {  // "??" tests only whether the value is defined
                for (const Place& p : left) mark(p, false);
            } else {  // "?:" tests its truth
                use_whole(left);
            }
            join(left, eval(node.rhs(), ctx, scope));
            return left;
        }
        case NodeKind::Block: {
            const std::size_t s = node.flag ? new_scope(scope) : scope;
            Places last;
            // Only the last value leaves the block. The earlier ones are not read whole, but the
            // marks made while evaluating them stay.
            for (const ast::NodePtr& child : node.children) last = eval(*child, ctx, s);
            return last;
        }
        case NodeKind::Bind: return bind_node(node, ctx, scope);
        case NodeKind::Apply: return apply(node, ctx, scope);
        case NodeKind::Call: {
            Vec<Arg> args;
            for (const ast::NodePtr& a : node.arguments()) args.push_back(Arg{a.get(), {}});
            return call(node.procedure(), std::move(args), ctx, scope);
        }
        case NodeKind::Partial:
            for (const ast::NodePtr& c : node.children) used(*c, ctx, scope);
            return {};
        case NodeKind::Lambda:
            if (!node.lambda) return {};
            // A thunk is evaluated on the spot, in the same context and scope, so its places pass
            // through and no mark is made.
            if (node.lambda->thunk) return node.lambda->body ? eval(*node.lambda->body, ctx, scope) : Places{};
            defer(Deferred::Kind::Lambda, node, ctx, scope);
            return {};
        case NodeKind::Transform:
            if (node.transform) defer(Deferred::Kind::Transform, node, Places{}, scope);
            return {};
    }
    return {};
}

Places Analysis::bind_node(const Node& node, const Places& ctx, std::size_t scope) {
    const Node& value = node.rhs();
    std::uint64_t g;
    Places places;
    // For a lambda bound to $f, g is 1 and its mark 2, so $f inside the body is definitive. For a
    // block that holds a lambda, the mark is 2 and the binding 3, so the same name inside may
    // still mean an outer one.
    if (value.kind == NodeKind::Lambda && value.lambda && !value.lambda->thunk) {
        // Bound before its deferral mark, so a recursive call in the body finds it for sure.
        g = ++clock_;
        places = eval(value, ctx, scope);
    } else {
        // Bound after the marks of the lambdas inside the value.
        ++clock_;
        places = eval(value, ctx, scope);
        g = ++clock_;
    }
    if (node.lhs().kind == NodeKind::Variable) bind(scope, node.lhs().text, places, g);
    return places;
}

Places Analysis::path(const Node& node, const Places& ctx, std::size_t scope) {
    std::size_t s = scope;
    // Variables bound by the steps get a scope of their own, so they end with the path. A path
    // that is itself marked as tuple binds them in the scope it was given.
    if (!node.attrs.tuple) {
        for (const ast::NodePtr& step : node.children)
            if (step->attrs.tuple) {
                s = new_scope(scope);
                break;
            }
    }
    Places cur = ctx;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        const Node& step = *node.children[i];
        // What a step yields depends on whether its input is there, so the input is marked before
        // each step. A leading variable does not look at the context and leaves it unmarked.
        if (i != 0 || step.kind != NodeKind::Variable)
            for (const Place& p : cur) mark(p, false);
        Places res;
        if (step.kind == NodeKind::Sort) {
            for (const ast::NodePtr& term : step.children) used(*term, cur, s);
            // Sorting only reorders the items, so the places stay the same; the terms themselves
            // are read whole.
            res = cur;
        } else {
            res = eval(step, cur, s);
        }
        if (step.attrs.label) bind(s, *step.attrs.label, cur, ++clock_);  // the step's input
        // In a@$x.b the name x gets the place a, while b is still looked up in the context before
        // a and reads the input's b.
        if (step.attrs.focus) bind(s, *step.attrs.focus, res, ++clock_);  // "@$x": the context stays
        else cur = std::move(res);
        // A position is a new number and comes from no place. The empty binding still keeps the
        // name from being taken for one of the caller's.
        if (step.attrs.index) bind(s, *step.attrs.index, Places{}, ++clock_);
        for (const ast::Stage& stage : step.attrs.stages) {
            if (stage.kind == ast::Stage::Kind::Index) {
                bind(s, stage.name, Places{}, ++clock_);
                continue;
            }
            if (!stage.node) continue;
            for (const Place& p : cur) mark(p, false);
            if (stage.node->kind != NodeKind::Number) used(*stage.node, cur, s);
        }
    }
    // Grouping runs in the path's own scope, where its keys and values can see the step variables.
    if (node.attrs.group) {
        group(node.attrs.group->pairs, cur, s);
        return {};
    }
    return cur;
}

}  // namespace qivra_core::reads
