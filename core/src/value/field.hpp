// Field lookup: moving from a value to the values of one of its fields, through nested arrays.
#pragma once

#include <string_view>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "value/value.hpp"

namespace qivra_core::value {

// The bytes that looking up a field by `name` reads: hashing the name and comparing it with the
// key found (an object's key table, the host's, the interned keys of an input read lazily). What a
// caller weighs on its poll for each object it looks in.
inline std::size_t field_bytes(std::string_view name) noexcept { return 2 * name.size(); }

// The value of field `name` in `input`: for an object its entry (read lazily), for an array the
// field of each item, flattened into a sequence; undefined otherwise. Fails only when `poll`,
// stepped for every item of an array input and weighed by field_bytes for every object looked
// in, stops it.
Result<Value> lookup(const Value& input, std::string_view name, Poll* poll = nullptr);

// Calls visit(item) for every value inside the array `a` that is not itself an array, depth first,
// in order. Nested arrays are entered in place; the list of positions to go back to is allocated
// only when a nested array is met. The first error of `visit` ends the walk, and so does an error
// of `poll`, stepped for every item (nested arrays included: entering one may read it).
template <class Visit>
Result<void> for_each_leaf(const Value& a, Visit&& visit, Poll* poll = nullptr) {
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
        if (poll)
            if (auto stop = poll->step()) [[unlikely]]
                return std::unexpected(std::move(*stop));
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

}  // namespace qivra_core::value
