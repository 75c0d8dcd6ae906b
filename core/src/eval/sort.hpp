// The sorts of order-by and the built-in sort, shared with the evaluation plans: the stable merge
// sort with a fallible comparison, the stable sorts that watch the time limit (a radix sort of
// numbers, merge passes with a comparison that cannot fail, weighed by the texts it walks), and
// order-by's sort by one term of keys that cannot fail to compare.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/alloc.hpp"
#include "base/utf.hpp"
#include "error/error.hpp"
#include "value/poll.hpp"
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

// A number with its position, for the radix sort. Made without a value by default, so that the
// sort's scratch list costs no pass of its own.
struct RadixItem {
    RadixItem() noexcept {}
    RadixItem(std::uint64_t k, std::size_t i) noexcept : key(k), index(i) {}
    std::uint64_t key;
    std::size_t index;
};

// The radix key of a number that is not NaN: the unsigned order of the keys is the order of the
// numbers, and -0 has the key of 0.
std::uint64_t radix_key(double x) noexcept;

// Sorts `items` stably by key: one pass per byte in which the keys differ, with no comparison.
// `poll` is stepped for every item of every pass, and its error ends the sort.
Result<void> radix_sort(Vec<RadixItem>& items, value::Poll& poll);

// A strict weak order for the standard library's sorts that weighs each comparison on a poll:
// `bytes(a, b)` is the text that `less(a, b)` may walk, and the poll is stepped by it before the
// comparison. Those sorts cannot stop half-way, so once the poll stops the sort, every comparison
// answers false and the error waits in `*stop`: to the sort, every element is then equal to every
// other, and its loops end at once (a loop of the standard sorts that runs while a comparison
// answers true ends; one that runs until it answers true is bounded by its range). The sorts copy
// their comparison: the state is held by pointer.
template <class Less, class Bytes>
struct PolledLess {
    Less less;
    Bytes bytes;
    value::Poll* poll;
    std::optional<Error>* stop;

    template <class T>
    bool operator()(const T& a, const T& b) const {
        if (*stop) [[unlikely]]
            return false;
        if (auto e = poll->steps_bytes(bytes(a, b))) [[unlikely]] {
            *stop = std::move(e);
            return false;
        }
        return less(a, b);
    }
};

// What a comparison of a fixed small cost walks: nothing to weigh beyond the items themselves.
struct NoBytes {
    template <class T>
    constexpr std::size_t operator()(const T&, const T&) const noexcept {
        return 0;
    }
};

// Sorts `list` stably by `less`, a strict weak order that cannot fail: runs of a few thousand
// elements are sorted, then merged pairwise, pass after pass. `poll` is stepped for every element
// of each run and of each merge, and by `bytes(a, b)` for every comparison of `a` and `b` that may
// walk as many bytes of text (NoBytes: none), so that a sort of long texts stops soon after the
// time limit even inside a run or a merge; its error ends the sort (the list is then in no useful
// order).
template <class T, class Less, class Bytes = NoBytes>
Result<void> sort_polled(Vec<T>& list, Less less, value::Poll& poll, Bytes bytes = {}) {
    const std::size_t n = list.size();
    if (!poll.check) {
        std::stable_sort(list.begin(), list.end(), less);
        return {};
    }
    std::optional<Error> stop;
    auto polled = [&] {
        if constexpr (std::is_same_v<Bytes, NoBytes>) return less;
        else return PolledLess<Less, Bytes>{less, bytes, &poll, &stop};
    }();
    constexpr std::size_t kRun = 4096;
    for (std::size_t at = 0; at < n; at += kRun) {
        const std::size_t end = std::min(n, at + kRun);
        if (auto e = poll.steps(end - at)) [[unlikely]]
            return std::unexpected(std::move(*e));
        std::stable_sort(list.begin() + at, list.begin() + end, polled);
        if (stop) [[unlikely]]
            return std::unexpected(std::move(*stop));
    }
    if (n <= kRun) return {};
    Vec<T> other(n);
    for (std::size_t width = kRun; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
            if (auto e = poll.steps(hi - lo)) [[unlikely]]
                return std::unexpected(std::move(*e));
            // Ties take the left run's element first: the order of equal elements is kept.
            std::merge(std::make_move_iterator(list.begin() + lo), std::make_move_iterator(list.begin() + mid),
                       std::make_move_iterator(list.begin() + mid), std::make_move_iterator(list.begin() + hi),
                       other.begin() + lo, polled);
            if (stop) [[unlikely]]
                return std::unexpected(std::move(*stop));
        }
        list.swap(other);
    }
    return {};
}

// The order that order-by gives n items by one term whose keys can all be compared without
// failing: `key(i)` is the key of item i (a value::Scalar), undefined or, for every item alike, a
// number that is not NaN (`strings` false) or a string (`strings` true). No comparison fails, so
// the comparison is a total preorder and any stable sort of the keys gives the merge sort's order:
// numbers by the radix sort of their bits, texts by the polled merge passes, and the items without
// a key follow in their order. `poll` is stepped for every item of every pass and by the bytes of
// every comparison of texts; its error ends the sort.
template <class KeyOf>
Result<Vec<std::size_t>> one_term_order(std::size_t n, bool strings, bool descending, KeyOf&& key, value::Poll& poll) {
    Vec<std::size_t> order, missing;
    if (strings) {
        struct Keyed {
            std::string_view key;
            std::size_t index;
        };
        Vec<Keyed> keyed;
        keyed.reserve(n);
        for (std::size_t i = 0; i < n;)
            for (const std::size_t end = QIVRA_TRY(value::chunk_end(poll, i, n)); i < end; ++i) {
                const value::Scalar k = key(i);
                if (k.kind == value::Kind::Undefined) missing.push_back(i);
                else keyed.push_back({k.text, i});
            }
        auto before = [descending](const Keyed& a, const Keyed& b) {
            const std::strong_ordering c = value::js_string_cmp(a.key, b.key);
            return descending ? c > 0 : c < 0;
        };
        // Comparing two texts walks at most the shorter one.
        auto walked = [](const Keyed& a, const Keyed& b) { return std::min(a.key.size(), b.key.size()); };
        QIVRA_CHECK(sort_polled(keyed, before, poll, walked));
        order.reserve(n);
        for (const Keyed& k : keyed) order.push_back(k.index);
    } else {
        Vec<RadixItem> keyed;
        keyed.reserve(n);
        for (std::size_t i = 0; i < n;)
            for (const std::size_t end = QIVRA_TRY(value::chunk_end(poll, i, n)); i < end; ++i) {
                const value::Scalar k = key(i);
                if (k.kind == value::Kind::Undefined) {
                    missing.push_back(i);
                    continue;
                }
                // Descending: the complement of the key reverses the order and keeps ties.
                const std::uint64_t bits = radix_key(k.number);
                keyed.push_back({descending ? ~bits : bits, i});
            }
        QIVRA_CHECK(radix_sort(keyed, poll));
        order.reserve(n);
        for (const RadixItem& k : keyed) order.push_back(k.index);
    }
    order.insert(order.end(), missing.begin(), missing.end());
    return order;
}

}  // namespace qivra_core::eval
