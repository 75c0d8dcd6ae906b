// Function calls and the application of function values: call nodes, the tail-call loop, one
// application by kind, lambda values, and the entry of built-ins and hosts calling back into
// function values.
#include <cmath>

#include "base/stack.hpp"
#include "eval/eval.hpp"
#include "eval/function_values.hpp"
#include "eval/native.hpp"
#include "value/field.hpp"
#include "value/truth.hpp"

namespace qivra_core::eval {

using value::function_as;
using value::FunctionKind;
using value::is_thunk;
using value::kind_of;

namespace {

Error depth_error(std::size_t max_depth) { return Error("D1011").with("value", static_cast<std::uint64_t>(max_depth)); }

// An error out of an application takes the call's place when it has none, and the callee's name.
Error locate_call(Error e, const ast::Node& at, std::optional<std::string_view> name) {
    if (!e.position()) {
        e.set_position(at.position);
        e.set_span(at.span);
    }
    if (name && !e.detail("token")) e.with("token", *name);
    return e;
}

// The callee of a call, let go of after it: one read from a binding of the frame the call was
// made in, still there, is no possible root of a cycle (the evaluation holds that frame, and
// whatever ends the binding notes it). Such as a function handed to a built-in's function. One
// bound further out is noted once and stays noted: no search at every call.
void let_go_of_callee(Evaluator& e, Value& function, const ast::Node& procedure, const Frame& frame) noexcept {
    if (procedure.kind != ast::NodeKind::Variable || !function.is_function()) return;
    const value::FunctionData& fd = function.as_function();
    if (fd.refs == kImmortal || fd.refs == 1 || (fd.gc & (value::gc::kNoted | value::gc::kAcyclic)) != 0) return;
    const std::string_view name = procedure.text;
    e.poller().weigh_bytes(value::field_bytes(name));
    const Value* bound = frame.bindings.find(name);
    if (bound && bound->is_function() && &bound->as_function() == &fd) function.release_bound();
}

// A call node: the procedure, the T1005 hint, the arguments (after `first`), then the application.
// A tail call (from the loop of `apply`) makes one application and leaves its thunks to the loop.
template <bool Tail>
Result<Value> invoke(Evaluator& e, const ast::Node& node, const Value& input, Frame& frame, const Value* first) {
    const ast::Node& procedure = node.procedure();
    Value function = QIVRA_TRY(e.eval(procedure, input, frame));
    const std::optional<std::string_view> name = procedure_name(procedure);
    if (function.is_undefined() && names_truthy_variable(e, procedure, frame))
        return std::unexpected(located_at(Error("T1005").with("token", *name), node));

    const auto arguments = node.arguments();
    Items args;
    args.reserve(arguments.size() + (first ? 1 : 0));
    if (first) args.push_back(*first);
    for (const ast::NodePtr& a : arguments) args.push_back(QIVRA_TRY(e.eval(*a, input, frame)));

    Result<Value> outcome = Tail ? e.apply_inner(function, std::move(args), input, frame)
                                 : e.apply(function, std::move(args), input, frame);
    let_go_of_callee(e, function, procedure, frame);
    if (!outcome) [[unlikely]]
        return std::unexpected(locate_call(std::move(outcome.error()), node, name));
    return outcome;
}

}  // namespace

std::optional<std::string_view> procedure_name(const ast::Node& procedure) noexcept {
    if (procedure.kind == ast::NodeKind::Variable) return std::string_view(procedure.text);
    if (procedure.kind == ast::NodeKind::Path && !procedure.children.empty()) {
        const ast::Node& step = *procedure.children[0];
        if (step.kind == ast::NodeKind::Name || step.kind == ast::NodeKind::Variable)
            return std::string_view(step.text);
    }
    return std::nullopt;
}

bool names_truthy_variable(Evaluator& evaluator, const ast::Node& procedure, Frame& frame) {
    if (procedure.kind != ast::NodeKind::Path || procedure.children.empty()) return false;
    const ast::Node& step = *procedure.children[0];
    if (step.kind != ast::NodeKind::Name) return false;
    return value::loosely_true(evaluator.lookup(frame, step.text));
}

Result<Value> Evaluator::call(const ast::Node& node, const Value& input, Frame& frame, const Value* first) {
    return invoke<false>(*this, node, input, frame, first);
}

// The call a thunk hands on runs in the scope it was written in, which ended as it handed the call
// on: that scope runs once more, held here, and ends with the call's value. The thunk is let go of.
inline Result<Value> Evaluator::tail_call(Value& thunk, const value::LambdaFunction& t, const ast::Node& body) {
    if (t.frame->gc & value::gc::kOpen) return invoke<true>(*this, body, t.input, *t.frame, nullptr);
    // Taken over from a thunk held here alone, which is let go of as soon as the call is made.
    Rc<Frame> scope = thunk.as_function().refs == 1 ? std::move(const_cast<value::LambdaFunction&>(t).frame) : t.frame;
    scope->gc |= value::gc::kOpen;
    Result<Value> result = invoke<true>(*this, body, t.input, *scope, nullptr);
    // The thunk (which holds the body) lets go of the scope while it runs: no possible root.
    thunk = Value();
    const Value none;
    end_tail_scope(scope, result ? *result : none);
    return result;
}

Result<Value> Evaluator::apply(const Value& function, Items args, const Value& input, Frame& frame) {
    if (tracer_) [[unlikely]]
        return apply_traced(function, std::move(args), input, frame);
    if (repeat_due()) [[unlikely]]
        QIVRA_STOP(repeat_check());
    Value result = QIVRA_TRY(apply_inner(function, std::move(args), input, frame));
    // A lambda whose body ends in a call returns that call as a thunk instead of making it, so
    // chains of tail calls run here without nesting.
    while (is_thunk(result)) {
        Value thunk = std::move(result);
        const auto& t = function_as<value::LambdaFunction>(thunk.as_function());
        const ast::Node& body = *t.def->body;
        if (body.kind != ast::NodeKind::Call) return thunk;
        // A call whose value is filtered, grouped or kept as an array is finished by its node.
        const ast::Attrs& attrs = body.attrs;
        if (!attrs.predicates.empty() || attrs.group || attrs.keep_array) return eval(body, t.input, *t.frame);
        if (repeat_due()) [[unlikely]]
            QIVRA_STOP(repeat_check());
        result = QIVRA_TRY(tail_call(thunk, t, body));
    }
    return result;
}

// The same loop, reported as if each tail call had been made where it was written: its Call node
// opens inside the innermost node that handed its thunk on, and that node with all the others
// (the condition, the block, the lambda's body, the calls that handed on a thunk in turn) closes
// with the outcome of the last call. The evaluation itself is that of the untraced loop: no native
// stack, no depth and no memory per tail call; only the tracer sees the open nodes grow, and the
// audit keeps no more of them than it can record.
Result<Value> Evaluator::apply_traced(const Value& function, Items args, const Value& input, Frame& frame) {
    if (repeat_due()) [[unlikely]]
        QIVRA_STOP(repeat_check());
    const std::size_t mark = handing_;
    Result<Value> result = apply_inner(function, std::move(args), input, frame);
    while (result && is_thunk(*result)) {
        if (repeat_due()) [[unlikely]]
            if (auto stop = repeat_check()) {
                result = std::unexpected(std::move(*stop));
                break;
            }
        const Value thunk = std::move(*result);
        const auto& t = function_as<value::LambdaFunction>(thunk.as_function());
        const ast::Node& body = *t.def->body;
        if (body.kind != ast::NodeKind::Call) {
            result = thunk;
            break;
        }
        const ast::Attrs& attrs = body.attrs;
        if (!attrs.predicates.empty() || attrs.group || attrs.keep_array) {
            result = eval(body, t.input, *t.frame);
            break;
        }
        tracer_->enter(body, value::InspectValue(t.input, &poll_));
        const std::size_t from = handing_;
        result = invoke<true>(*this, body, t.input, *t.frame, nullptr);
        if (result && is_thunk(*result)) {
            // The callee's body handed on the next call: this call waits for it too.
            tracer_->handed_on(body);
            ++handing_;
            continue;
        }
        if (handing_ > from) [[unlikely]]
            settle(from, result);
        trace_exit(body, result);
    }
    settle(mark, result);
    return result;
}

Result<Value> Evaluator::apply_inner(const Value& function, Items args, const Value& input, Frame& frame) {
    if (!function.is_function()) return std::unexpected(Error("T1006"));
    const value::FunctionData& f = function.as_function();
    switch (kind_of(f)) {
        case FunctionKind::Lambda: {
            const auto& l = function_as<value::LambdaFunction>(f);
            const ast::LambdaDef& def = *l.def;
            if (l.validate && def.signature) args = QIVRA_TRY(def.signature->validate(std::move(args), input, &poll_));
            return apply_lambda(l, std::move(args));
        }
        case FunctionKind::Native: {
            const eval::Native& n = *function_as<value::NativeFunction>(f).native;
            if (n.signature) args = QIVRA_TRY(n.signature->validate(std::move(args), input, &poll_));
            const eval::Call call{input, frame};
            Value v = QIVRA_TRY(n.fn(*this, std::move(args), call));
            return check_size(std::move(v));
        }
        case FunctionKind::Host: {
            const auto& h = function_as<value::HostFunctionValue>(f);
            // A parameter left to the context gets what `$` names there: at the top of an
            // evaluation over an array, the array rather than its wrapper. (Built-ins see the
            // wrapper and deal with it themselves.)
            if (h.signature) args = QIVRA_TRY(h.signature->validate(std::move(args), context_item(input), &poll_));
            Value v = QIVRA_TRY(call_host(h, std::move(args), input, frame));
            return check_size(std::move(v));
        }
        case FunctionKind::Partial:
            return apply_partial(function_as<value::PartialFunction>(f), std::move(args), input, frame);
        case FunctionKind::Transform:
            return apply_transform(function_as<value::TransformFunction>(f), std::move(args), input);
        case FunctionKind::Composed: {
            // second(first(x)), each applied as a nested application with an undefined input.
            const auto& c = function_as<value::ComposedFunction>(f);
            args.resize(1);
            auto nested = [&](const Value& fn, Items a) -> Result<Value> {
                if (auto e = node_checks()) return std::unexpected(std::move(*e));
                DepthGuard depth(*this);
                return stack::grow([&] { return apply(fn, std::move(a), Value(), frame); });
            };
            Value mid = QIVRA_TRY(nested(c.first, std::move(args)));
            Items next;
            next.reserve(1);
            next.push_back(std::move(mid));
            return nested(c.second, std::move(next));
        }
        case FunctionKind::Regex: return apply_regex(function_as<value::RegexFunction>(f), args);
        case FunctionKind::RegexNext: return apply_regex_next(function_as<value::RegexNextFunction>(f));
    }
    return std::unexpected(Error("T1006"));
}

Result<Value> Evaluator::apply_lambda(const value::LambdaFunction& l, Items args) {
    const ast::LambdaDef& def = *l.def;
    Rc<Frame> scope = open_scope(*l.frame);
    const std::size_t given = args.size();
    if (l.params) {
        const Vec<Str>& names = *l.params;
        scope->bindings.reserve(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) bind(*scope, names[i], i < given ? std::move(args[i]) : Value());
    } else {
        scope->bindings.reserve(def.params.size());
        for (std::size_t i = 0; i < def.params.size(); ++i)
            bind(*scope, def.params[i].handle(), i < given ? std::move(args[i]) : Value());
    }
    args = Items();
    // One outcome returned, so that it is made in place.
    Result<Value> outcome = eval(*def.body, l.input, *scope);
    const Value none;
    end_scope(scope, outcome ? *outcome : none);
    return outcome;
}

Result<Value> Context::callback(const Value& function, Items args, Frame& frame) {
    return static_cast<Evaluator&>(*this).callback(function, std::move(args), frame);
}

Result<Value> Evaluator::callback(const Value& function, Items args, Frame& frame) {
    DepthGuard depth(*this);
    return stack::grow([&]() -> Result<Value> {
        if (depth_ > max_depth_) [[unlikely]]
            return std::unexpected(depth_error(max_depth_));
        if (shared_ && shared_->failed) [[unlikely]]
            return std::unexpected(shared_->failure_error());
        if (checks_) [[unlikely]]
            if (auto e = poll_.step()) return std::unexpected(std::move(*e));
        // The caller's item may be all that holds the function; keep it for the application.
        const Value held = function;
        return apply(held, std::move(args), Value::null(), frame);
    });
}

Value Evaluator::lambda_value(const ast::Node& node, const Value& input, Frame& frame) {
    collect_if_due();
    return value::make_function<value::LambdaFunction>([&](value::LambdaFunction& l) {
        l.input = input;
        l.def = node.lambda;
        l.frame = Rc<Frame>::share(&frame);
    });
}

value::Items hof_args(const value::Value& function, value::Value item, value::Value index, value::Value array) {
    const std::size_t n = arity(function).value_or(1);
    value::Items args;
    args.reserve(n < 2 ? 1 : n == 2 ? 2 : 3);
    args.push_back(std::move(item));
    if (n >= 2) args.push_back(std::move(index));
    if (n >= 3) args.push_back(std::move(array));
    return args;
}

}  // namespace qivra_core::eval
