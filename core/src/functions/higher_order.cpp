// The higher-order built-ins: $map, $filter, $single and $reduce walk the items of an array, $sift
// and $each the fields of an object, calling a function argument through the evaluator's callback
// entry (which counts a level of depth and tests the limits before every call).
//
// The items are walked in place: the argument list holds the array for the whole call, so nothing
// can change it under the walk. Each call receives as many of (item, index, whole argument) as the
// callee declares parameters, at least the item.
#include "eval/context.hpp"
#include "functions/builtins.hpp"
#include "value/truth.hpp"

namespace qivra_core::functions::collections {

namespace {

// The items a walker visits: an array's items, or the one value that stands for a list of one.
struct ItemsView {
    const Value* data;
    std::size_t size;

    static ItemsView of(const Value& v) {
        if (v.is_array()) {
            const Items& items = v.as_array().items();
            return {items.data(), items.size()};
        }
        return {&v, 1};
    }
};

// The payload of an item that may close a cycle, for value::gc::HeldThroughCall.
const void* held_payload(const Value& item) noexcept {
    return item.kind() >= value::Kind::Array ? item.payload() : nullptr;
}

// A function argument with its arity, taken once per walk.
struct Callee {
    const Value& function;
    std::size_t arity;

    explicit Callee(const Value& f) : function(f), arity(eval::arity(f).value_or(1)) {}

    Items args(const Value& item, Value second, const Value& whole) const {
        Items a;
        a.reserve(arity < 2 ? 1 : arity == 2 ? 2 : 3);
        a.push_back(item);
        if (arity >= 2) a.push_back(std::move(second));
        if (arity >= 3) a.push_back(whole);
        return a;
    }

    // One call with the item: what is walked holds it all through the call.
    Result<Value> operator()(Context& context, const Value& item, Value second, const Value& whole,
                             const Call& call) const {
        const value::gc::HeldThroughCall held(held_payload(item));
        return context.callback(function, args(item, std::move(second), whole), call.frame);
    }
};

// The truth of a predicate's result; undefined counts as false.
Result<bool> passes(Context& context, const Value& v) {
    const std::optional<bool> truth = QIVRA_TRY(value::boolean(v, &context.poller()));
    return truth.value_or(false);
}

Value index_value(std::size_t i) noexcept { return Value::number(static_cast<double>(i)); }

}  // namespace

Result<Value> map(Context& context, Items args, const Call& call) {
    const Value& first = arg(args, 0);
    if (first.is_undefined()) return Value();
    const Callee callee(arg(args, 1));
    const ItemsView items = ItemsView::of(first);
    Items out;
    out.reserve(items.size);
    for (std::size_t i = 0; i < items.size; ++i) {
        Value r = QIVRA_TRY(callee(context, items.data[i], index_value(i), first, call));
        if (!r.is_undefined()) out.push_back(std::move(r));
    }
    return Value::sequence(std::move(out));
}

Result<Value> filter(Context& context, Items args, const Call& call) {
    const Value& first = arg(args, 0);
    if (first.is_undefined()) return Value();
    const Callee callee(arg(args, 1));
    const ItemsView items = ItemsView::of(first);
    Items out;
    for (std::size_t i = 0; i < items.size; ++i) {
        const Value r = QIVRA_TRY(callee(context, items.data[i], index_value(i), first, call));
        if (QIVRA_TRY(passes(context, r))) out.push_back(items.data[i]);
    }
    return Value::sequence(std::move(out));
}

Result<Value> single(Context& context, Items args, const Call& call) {
    const Value& first = arg(args, 0);
    if (first.is_undefined()) return Value();
    const ItemsView items = ItemsView::of(first);
    if (items.size == 0) return std::unexpected(Error("D3139"));
    const Value& predicate = arg(args, 1);
    if (predicate.is_undefined()) {
        if (items.size == 1) return items.data[0];
        return std::unexpected(Error("D3138").with("index", std::uint64_t{1}));
    }
    const Callee callee(predicate);
    const Value* found = nullptr;
    for (std::size_t i = 0; i < items.size; ++i) {
        const Value r = QIVRA_TRY(callee(context, items.data[i], index_value(i), first, call));
        if (!QIVRA_TRY(passes(context, r))) continue;
        if (found) return std::unexpected(Error("D3138").with("index", static_cast<std::uint64_t>(i)));
        found = &items.data[i];
    }
    if (!found) return std::unexpected(Error("D3139"));
    return *found;
}

Result<Value> reduce(Context& context, Items args, const Call& call) {
    const Value& first = arg(args, 0);
    if (first.is_undefined()) return Value();
    const Value& function = arg(args, 1);
    const std::optional<std::size_t> arity = eval::arity(function);
    if (!arity || *arity < 2) return std::unexpected(Error("D3050").with("index", std::uint64_t{1}));
    const ItemsView items = ItemsView::of(first);
    const Value& init = arg(args, 2);
    Value accumulator;
    std::size_t start = 0;
    if (!init.is_undefined()) {
        accumulator = init;
    } else if (items.size == 0) {
        return Value();
    } else {
        accumulator = items.data[0];
        start = 1;
    }
    for (std::size_t i = start; i < items.size; ++i) {
        Items a;
        a.reserve(std::min<std::size_t>(*arity, 4));
        a.push_back(std::move(accumulator));
        a.push_back(items.data[i]);
        if (*arity >= 3) a.push_back(index_value(i));
        if (*arity >= 4) a.push_back(first);
        const value::gc::HeldThroughCall held(held_payload(items.data[i]));
        accumulator = QIVRA_TRY(context.callback(function, std::move(a), call.frame));
    }
    return accumulator;
}

Result<Value> sift(Context& context, Items args, const Call& call) {
    const Value& first = arg(args, 0);
    if (!first.is_object()) return Value();
    const Callee callee(arg(args, 1));
    value::Entries out;
    for (const auto& e : first.as_object().borrow()) {
        const Value r = QIVRA_TRY(callee(context, e.value, Value::string(e.key), first, call));
        if (QIVRA_TRY(passes(context, r))) out.push_unique(e.key, e.value);
    }
    if (out.empty()) return Value();
    return Value::object(std::move(out));
}

Result<Value> each(Context& context, Items args, const Call& call) {
    const Value& first = arg(args, 0);
    if (!first.is_object()) return Value::sequence(Items());
    const Callee callee(arg(args, 1));
    const value::Entries& fields = first.as_object().borrow();
    Items out;
    out.reserve(fields.size());
    for (const auto& e : fields) {
        Value r = QIVRA_TRY(callee(context, e.value, Value::string(e.key), first, call));
        if (!r.is_undefined()) out.push_back(std::move(r));
    }
    return Value::sequence(std::move(out));
}

}  // namespace qivra_core::functions::collections
