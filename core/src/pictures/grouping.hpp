// Regular grouping, which decimal-format and integer pictures decide alike from the positions of
// their grouping separators (each one's count of digits to its right).
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>

#include "base/alloc.hpp"
#include "pictures/watch.hpp"

namespace qivra_core::pictures {

// With g the greatest common divisor of the `count` positions `position(i)` (a position of 0
// changes nothing), the grouping is regular when g > 0 and each of g, 2g, ... up to one multiple
// per separator is a position. Returns g, or 0 for irregular grouping. Linear in `count`: one pass
// for g and the largest position, one marking the multiples present.
template <class Position>
Result<std::size_t> regular_interval(std::size_t count, Position&& position, Poll* poll) {
    std::size_t g = 0, largest = 0;
    QIVRA_STOP(each_index(0, count, poll, [&](std::size_t i) {
        g = std::gcd(g, position(i));
        largest = std::max(largest, position(i));
        return true;
    }));
    if (g == 0 || count > largest / g) return 0;  // with count > largest / g, count * g is no position
    Vec<bool> present(largest / g + 1, false);    // by multiple of g
    QIVRA_STOP(each_index(0, count, poll, [&](std::size_t i) {
        present[position(i) / g] = true;
        return true;
    }));
    bool regular = true;
    QIVRA_STOP(each_index(1, count + 1, poll, [&](std::size_t k) {
        regular = present[k];
        return regular;
    }));
    return regular ? g : 0;
}

}  // namespace qivra_core::pictures
