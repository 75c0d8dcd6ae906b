// Read analysis of calls and "~>": what a call reads of its arguments and of its context, and
// which places flow out of it, by what is called.
//
// A built-in reads its context as far as its signature lets it take the context, and some have
// rules of their own; a host function known to read only its arguments reads its context only as
// its signature says; a binding that is no known host function (an opaque function) reads its
// context whole. Any other call (a lambda of the expression, or a function the analysis cannot pin
// down) keeps its context aside: it is read whole at the end if a function that might read its
// context escaped as a value. Every call that is not a built-in reads its arguments whole.
#include <initializer_list>

#include "analysis/read_analysis.hpp"

namespace qivra_core::reads {

using ast::Node;
using ast::NodeKind;

namespace {

// A node with no stages, predicates or group-by: its own value, unfiltered.
bool bare(const Node& n) noexcept { return n.attrs.stages.empty() && n.attrs.predicates.empty() && !n.attrs.group; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) noexcept {
    for (std::string_view n : names)
        if (n == name) return true;
    return false;
}

bool holds_all(std::string_view pattern, std::string_view letters) noexcept {
    for (char c : letters)
        if (pattern.find(c) == std::string_view::npos) return false;
    return true;
}

}  // namespace

Places Analysis::places_of(const Arg& arg, const Places& ctx, std::size_t scope) {
    return arg.node ? eval(*arg.node, ctx, scope) : arg.places;
}

Places Analysis::apply(const Node& node, const Places& ctx, std::size_t scope) {
    Places left = eval(node.lhs(), ctx, scope);
    const Node& right = node.rhs();
    Vec<Arg> args;
    args.push_back(Arg{nullptr, std::move(left)});
    if (right.kind == NodeKind::Call) {
        // "x ~> f(a, b)" is f(x, a, b).
        for (const ast::NodePtr& a : right.arguments()) args.push_back(Arg{a.get(), {}});
        return call(right.procedure(), std::move(args), ctx, scope);
    }
    if (const eval::Native* record = builtin(right, scope)) return native(*record, std::move(args), Places{}, scope);
    Places fn = eval(right, ctx, scope);
    use_whole(args[0].places);
    use_whole(fn);
    return {};
}

const eval::Native* Analysis::builtin(const Node& function, std::size_t scope) {
    if (function.kind != NodeKind::Variable || !bare(function)) return nullptr;
    // A name bound in reach is what it is bound to, whatever the table holds.
    if (lookup(function.text, scope).found) return nullptr;
    return table_record(function.text);
}

Places Analysis::call(const Node& function, Vec<Arg> args, const Places& ctx, std::size_t scope) {
    if (const eval::Native* record = builtin(function, scope)) return native(*record, std::move(args), ctx, scope);

    // "f(...)": evaluation consults a variable "f" to word its error when the path yields no function.
    if (function.kind == NodeKind::Path && !function.children.empty() && function.children[0]->kind == NodeKind::Name)
        for (const Place& p : variable(function.children[0]->text, ctx, scope)) mark(p, true);

    const Places fn = eval(function, ctx, scope);
    for (const Place& p : fn) mark(p, true);

    bool opaque = false;
    for (const Place& p : fn) {
        if (!p.is_binding()) continue;
        if (const signature::Signature* const* k = known_.find(*p.root)) {
            if (*k) signature_context(**k, args.size(), ctx);
        } else {
            opaque = true;
        }
    }

    const bool known_host = function.kind == NodeKind::Variable && bare(function) && known_.contains(function.text) &&
                            !lookup(function.text, scope).found;
    if (known_host || opaque) {
        if (opaque) use_whole(ctx);
    } else {
        pending_.push_back(ctx);
    }

    for (const Arg& a : args) use_whole(places_of(a, ctx, scope));
    return {};
}

void Analysis::signature_context(const signature::Signature& signature, std::size_t n, const Places& ctx) {
    const auto& params = signature.params;
    if (params.empty()) return;
    for (std::size_t i = 1; i < params.size(); ++i)
        if (params[i].context) {
            use_whole(ctx);
            return;
        }
    const signature::Param& first = params[0];
    if (!first.context) return;

    // Arguments the later parameters need, and whether their number is bounded.
    std::size_t required = 1;
    std::size_t later = params.size() - 1;
    bool bounded = true;
    for (std::size_t i = 1; i < params.size(); ++i) {
        std::string_view pattern = params[i].pattern;
        if (!pattern.ends_with('?')) ++required;
        if (pattern.ends_with('+')) bounded = false;
    }
    // Beyond: the arguments must fill the first parameter too.
    const bool beyond = bounded && n > later;

    std::string_view type =
        first.context_pattern ? std::string_view(*first.context_pattern) : std::string_view(first.pattern);
    const bool taken = holds_all(type, "asnblfom") ? (n < required || (n >= 2 && !beyond)) : !beyond;
    if (!taken) return;
    if (type.find('a') != std::string_view::npos || type.find('o') != std::string_view::npos) {
        use_whole(ctx);  // it may arrive as an array or an object
    } else {
        for (const Place& p : ctx) mark(p, false);  // only its scalar value is needed
    }
}

Places Analysis::native(const eval::Native& record, Vec<Arg> args, const Places& ctx, std::size_t scope) {
    const std::size_t n = args.size();
    if (record.signature) signature_context(*record.signature, n, ctx);
    const std::string_view name = record.name;

    if (one_of(name, {"map", "filter", "single", "sort", "reduce"}) && n >= 2 && args[1].node &&
        args[1].node->kind == NodeKind::Lambda && args[1].node->lambda && !args[1].node->lambda->thunk &&
        bare(*args[1].node)) {
        // A lambda literal given to a higher-order built-in: its parameters stand for the items.
        Places items = places_of(args[0], ctx, scope);
        for (const Place& p : items) mark(p, false);
        for (std::size_t i = 2; i < n; ++i) use_whole(places_of(args[i], ctx, scope));
        const std::size_t s = new_scope(scope);
        const std::uint64_t g = ++clock_;
        const ast::LambdaDef& def = *args[1].node->lambda;
        for (std::size_t j = 0; j < def.params.size(); ++j) {
            bool item;
            if (name == "sort") item = j == 0 || j == 1;  // the two items compared
            else if (name == "reduce")
                item = j == 1 || j == 3 ||
                       (j == 0 && n == 2);  // without an initial value the accumulator starts as an item
            else item = j == 0 || j == 2;   // the item and the array; the index is a number
            bind(s, def.params[j].view(), item ? items : Places{}, g);
        }
        Places body = def.body ? eval(*def.body, ctx, s) : Places{};
        if (name == "map") return body;
        use_whole(body);
        if (name == "reduce" && n >= 3) return {};
        return items;
    }

    if (name == "lookup" && n == 2 && args[1].node && args[1].node->kind == NodeKind::String && bare(*args[1].node))
        return field(places_of(args[0], ctx, scope), args[1].node->text);

    if (one_of(name, {"count", "exists", "type"}) && n >= 1) {
        // Only the value's presence, type or length is needed.
        for (const Place& p : places_of(args[0], ctx, scope)) mark(p, false);
        for (std::size_t i = 1; i < n; ++i) use_whole(places_of(args[i], ctx, scope));
        return {};
    }

    if (name == "single" && n == 1) {
        Places items = places_of(args[0], ctx, scope);
        for (const Place& p : items) mark(p, false);
        return items;
    }

    if (one_of(name, {"append", "merge", "reverse", "shuffle", "zip"})) {
        // The values pass into the result as they are.
        Places out;
        for (const Arg& a : args) join(out, places_of(a, ctx, scope));
        return out;
    }

    for (const Arg& a : args) use_whole(places_of(a, ctx, scope));
    return {};
}

}  // namespace qivra_core::reads
