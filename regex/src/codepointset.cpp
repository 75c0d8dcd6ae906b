// Union, membership, complement, difference and intersection of code point sets.
#include "codepointset.hpp"

#include <algorithm>
#include <utility>

namespace qivra_regex::codepointset {

void CodePointSet::add(Interval iv) {
    // Intervals wholly before iv that do not touch it: last + 1 < iv.first.
    auto lo = std::partition_point(ivs_.begin(), ivs_.end(), [&](const Interval& x) { return x.last + 1 < iv.first; });
    // Among the rest, those that overlap or touch iv: first <= iv.last + 1.
    auto hi = std::partition_point(lo, ivs_.end(), [&](const Interval& x) { return x.first <= iv.last + 1; });
    if (lo == hi) {
        ivs_.insert(lo, iv);
        return;
    }
    lo->first = std::min(lo->first, iv.first);
    lo->last = std::max((hi - 1)->last, iv.last);
    ivs_.erase(lo + 1, hi);
}

void CodePointSet::add_set(CodePointSet&& other) {
    if (other.ivs_.size() > ivs_.size()) std::swap(ivs_, other.ivs_);
    // Few intervals (absolutely, or next to a long list) go in one by one, each a search and one
    // block move; more in one merge pass, rather than one move of the long list per interval.
    if (other.ivs_.size() <= 2 || other.ivs_.size() * 32 <= ivs_.size()) {
        for (const Interval& iv : std::as_const(other.ivs_)) add(iv);
        return;
    }
    IntervalVec out;
    out.reserve(ivs_.size() + other.ivs_.size());
    Interval* w = out.data();
    auto push = [&](const Interval& iv) {
        if (w != out.data() && iv.first <= w[-1].last + 1) w[-1].last = std::max(w[-1].last, iv.last);
        else *w++ = iv;
    };
    const IntervalVec& mine = ivs_;  // read only: a borrowed table stays uncopied
    const Interval *a = mine.begin(), *a_end = mine.end(), *b = std::as_const(other.ivs_).begin(),
                   *b_end = std::as_const(other.ivs_).end();
    while (a != a_end && b != b_end) push(a->first <= b->first ? *a++ : *b++);
    while (a != a_end) push(*a++);
    while (b != b_end) push(*b++);
    out.set_size(static_cast<std::size_t>(w - out.data()));
    ivs_ = std::move(out);
}

void CodePointSet::add_many(std::vector<Interval>&& more) {
    if (more.empty()) return;
    std::sort(more.begin(), more.end(), [](const Interval& a, const Interval& b) { return a.first < b.first; });
    IntervalVec out;
    out.reserve(ivs_.size() + more.size());
    auto push = [&](const Interval& iv) {
        if (!out.empty() && iv.first <= out.back().last + 1) out.back().last = std::max(out.back().last, iv.last);
        else out.push_back(iv);
    };
    std::size_t i = 0, j = 0;
    while (i < ivs_.size() || j < more.size()) {
        if (j == more.size() || (i < ivs_.size() && ivs_[i].first <= more[j].first)) push(ivs_[i++]);
        else push(more[j++]);
    }
    ivs_ = std::move(out);
}

bool CodePointSet::contains(std::uint32_t c) const {
    auto it =
        std::upper_bound(ivs_.begin(), ivs_.end(), c, [](std::uint32_t v, const Interval& x) { return v < x.first; });
    return it != ivs_.begin() && c <= (it - 1)->last;
}

CodePointSet CodePointSet::inverted() const {
    CodePointSet out;
    out.ivs_.reserve(ivs_.size() + 1);
    std::uint32_t next = 0;
    for (const Interval& iv : ivs_) {
        if (next < iv.first) out.ivs_.push_back({next, iv.first - 1});
        next = iv.last + 1;
    }
    if (next <= CODE_POINT_MAX) out.ivs_.push_back({next, CODE_POINT_MAX});
    return out;
}

void CodePointSet::remove(std::span<const Interval> other) {
    if (ivs_.empty() || other.empty()) return;
    // Each interval of `other` splits at most one of ours, so this bounds the result.
    IntervalVec out;
    out.reserve(ivs_.size() + other.size());
    Interval* w = out.data();
    const Interval* b = other.data();
    const Interval* const b_end = b + other.size();
    for (const Interval& iv : std::as_const(ivs_)) {
        std::uint32_t first = iv.first;
        while (b != b_end && b->last < first) ++b;
        bool covered = false;
        for (; b != b_end && b->first <= iv.last; ++b) {
            if (b->first > first) *w++ = {first, b->first - 1};
            if (b->last >= iv.last) {
                covered = true;  // b may reach into our next interval: keep it
                break;
            }
            first = b->last + 1;
        }
        if (!covered) *w++ = {first, iv.last};
    }
    out.set_size(static_cast<std::size_t>(w - out.data()));
    ivs_ = std::move(out);
}

void CodePointSet::intersect(std::span<const Interval> other) {
    // A merge of the two sorted lists; the output is in set form because both inputs are.
    IntervalVec out;
    std::size_t i = 0, j = 0;
    while (i < ivs_.size() && j < other.size()) {
        const Interval a = ivs_[i], b = other[j];
        std::uint32_t first = std::max(a.first, b.first), last = std::min(a.last, b.last);
        if (first <= last) out.push_back({first, last});
        if (a.last < b.last) ++i;
        else ++j;
    }
    ivs_ = std::move(out);
}

std::uint32_t CodePointSet::size() const {
    std::uint32_t n = 0;
    for (const Interval& iv : ivs_) n += iv.last - iv.first + 1;
    return n;
}

}  // namespace qivra_regex::codepointset
