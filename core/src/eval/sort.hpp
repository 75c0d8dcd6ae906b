// The stable merge sort with a fallible comparison, shared by order-by and the built-in sort.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "base/utf.hpp"
#include "error/error.hpp"
#include "value/scalar.hpp"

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

namespace detail {

template <class K>
struct Keyed {
    K key;
    std::uint32_t index;
};

// The positions of the items in sorted order: the keyed ones sorted stably by `key`, then those
// without a key in their order.
template <class K, class Before>
Vec<std::size_t> order_of(Vec<Keyed<K>>& keyed, const Vec<std::uint32_t>& missing, Before before) {
    std::stable_sort(keyed.begin(), keyed.end(),
                     [&](const Keyed<K>& a, const Keyed<K>& b) { return before(a.key, b.key); });
    Vec<std::size_t> order;
    order.reserve(keyed.size() + missing.size());
    for (const auto& k : keyed) order.push_back(k.index);
    order.insert(order.end(), missing.begin(), missing.end());
    return order;
}

}  // namespace detail

// The order that order-by gives n items (n below 2^32) by one term whose keys can all be compared
// without failing: `key(i)` is the key of item i, undefined or, for every item alike, a number
// that is not NaN (`strings` false) or a string (`strings` true). No comparison fails, so the
// comparison is a total preorder and any stable sort of the keys gives the merge sort's order:
// the keys are sorted as plain numbers or texts in a contiguous array, and the items without a
// key follow in their order.
template <class KeyOf>
Vec<std::size_t> one_term_order(std::size_t n, bool strings, bool descending, KeyOf&& key) {
    using detail::Keyed;
    Vec<std::uint32_t> missing;
    if (strings) {
        Vec<Keyed<std::string_view>> keyed;
        keyed.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const value::Scalar k = key(i);
            if (k.kind == value::Kind::Undefined) missing.push_back(i);
            else keyed.push_back({k.text, i});
        }
        auto cmp = [](std::string_view a, std::string_view b) { return value::js_string_cmp(a, b); };
        return descending ? detail::order_of(keyed, missing, [&](auto a, auto b) { return cmp(a, b) > 0; })
                          : detail::order_of(keyed, missing, [&](auto a, auto b) { return cmp(a, b) < 0; });
    }
    Vec<Keyed<double>> keyed;
    keyed.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const value::Scalar k = key(i);
        if (k.kind == value::Kind::Undefined) missing.push_back(i);
        else keyed.push_back({k.number, i});
    }
    return descending ? detail::order_of(keyed, missing, [](double a, double b) { return a > b; })
                      : detail::order_of(keyed, missing, [](double a, double b) { return a < b; });
}

}  // namespace qivra_core::eval
