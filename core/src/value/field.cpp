// Field lookup, the wildcard "*" and the descendants "**": moving from a value to the values in it.
//
// None of these evaluates a node or takes a frame. Nested arrays are walked with an explicit list
// of positions; only the descendant walk recurses (bounded at 1000 levels, on fresh stack segments
// when the native stack runs low).
#include "value/field.hpp"

#include "eval/eval.hpp"
#include "value/lazy.hpp"
#include "value/output.hpp"
#include "base/stack.hpp"

namespace qivra_core::functions {

namespace {

using value::Items;
using value::Value;

// Appends what `v` contributes to a lookup over an array: nothing for undefined, the items of an
// array (one level), else the value itself.
void contribute(Items& out, Value v) {
    if (v.is_undefined()) return;
    if (v.is_array()) {
        const Items& items = v.as_array().items();
        out.insert(out.end(), items.begin(), items.end());
        return;
    }
    out.push_back(std::move(v));
}

Value field_of(const Value& item, std::string_view name) {
    return item.is_object() ? value::read_field(item.as_object(), name) : Value();
}

}  // namespace

// Calls visit(item) for every value inside the array `a` that is not itself an array, depth first,
// in order. Nested arrays are entered in place; the list of positions to go back to is allocated
// only when a nested array is met. The first error of `visit` ends the walk.
template <class Visit>
Result<void> for_each_leaf(const Value& a, Visit&& visit) {
    struct Position {
        const Items* items;
        std::size_t next;
    };
    Vec<Position> nested;
    const Items* items = &a.as_array().items();
    std::size_t i = 0;
    while (true) {
        if (i == items->size()) {
            if (nested.empty()) return {};
            items = nested.back().items;
            i = nested.back().next;
            nested.pop_back();
            continue;
        }
        const Value& item = (*items)[i++];
        if (item.is_array()) {
            nested.push_back(Position{items, i});
            items = &item.as_array().items();
            i = 0;
            continue;
        }
        QIVRA_CHECK(visit(item));
    }
}

Value lookup(const Value& input, std::string_view name) {
    if (input.is_object()) return value::read_field(input.as_object(), name);
    if (!input.is_array()) return Value();

    // Items that are arrays are entered in place, to any depth.
    Items out;
    (void)for_each_leaf(input, [&](const Value& item) -> Result<void> {
        contribute(out, field_of(item, name));
        return {};
    });
    return Value::sequence(std::move(out));
}

}  // namespace qivra_core::functions

namespace qivra_core::eval {

namespace {

using value::kMaxNesting;

Error nested_too_deep() { return Error("U1001").with("message", value::kNestingMessage); }

Result<void> push_within(Items& results, const Value& v, std::size_t limit) {
    if (results.size() >= limit) return std::unexpected(array_limit_error(limit));
    results.push_back(v);
    return {};
}

// Appends every value inside the array `a` that is not itself an array, depth first, in order.
Result<void> flatten_into(Items& out, const Value& a, std::size_t limit) {
    return functions::for_each_leaf(a, [&](const Value& item) { return push_within(out, item, limit); });
}

// Pre-order: an object before its values; arrays are transparent.
Result<void> recurse_descendants(const Value& v, Items& results, std::size_t limit, std::size_t depth) {
    if ((v.is_array() || v.is_object()) && depth >= kMaxNesting) return std::unexpected(nested_too_deep());
    return stack::nest(depth + 1, [&]() -> Result<void> {
        if (v.is_array()) {
            for (const Value& item : v.as_array().items()) QIVRA_CHECK(recurse_descendants(item, results, limit, depth + 1));
            return {};
        }
        QIVRA_CHECK(push_within(results, v, limit));
        if (v.is_object())
            for (const auto& e : v.as_object().borrow())
                QIVRA_CHECK(recurse_descendants(e.value, results, limit, depth + 1));
        return {};
    });
}

}  // namespace

Result<Value> Evaluator::wildcard(const Value& input) {
    const Value* v = &input;
    if (v->is_array() && v->as_array().has(value::flags::kOuterWrapper) && !v->as_array().items().empty())
        v = &v->as_array().items()[0];

    Items out;
    bool saw_array = false;
    auto member = [&](const Value& m) -> Result<void> {
        if (m.is_array()) {
            saw_array = true;
            return flatten_into(out, m, max_array_length_);
        }
        out.push_back(m);
        return {};
    };
    if (v->is_object()) {
        const value::Entries& entries = v->as_object().borrow();
        out.reserve(entries.size());
        for (const auto& e : entries) QIVRA_CHECK(member(e.value));
    } else if (v->is_array()) {
        const Items& items = v->as_array().items();
        out.reserve(items.size());
        for (const Value& item : items) QIVRA_CHECK(member(item));
    }
    return Value::array_with_flags(std::move(out), saw_array ? 0 : value::flags::kSequence);
}

Result<Value> Evaluator::descendants(const Value& input) {
    if (input.is_undefined()) return Value();
    Items results;
    QIVRA_CHECK(recurse_descendants(input, results, max_array_length_, 0));
    if (results.size() == 1) return std::move(results[0]);
    return Value::sequence(std::move(results));
}

}  // namespace qivra_core::eval
