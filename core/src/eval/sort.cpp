// Order-by "^(...)": a stable sort of a sequence by one or more keys, each evaluated at most once
// per item.
//
// The order and the errors are those of the merge sort in sort.hpp over lazily evaluated keys:
// a key is evaluated the first time a comparison needs it, and the first failure, of a key or of a
// comparison, ends the sort. A sort by one term takes a faster road that gives the same outcome:
// it evaluates the keys up front, in the very order in which the merge sort first needs them (an
// order that does not depend on the keys), and while every key so far is a number that is not
// NaN, a string or undefined, no comparison could have failed yet. When all of them are, no
// comparison can fail at all, the comparison is a total preorder, and any stable sort of the keys
// gives the merge sort's order: numbers are sorted by the radix sort of their bits, texts by the
// polled merge passes of sort.hpp. A key that fails ends the sort with its error, as it would
// have; a key of another kind (or NaN, which does not order) hands the keys evaluated so far to
// the merge sort, which goes on from there and evaluates the others when it reaches them. Every
// loop steps the evaluation's poll and every comparison of two texts weighs on it by their length,
// so the time limit holds inside a sort of any length, by keys of any size.
#include "eval/sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "base/utf.hpp"
#include "eval/compare.hpp"
#include "eval/eval.hpp"

namespace qivra_core::eval {

namespace {

// Items without a key go last in either direction; numbers and strings never mix.
// Two texts are compared by walking at most the shorter one: that work is weighed on `poll`, and
// the step of the next comparison (or of the pass after the sort) asks the deadline.
Result<int> compare_keys(const Value& a, const Value& b, bool descending, const ast::Node& node, value::Poll& poll) {
    if (a.is_string() && b.is_string()) poll.weigh_bytes(std::min(a.as_string().size(), b.as_string().size()));
    const KeyOrder o = eval::compare_keys(value::Scalar::of(a), value::Scalar::of(b), descending);
    switch (o.refusal) {
        case KeyOrder::Refusal::None: return o.order;
        case KeyOrder::Refusal::LeftNotSortable:
            return std::unexpected(located_at(with_value(Error("T2008"), a, poll), node));
        case KeyOrder::Refusal::RightNotSortable:
            return std::unexpected(located_at(with_value(Error("T2008"), b, poll), node));
        case KeyOrder::Refusal::Mixed: break;
    }
    return std::unexpected(located_at(with_value(with_value(Error("T2007"), a, poll), b, poll, "value2"), node));
}

// Appends the positions of [lo, lo + n) in the order in which merge_sort first compares them. A
// run of two or more items has compared all its items once sorted; a run of one has compared
// none, and its item meets the other run at the first comparison of the merge, the left run's item
// before the right one's. This order depends only on n.
Result<void> first_use_order(std::uint32_t lo, std::uint32_t n, Vec<std::uint32_t>& out, value::Poll& poll) {
    if (n <= 1) return {};
    QIVRA_STOP(poll.step());
    const std::uint32_t half = n / 2;
    QIVRA_CHECK(first_use_order(lo, half, out, poll));
    QIVRA_CHECK(first_use_order(lo + half, n - half, out, poll));
    if (half == 1) out.push_back(lo);
    if (n - half == 1) out.push_back(lo + half);
    return {};
}

// The kinds of key met so far on the fast road.
enum class Keys : std::uint8_t { None, Numbers, Strings };

}  // namespace

Result<Value> Evaluator::sort(const ast::Node& node, Value value, Frame& frame) {
    if (!value.is_array()) return value;
    const Items& items = value.as_array().items();
    const std::size_t n = items.size();
    if (n < 2) return value;
    const bool stream = value.as_array().has(value::flags::kTupleStream);
    const std::size_t terms = node.children.size();

    // One slot per (item, term), filled the first time it is needed.
    Vec<Value> keys(n * terms);
    Vec<std::uint8_t> known(n * terms, 0);
    auto evaluate = [&](std::size_t i, std::size_t k) -> Result<Value> {
        const ast::Node& expr = *node.children[k];
        if (repeat_due()) [[unlikely]]
            QIVRA_STOP(repeat_check());
        if (stream) {
            Rc<Frame> scope = frame_from_tuple(frame, items[i]);
            return eval(expr, tuple_get(items[i]), *scope);
        }
        return eval(expr, items[i], frame);
    };

    Vec<std::size_t> order;
    if (terms == 1 && n <= UINT32_MAX) {
        Vec<std::uint32_t> first;
        first.reserve(n);
        QIVRA_CHECK(first_use_order(0, static_cast<std::uint32_t>(n), first, poll_));
        Keys seen = Keys::None;
        bool fast = true;
        for (std::uint32_t i : first) {
            keys[i] = QIVRA_TRY(evaluate(i, 0));
            known[i] = 1;
            const Value& k = keys[i];
            if (k.is_undefined()) continue;
            const Keys kind = k.is_string()                                 ? Keys::Strings
                              : k.is_number() && !std::isnan(k.as_number()) ? Keys::Numbers
                                                                            : Keys::None;
            if (kind == Keys::None || (seen != Keys::None && kind != seen)) {
                fast = false;
                break;
            }
            seen = kind;
        }
        if (fast) {
            const bool descending = !node.descending.empty() && node.descending[0];
            order = QIVRA_TRY(one_term_order(
                n, seen == Keys::Strings, descending, [&](std::size_t i) { return value::Scalar::of(keys[i]); },
                poll_));
        }
    }

    if (order.empty()) {
        auto key = [&](std::size_t i, std::size_t k) -> Result<const Value*> {
            const std::size_t slot = i * terms + k;
            if (!known[slot]) {
                keys[slot] = QIVRA_TRY(evaluate(i, k));
                known[slot] = 1;
            }
            return &keys[slot];
        };
        auto after = [&](std::size_t a, std::size_t b) -> Result<bool> {
            QIVRA_POLL(*this);
            for (std::size_t k = 0; k < terms; ++k) {
                const Value* ka = QIVRA_TRY(key(a, k));
                const Value* kb = QIVRA_TRY(key(b, k));
                const bool descending = k < node.descending.size() && node.descending[k];
                const int c = QIVRA_TRY(compare_keys(*ka, *kb, descending, node, poll_));
                if (c != 0) return c > 0;
            }
            return false;
        };
        order.resize(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        order = QIVRA_TRY(eval::merge_sort(std::move(order), after));
    }

    Items sorted;
    sorted.reserve(n);
    for (std::size_t i = 0; i < n;)
        for (const std::size_t end = QIVRA_TRY(value::chunk_end(poll_, i, n)); i < end; ++i)
            sorted.push_back(items[order[i]]);
    // A sorted tuple stream stays one, so that later stages and groups still see its bindings.
    return Value::array_with_flags(std::move(sorted),
                                   stream ? value::flags::kSequence | value::flags::kTupleStream : 0);
}

std::uint64_t radix_key(double x) noexcept {
    if (x == 0) x = 0;  // -0 sorts as 0
    // Negative numbers have all bits flipped, the others just the sign bit.
    const auto bits = std::bit_cast<std::uint64_t>(x);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

Result<void> radix_sort(Vec<RadixItem>& items, value::Poll& poll) {
    const std::size_t n = items.size();
    if (n < 2) return {};
    // Counts of each byte value, per byte position, in one pass.
    Vec<std::array<std::size_t, 256>> counts(8);
    for (auto& c : counts) c.fill(0);
    for (std::size_t i = 0; i < n;)
        for (const std::size_t end = QIVRA_TRY(value::chunk_end(poll, i, n)); i < end; ++i)
            for (int b = 0; b < 8; ++b) ++counts[b][(items[i].key >> (8 * b)) & 0xff];
    Vec<RadixItem> spare(n);
    for (int b = 0; b < 8; ++b) {
        std::array<std::size_t, 256>& count = counts[b];
        if (count[(items[0].key >> (8 * b)) & 0xff] == n) continue;  // every key has this byte
        std::size_t start = 0;
        for (std::size_t& c : count) start += std::exchange(c, start);
        for (std::size_t i = 0; i < n;)
            for (const std::size_t end = QIVRA_TRY(value::chunk_end(poll, i, n)); i < end; ++i)
                spare[count[(items[i].key >> (8 * b)) & 0xff]++] = items[i];
        items.swap(spare);
    }
    return {};
}

}  // namespace qivra_core::eval
