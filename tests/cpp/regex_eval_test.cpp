// Regular expressions in evaluations: the errors of refused patterns, searches stopped by the
// time limit and the cancel flag (also from another thread), one attempt for an anchored pattern,
// the per-evaluation cache, threads sharing one compiled expression, and deep patterns under deep
// recursion on a small stack.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "eval/eval.hpp"
#include "eval/regex.hpp"
#include "expression.hpp"
#include "json_test_util.hpp"
#include "qivra_regex/regex.hpp"
#include "test_support.hpp"

namespace {

using namespace qivra_core;
using namespace std::chrono_literals;

Result<std::optional<json::Value>> run(std::string_view text, const Options& options = {},
                                       const Bindings& bindings = {}) {
    auto e = Expression::compile(text);
    if (!e) return std::unexpected(e.error());
    return e->evaluate_with(bindings, options);
}

std::string as_text(const Result<std::optional<json::Value>>& r) {
    if (!r) return "error " + std::string(r.error().code()) + ": " + std::string(r.error().message());
    return *r ? std::string(json::compact(**r)) : "undefined";
}

// A search whose one attempt at 0 backtracks far more than 1024 steps before its second
// alternative matches.
constexpr const char* kLateMatch = "(?:a|a)*c|a*b";
const std::string kLateSubject = std::string(14, 'a') + "b";

// The searches of an evaluation with these options, outside any expression.
struct Searcher {
    explicit Searcher(const Options& options) : evaluator(options, eval::Library{}, Rc<value::Shared>()) {}
    Result<std::optional<qivra_regex::Match>> find(std::string_view pattern, std::string_view text) {
        auto re = qivra_regex::Regex::compile(pattern);
        EXPECT_TRUE(re.has_value()) << pattern;
        return evaluator.find_regex(*re, text, 0);
    }
    eval::Evaluator evaluator;
};

Options cancelled() {
    Options o;
    o.cancel = std::make_shared<std::atomic<bool>>(true);
    return o;
}

TEST(RegexErrors, RefusedPatternCarriesValueThenMessage) {
    auto r = run("/a**/(\"a\")");
    ASSERT_FALSE(r);
    const Error& e = r.error();
    EXPECT_EQ(e.code(), "S0302");
    EXPECT_EQ(e.message(), "No terminating / in regular expression");
    EXPECT_EQ(e.position(), std::optional<std::uint64_t>(5));
    ASSERT_TRUE(e.span());
    EXPECT_EQ(e.span()->start, 0u);
    EXPECT_EQ(e.span()->end, 5u);
    ASSERT_EQ(e.details().size(), 2u);
    EXPECT_EQ(e.details().at_position(0).key, "value");
    EXPECT_EQ(e.details().at_position(0).value, json::Value("a**"));
    EXPECT_EQ(e.details().at_position(1).key, "message");
    EXPECT_EQ(e.details().at_position(1).value, json::Value("Invalid atom character"));

    auto unbalanced = run("/)(/(\"x\")");
    ASSERT_FALSE(unbalanced);
    EXPECT_EQ(*unbalanced.error().detail("message"), json::Value("Unbalanced parenthesis"));
}

TEST(RegexLimits, CancelFromAnotherThreadStopsTheSearch) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Options o;
    o.cancel = flag;
    Bindings b;
    b.value("s", json::Value(std::string(40, 'a')));
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        flag->store(true);
    });
    const auto began = std::chrono::steady_clock::now();
    auto r = run("/(a*)*b/($s)", o, b);
    canceller.join();
    ASSERT_FALSE(r) << as_text(r);
    EXPECT_EQ(r.error().code(), "U1003");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(RegexLimits, PassedTimeLimitIsReportedBeforeCancel) {
    Options o = cancelled();
    o.timeout = Timeout{0, 0};
    Searcher s(o);
    std::this_thread::sleep_for(1ms);
    auto r = s.find("(a*)*b", std::string(30, 'a'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "D1012");
    EXPECT_EQ(*r.error().detail("value"), json::Value(0));
}

TEST(RegexLimits, MatchOfTheTrippingAttemptGivesTheError) {
    // Without a time limit or cancel flag the search runs to the match.
    Searcher plain({});
    auto found = plain.find(kLateMatch, kLateSubject);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->range, (qivra_regex::Range{0, kLateSubject.size()}));
    // With a set cancel flag the same attempt trips the hook, and its match does not count.
    Searcher stopped(cancelled());
    auto r = stopped.find(kLateMatch, kLateSubject);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "U1003");
}

TEST(RegexLimits, AnchoredPatternMakesOneAttempt) {
    // Blocks that each cost a few hundred steps to fail: one attempt stays below the 1024 steps
    // between two checks of the (set) cancel flag, an attempt at every block does not.
    std::string text;
    for (int i = 0; i < 200; ++i) text += "aaaaaab";
    Searcher anchored(cancelled());
    auto once = anchored.find("^(?:a|a)*c", text);
    ASSERT_TRUE(once) << once.error().code();
    EXPECT_FALSE(*once);
    Searcher everywhere(cancelled());
    auto r = everywhere.find("(?:a|a)*c", text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "U1003");
}

TEST(RegexLimits, BacktrackCapFailsWithAndWithoutPolling) {
    for (const Options& o : {Options{}, cancelled()}) {
        Options opts = o;
        if (opts.cancel) opts.cancel = std::make_shared<std::atomic<bool>>(false);
        Searcher s(opts);
        auto r = s.find("(?:a|){1000000000}", "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "U1001");
        EXPECT_EQ(r.error().message(),
                  "A regular expression search would exceed the backtracking limit of 268435456 bytes");
    }
}

TEST(RegexCache, OneCompilePerPatternAndFlagsPerEvaluation) {
    auto compiles = [](std::string_view text) {
        const std::size_t before = regex::compile_count();
        auto r = run(text);
        EXPECT_TRUE(r) << text << ": " << as_text(r);
        return regex::compile_count() - before;
    };
    EXPECT_EQ(compiles("[0, /a/(\"a\"), /a/(\"a\"), /a/i(\"A\"), /a/im(\"A\"), /a/mi(\"A\")]"), 4u);
    EXPECT_EQ(compiles("$map([1..1000], function($i){ /a(b)?/(\"xab\" & $i) }).groups"), 1u);
    // The same literal text in a new evaluation compiles again: the cache is the evaluation's.
    auto e = Expression::compile("/\\d+/(\"a1\").match");
    ASSERT_TRUE(e);
    const std::size_t before = regex::compile_count();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e->evaluate_with({}, {}).value(), json::Value("1"));
    EXPECT_EQ(regex::compile_count() - before, 3u);
}

TEST(RegexThreads, SixteenThreadsOnOneExpressionAgree) {
    auto e = Expression::compile(
        "$map([1..300], function($i){ ($m := /(\\d+)-(\\d+)/(\"n\" & $i & \"-\" & $i * 7); [$m.groups, $m.next()]) })");
    ASSERT_TRUE(e);
    const auto expected = e->evaluate_with({}, {});
    ASSERT_TRUE(expected && *expected);
    std::vector<std::thread> threads;
    std::atomic<int> agreed{0};
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k) {
                auto r = e->evaluate_with({}, {});
                if (r && *r && **r == **expected) agreed.fetch_add(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(agreed.load(), 80);
}

// 255 nested groups and 255 nested lookaheads: the engine's parser and matcher recurse once per
// level. A non-tail recursion of the expression searches at every level on its way back, so the
// searches start at stack positions stepping through whole segments, some with little more than
// the evaluator's reserve left; the first search also compiles the literal.
TEST(RegexDeep, NestedGroupsUnderDeepRecursionOnASmallStack) {
    const std::string groups = std::string(255, '(') + "a" + std::string(255, ')');
    std::string lookaheads;
    for (int i = 0; i < 255; ++i) lookaheads += "(?=";
    lookaheads += "a" + std::string(255, ')') + "a";
    test::on_small_stack([&] {
        for (const std::string& pattern : {groups, lookaheads}) {
            auto e = Expression::compile("($f := function($n){ $n = 0 ? 0 : $f($n - 1) + /" + pattern +
                                         "/(\"xa\").start }; $f($depth))");
            ASSERT_TRUE(e);
            // Compiles at varied depths too: each evaluation compiles once.
            for (int depth = 2000; depth < 4000; depth += 250) {
                Bindings b;
                b.value("depth", json::Value(depth));
                auto r = e->evaluate_with(b, {});
                ASSERT_TRUE(r) << depth << ": " << as_text(r);
                ASSERT_EQ(**r, json::Value(depth));
            }
        }
    });
}

}  // namespace
