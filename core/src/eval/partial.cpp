// Partial application "f(a, ?)", the application operator "~>" with its composition of two
// functions, and transforms "| pattern | update, delete |".
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/immortal.hpp"
#include "base/stack.hpp"
#include "eval/eval.hpp"
#include "eval/function_values.hpp"
#include "eval/native.hpp"
#include "value/field.hpp"

namespace qivra_core::eval {

using value::function_as;
using value::FunctionKind;
using value::kind_of;

namespace {

using Slots = Vec<std::optional<Value>>;

// Slot i of `given`, or a slot filled with undefined past its end.
std::optional<Value> given_or_undefined(Slots& given, std::size_t i) {
    return i < given.size() ? std::move(given[i]) : std::optional<Value>(Value());
}

Value partial_of(const Value& inner, Slots slots) {
    return value::make_function<value::PartialFunction>([&](value::PartialFunction& p) {
        p.slots = std::move(slots);
        p.inner = inner;
    });
}

// A function with `count` argument positions, the given slots filling the first ones.
Value fix_slots(const Value& inner, Slots& given, std::size_t count) {
    Slots slots;
    slots.reserve(count);
    for (std::size_t i = 0; i < count; ++i) slots.push_back(given_or_undefined(given, i));
    return partial_of(inner, std::move(slots));
}

// The argument positions of a partial application of a built-in: one per named parameter, and
// every given one when the signature takes any number of arguments ($zip names none).
std::size_t native_slots(const Native& native, const Slots& given) {
    const std::size_t named = native.params.size();
    if (native.signature && !native.signature->params.empty() &&
        native.signature->params.back().piece.max == signature::kUnbounded)
        return std::max(named, given.size());
    return named;
}

// The steps that evaluating a node takes after its own kind: its filters, its group-by and the
// collapse of a sequence. For a call on the right of "~>", which is made without evaluating its
// node.
Result<Value> finish_node(Evaluator& e, const ast::Node& node, Value v, Frame& frame) {
    return e.finish(node, std::move(v), frame);
}

using Identities = boost::unordered_flat_set<const void*, boost::hash<const void*>, std::equal_to<const void*>,
                                             Allocator<const void*>>;

// A copy of `v` that shares no array or object with it (for a clone function that may return
// data the evaluation did not make).
Result<Value> own_copy(const Value& v, std::size_t depth, value::Poll& poll) {
    if (v.is_array()) {
        value::ArrayData& a = v.as_array();
        const Items& items = a.items();
        Items out;
        out.reserve(items.size());
        QIVRA_CHECK(stack::nest(depth + 1, [&]() -> Result<void> {
            for (const Value& item : items) {
                QIVRA_STOP(poll.step());
                out.push_back(QIVRA_TRY(own_copy(item, depth + 1, poll)));
            }
            return {};
        }));
        return Value::array_with_flags(std::move(out), a.flags);
    }
    if (v.is_object()) {
        const value::Entries& entries = v.as_object().borrow();
        value::Entries out;
        out.reserve(entries.size());
        QIVRA_CHECK(stack::nest(depth + 1, [&]() -> Result<void> {
            for (const auto& e : entries) {
                QIVRA_STOP(poll.step());
                out.push_unique(e.key, QIVRA_TRY(own_copy(e.value, depth + 1, poll)));
            }
            return {};
        }));
        return Value::object(std::move(out));
    }
    return v;
}

// Whether applying `clone` gives values made for the application alone.
bool makes_fresh_values(const Value& clone) noexcept {
    const value::FunctionData& f = clone.as_function();
    switch (kind_of(f)) {
        case FunctionKind::Native:
        case FunctionKind::Host: return true;
        case FunctionKind::Partial: {
            const Value& inner = function_as<value::PartialFunction>(f).inner;
            const FunctionKind k = kind_of(inner.as_function());
            return k == FunctionKind::Native || k == FunctionKind::Host;
        }
        default: return false;
    }
}

// The objects of the copy: only these may be changed.
Result<Identities> objects_within(const Value& root, value::Poll& poll) {
    Identities seen;
    Vec<const Value*> todo{&root};
    while (!todo.empty()) {
        QIVRA_STOP(poll.step());
        const Value* v = todo.back();
        todo.pop_back();
        if (v->is_array()) {
            if (!seen.insert(v->payload()).second) continue;
            for (const Value& item : v->as_array().items()) todo.push_back(&item);
        } else if (v->is_object()) {
            if (!seen.insert(v->payload()).second) continue;
            for (const auto& e : v->as_object().borrow()) todo.push_back(&e.value);
        }
    }
    return seen;
}

// Whether `target` can be met walking from `from`. Unread input cannot hold it and is not read.
Result<bool> reaches(const Value& from, const void* target, value::Poll& poll) {
    Identities seen;
    Vec<const Value*> todo{&from};
    while (!todo.empty()) {
        QIVRA_STOP(poll.step());
        const Value* v = todo.back();
        todo.pop_back();
        if (v->is_object() && v->payload() == target) return true;
        if (v->is_array()) {
            value::ArrayData& a = v->as_array();
            if ((a.lazy && !a.lazy->filled) || a.host == 1) continue;
            if (!seen.insert(v->payload()).second) continue;
            for (const Value& item : a.items()) todo.push_back(&item);
        } else if (v->is_object()) {
            value::ObjectData& o = v->as_object();
            if ((o.pending || o.host) && o.state == value::ObjectState::Unread) continue;
            if (!seen.insert(v->payload()).second) continue;
            for (const auto& e : o.borrow()) todo.push_back(&e.value);
        }
    }
    return false;
}

}  // namespace

const signature::Signature& transform_signature() {
    static const Immortal<signature::Signature> parsed([] {
        auto r = signature::Signature::parse("<(oa):o>");
        if (!r) {
            std::fputs("qivra: the transform signature does not parse\n", stderr);
            std::abort();
        }
        return std::move(*r);
    }());
    return parsed.get();
}

Result<Value> Evaluator::partial(const ast::Node& node, const Value& input, Frame& frame) {
    // The arguments come first, then the procedure.
    const auto arguments = node.arguments();
    Slots given;
    given.reserve(arguments.size());
    for (const ast::NodePtr& a : arguments) {
        if (a->kind == ast::NodeKind::Placeholder) given.emplace_back();
        else given.emplace_back(QIVRA_TRY(eval(*a, input, frame)));
    }
    const ast::Node& procedure = node.procedure();
    Value function = QIVRA_TRY(eval(procedure, input, frame));

    if (function.is_function()) {
        const value::FunctionData& f = function.as_function();
        switch (kind_of(f)) {
            case FunctionKind::Native:
                return fix_slots(function, given, native_slots(*function_as<value::NativeFunction>(f).native, given));
            case FunctionKind::Host: return fix_slots(function, given, function_as<value::HostFunctionValue>(f).arity);
            case FunctionKind::Composed: return fix_slots(function, given, 1);
            case FunctionKind::Lambda: {
                // Given values are bound in a frame of their own; the placeholders' names stay
                // parameters. The definition's signature is no longer checked.
                const auto& l = function_as<value::LambdaFunction>(f);
                Rc<Frame> scope = child(*l.frame);
                auto unbound = std::make_shared<Vec<Str>>();
                auto take = [&](std::size_t i, Str name) {
                    if (i >= given.size()) bind(*scope, std::move(name), Value());
                    else if (!given[i]) unbound->push_back(std::move(name));
                    else bind(*scope, std::move(name), std::move(*given[i]));
                };
                if (l.params) {
                    for (std::size_t i = 0; i < l.params->size(); ++i) take(i, (*l.params)[i]);
                } else {
                    for (std::size_t i = 0; i < l.def->params.size(); ++i) take(i, l.def->params[i].handle());
                }
                return value::make_function<value::LambdaFunction>([&](value::LambdaFunction& p) {
                    p.input = l.input;
                    p.def = l.def;
                    p.frame = std::move(scope);
                    p.params = std::move(unbound);
                    p.validate = false;
                });
            }
            case FunctionKind::Partial: {
                // Open slots take the given ones in order; a given placeholder stays open.
                const auto& p = function_as<value::PartialFunction>(f);
                Slots merged;
                merged.reserve(p.slots.size());
                std::size_t next = 0;
                for (const std::optional<Value>& slot : p.slots)
                    merged.push_back(slot ? slot : given_or_undefined(given, next++));
                return partial_of(p.inner, std::move(merged));
            }
            case FunctionKind::Transform:
            case FunctionKind::Regex:
            case FunctionKind::RegexNext: break;
        }
    } else if (function.is_undefined() && names_truthy_variable(*this, procedure, frame)) {
        return std::unexpected(located_at(Error("T1007").with("token", *procedure_name(procedure)), node));
    }
    Error e("T1008");
    if (auto name = procedure_name(procedure)) e.with("token", *name);
    return std::unexpected(located_at(std::move(e), node));
}

Result<Value> Evaluator::apply_partial(const value::PartialFunction& function, Items supplied, const Value& input,
                                       Frame& frame) {
    Items args;
    args.reserve(function.slots.size());
    std::size_t next = 0;
    for (const std::optional<Value>& slot : function.slots) {
        if (slot) args.push_back(*slot);
        else args.push_back(next < supplied.size() ? std::move(supplied[next++]) : Value());
    }
    supplied = Items();

    const Value& inner = function.inner;
    const Value undefined;
    switch (kind_of(inner.as_function())) {
        case FunctionKind::Native: {
            // The completed list is checked like a direct call's.
            const eval::Native& n = *function_as<value::NativeFunction>(inner.as_function()).native;
            if (n.signature) args = QIVRA_TRY(n.signature->validate(std::move(args), input, &poll_));
            const eval::Call call{undefined, frame};
            Value v = QIVRA_TRY(n.fn(*this, std::move(args), call));
            return check_size(std::move(v));
        }
        case FunctionKind::Host: {
            const auto& h = function_as<value::HostFunctionValue>(inner.as_function());
            Value v = QIVRA_TRY(call_host(h, std::move(args), undefined, frame));
            return check_size(std::move(v));
        }
        case FunctionKind::Composed: return apply(inner, std::move(args), undefined, frame);
        default: return std::unexpected(Error("T1006"));
    }
}

Result<Value> Evaluator::apply_expression(const ast::Node& node, const Value& input, Frame& frame) {
    Value left = QIVRA_TRY(eval(node.lhs(), input, frame));
    const ast::Node& rhs = node.rhs();
    // "x ~> f(a, b)" is "f(x, a, b)", with the call's own filters, group-by and "[]".
    if (rhs.kind == ast::NodeKind::Call) {
        Value v = QIVRA_TRY(call(rhs, input, frame, &left));
        return finish_node(*this, rhs, std::move(v), frame);
    }
    Value function = QIVRA_TRY(eval(rhs, input, frame));
    if (!function.is_function()) return std::unexpected(located_at(with_value(Error("T2006"), function, poll_), node));
    if (left.is_function()) {
        return value::make_function<value::ComposedFunction>([&](value::ComposedFunction& c) {
            c.first = std::move(left);
            c.second = std::move(function);
        });
    }
    Items args;
    args.reserve(1);
    args.push_back(std::move(left));
    Result<Value> outcome = apply(function, std::move(args), Value(), frame);
    if (!outcome) [[unlikely]] {
        Error& e = outcome.error();
        if (!e.position()) {
            e.set_position(node.position);
            e.set_span(node.span);
        }
        if (auto name = procedure_name(rhs); name && !e.detail("token")) e.with("token", *name);
    }
    return outcome;
}

Value Evaluator::transform_value(const ast::Node& node, Frame& frame) {
    collect_if_due();
    return value::make_function<value::TransformFunction>([&](value::TransformFunction& t) {
        t.def = node.transform;
        t.frame = Rc<Frame>::share(&frame);
        t.span = node.span;
        t.position = node.position;
    });
}

Result<Value> Evaluator::apply_transform(const value::TransformFunction& transform, Items args, const Value& input) {
    args = QIVRA_TRY(transform_signature().validate(std::move(args), input, &poll_));
    if (args.empty() || args[0].is_undefined()) return Value();

    Frame& frame = *transform.frame;
    const ast::TransformDef& def = *transform.def;
    Result<Value> outcome = [&]() -> Result<Value> {
        const Value clone = lookup(frame, "clone");
        if (!clone.is_function()) return std::unexpected(Error("T2013"));
        args.resize(1);
        Value copy = QIVRA_TRY(apply(clone, std::move(args), Value(), frame));
        // A clone written in the expression may hand back what it was given, or anything else
        // the evaluation did not make: the transform then works on a copy of its own.
        if (!makes_fresh_values(clone)) copy = QIVRA_TRY(own_copy(copy, 0, poll_));

        Value matched = QIVRA_TRY(eval(*def.pattern, copy, frame));
        if (matched.is_undefined()) return copy;
        const std::span<const Value> targets = matched.is_array() ? std::span<const Value>(matched.as_array().items())
                                                                  : std::span<const Value>(&matched, 1);

        // Only objects of the copy change; the pattern may also reach objects outside it (the
        // input, variables), which stay as they are. Worked out before anything changes.
        std::optional<Identities> within;
        for (const Value& m : targets) {
            if (m.is_object() && m.payload() != copy.payload()) {
                within = QIVRA_TRY(objects_within(copy, poll_));
                break;
            }
        }
        auto changeable = [&](const Value& m) {
            return m.is_object() && (m.payload() == copy.payload() || (within && within->contains(m.payload())));
        };

        for (const Value& m : targets) {
            const bool change = changeable(m);
            Value update = QIVRA_TRY(eval(*def.update, m, frame));
            if (!update.is_undefined()) {
                if (!update.is_object())
                    return std::unexpected(located_at(with_value(Error("T2011"), update, poll_), *def.update));
                if (change) {
                    Vec<std::pair<Str, Value>> entries;
                    const value::Entries& source = update.as_object().borrow();
                    entries.reserve(source.size());
                    for (const auto& e : source) {
                        QIVRA_STOP(poll_.step());
                        entries.emplace_back(e.key, e.value);
                    }
                    for (const auto& e : entries)
                        if (QIVRA_TRY(reaches(e.second, m.payload(), poll_)))
                            return std::unexpected(located_at(
                                Error("U1001").with("message", "The transform would make an object contain itself"),
                                *def.update));
                    value::Entries& target = m.as_object().borrow_mut();
                    // What it takes may hold a function: the collector looks into it again.
                    m.as_object().gc &= static_cast<std::uint8_t>(~value::gc::kAcyclic);
                    for (auto& e : entries) {
                        // Placing a key hashes and compares it.
                        poll_.weigh_bytes(value::field_bytes(e.first.view()));
                        QIVRA_STOP(poll_.step());
                        target.insert(std::move(e.first), std::move(e.second));
                    }
                }
            }
            if (def.remove) {
                Value remove = QIVRA_TRY(eval(*def.remove, m, frame));
                if (remove.is_undefined()) continue;
                const std::span<const Value> names = remove.is_array()
                                                         ? std::span<const Value>(remove.as_array().items())
                                                         : std::span<const Value>(&remove, 1);
                for (const Value& name : names) {
                    QIVRA_STOP(poll_.step());
                    if (!name.is_string())
                        return std::unexpected(located_at(with_value(Error("T2012"), remove, poll_), *def.remove));
                }
                if (change) {
                    value::Entries& target = m.as_object().borrow_mut();
                    for (const Value& name : names) {
                        // Each removal finds the name and re-indexes the object: it weighs as much
                        // as its entries and the name's bytes.
                        poll_.weigh_bytes(value::field_bytes(name.as_string()));
                        if (auto stop = poll_.steps(target.size() + 1)) [[unlikely]]
                            return std::unexpected(std::move(*stop));
                        target.erase(name.as_string());
                    }
                }
            }
        }
        return copy;
    }();
    if (!outcome && !outcome.error().position()) {
        outcome.error().set_position(transform.position);
        outcome.error().set_span(transform.span);
    }
    return outcome;
}

}  // namespace qivra_core::eval
