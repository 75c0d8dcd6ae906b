// The built-ins that rearrange arrays: $zip, $reverse, $sort, $shuffle and $distinct.
//
// Results share the items of their arguments. An argument of fewer than two items comes back
// itself (the same shared value, flags included), counted without reading a pending JSON array.
#include <boost/unordered/unordered_flat_map.hpp>

#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "base/number_text.hpp"
#include "base/utf.hpp"
#include "eval/sort.hpp"
#include "functions/array_walk.hpp"
#include "functions/builtins.hpp"
#include "functions/deep_hash.hpp"
#include "value/truth.hpp"

namespace qivra_core::functions::collections {

namespace {

// True for an array of fewer than two items, which the reordering built-ins return unchanged.
bool short_array(const Value& v) { return item_count(v.as_array()) < 2; }

// The order of a sort without comparator: numeric, textual, or an error. The first walk fails at
// an infinite number met before anything that is not a finite number.
enum class Order { Numeric, Textual };

Result<Order> default_order(Context& context, const Items& items) {
    bool all_numbers = true;
    for (const Value& v : items) {
        QIVRA_POLL(context);
        if (!v.is_number() || std::isnan(v.as_number())) {
            all_numbers = false;
            break;
        }
        if (std::isinf(v.as_number())) return std::unexpected(Error("D1001").with("value", json::Value()));
    }
    if (all_numbers) return Order::Numeric;
    for (const Value& v : items) {
        QIVRA_POLL(context);
        if (!v.is_string()) return std::unexpected(Error("D3070").with("index", std::uint64_t{1}));
    }
    return Order::Textual;
}

}  // namespace

Result<Value> zip(Context& context, Items args, const Call&) {
    std::size_t rows = args.empty() ? 0 : static_cast<std::size_t>(-1);
    for (const Value& a : args) rows = std::min(rows, a.is_array() ? item_count(a.as_array()) : 0);
    Items out;
    if (rows == 0) return Value::array_with_flags(std::move(out), 0);
    if (rows > context.max_array_length()) return std::unexpected(eval::array_limit_error(context.max_array_length()));
    out.reserve(rows);
    for (std::size_t k = 0; k < rows; ++k) {
        QIVRA_POLL(context);
        Items row;
        row.reserve(args.size());
        for (const Value& a : args) row.push_back(a.as_array().items()[k]);
        out.push_back(Value::array_with_flags(std::move(row), 0));
    }
    return Value::array_with_flags(std::move(out), 0);
}

Result<Value> reverse(Context& context, Items args, const Call&) {
    const Value& first = arg(args, 0);
    if (!first.is_array() || short_array(first)) return first;
    const Items& items = first.as_array().items();
    const std::size_t n = items.size();
    Items out;
    out.reserve(n);
    for (std::size_t i = 0; i < n;)
        for (const std::size_t end = QIVRA_TRY(value::chunk_end(context.poller(), i, n)); i < end; ++i)
            out.push_back(items[n - 1 - i]);
    return Value::array_with_flags(std::move(out), 0);
}

Result<Value> sort(Context& context, Items args, const Call& call) {
    const Value& first = arg(args, 0);
    if (!first.is_array() || short_array(first)) return first;
    const Items& items = first.as_array().items();
    const Value& comparator = arg(args, 1);
    if (!comparator.is_undefined()) {
        // A user comparator need not be an order: only this merge sort decides which pairs it is
        // asked about, and in what order.
        auto after = [&](const Value& a, const Value& b) -> Result<bool> {
            Items pair;
            pair.reserve(2);
            pair.push_back(a);
            pair.push_back(b);
            const Value answer = QIVRA_TRY(context.callback(comparator, std::move(pair), call.frame));
            return value::loosely_true(answer);
        };
        Items copied;
        QIVRA_CHECK(value::append_items(copied, items, context.poller()));
        return Value::array_with_flags(QIVRA_TRY(eval::merge_sort(std::move(copied), after)), 0);
    }
    const Order order = QIVRA_TRY(default_order(context, items));
    // Every key is a finite number or every key a text, so no comparison can fail: order-by's sort
    // by one term gives the merge sort's order (numbers by their bits, texts by the polled passes).
    const std::size_t n = items.size();
    const Vec<std::size_t> sorted = QIVRA_TRY(eval::one_term_order(
        n, order == Order::Textual, false, [&](std::size_t i) { return value::Scalar::of(items[i]); },
        context.poller()));
    Items out;
    out.reserve(n);
    for (std::size_t i = 0; i < n;)
        for (const std::size_t end = QIVRA_TRY(value::chunk_end(context.poller(), i, n)); i < end; ++i)
            out.push_back(items[sorted[i]]);
    return Value::array_with_flags(std::move(out), 0);
}

Result<Value> shuffle(Context& context, Items args, const Call&) {
    const Value& first = arg(args, 0);
    if (!first.is_array() || short_array(first)) return first;
    const Items& items = first.as_array().items();
    const std::size_t n = items.size();
    Items out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        QIVRA_POLL(context);
        const double r = numeric::draw(context);
        const std::uint64_t j = saturating_u64(std::floor(static_cast<double>(i + 1) * r));
        if (j >= i) {
            out.push_back(items[i]);
        } else {
            out.push_back(out[j]);
            out[j] = items[i];
        }
    }
    return Value::array_with_flags(std::move(out), 0);
}

Result<Value> distinct(Context& context, Items args, const Call&) {
    const Value& first = arg(args, 0);
    if (!first.is_array() || short_array(first)) return first;
    const Items& items = first.as_array().items();

    // Kept items that hash alike are chained in the order they were kept, so an item is compared
    // only with those, in the order a scan of everything kept would meet them.
    struct Chain {
        std::size_t head;
        std::size_t tail;
    };
    struct PassThrough {
        using is_avalanching = void;
        std::size_t operator()(std::uint64_t h) const noexcept { return static_cast<std::size_t>(h); }
    };
    boost::unordered_flat_map<std::uint64_t, Chain, PassThrough, std::equal_to<std::uint64_t>,
                              Allocator<std::pair<const std::uint64_t, Chain>>>
        chains;
    constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
    Items kept;
    Vec<std::size_t> next;  // per kept item: the next kept item of its chain
    value::Poll& poll = context.poller();

    for (const Value& item : items) {
        QIVRA_POLL(context);
        // A NaN equals nothing, not even itself.
        if (item.is_number() && std::isnan(item.as_number())) {
            kept.push_back(item);
            next.push_back(kEnd);
            continue;
        }
        const std::uint64_t h = QIVRA_TRY(deep_hash(item, poll));
        const std::size_t index = kept.size();
        auto [it, fresh] = chains.try_emplace(h, Chain{index, index});
        if (!fresh) {
            bool seen = false;
            for (std::size_t k = it->second.head; k != kEnd; k = next[k]) {
                if (QIVRA_TRY(kept[k].deep_eq_at(item, 0, &poll))) {
                    seen = true;
                    break;
                }
            }
            if (seen) continue;
            next[it->second.tail] = index;
            it->second.tail = index;
        }
        kept.push_back(item);
        next.push_back(kEnd);
    }
    return Value::array_with_flags(std::move(kept), first.as_array().flags & value::flags::kSequence);
}

}  // namespace qivra_core::functions::collections
