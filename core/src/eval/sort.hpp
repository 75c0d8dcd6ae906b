// The stable merge sort with a fallible comparison, shared by order-by and the built-in sort.
#pragma once

#include <cstddef>
#include <utility>

#include "base/alloc.hpp"
#include "error/error.hpp"

namespace qivra_core::eval {

namespace detail {

template <class T, class After>
Result<void> merge_sort_run(T* data, T* scratch, std::size_t n, After& after) {
    if (n <= 1) return {};
    const std::size_t half = n / 2;
    QIVRA_CHECK(merge_sort_run(data, scratch, half, after));
    QIVRA_CHECK(merge_sort_run(data + half, scratch, n - half, after));
    std::size_t i = 0, j = half, o = 0;
    while (i < half && j < n) {
        const bool later = QIVRA_TRY(after(std::as_const(data[i]), std::as_const(data[j])));
        // A tie takes the left element: equal elements keep their order.
        scratch[o++] = later ? std::move(data[j++]) : std::move(data[i++]);
    }
    while (i < half) scratch[o++] = std::move(data[i++]);
    while (j < n) scratch[o++] = std::move(data[j++]);
    for (std::size_t k = 0; k < n; ++k) data[k] = std::move(scratch[k]);
    return {};
}

}  // namespace detail

// Sorts `list` stably: `after(left, right)` answers whether an element of the left run goes after
// one of the right run, or fails. Every list of two or more elements is split in halves (the
// left one floor(n / 2) long), each half sorted, then merged; the first error of the comparison
// ends the sort and is returned, and nothing further is compared. The order of comparisons is
// therefore fixed, which matters to comparisons that evaluate expressions or fail.
template <class T, class After>
Result<Vec<T>> merge_sort(Vec<T> list, After&& after) {
    if (list.size() > 1) {
        Vec<T> scratch(list.size());
        QIVRA_CHECK(detail::merge_sort_run(list.data(), scratch.data(), list.size(), after));
    }
    return list;
}

}  // namespace qivra_core::eval
