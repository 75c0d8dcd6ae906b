// A bounded fuzz run of compile and search: generated patterns under several flag sets over small
// subjects, searched with the hooked executor under an event budget and, when that finishes, with
// the plain one, which must agree; a hook that stops after a few calls must end in a stop or give
// the same matches. The sanitizer build checks memory on the way.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "classicalbacktrack.hpp"
#include "exec.hpp"
#include "match_support.hpp"

namespace {

using namespace qivra_regex;

const char* const TOKENS[] = {
    "a",      "b",           "k",       "s",      "(",    ")",     "(?:", "(?=",      "(?!",
    "(?<=",   "(?<!",        "(?<n>",   "|",      "*",    "+",     "?",   "*?",       "+?",
    "{2}",    "{0,3}",       "{1,}",    "[ab]",   "[^a]", "[a-z]", ".",   "^",        "$",
    "\\b",    "\\B",         "\\1",     "\\k<n>", "\\d",  "\\w",   "\\s", "\xC3\xA9", "\xE2\x84\xAA",
    "\\p{L}", "[\\q{ab|b}]", "\\uD800", "(a*)*",  "x",
};

const char* const SUBJECTS[] = {
    "",
    "a",
    "ab",
    "aab",
    "abab",
    "kK\xE2\x84\xAAk",
    "\xC3\xA9 a\nb",
    "ba ab\r\nk",
    "aaaaaaaaaaaaaaaaaaaaaaab",
    "s\u017F x\u00E91",
};

std::string generate(std::mt19937& rng) {
    std::string p;
    const std::size_t n = 1 + rng() % 10;
    for (std::size_t i = 0; i < n; ++i) p += TOKENS[rng() % std::size(TOKENS)];
    return p;
}

template <class Ex>
std::string run(Ex& ex) {
    exec::Matches it(ex, std::size_t{0});
    std::string out;
    for (int k = 0; k < 8; ++k) {
        auto m = it.next();
        if (!m) return out + (m.error() == Stop::Interrupted ? "!stopped" : "!limit");
        if (!*m) break;
        out += regex_test::render(**m) + ";";
    }
    return out;
}

TEST(MatchFuzz, PlainAndHookedAgree) {
    std::mt19937 rng(20240611);
    const char* const FLAGS[] = {"", "i", "iu", "m", "s", "v", "iv"};
    int compiled = 0;
    for (int round = 0; round < 10000; ++round) {
        const std::string p = generate(rng);
        const char* flags = FLAGS[rng() % std::size(FLAGS)];
        auto re = Regex::compile(p, flags);
        if (!re) continue;
        ++compiled;
        for (const char* subject : SUBJECTS) {
            int calls = 0;
            classicalbacktrack::HookedBacktrackExecutor budget(*re, subject, [&] { return ++calls > 64; });
            const std::string hooked = run(budget);
            if (budget.tripped()) continue;  // too slow to compare; the stop itself was clean
            classicalbacktrack::BacktrackExecutor plain(*re, subject);
            ASSERT_EQ(run(plain), hooked) << "/" << p << "/" << flags << " on " << subject;
            EXPECT_EQ(plain.attempter().stack_size(), 1u);
            const int stop_after = 1 + static_cast<int>(rng() % 3);
            int c2 = 0;
            classicalbacktrack::HookedBacktrackExecutor stopping(*re, subject, [&] { return ++c2 >= stop_after; });
            const std::string s = run(stopping);
            if (stopping.tripped()) EXPECT_TRUE(s.ends_with("!stopped")) << p << " " << s;
            else EXPECT_EQ(s, hooked) << p;
        }
    }
    EXPECT_GT(compiled, 2000);
}

}  // namespace
