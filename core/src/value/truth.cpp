// The truth value of values and their conversion to text.
#include "value/truth.hpp"

#include <cmath>

#include "value/lazy.hpp"
#include "value/value_text.hpp"

namespace qivra_core::value {

namespace {

using value::Kind;
using value::Value;

// The error carries a default JSON value in place of the number, since JSON has no way to write an
// infinity.
Error infinite() { return Error("D1001").with("value", json::Value()); }

// The truth value of a value that is not an array; undefined counts as false here.
Result<bool> scalar_truth(const Value& v) {
    switch (v.kind()) {
        case Kind::Undefined:
        case Kind::Null:
        case Kind::Function: return false;
        case Kind::Bool: return v.as_bool();
        case Kind::Number: {
            double n = v.as_number();
            if (std::isinf(n)) return std::unexpected(infinite());
            // NaN needs its own test, because NaN != 0 holds and would otherwise count as true.
            return n != 0 && !std::isnan(n);
        }
        case Kind::String: return !v.as_string().empty();
        // borrow() first reads an object that is still lazy in full, even though only its
        // emptiness matters here.
        case Kind::Object: return !v.as_object().borrow().empty();
        case Kind::Array: return false;  // not reached: arrays are walked by the caller
    }
    return false;
}

}  // namespace

Result<std::optional<bool>> boolean(const Value& value, Poll* poll) {
    const Value* v = &value;
    while (v->is_array() && v->as_array().items().size() == 1) {
        if (poll) QIVRA_STOP(poll->step());
        v = &v->as_array().items()[0];
    }
    // Tested after the unwrapping, so [[undefined]] gives nothing just as undefined does, while in
    // [undefined, 0] it counts as false.
    if (v->is_undefined()) return std::optional<bool>();
    if (!v->is_array()) {
        bool b = QIVRA_TRY(scalar_truth(*v));
        return std::optional<bool>(b);
    }
    // Any item at any depth decides; every item is visited (an infinite number anywhere fails),
    // nested arrays through an explicit stack.
    struct Cursor {
        value::Items* items;
        std::size_t next;
    };
    // An empty array is popped at once and leaves `any` false. For [0, [1, ""]] the walk sees 0,
    // enters the inner array, sets `any` at 1, keeps it at "" and returns true.
    Vec<Cursor> stack;
    stack.push_back({&v->as_array().items(), 0});
    bool any = false;
    while (!stack.empty()) {
        Cursor& top = stack.back();
        if (top.next == top.items->size()) {
            stack.pop_back();
            continue;
        }
        if (poll) QIVRA_STOP(poll->step());
        // `next` moves on before a nested array is pushed: the push may reallocate the stack and
        // leave `top` dangling, and the outer array must resume after this item.
        const Value& item = (*top.items)[top.next++];
        if (item.is_array()) {
            stack.push_back({&item.as_array().items(), 0});
            continue;
        }
        bool b = QIVRA_TRY(scalar_truth(item));
        any = any || b;
    }
    return std::optional<bool>(any);
}

// `limit` bounds only the text that stringify writes; a string is copied whole whatever its
// length.
Result<std::optional<Text>> to_string(const Value& v, bool pretty, std::uint64_t limit, Poll* poll) {
    switch (v.kind()) {
        case Kind::Undefined: return std::optional<Text>();
        case Kind::String: {
            Text copy;
            QIVRA_STOP(append_polled(copy, v.as_string(), poll));
            return std::optional<Text>(std::move(copy));
        }
        case Kind::Function: return std::optional<Text>(Text());
        case Kind::Number:
            // Checks only a number passed directly; numbers inside containers are left to
            // stringify.
            if (!std::isfinite(v.as_number())) return std::unexpected(Error("D3001").with("value", json::Value()));
            break;
        default: break;
    }
    Text text = QIVRA_TRY(value::stringify(v, pretty, limit, poll));
    return std::optional<Text>(std::move(text));
}

// Unlike boolean(), this cannot fail: an infinity is true, and so are [0], an empty object and a
// function.
bool loosely_true(const Value& v) noexcept {
    switch (v.kind()) {
        case value::Kind::Bool: return v.as_bool();
        case value::Kind::Number: return v.as_number() != 0 && !std::isnan(v.as_number());
        case value::Kind::String: return !v.as_string().empty();
        case value::Kind::Array:
        case value::Kind::Object:
        case value::Kind::Function: return true;
        default: return false;
    }
}

}  // namespace qivra_core::value
