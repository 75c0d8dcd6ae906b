// Parser limits: nesting, group and loop counts, long alternations, deep recursion on a small stack.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <pthread.h>

#include "ir_dump.hpp"

using regex_test::parse;
using regex_test::parse_dump;

namespace {

// Reserving the full size first spares the long patterns here repeated reallocation.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Gives success a text of its own, so that limits can be tested from both sides with the same kind
// of comparison.
std::string error_of(std::string_view pattern, std::string_view flags) {
    auto r = parse(pattern, flags);
    return r ? std::string("parsed") : r.error().text;
}

// Groups may nest 255 deep, while the innermost class may be at level 256. In the mixed cases 200
// groups and 56 classes make 256 and parse; one more class makes 257 and fails.
TEST(Limits, NestingOfGroupsAndClassSets) {
    EXPECT_EQ(error_of(repeat("(", 255) + repeat(")", 255), ""), "parsed");
    EXPECT_EQ(error_of(repeat("(", 256) + repeat(")", 256), ""), "Regular expression is too deeply nested");
    EXPECT_EQ(error_of(repeat("(?:", 256) + repeat(")", 256), ""), "Regular expression is too deeply nested");
    EXPECT_EQ(error_of(repeat("[", 256) + repeat("]", 256), "v"), "parsed");
    EXPECT_EQ(error_of(repeat("[", 257) + repeat("]", 257), "v"), "Regular expression is too deeply nested");
    // Classes nested inside groups share the one depth.
    EXPECT_EQ(error_of(repeat("(", 200) + repeat("[", 57) + repeat("]", 57) + repeat(")", 200), "v"),
              "Regular expression is too deeply nested");
    EXPECT_EQ(error_of(repeat("(", 200) + repeat("[", 56) + repeat("]", 56) + repeat(")", 200), "v"), "parsed");
}

TEST(Limits, CaptureGroupAndLoopCounts) {
    EXPECT_EQ(error_of(repeat("()", 65535), ""), "parsed");
    EXPECT_EQ(error_of(repeat("()", 65536), ""), "Capture group count limit exceeded");
    EXPECT_EQ(error_of(repeat("a*", 65535), ""), "parsed");
    EXPECT_EQ(error_of(repeat("a*", 65536), ""), "Loop count limit exceeded");
    // With the loop count already full, a faulty quantifier still reports its own error, so these
    // checks come before the count. The next line shows the same for a quantifier on an anchor.
    EXPECT_EQ(error_of(repeat("a*", 65535) + "a{2,1}", ""), "Invalid quantifier");
    EXPECT_EQ(error_of(repeat("a*", 65535) + "^*", ""), "Quantifier not allowed here");
    // The pre-scan's count saturates; back-references are checked against it.
    EXPECT_EQ(error_of(repeat("()", 65535) + "\\65535", "u"), "parsed");
    EXPECT_EQ(error_of(repeat("()", 65535) + "\\65536", "u"), "Invalid character escape");
}

TEST(Limits, LongAlternationsParseReverseAndFree) {
    // The alternatives form a chain of Alt nodes nearly 200,000 deep, so walking, reversing or
    // freeing it with one stack frame per Alt could exhaust the stack.
    const std::string alts = repeat("a|", 199999) + "a";
    for (const std::string& p : {alts, "(?<=" + alts + ")", "(?<=x(?:" + alts + "))"}) {
        auto r = parse(p, "");
        ASSERT_TRUE(r) << r.error().text;
        qivra_regex::ir::reverse_lookbehind_cats(r->root);
        std::size_t nodes = 0;
        qivra_regex::ir::MutWalker walker{[&](qivra_regex::ir::Node&, bool) { ++nodes; }, true};
        walker.process(r->root);
        // 200,000 characters and the 199,999 Alt nodes that join them make 399,999; the sequences
        // and the Goal come on top.
        EXPECT_GE(nodes, 399999u);
        // The chain is far deeper than the 100 levels a copy may go, so it is refused.
        EXPECT_FALSE(r->root.try_duplicate(r->arena));
    }
}

TEST(Limits, DuplicateNamesInManyAlternativesAreNotQuadratic) {
    // One name may be used in all 65,535 groups because each stands in another alternative. The
    // pattern is built before the clock starts, so only the parse is timed.
    const std::string p = repeat("(?<a>x)|", 65534) + "(?<a>x)";
    const auto t0 = std::chrono::steady_clock::now();
    auto r = parse(p, "");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(r) << r.error().text;
    // About 0.05 s in a release build; a debug build under the sanitizers, beside other tests, takes
    // several seconds. Quadratic work would take minutes in either.
#if QIVRA_ASAN
    EXPECT_LT(seconds, 30.0);
#else
    EXPECT_LT(seconds, 2.0);
#endif
    // The added group stands in the last alternative, next to a group of the same name, and so
    // conflicts.
    EXPECT_EQ(error_of(p + "(?<a>y)", ""), "Duplicate capture group name");
    // The first `a` shares an alternative with the whole group after it, so it conflicts with the
    // last `a` in there even though 1000 alternatives lie between. With the `|` on the next line
    // the two can't both take part in a match.
    EXPECT_EQ(error_of("(?<a>x)(?:" + repeat("(?<b>x)|", 1000) + "(?<a>y))", ""), "Duplicate capture group name");
    EXPECT_EQ(error_of("(?<a>x)|(?:" + repeat("(?<b>x)|", 1000) + "(?<a>y))", ""), "parsed");
    // \k over every group of the name.
    auto k = parse(repeat("(?<a>x)|", 3) + "\\k<a>", "");
    ASSERT_TRUE(k);
    EXPECT_EQ(regex_test::dump(k->root.as<qivra_regex::ir::Cat>().nodes[0]),
              "Alt(Group(x,0,a), Alt(Group(x,1,a), Alt(Group(x,2,a), BackRef[1,2,3])))");
}

// Runs `f` on a thread whose stack is 1 MiB.
void on_small_stack(std::function<void()> f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create wants.
    // `f` is passed by address, which holds because the thread is joined before this function
    // returns.
    auto run = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(Limits, DeepestNestingFitsInOneMebibyteOfStack) {
    std::vector<std::string> results;
    // An overflow would end the process instead of failing an expectation. The results are only
    // collected on the thread and are compared after the join.
    on_small_stack([&] {
        // Each repetition opens two groups, 254 in all, and the innermost (b) makes 255, the
        // deepest that is allowed.
        results.push_back(error_of(repeat("(?<=a|(?i:(b)\\1|[a-z]", 127) + repeat("))", 127) + "x*", "u"));
        results.push_back(error_of(repeat("(", 255) + repeat(")", 255), ""));
        results.push_back(error_of(repeat("(?:(?!", 127) + "\\p{L}" + repeat("))", 127), "iu"));
        results.push_back(error_of(repeat("[\\w&&", 255) + "[\\q{ab}]" + repeat("]", 255) + "]", "iv"));
        // A pattern beyond the limit must be refused before its nesting uses up the stack.
        results.push_back(error_of(repeat("(", 300) + repeat(")", 300), ""));
        // Deep trees are also walked, reversed and freed there.
        auto r = parse(repeat("(?<=(?:x", 127) + repeat("))", 127), "");
        results.push_back(r ? "parsed" : r.error().text);
        // The tree is also destroyed inside the lambda, so freeing it has to fit in the small
        // stack as well.
        if (r) qivra_regex::ir::reverse_lookbehind_cats(r->root);
    });
    EXPECT_EQ(results, (std::vector<std::string>{"parsed", "parsed", "parsed", "parsed",
                                                 "Regular expression is too deeply nested", "parsed"}));
}

// Bounds stop at 2^64 - 1 instead of wrapping: 18446744073709551616 would otherwise become 0. In
// the first pattern both bounds end at the same value, so the minimum doesn't exceed the maximum,
// and a huge maximum stays a number instead of turning into "no maximum".
TEST(Limits, QuantifierBoundsSaturate) {
    EXPECT_EQ(parse_dump("a{18446744073709551615,99999999999999999999999}", ""),
              "Loop(a,{18446744073709551615,18446744073709551615})");
    EXPECT_EQ(parse_dump("a{18446744073709551616}", "u"), "Loop(a,{18446744073709551615,18446744073709551615})");
    EXPECT_EQ(parse_dump("a{0,18446744073709551614}?", ""), "Loop(a,{0,18446744073709551614}?)");
}

}  // namespace
