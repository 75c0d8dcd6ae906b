// The wildcard "*" and the descendants "**": the values directly inside a value, and every value
// below it. Nested arrays are walked with an explicit list of positions; only the descendant walk
// recurses (bounded at 1000 levels, on fresh stack segments when the native stack runs low).
#include "base/stack.hpp"
#include "eval/eval.hpp"
#include "value/field.hpp"
#include "value/lazy.hpp"
#include "value/output.hpp"

namespace qivra_core::eval {

namespace {

Error nested_too_deep() { return Error("U1001").with("message", limits::kNestingMessage); }

Result<void> push_within(Items& results, const Value& v, std::size_t limit) {
    if (results.size() >= limit) return std::unexpected(array_limit_error(limit));
    results.push_back(v);
    return {};
}

// Appends every value inside the array `a` that is not itself an array, depth first, in order.
Result<void> flatten_into(Items& out, const Value& a, std::size_t limit, value::Poll& poll) {
    return value::for_each_leaf(
        a, [&](const Value& item) { return push_within(out, item, limit); }, &poll);
}

// Pre-order: an object before its values; arrays are transparent.
Result<void> recurse_descendants(const Value& v, Items& results, std::size_t limit, std::size_t depth,
                                 value::Poll& poll) {
    if ((v.is_array() || v.is_object()) && depth >= limits::kMaxNesting) return std::unexpected(nested_too_deep());
    QIVRA_STOP(poll.step());
    return stack::nest(depth + 1, [&]() -> Result<void> {
        if (v.is_array()) {
            for (const Value& item : v.as_array().items())
                QIVRA_CHECK(recurse_descendants(item, results, limit, depth + 1, poll));
            return {};
        }
        QIVRA_CHECK(push_within(results, v, limit));
        if (v.is_object())
            for (const auto& e : v.as_object().borrow())
                QIVRA_CHECK(recurse_descendants(e.value, results, limit, depth + 1, poll));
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
            return flatten_into(out, m, max_array_length_, poll_);
        }
        QIVRA_POLL(*this);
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
    QIVRA_CHECK(recurse_descendants(input, results, max_array_length_, 0, poll_));
    if (results.size() == 1) return std::move(results[0]);
    return Value::sequence(std::move(results));
}

}  // namespace qivra_core::eval
