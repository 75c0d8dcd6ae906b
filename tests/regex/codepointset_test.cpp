// Code point sets: union with merging, membership, complement, difference and intersection.
#include "codepointset.hpp"

#include <gtest/gtest.h>

#include <random>

using qivra_regex::codepointset::CODE_POINT_MAX;
using qivra_regex::codepointset::CodePointSet;
using qivra_regex::codepointset::Interval;

namespace {

// Adds the intervals one at a time in the order given, so a list out of order also exercises
// insertion and merging in add().
CodePointSet set_of(std::initializer_list<Interval> ivs) {
    CodePointSet s;
    for (auto iv : ivs) s.add(iv);
    return s;
}

// Copies the intervals out so that a comparison checks their order and split as well as the
// members: {1, 3}, {4, 6} would not equal {1, 6}.
std::vector<Interval> list(const CodePointSet& s) { return {s.intervals().begin(), s.intervals().end()}; }
using L = std::vector<Interval>;

TEST(CodePointSet, AddMergesOverlappingAndTouchingIntervals) {
    CodePointSet s = set_of({{1, 3}, {7, 9}});
    // 4 and 6 stay free on either side, so nothing joins.
    s.add({5, 5});
    EXPECT_EQ(list(s), (L{{1, 3}, {5, 5}, {7, 9}}));
    // Covers 5 and touches 3 and 7 without overlapping them; adjacency alone must join all three
    // intervals into {1, 9}.
    s.add({4, 6});
    EXPECT_EQ(list(s), (L{{1, 9}}));
    EXPECT_EQ(list(set_of({{1, 3}, {7, 9}, {4, 6}})), (L{{1, 9}}));
    CodePointSet t = set_of({{10, 20}, {30, 40}, {50, 60}, {100, 100}});
    // Both ends fall inside existing intervals, so the merged one takes its bounds from them, 10
    // and 60, and swallows {30, 40}; {100, 100} is out of reach.
    t.add({15, 55});
    EXPECT_EQ(list(t), (L{{10, 60}, {100, 100}}));
    t.add({0, CODE_POINT_MAX});
    EXPECT_EQ(list(t), (L{{0, CODE_POINT_MAX}}));
    // Inserting before, between and after without touching.
    CodePointSet u = set_of({{10, 10}, {20, 20}});
    // Ends at 8, leaving 9 free before {10, 10}; one more would merge the two.
    u.add({0, 8});
    u.add({14, 15});
    u.add({CODE_POINT_MAX, CODE_POINT_MAX});
    EXPECT_EQ(list(u), (L{{0, 8}, {10, 10}, {14, 15}, {20, 20}, {CODE_POINT_MAX, CODE_POINT_MAX}}));
}

TEST(CodePointSet, Contains) {
    EXPECT_FALSE(CodePointSet().contains(0));
    CodePointSet s = set_of({{0x61, 0x7A}, {0x100, 0x100}});
    EXPECT_TRUE(s.contains(0x61));
    EXPECT_TRUE(s.contains(0x7A));
    EXPECT_FALSE(s.contains(0x60));
    EXPECT_FALSE(s.contains(0x7B));
    EXPECT_TRUE(s.contains(0x100));
    EXPECT_FALSE(s.contains(0x101));
}

TEST(CodePointSet, Inverted) {
    // The complement is taken within 0..CODE_POINT_MAX. The cases cover the empty and full sets,
    // then a set touching either end, where no empty or wrapped interval may appear beside the
    // bound.
    EXPECT_EQ(list(CodePointSet().inverted()), (L{{0, CODE_POINT_MAX}}));
    EXPECT_TRUE(CodePointSet::full().inverted().empty());
    EXPECT_EQ(list(set_of({{0, 5}}).inverted()), (L{{6, CODE_POINT_MAX}}));
    EXPECT_EQ(list(set_of({{5, CODE_POINT_MAX}}).inverted()), (L{{0, 4}}));
    EXPECT_EQ(list(set_of({{3, 4}, {8, 9}}).inverted()), (L{{0, 2}, {5, 7}, {10, CODE_POINT_MAX}}));
}

TEST(CodePointSet, Remove) {
    CodePointSet s = set_of({{1, 10}});
    s.remove(L{{4, 5}});
    EXPECT_EQ(list(s), (L{{1, 3}, {6, 10}}));
    s = set_of({{1, 10}});
    s.remove(L{{0, 20}});
    EXPECT_TRUE(s.empty());
    s = set_of({{1, 10}});
    s.remove(L{});
    EXPECT_EQ(list(s), (L{{1, 10}}));
    // One removed interval spanning several; several cutting one.
    s = set_of({{1, 5}, {8, 12}, {20, 30}});
    // {3, 9} trims the first interval to {1, 2} and the second to {10, 12}; {11, 11} splits that
    // into 10 and 12; {25, 40} cuts the last to {20, 24}.
    s.remove(L{{3, 9}, {11, 11}, {25, 40}});
    EXPECT_EQ(list(s), (L{{1, 2}, {10, 10}, {12, 12}, {20, 24}}));
}

TEST(CodePointSet, Intersect) {
    CodePointSet s = set_of({{1, 10}, {20, 30}});
    s.intersect(L{{5, 25}});
    EXPECT_EQ(list(s), (L{{5, 10}, {20, 25}}));
    s.intersect(L{});
    EXPECT_TRUE(s.empty());
}

// The operations against a bitmap model over a small universe, to catch off-by-ones.
// A set made on a static table refers to it until changed; every change must copy it first
// (the table is read-only memory) and leave other sets on the same table alone.
constexpr Interval TABLE[] = {{0x10, 0x1F}, {0x30, 0x30}, {0x40, 0x4F}, {0x60, 0x6F}, {0x80, 0x8F}, {0x100, 0x1FF}};

TEST(CodePointSet, SetsOnAStaticTableChangeOnlyThemselves) {
    using Op = void (*)(CodePointSet&);
    const std::pair<const char*, Op> ops[] = {
        {"add",
         [](CodePointSet& s) {
             // Fills the gap between {0x10, 0x1F} and {0x30, 0x30}, so three pieces become {0x10,
             // 0x30}.
             s.add({0x20, 0x2F});
         }},
        {"add_one", [](CodePointSet& s) { s.add_one(0x500); }},
        {"add_set few",
         [](CodePointSet& s) {
             s.add_set(set_of({{0x31, 0x31}}));
         }},
        {"add_set many",
         [](CodePointSet& s) {
             s.add_set(set_of({{0, 1}, {0x31, 0x32}, {0x90, 0x90}}));
         }},
        {"add_many",
         [](CodePointSet& s) {
             // The list is out of order here, unlike the other interval lists in this table of
             // operations.
             s.add_many({{0x35, 0x36}, {0x2, 0x3}});
         }},
        {"remove",
         [](CodePointSet& s) {
             // Cuts {0x10, 0x1F} to end at 0x17, drops 0x30 and makes {0x40, 0x4F} start at 0x42.
             const Interval r[] = {{0x18, 0x41}};
             s.remove(r);
         }},
        {"intersect",
         [](CodePointSet& s) {
             const Interval r[] = {{0x18, 0x41}};
             s.intersect(r);
         }},
        {"clear, add",
         [](CodePointSet& s) {
             s.clear();
             s.add_one(7);
         }},
        {"inverted", [](CodePointSet& s) { s = s.inverted(); }},
        {"into a table set",
         [](CodePointSet& s) {
             // The target is itself on the table, so the union is taken with a set already changed
             // by nothing: the result must equal the table's own intervals.
             CodePointSet t = CodePointSet::from_static(TABLE);
             t.add_set(std::move(s));
             s = std::move(t);
         }},
    };
    const L table(std::begin(TABLE), std::end(TABLE));
    for (const auto& [name, op] : ops) {
        // The owned set is the reference: each operation must give the same result on a borrowed
        // and on a moved set.
        CodePointSet owned = CodePointSet::from_sorted(TABLE), borrowed = CodePointSet::from_static(TABLE);
        // The copy is taken before any operation runs, so a change written through shared storage
        // would show in it.
        CodePointSet copy = borrowed, moved_from = CodePointSet::from_static(TABLE);
        CodePointSet moved = std::move(moved_from);
        op(owned);
        op(borrowed);
        op(moved);
        EXPECT_EQ(list(borrowed), list(owned)) << name;
        EXPECT_EQ(list(moved), list(owned)) << name;
        EXPECT_EQ(list(copy), table) << name;
        EXPECT_EQ(L(std::begin(TABLE), std::end(TABLE)), table) << name;
        EXPECT_TRUE(CodePointSet::from_static(TABLE) == CodePointSet::from_sorted(TABLE));
    }
}

TEST(CodePointSet, AgreesWithABitmapModel) {
    std::mt19937 rng(7);
    constexpr std::uint32_t U = 64;
    auto random_set = [&](std::vector<bool>& bits) {
        CodePointSet s;
        for (int k = 0; k < 6; ++k) {
            // b may pass the universe by up to 4 (a = 63, b = 68 gives 5), so it is clamped to 63;
            // a is at most 63, which keeps a <= b.
            std::uint32_t a = rng() % U, b = a + rng() % 6;
            if (b >= U) b = U - 1;
            s.add({a, b});
            for (std::uint32_t x = a; x <= b; ++x) bits[x] = true;
        }
        return s;
    };
    auto check = [&](const CodePointSet& s, const std::vector<bool>& bits) {
        for (std::uint32_t x = 0; x < U; ++x) ASSERT_EQ(s.contains(x), bits[x]) << x;
        auto ivs = s.intervals();
        // Neighbours need at least one free code point between them: {1, 3}, {4, 6} fails since 4
        // is not above 3 + 1.
        for (std::size_t i = 1; i < ivs.size(); ++i) ASSERT_GT(ivs[i].first, ivs[i - 1].last + 1);
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<bool> a(U), b(U);
        CodePointSet sa = random_set(a), sb = random_set(b);
        check(sa, a);
        CodePointSet d = sa, i = sa, u = sa;
        d.remove(sb.intervals());
        i.intersect(sb.intervals());
        u.add_set(CodePointSet(sb));
        std::vector<bool> dm(U), im(U), um(U);
        for (std::uint32_t x = 0; x < U; ++x) {
            dm[x] = a[x] && !b[x];
            im[x] = a[x] && b[x];
            um[x] = a[x] || b[x];
        }
        check(d, dm);
        check(i, im);
        check(u, um);
        CodePointSet inv = sa.inverted();
        for (std::uint32_t x = 0; x < U; ++x) ASSERT_EQ(inv.contains(x), !a[x]);
        // The model stops at 63, so this checks that the complement also reaches the top of the
        // code space.
        ASSERT_TRUE(inv.contains(CODE_POINT_MAX));
    }
}

}  // namespace
