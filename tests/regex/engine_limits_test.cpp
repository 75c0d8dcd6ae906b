// Bounds of the engine: the backtrack storage cap, huge alternations, deep lookaround nesting on a
// small thread stack, the state a failed attempt leaves, and interrupt polling (of searches and of
// compiles).
#include <gtest/gtest.h>

#include <functional>
#include <pthread.h>
#include <string>
#include <utility>

#include "classicalbacktrack.hpp"
#include "exec.hpp"
#include "match_support.hpp"
#include "program.hpp"

namespace {

using namespace qivra_regex;
using regex_test::all_matches;
using regex_test::first_match;

// Runs `f` on a thread whose stack is 1 MiB.
void on_small_stack(std::function<void()> f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t t;
    auto thunk = [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, thunk, &f), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(EngineLimits, BacktrackStorageIsCapped) {
    EXPECT_EQ(first_match("(?:a|){1000000000}", "", ""), "!limit");
    std::string ab;
    for (int i = 0; i < 500000; ++i) ab += "ab";
    EXPECT_EQ(first_match("(?:a|b)*$", "", ab), "(0,1000000)");
    // The limit holds across nested lookaround stacks too, and stays reported.
    auto re = Regex::compile("(?=(?:a|){1000000000})");
    ASSERT_TRUE(re);
    classicalbacktrack::BacktrackExecutor ex(*re, "x");
    exec::Matches it(ex, std::size_t{0});
    auto m = it.next();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), Stop::BacktrackLimit);
    EXPECT_FALSE(it.next());
}

TEST(EngineLimits, FailedAttemptLeavesBottomAndEmptyGroups) {
    auto re = Regex::compile("(a)(?:(b)|c)*(?=(d))x");
    ASSERT_TRUE(re);
    classicalbacktrack::BacktrackExecutor ex(*re, "abbbcbd");
    auto& m = ex.attempter();
    EXPECT_FALSE(m.try_at_pos(0, 0));
    EXPECT_EQ(m.stack_size(), 1u);
    const std::size_t cap = m.stack_capacity();
    EXPECT_GT(cap, 1u);
    for (const auto& g : m.group_slots()) {
        EXPECT_EQ(g.start, types::NO_POS);
        EXPECT_EQ(g.end, types::NO_POS);
    }
    EXPECT_FALSE(m.try_at_pos(0, 0));
    EXPECT_EQ(m.stack_capacity(), cap);
}

TEST(EngineLimits, HugeAlternationAndDeepLookaroundsOnASmallStack) {
    on_small_stack([] {
        std::string alts;
        for (int i = 0; i < 200000; ++i) alts += (i ? "|" : "") + std::string("w") + std::to_string(i) + "_";
        auto re = Regex::compile(alts);
        ASSERT_TRUE(re);
        classicalbacktrack::BacktrackExecutor ex(*re, "xx w199999_ w7_");
        exec::Matches it(ex, std::size_t{0});
        auto m = it.next();
        ASSERT_TRUE(m && *m);
        EXPECT_EQ((*m)->range, (Range{3, 11}));
        std::string nested, close;
        for (int i = 0; i < 255; ++i) {
            nested += i % 2 ? "(?<=" : "(?=";
            close += ")";
        }
        EXPECT_EQ(all_matches(nested + "a" + close + "a", "", "ba"), "(1,2)");
        EXPECT_EQ(all_matches(nested.substr(3) + "(a)" + close.substr(1), "", "a"), "(0,0) g1(0,1)");
        EXPECT_EQ(first_match("(?:" + alts + ")+$", "", "w1_w22_w199999_"), "(0,15)");
    });
}

// A hook that counts its calls and answers stop at the `stop_at`-th.
struct Hook {
    int calls = 0;
    int stop_at = 1 << 30;
    interrupt::Callback callback() {
        return [this] { return ++calls >= stop_at; };
    }
};

TEST(Poll, HookConsultedEvery1024Events) {
    // One attempt of x{0,599}[yz] over 599 x: 600 failures of [yz], one poll event each.
    const auto re = Regex::compile("x{0,599}[yz]");
    ASSERT_TRUE(re);
    Hook h;
    const std::string text(599, 'x');
    classicalbacktrack::HookedBacktrackExecutor ex(*re, text, h.callback());
    EXPECT_FALSE(ex.try_at_pos(0));
    EXPECT_EQ(h.calls, 0);
    EXPECT_FALSE(ex.try_at_pos(0));
    EXPECT_EQ(h.calls, 1);
    EXPECT_FALSE(ex.tripped());
    // The plain executor has no hook to call.
    classicalbacktrack::BacktrackExecutor plain(*re, text);
    EXPECT_FALSE(plain.try_at_pos(0));
}

TEST(Poll, StopEndsTheSearch) {
    const std::string as(30, 'a');
    for (const char* p : {"(a*)*b", "(?!(?:a*)*b)", "(?<!b(?:a*)*)$"}) {
        const auto re = Regex::compile(p);
        ASSERT_TRUE(re) << p;
        Hook h{0, 1};
        Matches it(*re, as, 0, h.callback());
        auto m = it.next();
        ASSERT_FALSE(m) << p;
        EXPECT_EQ(m.error(), Stop::Interrupted) << p;
        EXPECT_EQ(h.calls, 1) << p;
        // The stop stays, and the hook is not asked again.
        m = it.next();
        ASSERT_FALSE(m) << p;
        EXPECT_EQ(m.error(), Stop::Interrupted) << p;
        EXPECT_EQ(h.calls, 1) << p;
    }
    // A hook that never stops changes nothing; an empty one is never asked.
    const auto re = Regex::compile("(a|b)*c");
    ASSERT_TRUE(re);
    const std::string text = std::string(2000, 'a') + "c";
    Hook h;
    Matches hooked(*re, text, 0, h.callback());
    Matches unhooked(*re, text, 0, interrupt::Callback{});
    for (Matches* it : {&hooked, &unhooked}) {
        auto m = it->next();
        ASSERT_TRUE(m && *m);
        EXPECT_EQ((*m)->range, (Range{0, 2001}));
        m = it->next();
        ASSERT_TRUE(m);
        EXPECT_FALSE(*m);
    }
    EXPECT_GT(h.calls, 0);
}

// Scans count as poll events by the bytes they pass: the search for where a match may start (a
// window at a time), a character loop's run (ASCII or not) and the give-back to a literal after
// it. So a search through a long text asks the hook as often as one that backtracks, can be
// stopped, and reports the work it did.
TEST(Poll, ScansAskTheHookByTheirLength) {
    constexpr std::size_t kSize = std::size_t{1} << 20;
    const std::string as(kSize, 'a');
    std::string accents;
    while (accents.size() < kSize) accents += "\u00e9";
    struct Row {
        const char* pattern;
        const std::string* text;
        int asked;  // at least: one question per POLL_INTERVAL events of what the scans pass
    };
    const int per_mib = static_cast<int>(kSize / BYTES_PER_EVENT / POLL_INTERVAL);
    const Row rows[] = {
        {"b", &as, per_mib},              // the start predicate's byte, nowhere
        {"ab", &as, per_mib},             // a byte string
        {"[b-z]", &as, per_mib},          // a byte set
        {"^[a-z]*0", &as, per_mib},       // a loop's run, then the give-back to "0"
        {"^.*0", &accents, per_mib / 2},  // the same over two-byte characters, by characters
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pattern);
        const auto re = Regex::compile(row.pattern);
        ASSERT_TRUE(re);
        Hook h;
        Matches it(*re, *row.text, 0, h.callback());
        auto m = it.next();
        ASSERT_TRUE(m);
        EXPECT_FALSE(*m);
        EXPECT_GE(h.calls, row.asked);
        EXPECT_GE(it.work(), static_cast<std::uint64_t>(row.asked) * POLL_INTERVAL);
        // A stop at the first question ends the scan there.
        Hook stop{0, 1};
        Matches stopped(*re, *row.text, 0, stop.callback());
        m = stopped.next();
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), Stop::Interrupted);
        EXPECT_EQ(stop.calls, 1);
    }
    // Without a hook nothing is counted.
    const auto re = Regex::compile("b");
    ASSERT_TRUE(re);
    Matches plain(*re, as, 0);
    EXPECT_TRUE(plain.next());
    EXPECT_EQ(plain.work(), 0u);
}

// A hooked search takes long runs and long scans for a start a window at a time: what it finds is
// what the plain search finds, with runs across many windows, counts that end inside one, and
// characters that straddle a window's edge.
TEST(Poll, WindowsChangeNoMatch) {
    const std::string accents = [] {
        std::string t = "a";  // so that two-byte characters straddle the windows' edges
        for (int i = 0; i < 100000; ++i) t += "\u00e9";
        return t + "x";
    }();
    const std::string as = std::string(300000, 'a') + "xb";
    // With the flag s, "." is any character, whose run goes by bytes to a window's end.
    const std::pair<const char*, const char*> patterns[] = {
        {"^.{0,100000}", "u"}, {"^.{0,33000}", "u"}, {"^.{0,33000}", "su"},
        {"^.{0,70000}", "su"}, {"^.*", "su"},        {"^a[\u00e0-\u00ff]*x", "u"},
        {"\u00e9+x", "u"},     {".*?x", "u"},        {"^a\u00e9{70000,}", "u"},
        {"[a-z]*b", "u"},      {"^a*?xb", "u"},      {"^a{70000,}", "u"},
        {"xb", "u"},           {"[xy]b", "u"}};
    for (const auto& [p, flags] : patterns) {
        SCOPED_TRACE(p);
        const auto re = Regex::compile(p, flags);
        ASSERT_TRUE(re);
        for (const std::string* text : {&accents, &as}) {
            Hook h;
            Matches hooked(*re, *text, 0, h.callback());
            Matches plain(*re, *text, 0);
            for (int k = 0; k < 3; ++k) {
                auto a = hooked.next();
                auto b = plain.next();
                ASSERT_TRUE(a && b);
                ASSERT_EQ(a->has_value(), b->has_value());
                if (!*a) break;
                EXPECT_EQ((*a)->range, (*b)->range);
            }
        }
    }
}

TEST(Poll, StopEndsTheCompile) {
    // Terms of every kind, with groups, classes, loops, alternatives and lookbehinds, so that the
    // parser, the optimizer's passes and the emitter all take steps.
    std::string pattern;
    for (int i = 0; i < 200; ++i) pattern += "x(a|b)[c-e]*?(?<=y)Z{2,3}\\d";
    const auto plain = Regex::compile(pattern, "i");
    ASSERT_TRUE(plain);
    // A hook that never stops: asked once per 1024 units of work, and the program is the same.
    Hook all;
    const auto hooked = Regex::compile(pattern, "i", all.callback());
    ASSERT_TRUE(hooked);
    EXPECT_EQ(Program::of(*hooked).insns.size(), Program::of(*plain).insns.size());
    EXPECT_EQ(Program::of(*hooked).groups, Program::of(*plain).groups);
    ASSERT_GT(all.calls, 20);
    // A stop at any of those calls ends the compile there, whatever stage it is in.
    for (int stop_at = 1; stop_at <= all.calls; ++stop_at) {
        Hook h{0, stop_at};
        const auto stopped = Regex::compile(pattern, "i", h.callback());
        ASSERT_FALSE(stopped) << stop_at;
        EXPECT_EQ(stopped.error().text, INTERRUPTED);
        EXPECT_EQ(h.calls, stop_at);
    }
}

}  // namespace
