// The work of a compile, whatever the pattern: it grows in proportion to the pattern, and all of it
// goes between asks of the interrupt hook, so a stop ends it soon. The patterns put their length
// where one unit of the parser's work (a term) or of the emitter's (a node) used to cover it: one
// class, one literal, one list of strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "program.hpp"
#include "qivra_regex/regex.hpp"
#include "utf8.hpp"

namespace {

using namespace qivra_regex;

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// `count` distinct code points, no two adjacent, from the top of the code space down: each one
// read goes before all those read before it.
std::string descending(std::size_t count, std::uint32_t top = 0x10FFFF) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) append_utf8(out, top - 2 * static_cast<std::uint32_t>(i));
    return out;
}

// The same code points from the bottom up: each one read goes after all the others.
std::string ascending(std::size_t count, std::uint32_t top = 0x10FFFF) {
    std::string out;
    for (std::size_t i = count; i-- > 0;) append_utf8(out, top - 2 * static_cast<std::uint32_t>(i));
    return out;
}

// The same code points as one-character alternatives of a \q{...}, from the top down or not.
std::string alternatives(std::size_t count, bool down) {
    std::string out = "\\q{";
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = down ? k : count - 1 - k;
        if (k) out += '|';
        append_utf8(out, 0x10FFFF - 2 * static_cast<std::uint32_t>(i));
    }
    return out + "}";
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A compile with a hook that never stops: its CPU seconds, the calls, and the longest stretch of
// CPU time without a call (from the start, between calls, to the end).
struct Timed {
    double seconds = 0;
    double longest = 0;
    int calls = 0;
};
Timed timed_compile(const std::string& pattern, const char* flags) {
    std::vector<double> at;
    at.reserve(1 << 16);
    at.push_back(thread_seconds());
    const auto re = Regex::compile(pattern, flags, [&] {
        at.push_back(thread_seconds());
        return false;
    });
    at.push_back(thread_seconds());
    EXPECT_TRUE(re) << (re ? "" : re.error().text);
    Timed t;
    t.seconds = at.back() - at.front();
    t.calls = static_cast<int>(at.size()) - 2;
    for (std::size_t i = 1; i < at.size(); ++i) t.longest = std::max(t.longest, at[i] - at[i - 1]);
    return t;
}

// The best CPU seconds of three compiles without a hook.
double best_seconds(const std::string& pattern, const char* flags = "") {
    double best = 1e9;
    for (int k = 0; k < 3; ++k) {
        const double start = thread_seconds();
        EXPECT_TRUE(Regex::compile(pattern, flags));
        best = std::min(best, thread_seconds() - start);
    }
    return best;
}

struct Case {
    const char* what;
    std::string pattern;
    const char* flags;
};

TEST(CompileWork, NoStretchGoesWithoutTheHook) {
    const std::size_t n = std::size_t{1} << 18;
    const Case cases[] = {
        {"a long literal", repeat("ab", n), ""},
        {"a long literal in a lookbehind", "(?<=" + repeat("ab", n) + ")c", ""},
        {"one long class", "[" + repeat("a", 2 * n) + "]", ""},
        {"a class of escapes", "[" + descending(50'000) + repeat("\\w\\d", n / 2) + "]", ""},
        {"a list of strings", "[\\q{" + repeat("ab|", n / 2) + "c}]", "v"},
        {"names repeated across alternatives", repeat("(?<n>a)|", 15'000) + "b", ""},
    };
    for (const Case& c : cases) {
        // The best of three: a stretch the machine adds (a page fault, a stall of memory) to one
        // compile is not the compile's own.
        Timed t = timed_compile(c.pattern, c.flags);
        for (int k = 0; k < 2 && t.longest >= t.seconds / 4; ++k) {
            const Timed again = timed_compile(c.pattern, c.flags);
            if (again.longest * t.seconds < t.longest * again.seconds) t = again;
        }
        // Asked once per 1024 units of work at least: no stretch takes a large part of the whole.
        EXPECT_GE(t.calls, 16) << c.what;
        EXPECT_LT(t.longest, t.seconds / 4) << c.what << ": " << t.longest << " s of " << t.seconds << " s";
        // A stop halfway ends the compile at once.
        int calls = 0;
        const int stop_at = std::max(1, t.calls / 2);
        const auto stopped = Regex::compile(c.pattern, c.flags, [&] { return ++calls >= stop_at; });
        ASSERT_FALSE(stopped) << c.what;
        EXPECT_EQ(stopped.error().text, INTERRUPTED) << c.what;
        EXPECT_EQ(calls, stop_at) << c.what;
    }
}

TEST(CompileWork, LinearInThePattern) {
    // Each pair holds patterns of one size, the first of a form whose compile once grew with the
    // square of its length: the two compile in comparable time.
    const struct {
        const char* what;
        std::string slow, plain;
        const char* flags;
    } pairs[] = {
        {"class out of order", "[" + descending(60'000) + "]", "[" + ascending(60'000) + "]", ""},
        {"class set out of order", "[" + descending(40'000) + "]", "[" + ascending(40'000) + "]", "v"},
        {"negated class set of strings out of order", "[^" + alternatives(40'000, true) + "]",
         "[^" + alternatives(40'000, false) + "]", "v"},
        {"properties after a long class", "[" + ascending(20'000) + repeat("\\p{L}", 20'000) + "]",
         "[" + ascending(20'000) + repeat("abcde", 20'000) + "]", "u"},
        {"literal in a lookbehind", "(?<=" + repeat("ab", 20'000) + ")", "(?=" + repeat("ab", 20'000) + ")", ""},
        {"references to a name many groups bear", repeat("(?<a>x)|", 4000) + repeat("\\k<a>", 4000),
         repeat("(?<a>x)|", 4000) + repeat("\\1xyz", 4000), ""},
    };
    for (const auto& p : pairs) {
        const double slow = best_seconds(p.slow, p.flags), plain = best_seconds(p.plain, p.flags);
        EXPECT_LT(slow, 4 * plain + 0.005) << p.what << ": " << slow << " s against " << plain << " s";
    }
}

TEST(CompileWork, LongFormsCompileToTheSameMatches) {
    // The batched class and the joined literals match as the short forms do.
    const auto cls = Regex::compile("[" + descending(70'000) + "]+");
    ASSERT_TRUE(cls);
    std::string text = "x";
    append_utf8(text, 0x10FFFF - 2 * 69'999);
    append_utf8(text, 0x10FFFF);
    append_utf8(text, 0x10FFFF - 1);  // not a member
    Matches found(*cls, text);
    auto m = found.next();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->range, (Range{1, 9}));

    // The same with v, merged before a subtraction reads the set.
    std::string removed;
    append_utf8(removed, 0x10FFFF - 2 * 5);
    const auto set = Regex::compile("[[" + descending(70'000) + "]--" + removed + "]+", "v");
    ASSERT_TRUE(set);
    std::string members = "x";
    append_utf8(members, 0x10FFFF - 2 * 69'999);
    append_utf8(members, 0x10FFFF - 2 * 6);
    members += removed;
    Matches in_set(*set, members);
    m = in_set.next();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->range, (Range{1, 9}));

    const std::string body = repeat("ab", 5000);
    const auto behind = Regex::compile("(?<=x" + body + ")y");
    ASSERT_TRUE(behind);
    const std::string subject = "x" + body + "y";
    Matches after(*behind, subject);
    m = after.next();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->range, (Range{subject.size() - 1, subject.size()}));
    const std::string wrong = "x" + body.substr(1) + "by";
    Matches none(*behind, wrong);
    m = none.next();
    ASSERT_TRUE(m);
    EXPECT_FALSE(*m);

    // References to one name share its list of groups, in the program too.
    const auto named = Regex::compile("(?:(?<n>a)|(?<n>b))\\k<n>\\k<n>(?<m>c)\\k<n>\\k<m>");
    ASSERT_TRUE(named);
    EXPECT_EQ(Program::of(*named).backref_groups.size(), 2u);
    Matches refs(*named, "xbbbcbc");
    m = refs.next();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->range, (Range{1, 7}));
}

}  // namespace
