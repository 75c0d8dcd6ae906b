// The aggregations: $sum, $count, $max, $min and $average. One pass over the items (two for an
// average whose plain sum overflows), polling the time limit; nothing is allocated. Items that
// are not numbers are skipped, and an argument that is not an array gives undefined (the
// signature normally wraps single values, so this only matters for partial applications).
#include <cmath>

#include "functions/builtins.hpp"
#include "value/lazy.hpp"

namespace qivra_core::functions::aggregate {

namespace {

Error out_of_range() { return Error("D1001").with("value", json::Value()); }

// The items of an array argument (read first when lazy), or null for any other value.
const Items* items_of(const Value& v) { return v.is_array() ? &v.as_array().items() : nullptr; }

Result<double> plain_sum(Context& context, const Items& items) {
    double total = 0;
    const std::size_t n = items.size();
    for (std::size_t i = 0; i < n;)
        for (const std::size_t end = QIVRA_TRY(value::chunk_end(context.poller(), i, n)); i < end; ++i)
            if (items[i].is_number()) total += items[i].as_number();
    return total;
}

// The largest (`Larger`) or smallest number; a NaN among them wins, as in ECMAScript.
template <bool Larger>
Result<Value> extreme(Context& context, const Items& items) {
    bool any = false;
    double best = 0;
    const std::size_t n = items.size();
    for (std::size_t i = 0; i < n;) {
        const std::size_t end = QIVRA_TRY(value::chunk_end(context.poller(), i, n));
        for (const Value* v = items.data() + i; v != items.data() + end; ++v) {
            if (!v->is_number()) continue;
            const double x = v->as_number();
            if (!any) {
                if (std::isnan(x)) return *v;
                best = x;
                any = true;
                continue;
            }
            // One comparison per item: it is also true for a NaN, which ends the walk.
            if (!(Larger ? x <= best : x >= best)) {
                if (std::isnan(x)) return *v;
                best = x;
            }
        }
        i = end;
    }
    return any ? Value::number(best) : Value();
}

}  // namespace

Result<Value> sum(Context& context, Items args, const Call&) {
    const Items* items = items_of(arg(args, 0));
    if (!items) return Value();
    const double total = QIVRA_TRY(plain_sum(context, *items));
    if (std::isinf(total)) return std::unexpected(out_of_range());
    return Value::number(total);
}

Result<Value> count(Context&, Items args, const Call&) {
    const Value& a = arg(args, 0);
    if (a.is_undefined()) return Value::number(0);
    if (!a.is_array()) return Value::number(1);
    value::ArrayData& data = a.as_array();
    // An unread level of parsed JSON knows its length without making its items.
    if (data.lazy && !data.lazy->filled) {
        const json::Value* node = data.lazy->pending.json.node;
        if (node && node->is_array()) return Value::number(static_cast<double>(node->as_array().size()));
    }
    return Value::number(static_cast<double>(data.items().size()));
}

Result<Value> max(Context& context, Items args, const Call&) {
    const Items* items = items_of(arg(args, 0));
    return items ? extreme<true>(context, *items) : Value();
}

Result<Value> min(Context& context, Items args, const Call&) {
    const Items* items = items_of(arg(args, 0));
    return items ? extreme<false>(context, *items) : Value();
}

Result<Value> average(Context& context, Items args, const Call&) {
    const Items* items = items_of(arg(args, 0));
    if (!items || items->empty()) return Value();
    const double n = static_cast<double>(items->size());
    const double total = QIVRA_TRY(plain_sum(context, *items));
    if (!std::isinf(total)) return Value::number(total / n);
    // The sum overflowed: add the quotients instead, so a mean that is itself in range survives.
    double mean = 0;
    const std::size_t count = items->size();
    for (std::size_t i = 0; i < count;)
        for (const std::size_t end = QIVRA_TRY(value::chunk_end(context.poller(), i, count)); i < end; ++i)
            if ((*items)[i].is_number()) mean += (*items)[i].as_number() / n;
    if (std::isinf(mean)) return std::unexpected(out_of_range());
    return Value::number(mean);
}

}  // namespace qivra_core::functions::aggregate
