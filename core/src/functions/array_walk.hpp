// What the array and object built-ins share: the item count of an array that may still be
// pending, and the depth-first walk through nested arrays.
#pragma once

#include <cstddef>
#include <utility>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "eval/context.hpp"
#include "value/lazy.hpp"
#include "value/value.hpp"

namespace qivra_core::functions {

// The item count of an array. An array whose items are still pending over a parsed JSON array is
// counted from that JSON array without reading it; any other array is read and counted.
inline std::size_t item_count(value::ArrayData& a) {
    if (a.lazy && !a.lazy->filled) {
        const json::Value* node = a.lazy->pending.json.node;
        if (node && node->is_array()) return node->as_array().size();
    }
    return a.items().size();
}

// Calls `visit(item)` (returning Result<void>) for every item of `array` that is not an array,
// depth first: a nested array is entered in place, its items visited before the next item of the
// array holding it; pending arrays are read as they are entered. The walk keeps its own stack, so
// any depth of nesting costs no native stack, and it polls the time limit as it goes. The first
// error of `visit` or of the poll ends it.
template <class Visit>
Result<void> for_each_leaf(eval::Context& context, value::ArrayData& array, Visit&& visit) {
    struct Level {
        const value::Items* items;
        std::size_t next;
    };
    Vec<Level> stack;
    stack.push_back({&array.items(), 0});
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == top.items->size()) {
            stack.pop_back();
            continue;
        }
        const value::Value& item = (*top.items)[top.next++];
        QIVRA_POLL(context);
        if (item.is_array()) {
            // `top` may move when the stack grows; it is not used after this.
            stack.push_back({&item.as_array().items(), 0});
            continue;
        }
        QIVRA_CHECK(visit(item));
    }
    return {};
}

}  // namespace qivra_core::functions
