// The matcher through the match iteration: (pattern, flags, subject) to every match's byte range
// and captures, grouped by construct.
#include <gtest/gtest.h>

#include "match_support.hpp"

using regex_test::all_matches;
using regex_test::first_match;

namespace {

// Runs tables of pattern, flags and subject through the match support and compares the rendered
// string with the expected one. Tests about iteration collect up to the default 20 matches, the
// others stop after the first. Offsets count UTF-8 bytes and the end is exclusive, so a three-byte
// character at the start is (0,3). A "-" after a group number marks a capture that is unset in
// that match.
struct Case {
    const char* pattern;
    const char* flags;
    const char* subject;
    const char* expected;
};

// A failed row does not end the loop, so one run reports each bad row, labelled with its pattern,
// flags and subject.
void run_all(std::initializer_list<Case> cases) {
    for (const Case& c : cases)
        EXPECT_EQ(all_matches(c.pattern, c.flags, c.subject), c.expected)
            << "/" << c.pattern << "/" << c.flags << " on \"" << c.subject << "\"";
}

void run_first(std::initializer_list<Case> cases) {
    for (const Case& c : cases)
        EXPECT_EQ(first_match(c.pattern, c.flags, c.subject), c.expected)
            << "/" << c.pattern << "/" << c.flags << " on \"" << c.subject << "\"";
}

// After an empty match the search moves on by a whole character: x* on a two-byte character gives
// (0,0) and (2,2), not an offset inside it. An empty match directly after a non-empty one still
// counts, so a* on "baa" ends with (1,3); (3,3).
TEST(Match, IterationStepsOverEmptyMatchesByCharacter) {
    run_all({
        {"x*", "", "abc", "(0,0); (1,1); (2,2); (3,3)"},
        {"a*", "", "baa", "(0,0); (1,3); (3,3)"},
        {"x*", "", "\xC3\xA9", "(0,0); (2,2)"},
        {"^a", "", "aa", "(0,1)"},
        {"(a)|b", "", "ab", "(0,1) g1(0,1); (1,2) g1-"},
        {"(a)|(b)", "", "b", "(0,1) g1- g2(0,1)"},
        {"", "", "", "(0,0)"},
        {"a", "", "", "none"},
        {"abc", "", "xxabcxabc", "(2,5); (6,9)"},
        {"\xC3\xA9", "", "a\xC3\xA9\xC3\xA9", "(1,3); (3,5)"},
        {"[a-d]", "", "xbyd", "(1,2); (3,4)"},
    });
}

// The first row matches at offset 2 with y set, so that flag does not pin the match to the start
// here. An x flag compiles and changes nothing in the second row.
TEST(Match, FlagsText) {
    run_first({
        {"A.b$", "gimsuy", "x\na\nB", "(2,5)"},
        {"a", "x", "A", "none"},
        {"]", "v", "]", "(0,1)"},  // v alone leaves u off, where a lone ] is an error
        {"]", "u", "]", "!Invalid atom character"},
    });
}

// Captures inside a loop are cleared on each pass: (?:(a)|b)+ on "ab" ends on b, so g1 is unset. A
// back reference to an unset group matches empty, which lets \1(a) succeed. In (a{2,3}){2} on five
// letters, the first pass takes three and the second two, giving g1(3,5).
TEST(Match, LoopsAndBacktracking) {
    run_first({
        {"(a*)*", "", "b", "(0,0) g1-"},
        {"(?:(a)|b)+", "", "ab", "(0,2) g1-"},
        {"\\1(a)", "", "a", "(0,1) g1(0,1)"},
        {"x*xy", "", "xxxy", "(0,4)"},
        {"a+?", "", "aaa", "(0,1)"},
        {"a*?b", "", "aab", "(0,3)"},
        {"(?:ab)*?c", "", "ababc", "(0,5)"},
        {"(a|ab)(c|bcd)(d*)", "", "abcd", "(0,4) g1(0,1) g2(1,4) g3(4,4)"},
        {"(a{2,3}){2}", "", "aaaaa", "(0,5) g1(3,5)"},
        {"(?:a{2}){2,3}", "", "aaaaaaa", "(0,6)"},
        {"a{2,5}b", "", "aaaaaab", "(1,7)"},
        {"a{6}", "", "aaaaaaa", "(0,6)"},
        {"(?:xy){0}z", "", "z", "(0,1)"},
        {"(xy){0}z", "", "z", "(0,1) g1-"},
        {"x{0}", "", "x", "(0,0)"},
        {"a[]b", "", "ab", "none"},
        {"a|[]", "", "a", "(0,1)"},
        {"[]*a", "", "a", "(0,1)"},
        {"(?:a|b)*?b", "", "aab", "(0,3)"},
        {"(a+|b+)*c", "", "aabbc", "(0,5) g1(2,4)"},
        {"(?:()|a)+b", "", "ab", "(0,2) g1-"},
        {"\\uD800*", "", "x", "(0,0)"},
        {"\\uD800+", "", "x", "none"},
        {"[^a]", "", "a\xE2\x82\xAC", "(1,4)"},
        {".", "", "\n", "none"},
        {".", "s", "\n", "(0,1)"},
        {".+", "",
         "ab\xE2\x80\xA8"
         "c",
         "(0,2)"},
        {"\\d{4}-\\d{2}-\\d{2}", "", "on 2024-01-31.", "(3,13)"},
    });
}

// A loop entered again by a later iteration of an enclosing loop must not lose the count of its
// earlier entry: backtracking into that entry's iterations gives characters back one iteration at
// a time, and an empty iteration beyond the minimum still ends the inner loop at once.
TEST(Match, LoopsInsideLoops) {
    // In (?:(x)(?:.+)+){2} on "xaxb" the inner loop first takes "axb", then gives back "xb" so
    // that the second outer pass finds its x at 2. Empty passes count only towards an unmet
    // minimum: (( ?)?){2}c needs a second pass and ends with g1(3,3), while the +? form stops
    // after one with g1(2,3).
    run_first({
        {"(?:(?:.+)+){2}", "", "cx", "(0,2)"},
        {"(?:(?:\\w+)+)+x", "", "cx", "(0,2)"},
        {"^(?:(?:.+)+){2}$", "", "cx", "(0,2)"},
        {"(?:(?:.+)+){3}", "", "abc", "(0,3)"},
        {"(?:(?:a|b)+){2}c", "", "abc", "(0,3)"},
        {"(?:(?:a+?)+?){2}b", "", "aab", "(0,3)"},
        {"(?:(?:a+)+?){2}$", "", "aaa", "(0,3)"},
        {"(?:(?:(?:.+)+)+){2}", "", "xy", "(0,2)"},
        {"(?:(x)(?:.+)+){2}", "", "xaxb", "(0,4) g1(2,3)"},
        {"(?:(?=(.))(?:.+)+){2}", "", "cx", "(0,2) g1(1,2)"},
        {"(( ?)?){2}c", "", " x c", "(2,4) g1(3,3) g2-"},
        {"(( ?)?)+?c", "", " x c", "(2,4) g1(2,3) g2(2,3)"},
        {"(( ?)?)*c", "", " x c", "(2,4) g1(2,3) g2(2,3)"},
        {"(?:(?: ?)?)*c", "", " x c", "(2,4)"},
        {"(?:(a?)?){3}b", "", "ab", "(0,2) g1-"},
    });
}

// With m, \r and \n each end a line, so ^ also matches between them at offset 2. Under i and u
// together U+017F and U+212A are word characters, which removes the boundary after the a in the iu
// row that the i row keeps.
TEST(Match, AnchorsAndBoundaries) {
    run_all({
        {"^b", "m", "a\r\nb", "(3,4)"},
        {"^", "m", "a\r\nb", "(0,0); (2,2); (3,3)"},
        {"$", "m", "a\r\nb", "(1,1); (2,2); (4,4)"},
        {"^b", "", "a\nb", "none"},
        {"\\B", "", "  ", "(0,0); (1,1); (2,2)"},
        {"\\b", "", "ab", "(0,0); (2,2)"},
        {"\\bk", "iu", "\xE2\x84\xAA", "(0,3)"},
        {"a\\b", "iu", "a\xC5\xBF", "none"},
        {"a\\b", "i", "a\xC5\xBF", "(0,1)"},
        {"^a|b", "", "ab", "(0,1); (1,2)"},
        {"(^a)|(^b)", "", "ab", "(0,1) g1(0,1) g2-"},
    });
}

// A back reference can match text of another byte length than its capture: (k)\1 under iu captures
// one byte, then takes the three-byte U+212A, giving (0,4).
TEST(Match, CaseInsensitive) {
    run_first({
        {"s", "i", "\xC5\xBF", "(0,2)"},
        {"k", "i", "\xE2\x84\xAA", "none"},
        {"[k]", "i", "\xE2\x84\xAA", "(0,3)"},
        {"k", "iu", "\xE2\x84\xAA", "(0,3)"},
        {"[i]", "i", "\xC4\xB1", "none"},
        {"\\u{16EA0}", "iu", "\xF0\x96\xBA\xBB", "(0,4)"},
        {"sherlock", "i", "Mr SHERLOCK", "(3,11)"},
        {"(k)\\1", "i", "kK", "(0,2) g1(0,1)"},
        {"(k)\\1", "i", "k\xE2\x84\xAA", "none"},
        {"(k)\\1", "iu", "k\xE2\x84\xAA", "(0,4) g1(0,1)"},
        {"(?<=\\1(k))x", "iu", "k\xE2\x84\xAAx", "(4,5) g1(1,4)"},
    });
}

// The reference uses whichever group of that name took part: "bb" sets g2, and \k<x> then needs
// another b. The lookbehind row puts \k<x> first because its body is matched right to left.
TEST(Match, BackReferencesToDuplicateNames) {
    run_first({
        {"(?:(?<x>a)|(?<x>b))\\k<x>", "", "bb", "(0,2) g1- g2(0,1)"},
        {"(?:(?<x>a)|(?<x>b))\\k<x>", "", "abab", "none"},
        {"(?:(?<x>a)|(?<x>b))\\k<x>", "", "aa", "(0,2) g1(0,1) g2-"},
        {"(?<=\\k<x>(?:(?<x>a)|(?<x>b)))c", "", "bbc", "(2,3) g1- g2(1,2)"},
    });
}

// A lookahead is not re-entered once it has succeeded: in the first row g1 holds "aaa" at offset
// 1, \1 fails, and the match is found only from offset 3. Lookbehinds run right to left, so in
// "1053" the right group is greedy first and takes (1,4), leaving one digit for g1.
TEST(Match, Lookaround) {
    run_first({
        {"(?=(a+))a*b\\1", "", "baaabac", "(3,6) g1(3,4)"},
        {"(?<=(\\d+)(\\d+))$", "", "1053", "(4,4) g1(0,1) g2(1,4)"},
        {"(?<=\\1(a))b", "", "aab", "(2,3) g1(1,2)"},
        {"(?:(?=(a))b|ab)", "", "ab", "(0,2) g1-"},
        {"(?<=[\xC3\xA9-\xC3\xAB]+)x", "", "\xC3\xA9\xC3\xAAx", "(4,5)"},
        {"(?=(a))a", "", "a", "(0,1) g1(0,1)"},
        {"(?!(a))b", "", "b", "(0,1) g1-"},
        {"(?!(a))a", "", "a", "none"},
        {"(?<!a)b", "", "ab", "none"},
        {"(?<!a)b", "", "cb", "(1,2)"},
        {"(?<=a)", "", "", "none"},
        {"(?<!a)", "", "", "(0,0)"},
        {"(?<=(?=ab)a)b", "", "ab", "(1,2)"},
        {"(?<=abcdefghijklmnopq)r", "", "abcdefghijklmnopqr", "(17,18)"},
        {"(?<=a.c)d", "",
         "a\xE2\x82\xAC"
         "cd",
         "(5,6)"},
        {"(?<=a*?)b", "", "aab", "(2,3)"},
        {"(?<=(a+?))b", "", "aab", "(2,3) g1(1,2)"},
        {"(?<=(?:ab)+)c", "", "ababc", "(4,5)"},
        {"(?<=\\bfoo)x", "", "foox", "(3,4)"},
        {"(?<=^|,)\\w", "", "a,b", "(0,1)"},
        {"(?<=\\$)\\d+", "", "cost $42", "(6,8)"},
    });
}

// Longer strings are tried first, so an emoji with its modifier is one eight-byte match rather
// than two of four.
TEST(Match, UnicodePropertiesAndClassStrings) {
    run_all({
        {"\\p{sc=Greek}", "u", "a\xCE\xB2", "(1,3)"},
        {"[\\q{abc|d}]", "v", "abcd", "(0,3); (3,4)"},
        {"\\p{RGI_Emoji}", "v", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "(0,8)"},
        {"[\\p{RGI_Emoji}]", "v", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "(0,8)"},
        {"(?<=[\\q{ab}])c", "v", "abc", "(2,3)"},
        {"[\\q{ab}]", "iv", "xAb", "(1,3)"},
        {"(?<=[\\q{ab}])c", "iv", "ABc", "(2,3)"},
        {"[\\q{}]", "v", "ab", "none"},
    });
}

}  // namespace
