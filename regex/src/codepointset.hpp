// Sets of code points as sorted lists of inclusive intervals: the character classes of the engine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qivra_regex::codepointset {

inline constexpr std::uint32_t CODE_POINT_MAX = 0x10FFFF;

// An inclusive range of code points; first <= last <= CODE_POINT_MAX.
struct Interval {
    std::uint32_t first;
    std::uint32_t last;

    constexpr bool contains(std::uint32_t c) const { return first <= c && c <= last; }
    friend constexpr bool operator==(const Interval&, const Interval&) = default;
};

// The interval list of a set: a vector with room for a few intervals in place, so that the sets
// of most classes (\d, \w, [a-z0-9_]) cost no heap allocation. It may also borrow a static
// table (a Unicode property) instead of copying it; the first change copies it. Every non-const
// access counts as a change.
class IntervalVec {
public:
    static constexpr std::uint32_t INLINE = 4;

    IntervalVec() = default;
    // A view of intervals that outlive every vector made from it (static storage).
    static IntervalVec borrow(const Interval* first, std::size_t n) {
        IntervalVec v;
        v.heap_ = const_cast<Interval*>(first);  // never written through: cap_ 0 marks it borrowed
        v.size_ = static_cast<std::uint32_t>(n);
        v.cap_ = 0;
        return v;
    }
    IntervalVec(const IntervalVec& o) { copy_from(o); }
    IntervalVec(IntervalVec&& o) noexcept { take(o); }
    IntervalVec& operator=(const IntervalVec& o) {
        if (this != &o) copy_from(o);
        return *this;
    }
    IntervalVec& operator=(IntervalVec&& o) noexcept {
        if (this != &o) {
            free_heap();
            take(o);
        }
        return *this;
    }
    ~IntervalVec() { free_heap(); }

    const Interval* data() const { return heap_ ? heap_ : local_; }
    const Interval* begin() const { return data(); }
    const Interval* end() const { return data() + size_; }
    Interval* data() { return own(); }
    Interval* begin() { return own(); }
    Interval* end() { return own() + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Interval& operator[](std::size_t i) const { return data()[i]; }
    const Interval& back() const { return data()[size_ - 1]; }
    Interval& back() { return own()[size_ - 1]; }

    void clear() {
        if (cap_ == 0) *this = IntervalVec();
        size_ = 0;
    }
    // After writing intervals through data(), within the capacity reserved.
    void set_size(std::size_t n) { size_ = static_cast<std::uint32_t>(n); }
    void reserve(std::size_t n) {
        if (n > cap_) grow(n);
    }
    void push_back(const Interval& iv) {
        if (size_ >= cap_) grow(std::size_t{size_} * 2);
        own()[size_++] = iv;
    }
    void assign(const Interval* first, const Interval* last) {
        const std::size_t n = static_cast<std::size_t>(last - first);
        if (cap_ == 0) *this = IntervalVec();
        size_ = 0;
        reserve(n);
        std::copy(first, last, own());
        size_ = static_cast<std::uint32_t>(n);
    }
    Interval* insert(Interval* pos, const Interval& iv) {
        const std::size_t at = static_cast<std::size_t>(pos - data());
        if (size_ >= cap_) grow(std::size_t{size_} * 2);
        Interval* d = own();
        std::copy_backward(d + at, d + size_, d + size_ + 1);
        d[at] = iv;
        ++size_;
        return d + at;
    }
    void erase(Interval* first, Interval* last) {
        Interval* e = end();
        std::copy(last, e, first);
        size_ -= static_cast<std::uint32_t>(last - first);
    }

    friend bool operator==(const IntervalVec& a, const IntervalVec& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    // The intervals, writable: a borrowed table is copied first.
    Interval* own() {
        if (cap_ == 0) grow(size_);
        return heap_ ? heap_ : local_;
    }
    void free_heap() {
        if (cap_ != 0) delete[] heap_;
        heap_ = nullptr;
    }
    void copy_from(const IntervalVec& o) {
        if (o.cap_ == 0) {
            free_heap();
            heap_ = o.heap_;
            size_ = o.size_;
            cap_ = 0;
        } else {
            assign(o.begin(), o.end());
        }
    }
    void take(IntervalVec& o) {
        size_ = o.size_;
        if (o.heap_) {
            heap_ = o.heap_;
            cap_ = o.cap_;
            o.heap_ = nullptr;
        } else {
            heap_ = nullptr;
            cap_ = INLINE;
            std::copy(o.local_, o.local_ + o.size_, local_);
        }
        o.size_ = 0;
        o.cap_ = INLINE;
    }
    // Room for at least n intervals (and at least the current ones), owned.
    void grow(std::size_t n) {
        n = std::max<std::size_t>({n, size_, INLINE * 2});
        auto* p = new Interval[n];
        std::copy(static_cast<const IntervalVec&>(*this).begin(), static_cast<const IntervalVec&>(*this).end(), p);
        free_heap();
        heap_ = p;
        cap_ = static_cast<std::uint32_t>(n);
    }

    Interval* heap_ = nullptr;  // null: the intervals are in local_
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = INLINE;  // 0: heap_ is a borrowed table
    Interval local_[INLINE];
};

// A set of code points. Invariants kept by every operation: the intervals ascend, are disjoint and
// are not adjacent (a.last + 1 < b.first), so each set has exactly one representation. Surrogates
// are ordinary members.
class CodePointSet {
public:
    CodePointSet() = default;
    // Takes a list that already has the set form (ascending, disjoint, non-adjacent).
    static CodePointSet from_sorted(std::span<const Interval> intervals) {
        CodePointSet s;
        s.ivs_.assign(intervals.data(), intervals.data() + intervals.size());
        return s;
    }
    // The same for a list in static storage, which the set refers to until it is changed.
    static CodePointSet from_static(std::span<const Interval> intervals) {
        CodePointSet s;
        s.ivs_ = IntervalVec::borrow(intervals.data(), intervals.size());
        return s;
    }
    static CodePointSet full() { return from_sorted(std::span<const Interval>(&FULL, 1)); }

    // Union with [iv.first, iv.last]; touching and overlapping intervals merge.
    void add(Interval iv);
    void add_one(std::uint32_t c) { add({c, c}); }
    // Union with another set: the smaller list is added into the larger one, which is kept.
    void add_set(CodePointSet&& other);
    // Union with any number of intervals, in any order and overlapping, in one merge pass.
    void add_many(std::vector<Interval>&& intervals);
    bool contains(std::uint32_t c) const;
    // The complement within 0..CODE_POINT_MAX.
    CodePointSet inverted() const;
    // Difference with, and intersection with, a list in set form.
    void remove(std::span<const Interval> other);
    void intersect(std::span<const Interval> other);

    std::span<const Interval> intervals() const { return {ivs_.data(), ivs_.size()}; }
    std::size_t interval_count() const { return ivs_.size(); }
    bool empty() const { return ivs_.empty(); }
    // Number of member code points.
    std::uint32_t size() const;
    void clear() { ivs_.clear(); }

    friend bool operator==(const CodePointSet&, const CodePointSet&) = default;

private:
    static constexpr Interval FULL{0, CODE_POINT_MAX};
    IntervalVec ivs_;
};

}  // namespace qivra_regex::codepointset
