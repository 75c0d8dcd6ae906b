// The evaluator: set-up and tear-down, the steps around every node, and the simple node kinds.
#include "eval/eval.hpp"

#include <algorithm>
#include <cmath>

#include "base/stack.hpp"
#include "eval/function_values.hpp"
#include "eval/regex.hpp"
#include "value/error_value.hpp"
#include "value/field.hpp"
#include "value/inspect.hpp"
#include "value/output.hpp"
#include "value/truth.hpp"

namespace qivra_core::eval {

namespace {

// SplitMix64's output function with the low bit forced to 1: a seeded state is never 0, which
// means "not seeded yet".
std::uint64_t random_state_of(std::uint64_t seed) noexcept {
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z = z ^ (z >> 31);
    return z | 1;
}

// The value of a Literal node.
Value literal(const ast::Node& node) noexcept {
    switch (node.kind) {
        case ast::NodeKind::String: return Value::string(node.symbol.handle());
        case ast::NodeKind::Number: return Value::number(node.number);
        case ast::NodeKind::Bool: return Value::boolean(node.flag);
        default: return Value::null();
    }
}

// The item of a sequence of one that collapses. A sequence held here alone gives it up: a copy
// let go of with the sequence would be noted as a possible root of a cycle. (Out of line: the
// collapse is on the way of every node's value.)
[[gnu::noinline]] Value only_item(const value::ArrayData& a, Items& items) noexcept {
    if (a.refs == 1 && !a.lazy && !a.host) return std::move(items[0]);
    return items[0];
}

}  // namespace

Evaluator::Evaluator(const Options& options, Library library, Rc<value::Shared> shared, audit::Tracer* tracer)
    : Context(options.max_string_length.value_or(Options::kDefaultMaxStringLength),
              options.max_array_length.value_or(Options::kDefaultMaxArrayLength), options.now),
      options_(options), library_(library), max_depth_(options.max_depth.value_or(Options::kDefaultMaxDepth)),
      max_result_size_(options.max_result_size.value_or(Options::kDefaultMaxResultSize)),
      checks_(options.timeout.has_value() || options.cancel != nullptr || options.interrupt.check != nullptr),
      counts_nodes_(options.timeout.has_value() || options.cancel != nullptr),
      counts_repeats_(checks_ && !counts_nodes_), limit_unasked_(counts_nodes_), deadline_(options_), tracer_(tracer),
      shared_(std::move(shared)) {
    if (checks_) {
        // The evaluator's own check: the deadline, with the time its depth needs to unwind.
        poll_.context = this;
        poll_.check = poll_check;
        // With a limit the first node asks it at once; the host's interrupt can wait its turn.
        if (counts_nodes_) poll_.countdown = 1;
        if (shared_) shared_->poll = &poll_;
    }
    if (options.seed) random_ = random_state_of(*options.seed);
}

Evaluator::~Evaluator() {
    if (shared_ && shared_->poll == &poll_) shared_->poll = nullptr;
    // What the evaluator keeps of its own goes first; then whatever cycles the caller does not
    // hold are freed, every frame looked into.
    if (rare_) rare_->constants.clear();
    cycles_.finish();
}

Evaluator::Rare& Evaluator::rare() {
    if (!rare_) rare_.reset(new Rare());
    return *rare_;
}

void Evaluator::RareDeleter::operator()(Rare* r) const noexcept { delete r; }

Error located_at(Error e, const ast::Node& node) {
    e.set_position(node.position);
    e.set_span(node.span);
    return e;
}

bool stops_evaluation(const Error& e) noexcept { return e.code() == "D1012" || e.code() == "U1003" || interrupts(e); }

Error with_value(Error e, const Value& v, value::Poll& poll, std::string_view name) {
    if (stops_evaluation(e)) return e;
    if (auto stop = value::attach_value(e, name, v, &poll)) return std::move(*stop);
    return e;
}

Result<Value> Evaluator::eval(const ast::Node& node, const Value& input, Frame& frame) {
    if (tracer_) [[unlikely]]
        return eval_traced(node, input, frame);
    // Shortcuts with the outcome of the steps below: the node's checks, then its value.
    switch (node.shortcut) {
        case ast::Shortcut::None: break;
        case ast::Shortcut::Literal:
            if (auto e = node_checks()) [[unlikely]]
                return std::unexpected(std::move(*e));
            return literal(node);
        case ast::Shortcut::Fields:
            if (node.kind == ast::NodeKind::Name) {
                if (input.is_array()) break;
                if (auto e = node_checks()) [[unlikely]]
                    return std::unexpected(std::move(*e));
                Value r;
                if (input.is_object()) {
                    poll_.weigh_bytes(value::field_bytes(node.text));
                    r = value::read_field(input.as_object(), node.text);
                }
                if (r.is_array()) [[unlikely]]
                    return finish(node, std::move(r), frame);
                return r;
            }
            // The path's own shortcut, which it takes below the depth limit.
            if (depth_ + 1 < max_depth_) {
                if (auto e = node_checks()) [[unlikely]]
                    return std::unexpected(std::move(*e));
                if (std::optional<Value> r = field_shortcut(*this, node, input, frame)) return std::move(*r);
            }
            break;
        case ast::Shortcut::Constant:
            if (depth_ + 1 + node.height <= max_depth_) return constant(node, input, frame);
            break;
    }
    if (stack::low()) [[unlikely]]
        return stack::on_new_segment([&] { return eval_inner(node, input, frame); });
    return eval_inner(node, input, frame);
}

Result<Value> Evaluator::constant(const ast::Node& node, const Value& input, Frame& frame) {
    if (rare_)
        if (const auto kept = rare_->constants.find(&node); kept != rare_->constants.end()) {
            if (auto e = node_checks()) [[unlikely]]
                return std::unexpected(std::move(*e));
            return kept->second;
        }
    Value v = QIVRA_TRY(stack::low() ? stack::on_new_segment([&] { return eval_inner(node, input, frame); })
                                     : eval_inner(node, input, frame));
    rare().constants.emplace(&node, v);
    return v;
}

Result<Value> Evaluator::eval_traced(const ast::Node& node, const Value& input, Frame& frame) {
    // The wrapper of a tail call is no node of the record: the call itself is entered where the
    // loop of `apply` makes it, inside the nodes that handed the wrapper on.
    if (node.kind == ast::NodeKind::Lambda && node.lambda->thunk) return eval_inner(node, input, frame);
    tracer_->enter(node, value::InspectValue(input, &poll_));
    const std::size_t mark = handing_;
    Result<Value> outcome = stack::grow([&] { return eval_inner(node, input, frame); });
    if (outcome && value::is_thunk(*outcome)) [[unlikely]] {
        // Its outcome is the tail call's: it stays open until the call is made.
        tracer_->handed_on(node);
        ++handing_;
        return outcome;
    }
    // Nodes inside that handed on a thunk this node did not pass up close with this node's outcome,
    // so that every node still closes inside its parent. (The processing puts no call in tail
    // position under a node that does more with its value, so this is only a safeguard.)
    if (handing_ > mark) [[unlikely]]
        settle(mark, outcome);
    trace_exit(node, outcome);
    return outcome;
}

void Evaluator::trace_exit(const ast::Node& node, const Result<Value>& outcome) {
    if (outcome) {
        value::InspectValue view(*outcome, &poll_);
        tracer_->exit(node, audit::Outcome{&view, nullptr});
    } else {
        tracer_->exit(node, audit::Outcome{nullptr, &outcome.error()});
    }
}

void Evaluator::settle(std::size_t mark, const Result<Value>& outcome) {
    if (handing_ <= mark) return;
    std::optional<value::InspectValue> view;
    if (outcome) view.emplace(*outcome, &poll_);
    const audit::Outcome closing{view ? &*view : nullptr, outcome ? nullptr : &outcome.error()};
    for (; handing_ > mark; --handing_) tracer_->exit_open(closing);
}

std::optional<Error> Evaluator::node_checks_slow() {
    if (depth_ >= max_depth_) return Error("D1011").with("value", static_cast<std::uint64_t>(max_depth_));
    if (shared_ && shared_->failed) [[unlikely]]
        return shared_->failure_error();
    if (counts_nodes_) [[unlikely]]
        return poll_.step();
    return std::nullopt;
}

Result<Value> Evaluator::eval_inner(const ast::Node& node, const Value& input, Frame& frame) {
    DepthGuard depth(*this);
    if (depth_ > max_depth_) [[unlikely]]
        return std::unexpected(Error("D1011").with("value", static_cast<std::uint64_t>(max_depth_)));
    if (shared_ && shared_->failed) [[unlikely]]
        return std::unexpected(shared_->failure_error());
    // The clock is read every few thousand nodes, not at each (the loops inside a node poll too).
    // The host's interrupt alone counts where work repeats instead (see repeat_step).
    if (counts_nodes_) [[unlikely]]
        if (auto e = poll_.step()) return std::unexpected(std::move(*e));

    Result<Value> v = dispatch(node, input, frame);
    if (!v) [[unlikely]] {
        stack::prefetch_callers();
        return v;
    }
    return finish(node, std::move(*v), frame);
}

Result<Value> Evaluator::finish(const ast::Node& node, Value v, Frame& frame) {
    const ast::Attrs& attrs = node.attrs;
    for (const ast::Stage& predicate : attrs.predicates) v = QIVRA_TRY(filter(predicate, std::move(v), frame));
    if (attrs.group && node.kind != ast::NodeKind::Path)
        v = QIVRA_TRY(group(node, attrs.group->pairs, std::move(v), frame));

    // A sequence collapses: empty to undefined, one item (unless kept) to that item.
    if (v.is_array()) {
        value::ArrayData& a = v.as_array();
        if (a.has(value::flags::kSequence) && !a.has(value::flags::kTupleStream)) {
            if (attrs.keep_array) a.flags |= value::flags::kKeepSingleton;
            Items& items = a.items();
            if (items.empty()) return Value();
            if (items.size() == 1 && !a.has(value::flags::kKeepSingleton)) return only_item(a, items);
        }
    }
    return v;
}

Result<Value> Evaluator::dispatch(const ast::Node& node, const Value& input, Frame& frame) {
    using ast::NodeKind;
    switch (node.kind) {
        case NodeKind::Path: return path(node, input, frame);
        case NodeKind::Binary: return binary(node, input, frame);
        case NodeKind::Negate: return negate(node, input, frame);
        case NodeKind::ArrayCons: return array_constructor(node, input, frame);
        case NodeKind::ObjectCons: return object_constructor(node, input, frame);
        case NodeKind::Name: return value::lookup(input, node.text, &poll_);
        case NodeKind::Variable: return variable(node.text, input, frame);
        case NodeKind::String: return Value::string(node.symbol.handle());
        case NodeKind::Number: return Value::number(node.number);
        case NodeKind::Bool: return Value::boolean(node.flag);
        case NodeKind::Null: return Value::null();
        case NodeKind::Regex: return regex_literal(node);
        case NodeKind::Wildcard: return wildcard(input);
        case NodeKind::Descendants: return descendants(input);
        case NodeKind::Parent: return lookup(frame, node.text);
        case NodeKind::Condition: return condition(node, input, frame);
        case NodeKind::Coalesce: return coalesce(node, input, frame);
        case NodeKind::Block: return block(node, input, frame);
        case NodeKind::Bind: return bind_node(node, input, frame);
        case NodeKind::Apply: return apply_expression(node, input, frame);
        case NodeKind::Call: return call(node, input, frame, nullptr);
        case NodeKind::Partial: return partial(node, input, frame);
        case NodeKind::Placeholder:
        case NodeKind::Sort: return Value();
        case NodeKind::Lambda: return lambda_value(node, input, frame);
        case NodeKind::Transform: return transform_value(node, frame);
        case NodeKind::Error: return std::unexpected(Error::syntax_errors(node.span));
    }
    return Value();
}

Result<Value> Evaluator::negate(const ast::Node& node, const Value& input, Frame& frame) {
    Value v = QIVRA_TRY(eval(node.operand(), input, frame));
    if (v.is_undefined()) return v;
    if (v.is_number()) {
        double n = v.as_number();
        if (std::isinf(n)) return std::unexpected(located_at(Error("D1001").with("value", json::Value()), node));
        if (!std::isnan(n)) return Value::number(-n);
    }
    return std::unexpected(located_at(with_value(Error("D1002").with("token", "-"), v, poll_), node));
}

Result<Value> Evaluator::condition(const ast::Node& node, const Value& input, Frame& frame) {
    bool holds;
    {
        Value c = QIVRA_TRY(eval(node.condition(), input, frame));
        auto truth = value::boolean(c, &poll_);
        if (!truth) return std::unexpected(located_at(std::move(truth.error()), node));
        holds = truth->value_or(false);
    }
    const ast::Node* otherwise = node.otherwise();
    if (tracer_) tracer_->branch(node, holds ? 0 : otherwise ? 1 : 2);
    if (holds) return eval(node.then(), input, frame);
    if (otherwise) return eval(*otherwise, input, frame);
    return Value();
}

Result<Value> Evaluator::coalesce(const ast::Node& node, const Value& input, Frame& frame) {
    Value left = QIVRA_TRY(eval(node.lhs(), input, frame));
    bool use_left;
    if (node.flag) {
        use_left = !left.is_undefined();
    } else {
        auto truth = value::boolean(left, &poll_);
        if (!truth) return std::unexpected(located_at(std::move(truth.error()), node));
        use_left = truth->value_or(false);
    }
    if (tracer_) tracer_->branch(node, use_left ? 0 : 1);
    if (use_left) return left;
    left = Value();
    return eval(node.rhs(), input, frame);
}

Result<Value> Evaluator::block(const ast::Node& node, const Value& input, Frame& frame) {
    Rc<Frame> scope;
    Frame* run_in = &frame;
    if (node.flag) {
        scope = open_scope(frame);
        run_in = scope.get();
    }
    Value last;
    const ast::Node* const final_step = node.children.empty() ? nullptr : node.children.back().get();
    for (const ast::NodePtr& e : node.children) {
        Result<Value> v = eval(*e, input, *run_in);
        if (!v) [[unlikely]] {
            // The evaluation may go on (a host that catches the error): the scope ends all the same.
            if (scope) end_scope(scope, Value());
            return v;
        }
        // A value just bound in a running scope, which the block gives back no more: the scope
        // holds it, and it is no possible root of a cycle until the scope ends.
        if (e->kind == ast::NodeKind::Bind && e.get() != final_step && e->lhs().kind == ast::NodeKind::Variable &&
            (run_in->gc & value::gc::kOpen)) {
            v->release_bound();
            continue;
        }
        last = std::move(*v);
    }
    if (scope) end_scope(scope, last);
    return last;
}

Result<Value> Evaluator::bind_node(const ast::Node& node, const Value& input, Frame& frame) {
    Value v = QIVRA_TRY(eval(node.rhs(), input, frame));
    const ast::Node& target = node.lhs();
    if (target.kind == ast::NodeKind::Variable) {
        if (tracer_) tracer_->bind(node, target.text, value::InspectValue(v, &poll_));
        bind(frame, target.symbol.handle(), v);
    }
    return v;
}

namespace {

// Whether `v` is a function made in `scope` or in a scope a few levels below it.
bool closes_over(const Value& v, const Frame& scope) noexcept {
    if (!v.is_function()) return false;
    const Frame* over = value::frame_made_in(v.as_function());
    for (int level = 0; over && level < 4; ++level, over = over->parent.get())
        if (over == &scope) return true;
    return false;
}

constexpr std::size_t kLooked = 4;

// Whether `v` is a function made in `scope` (or a few levels below), or holds one among its first
// or last few items.
bool holds_scope(const Value& v, const Frame& scope) noexcept {
    if (v.is_function()) return closes_over(v, scope);
    if (v.is_array()) {
        const value::ArrayData& a = v.as_array();
        if (a.lazy || a.host) return false;
        const std::size_t n = a.stored.size();
        for (std::size_t i = 0; i < n && i < kLooked; ++i)
            if (closes_over(a.stored[i], scope)) return true;
        for (std::size_t i = n > kLooked ? n - kLooked : n; i < n; ++i)
            if (closes_over(a.stored[i], scope)) return true;
        return false;
    }
    if (v.is_object()) {
        const value::ObjectData& o = v.as_object();
        if (o.pending || o.host) return false;
        std::size_t looked = 0;
        for (const auto& e : o.entries) {
            if (closes_over(e.value, scope)) return true;
            if (++looked == kLooked) break;
        }
    }
    return false;
}

}  // namespace

bool Evaluator::gives_back_scope(const Value& result, const Frame& scope) noexcept {
    if (holds_scope(result, scope)) return true;
    // A call handed on holds the scope it runs in, whose bindings (and those around it) may hold
    // this one: the list that a recursion passes on, of functions made at each level, say.
    if (!value::is_thunk(result)) return false;
    const Frame* over = value::function_as<value::LambdaFunction>(result.as_function()).frame.get();
    for (int level = 0; over && level < 2; ++level, over = over->parent.get()) {
        std::size_t looked = 0;
        for (const auto& e : over->bindings.entries()) {
            if (holds_scope(e.value, scope)) return true;
            if (++looked == kLooked) break;
        }
    }
    return false;
}

Rc<Frame> Evaluator::child(Frame& parent) { return Frame::make_child(parent); }

void Evaluator::bind(Frame& frame, Str name, Value v) { frame.bindings.insert(std::move(name), std::move(v)); }

Value Evaluator::lookup(Frame& frame, std::string_view name) {
    Frame* f = &frame;
    while (true) {
        if (const Value* v = f->bindings.find(name)) {
            // A running scope holds the frames around it too, until it ends.
            if (v->kind() >= value::Kind::Array && (frame.gc & value::gc::kOpen))
                value::gc::read_from_binding(v->payload());
            return *v;
        }
        if (!f->parent) break;
        f = f->parent.get();
    }
    if (name == "$") return f->input;
    return builtin(*f, name);
}

Value context_item(const Value& input) {
    if (input.is_array() && input.as_array().has(value::flags::kOuterWrapper)) {
        Items& items = input.as_array().items();
        return items.empty() ? Value() : items[0];
    }
    return input;
}

Value Evaluator::variable(std::string_view name, const Value& input, Frame& frame) {
    if (name.empty()) return context_item(input);
    // Each frame on the way compares the name with its keys of the same length.
    poll_.weigh_bytes(value::field_bytes(name));
    return lookup(frame, name);
}

}  // namespace qivra_core::eval
