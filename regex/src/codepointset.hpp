// Sets of code points as sorted lists of inclusive intervals: the character classes of the engine.
#pragma once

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

// A set of code points. Invariants kept by every operation: the intervals ascend, are disjoint and
// are not adjacent (a.last + 1 < b.first), so each set has exactly one representation. Surrogates
// are ordinary members.
class CodePointSet {
public:
    CodePointSet() = default;
    // Takes a list that already has the set form (ascending, disjoint, non-adjacent).
    static CodePointSet from_sorted(std::span<const Interval> intervals) {
        CodePointSet s;
        s.ivs_.assign(intervals.begin(), intervals.end());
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

    std::span<const Interval> intervals() const { return ivs_; }
    std::size_t interval_count() const { return ivs_.size(); }
    bool empty() const { return ivs_.empty(); }
    // Number of member code points.
    std::uint32_t size() const;
    void clear() { ivs_.clear(); }

    friend bool operator==(const CodePointSet&, const CodePointSet&) = default;

private:
    static constexpr Interval FULL{0, CODE_POINT_MAX};
    std::vector<Interval> ivs_;
};

}  // namespace qivra_regex::codepointset
