// Order-by "^(...)": a stable sort of a sequence by one or more keys, each evaluated at most once
// per item and only when a comparison needs it.
#include "eval/sort.hpp"

#include <cmath>
#include <numeric>

#include "eval/eval.hpp"
#include "base/utf.hpp"

namespace qivra_core::eval {

namespace {

bool sortable(const Value& v) { return v.is_number() || v.is_string(); }

// Items without a key go last in either direction; numbers and strings never mix.
Result<int> compare_keys(const Value& a, const Value& b, bool descending, const ast::Node& node) {
    if (a.is_undefined()) return b.is_undefined() ? 0 : 1;
    if (b.is_undefined()) return -1;
    if (!sortable(a)) return std::unexpected(located_at(with_value(Error("T2008"), a), node));
    if (!sortable(b)) return std::unexpected(located_at(with_value(Error("T2008"), b), node));
    if (a.kind() != b.kind())
        return std::unexpected(located_at(with_value(with_value(Error("T2007"), a), b, "value2"), node));
    int c;
    if (a.is_number()) {
        const double x = a.as_number(), y = b.as_number();
        // NaN never ties: the left item goes after the right one, whichever holds it.
        c = (y < x || std::isnan(x) || std::isnan(y)) ? 1 : x < y ? -1 : 0;
    } else {
        const std::strong_ordering o = value::js_string_cmp(a.as_string(), b.as_string());
        c = o < 0 ? -1 : o > 0 ? 1 : 0;
    }
    return descending ? -c : c;
}

}  // namespace

Result<Value> Evaluator::sort(const ast::Node& node, Value value, Frame& frame) {
    if (!value.is_array()) return value;
    const Items& items = value.as_array().items();
    const std::size_t n = items.size();
    if (n < 2) return value;
    const bool stream = value.as_array().has(value::flags::kTupleStream);
    const std::size_t terms = node.children.size();

    // One slot per (item, term), filled the first time a comparison asks for it.
    Vec<Value> keys(n * terms);
    Vec<std::uint8_t> known(n * terms, 0);
    auto key = [&](std::size_t i, std::size_t k) -> Result<const Value*> {
        const std::size_t slot = i * terms + k;
        if (!known[slot]) {
            const ast::Node& expr = *node.children[k];
            if (stream) {
                Rc<Frame> scope = frame_from_tuple(frame, items[i]);
                keys[slot] = QIVRA_TRY(eval(expr, tuple_get(items[i]), *scope));
            } else {
                keys[slot] = QIVRA_TRY(eval(expr, items[i], frame));
            }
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
            const int c = QIVRA_TRY(compare_keys(*ka, *kb, descending, node));
            if (c != 0) return c > 0;
        }
        return false;
    };

    Vec<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    order = QIVRA_TRY(eval::merge_sort(std::move(order), after));

    Items sorted;
    sorted.reserve(n);
    for (std::size_t i : order) sorted.push_back(items[i]);
    // A sorted tuple stream stays one, so that later stages and groups still see its bindings.
    return Value::array_with_flags(std::move(sorted),
                                   stream ? value::flags::kSequence | value::flags::kTupleStream : 0);
}

}  // namespace qivra_core::eval
