// Memory of string properties and class sets: a pattern's IR stays proportional to its text, however
// often it names a property of 3,953 strings. Allocations are counted by replacing operator new.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>

#include "ir_dump.hpp"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocated = 0;

}  // namespace

// Every unaligned form is replaced, so that each allocation meets the matching release (checked by
// AddressSanitizer); the aligned forms keep their own pair.
namespace {

void* counted_alloc(std::size_t n) noexcept {
    if (counting) allocated += n;
    return std::malloc(n ? n : 1);
}

void* counted_alloc_or_throw(std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc_or_throw(n); }
void* operator new[](std::size_t n) { return counted_alloc_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace ir = qivra_regex::ir;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

struct Measured {
    std::expected<qivra_regex::parse::ParsedPattern, qivra_regex::parse::Error> result;
    std::size_t bytes;
    double seconds;
};

Measured parse_measured(const std::vector<std::uint32_t>& cps, std::string_view flags) {
    const auto f = regex_test::flags_of(flags);
    const auto t0 = std::chrono::steady_clock::now();
    allocated = 0;
    counting = true;
    auto r = qivra_regex::parse::parse_pattern(cps, f);
    counting = false;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {std::move(r), allocated, s};
}

// The string lists of the AlternativeStrings nodes of a tree.
std::vector<const ir::StringList*> string_lists(ir::Node& root) {
    std::vector<const ir::StringList*> out;
    ir::MutWalker walker{[&](ir::Node& n, bool) {
                             if (n.is<ir::AlternativeStrings>())
                                 out.push_back(n.as<ir::AlternativeStrings>().strings.get());
                         },
                         false};
    walker.process(root);
    return out;
}

TEST(Memory, RepeatedStringPropertiesAndClassesShareOneList) {
    (void)regex_test::parse("\\p{RGI_Emoji}", "v");  // the process-wide list, built once
    // Each copy of the 3,953 strings would take about 200 KB; the whole budget is 8 MiB.
    constexpr std::size_t BUDGET = 8u << 20;
    struct Case {
        const char* unit;
        std::size_t lists;  // distinct lists in the tree
        std::size_t strings;
    };
    const Case cases[] = {
        {"\\p{RGI_Emoji}", 1, 3953},
        {"[\\p{RGI_Emoji}]", 1, 3953},
        {"[\\p{RGI_Emoji}--\\q{a}]", 1, 3953},                    // nothing removed: still shared
        {"[\\p{RGI_Emoji}--\\q{#\\u{FE0F}\\u{20E3}}]", 1, 3952},  // one copy, then shared by the repeats
        {"[a[\\p{RGI_Emoji}&&\\p{RGI_Emoji_Flag_Sequence}]]", 1, 259},
    };
    for (const Case& c : cases) {
        const auto cps = regex_test::code_points(repeat(c.unit, 10'000));
        Measured m = parse_measured(cps, "v");
        ASSERT_TRUE(m.result) << c.unit << ": " << m.result.error().text;
        EXPECT_LT(m.bytes, BUDGET) << c.unit;
        EXPECT_LT(m.seconds, 5.0) << c.unit;  // well under 0.1 s in a release build
        auto lists = string_lists(m.result->root);
        EXPECT_EQ(lists.size(), 10'000u) << c.unit;
        std::sort(lists.begin(), lists.end());
        lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
        ASSERT_EQ(lists.size(), c.lists) << c.unit;
        EXPECT_EQ(lists[0]->size(), c.strings) << c.unit;
    }
}

TEST(Memory, ClassesOfDifferentTextOrCaseEachMakeTheirOwnList) {
    // The remembered class must match the text, the case flag and the depth exactly.
    auto r = regex_test::parse(
        "[\\p{RGI_Emoji}--\\q{#\\u{FE0F}\\u{20E3}}](?i:[\\p{RGI_Emoji}--\\q{#\\u{FE0F}\\u{20E3}}])"
        "[\\p{RGI_Emoji}--\\q{*\\u{FE0F}\\u{20E3}}]([\\p{RGI_Emoji}--\\q{#\\u{FE0F}\\u{20E3}}])",
        "v");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(
        regex_test::dump(r->root.as<ir::Cat>().nodes[0]),
        "Cat[Strings[3952 strings], Strings[3952 strings]i, Strings[3952 strings], Group(Strings[3952 strings],0)]");
    auto lists = string_lists(r->root);
    ASSERT_EQ(lists.size(), 4u);
    EXPECT_NE(lists[0], lists[1]);
    EXPECT_NE(lists[0], lists[2]);
    EXPECT_NE(lists[0], lists[3]);
    // Errors are found again, not remembered.
    EXPECT_EQ(regex_test::parse_dump("[\\q{ab}][\\q{ab}&&b&c]", "v"), "!Unbalanced class set bracket");
    EXPECT_EQ(regex_test::parse_dump("[\\q{ab}][\\q{ab}]", "v"), "Cat[Strings[ab], Strings[ab]]");
}

}  // namespace
