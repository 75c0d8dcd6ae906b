// Search speed of the regex engine over 10 MB of generated prose: each case's pattern compiled
// once, all matches found through the library's face without an interrupt callback; the compile
// cost of the same patterns; and the search with a callback that never stops against the one
// without. Each figure is the best of
// several passes. bench/regex_compare.py runs this binary and Python's re on the same text.
//
//     regex_engine_bench [--dump PATH] [passes]
// Output lines (tab separated): "case name pattern flags subject matches seconds",
// "compile seconds-per-round", "hooked name plain-seconds hooked-seconds".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "qivra_regex/regex.hpp"

namespace {

using namespace qivra_regex;
using Clock = std::chrono::steady_clock;

// Deterministic prose: common words, -ing words, names, e-mail addresses, dates, prices, and a
// rare name about once per megabyte.
std::string make_prose(std::size_t size) {
    static const char* const WORDS[] = {
        "the",   "of",   "and",    "to",     "a",      "in",      "that",    "it",       "was",    "he",
        "his",   "with", "as",     "had",    "for",    "you",     "on",      "at",       "by",     "which",
        "from",  "said", "have",   "there",  "an",     "but",     "been",    "one",      "upon",   "my",
        "not",   "door", "street", "window", "letter", "morning", "evening", "remarked", "little", "friend",
        "house", "case", "looked", "matter", "very",   "quite",   "should",  "would"};
    static const char* const ING[] = {"nothing", "morning",  "evening",  "something", "looking",
                                      "sitting", "thinking", "standing", "coming",    "being"};
    static const char* const NAMES[] = {"Holmes", "Watson", "Lestrade", "Sherlock", "sherlock", "SHERLOCK", "Hudson"};
    std::mt19937 rng(7);
    std::string s;
    s.reserve(size + 64);
    std::size_t next_rare = 1 << 20;
    while (s.size() < size) {
        const unsigned r = rng() % 1000;
        if (r < 60) s += ING[rng() % std::size(ING)];
        else if (r < 80) s += NAMES[rng() % std::size(NAMES)];
        else if (r < 83) s += "john" + std::to_string(rng() % 100) + "@baker" + std::to_string(rng() % 10) + ".com";
        else if (r < 86) {
            const auto two = [](unsigned n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
            const auto year = static_cast<unsigned>(1880 + rng() % 40);
            const auto month = static_cast<unsigned>(1 + rng() % 12);
            const auto day = static_cast<unsigned>(1 + rng() % 28);
            s += std::to_string(year) + "-" + two(month) + "-" + two(day);
        } else if (r < 89) s += "$" + std::to_string(rng() % 5000);
        else s += WORDS[rng() % std::size(WORDS)];
        if (s.size() > next_rare) {
            s += " Moriarty";
            next_rare += 1 << 20;
        }
        const unsigned p = rng() % 20;
        s += p == 0 ? ". " : p == 1 ? ", " : p == 2 ? "\n" : " ";
    }
    return s;
}

struct Case {
    const char* name;
    const char* pattern;
    const char* flags;
    bool x20;  // searched over twenty x instead of the prose
};

const Case CASES[] = {
    {"rare literal", "Moriarty", "", false},   {"literal alternation", "Holmes|Watson|Lestrade", "", false},
    {"[a-z]+ing", "[a-z]+ing", "", false},     {"date", "\\d{4}-\\d{2}-\\d{2}", "", false},
    {"sherlock [i]", "sherlock", "i", false},  {"e-mail groups", "(\\w+)@(\\w+)\\.com", "", false},
    {"lookbehind", "(?<=\\$)\\d+", "", false}, {"x*", "x*", "", false},
    {"(x+x+)+y", "(x+x+)+y", "", true},
};

std::size_t count_all(Matches& it) {
    std::size_t n = 0;
    for (;;) {
        auto m = it.next();
        if (!m || !*m) break;
        ++n;
    }
    return n;
}

template <class F>
double best(int passes, F&& f) {
    double b = 1e30;
    for (int i = 0; i < passes; ++i) {
        const auto t0 = Clock::now();
        f();
        b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    int passes = 3;
    const char* dump = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) dump = argv[++i];
        else passes = std::max(1, std::atoi(argv[i]));
    }
    const std::string prose = make_prose(10'000'000);
    const std::string x20(20, 'x');
    if (dump) {
        std::FILE* f = std::fopen(dump, "wb");
        if (!f || std::fwrite(prose.data(), 1, prose.size(), f) != prose.size()) return 1;
        std::fclose(f);
    }
    for (const Case& c : CASES) {
        auto re = Regex::compile(c.pattern, c.flags);
        if (!re) return 1;
        const std::string& subject = c.x20 ? x20 : prose;
        std::size_t n = 0;
        const double t = best(passes, [&] {
            Matches it(*re, subject);
            n = count_all(it);
        });
        std::printf("case\t%s\t%s\t%s\t%s\t%zu\t%.6f\n", c.name, c.pattern, c.flags, c.x20 ? "x20" : "prose", n, t);
    }
    const int rounds = 2000;
    const double tc = best(passes, [&] {
        for (int r = 0; r < rounds; ++r)
            for (const Case& c : CASES) {
                auto re = Regex::compile(c.pattern, c.flags);
                if (!re) std::abort();
            }
    });
    std::printf("compile\t%.9f\n", tc / rounds);
    for (const Case& c : {CASES[2], CASES[5], CASES[8]}) {
        auto re = Regex::compile(c.pattern, c.flags);
        const std::string& subject = c.x20 ? x20 : prose;
        const double tp = best(passes + 2, [&] {
            Matches it(*re, subject);
            count_all(it);
        });
        const double th = best(passes + 2, [&] {
            Matches it(*re, subject, 0, [] { return false; });
            count_all(it);
        });
        std::printf("hooked\t%s\t%.6f\t%.6f\n", c.name, tp, th);
    }
    return 0;
}
