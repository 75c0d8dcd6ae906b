// The compiled form: programs the emitter produces after the optimizer, the stored start
// predicates, and the candidate search.
#include "program.hpp"

#include <gtest/gtest.h>

#include "bytesearch.hpp"
#include "match_support.hpp"
#include "startpredicate.hpp"

using regex_test::predicate;
using regex_test::program;

namespace {

// Each table test feeds a pattern and flags to a helper, program() or predicate(), and compares
// the text it returns with a fixed string, so instruction order, operands and indexes are pinned
// together. A table loop carries on after a mismatch and prints the pattern and flags that caused
// it. Other checks compile a pattern and read the stored program through Program::of, while the
// last two tests skip compilation and call the first-byte bitmap and the byte searches directly.
// The tests share no state, so their order does not matter.
struct Case {
    const char* pattern;
    const char* flags;
    const char* expected;
};

TEST(Program, EmitterShapes) {
    // Jump operands are instruction indexes counted from 0: in a|b, Alt at 0 has 3 as its second
    // branch, and the Jump at 2 skips to Goal at 4. The last operand of EnterLoop is the index
    // just past the loop, 9 in the third case. 18446744073709551615 is the largest 64-bit value
    // and means no upper bound. Lookbehind bodies are laid out last item first, so q (113) comes
    // before the sixteen bytes that precede it in the pattern, while the bytes inside one ByteSeq
    // keep their text order.
    const Case cases[] = {
        {"a|b", "", "Alt(secondary: 3); ByteSeq1(97); Jump(target: 4); ByteSeq1(98); Goal"},
        {"a{2,}", "",
         "ByteSeq2(97, 97); Loop1CharBody(min_iters: 0, max_iters: 18446744073709551615, greedy: true); "
         "ByteSeq1(97); Goal"},
        {"(?:a|(b))*", "",
         "EnterLoop(0, 0, 18446744073709551615, true, 9); ResetCaptureGroup(0); Alt(secondary: 5); ByteSeq1(97); "
         "Jump(target: 8); BeginCaptureGroup(0); ByteSeq1(98); EndCaptureGroup(0); LoopAgain(begin: 0); Goal"},
        {"(a|(b))*", "",
         "EnterLoop(0, 0, 18446744073709551615, true, 12); ResetCaptureGroup(0); ResetCaptureGroup(1); "
         "BeginCaptureGroup(0); Alt(secondary: 7); ByteSeq1(97); Jump(target: 10); BeginCaptureGroup(1); "
         "ByteSeq1(98); EndCaptureGroup(1); EndCaptureGroup(0); LoopAgain(begin: 0); Goal"},
        {"(?:(?:ab)*c)*?", "",
         "EnterLoop(0, 0, 18446744073709551615, false, 6); EnterLoop(1, 0, 18446744073709551615, true, 4); "
         "ByteSeq2(97, 98); LoopAgain(begin: 1); ByteSeq1(99); LoopAgain(begin: 0); Goal"},
        {"abcdefghijklmnopq", "",
         "ByteSeq16(97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112); ByteSeq1(113); "
         "Goal"},
        {"(?<=abcdefghijklmnopq)", "",
         "Lookbehind(negate: false, start_group: 0, end_group: 0, continuation: 4); ByteSeq1(113); "
         "ByteSeq16(97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112); Goal; Goal"},
        {"(?<!a(b))", "",
         "Lookbehind(negate: true, start_group: 0, end_group: 1, continuation: 6); BeginCaptureGroup(0); "
         "ByteSeq1(98); EndCaptureGroup(0); ByteSeq1(97); Goal; Goal"},
        {"[a-z]", "", "AsciiBracket(AsciiBitmap[97-122]); Goal"},
        {"[^a-z]", "", "Bracket(0); Goal"},
        {"[a]", "", "ByteSeq1(97); Goal"},
        {"[ab]", "", "ByteSet2(ByteArraySet([97, 98])); Goal"},
        {"[\xC3\xA9\xC3\xBC]", "", "CharSet(233, 252, 233, 233); Goal"},
        {"\\uD800", "", "Char(55296); Goal"},
        {"(a)\\1", "i",
         "BeginCaptureGroup(0); ByteSet2(ByteArraySet([65, 97])); EndCaptureGroup(0); "
         "BackRef(group: 0, icase: true); Goal"},
        {"(?<x>a)|(?<x>b)\\k<x>", "",
         "Alt(secondary: 5); BeginCaptureGroup(0); ByteSeq1(97); EndCaptureGroup(0); "
         "Jump(target: 9); BeginCaptureGroup(1); ByteSeq1(98); EndCaptureGroup(1); "
         "BackRef(groups: list 0 of 2, icase: false); Goal"},
        // Only a group that a back-reference inside it reads saves its end for backtracking.
        {"(a|\\1b)(c)\\2", "",
         "BeginCaptureGroup(0); Alt(secondary: 4); ByteSeq1(97); Jump(target: 6); BackRef(group: 0, icase: false); "
         "ByteSeq1(98); EndCaptureGroupSaving(0); BeginCaptureGroup(1); ByteSeq1(99); "
         "EndCaptureGroup(1); BackRef(group: 1, icase: false); Goal"},
        {"(?<=(?<x>a))|(?<x>\\k<x>)", "",
         "Alt(secondary: 7); Lookbehind(negate: false, start_group: 0, end_group: 1, continuation: 6); "
         "BeginCaptureGroup(0); ByteSeq1(97); EndCaptureGroup(0); Goal; Jump(target: 10); BeginCaptureGroup(1); "
         "BackRef(groups: list 0 of 2, icase: false); EndCaptureGroupSaving(1); Goal"},
        {"[\\q{}]", "v", "JustFail"},
        {"a|[\\q{}]", "v", "ByteSeq1(97); Goal"},
        {"[\\q{abc|de|f}]", "v",
         "Alt(secondary: 3); ByteSeq3(97, 98, 99); Jump(target: 7); Alt(secondary: 6); ByteSeq2(100, 101); "
         "Jump(target: 7); ByteSeq1(102); Goal"},
        {"(?<=[\\q{ab}])", "iv",
         "Lookbehind(negate: false, start_group: 0, end_group: 0, continuation: 4); "
         "ByteSet2(ByteArraySet([66, 98])); ByteSet2(ByteArraySet([65, 97])); Goal; Goal"},
        {"^a$", "m", "StartOfLine(multiline: true); ByteSeq1(97); EndOfLine(multiline: true); Goal"},
        {"\\b\\B", "iu", "WordBoundaryUnicodeICase(invert: false); WordBoundaryUnicodeICase(invert: true); Goal"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(program(c.pattern, c.flags), c.expected) << "/" << c.pattern << "/" << c.flags;
}

TEST(Program, OptimizerRewrites) {
    // A small minimum is unrolled and the remainder stays a loop: a{2,5} becomes two copies of a
    // and a loop of 0 to 3, since 5 - 2 = 3, while a{6} keeps its loop with both bounds at 6. An
    // alternative that cannot match is dropped, and an item that cannot match in a sequence turns
    // the whole program into JustFail. Inside a capture group or a starred loop JustFail stays
    // where it is.
    const Case cases[] = {
        {"a{3}", "", "ByteSeq3(97, 97, 97); Goal"},
        {"a{6}", "", "Loop1CharBody(min_iters: 6, max_iters: 6, greedy: true); ByteSeq1(97); Goal"},
        {"a{2,5}", "", "ByteSeq2(97, 97); Loop1CharBody(min_iters: 0, max_iters: 3, greedy: true); ByteSeq1(97); Goal"},
        {"(a){2}", "",
         "EnterLoop(0, 2, 2, true, 6); ResetCaptureGroup(0); BeginCaptureGroup(0); ByteSeq1(97); "
         "EndCaptureGroup(0); LoopAgain(begin: 0); Goal"},
        {"(?:a*){2}", "",
         "EnterLoop(0, 2, 2, true, 4); Loop1CharBody(min_iters: 0, max_iters: 18446744073709551615, greedy: true); "
         "ByteSeq1(97); LoopAgain(begin: 0); Goal"},
        {"(?:xy){0}", "", "Goal"},
        {"(?:)*", "", "Goal"},
        {"x{0}", "", "Loop1CharBody(min_iters: 0, max_iters: 0, greedy: true); ByteSeq1(120); Goal"},
        {"a[]b", "", "JustFail"},
        {"a|[]", "", "ByteSeq1(97); Goal"},
        {"[]|a", "", "ByteSeq1(97); Goal"},
        {"[]+", "", "JustFail"},
        {"[]*", "", "EnterLoop(0, 0, 18446744073709551615, true, 3); JustFail; LoopAgain(begin: 0); Goal"},
        {"([])", "", "BeginCaptureGroup(0); JustFail; EndCaptureGroup(0); Goal"},
        {"[^]", "", "Bracket(0); Goal"},
        {"[a-e]", "", "AsciiBracket(AsciiBitmap[97-101]); Goal"},
        {"[\\0-`{-\\u{10FFFF}]", "u", "Bracket(0); Goal"},
        {"(?<=ab)", "",
         "Lookbehind(negate: false, start_group: 0, end_group: 0, continuation: 3); ByteSeq2(97, 98); "
         "Goal; Goal"},
        {"(?=)a", "", "ByteSeq1(97); Goal"},
        {"(?!)a", "",
         "Lookahead(negate: true, start_group: 0, end_group: 0, continuation: 2); Goal; ByteSeq1(97); Goal"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(program(c.pattern, c.flags), c.expected) << "/" << c.pattern << "/" << c.flags;
    // The bracket of everything but a-z, written as the two intervals around them, flips.
    auto re = qivra_regex::Regex::compile("[\\0-`{-\\u{10FFFF}]", "u");
    // Must be fatal, because the lines below dereference re.
    ASSERT_TRUE(re);
    // Fatal as well, since brackets[0] is read next.
    ASSERT_EQ(qivra_regex::Program::of(*re).brackets.size(), 1u);
    EXPECT_TRUE(qivra_regex::Program::of(*re).brackets[0].invert);
    // The backquote is 0x60 and the brace is 0x7B, so the gap between the two written intervals is
    // 0x61 to 0x7A. That one interval is what gets stored, and invert turns it round.
    EXPECT_EQ(qivra_regex::Program::of(*re).brackets[0].cps.interval_count(), 1u);
}

TEST(Program, GroupCountsAndNames) {
    // Puts the group count and the names into one string, such as 3:[][n][], so a single
    // comparison covers number, names and order. The pattern has to compile, as the result is
    // dereferenced at once.
    auto names = [](const char* p) {
        auto re = qivra_regex::Regex::compile(p);
        std::string s = std::to_string(qivra_regex::Program::of(*re).groups) + ":";
        for (const auto& n : qivra_regex::Program::of(*re).group_names) s += "[" + n + "]";
        return s;
    };
    // With no named group the list of names is empty rather than three empty strings. A single
    // name is enough to give every group an entry, as the next case shows.
    EXPECT_EQ(names("(a)(b)(c)"), "3:");
    EXPECT_EQ(names("(a)(?<n>b)(c)"), "3:[][n][]");
    // Lookbehind bodies are emitted backwards, (b) before p, so names collected in emission order
    // would come out as [][p].
    EXPECT_EQ(names("(?<=(?<p>a)(b))"), "2:[p][]");  // index order inside lookbehinds too
    auto re = qivra_regex::Regex::compile("(a)(?<n>b)");
    // No quantifier, so no loop is counted; the nested stars below count as two.
    EXPECT_EQ(qivra_regex::Program::of(*re).loops, 0u);
    EXPECT_EQ(qivra_regex::Program::of(*qivra_regex::Regex::compile("(?:a(?:bc)*)*")).loops, 2u);
}

TEST(Predicate, StoredKinds) {
    // In these cases a literal start gives ByteString, one to three possible first bytes give
    // Byte1 to Byte3, and more give a ByteBitmap. Alternatives keep a shared literal prefix, ab
    // for abc|abd, or else the union of their first bytes, 97 and 120 for abc|xyz. StartAnchored
    // needs every branch anchored, and ^ under m does not qualify. The bytes are UTF-8: é and ü
    // share the lead byte 195, and sherlock with i lists 197, the lead byte of U+017F, beside S
    // and s.
    const Case cases[] = {
        {"abc", "", "ByteString(97, 98, 99)"},
        {"a", "", "Byte1(97)"},
        {"a|b", "", "Byte2(97, 98)"},
        {"[ab]", "", "Byte2(97, 98)"},
        {"[abc]", "", "Byte3(97, 98, 99)"},
        {"[a-d]", "", "ByteBitmap(97-100)"},
        {"abc|abd", "", "ByteString(97, 98)"},
        {"abc|xyz", "", "Byte2(97, 120)"},
        {"ab|[xy]", "", "Byte3(97, 120, 121)"},
        {"^a", "", "StartAnchored"},
        {"^a", "m", "Arbitrary"},
        {"(^a)|(^b)", "", "StartAnchored"},
        {"^a|b", "", "Arbitrary"},
        {"(?=a)^a", "", "Arbitrary"},
        {"(?=a)b", "", "Byte1(98)"},
        {"\\bfoo", "", "Arbitrary"},
        {"a*b", "", "Arbitrary"},
        {"a+b", "", "Byte1(97)"},
        {".", "", "Arbitrary"},
        {"[^a]", "", "ByteBitmap(0-96 98-127 194-244)"},
        {"\xC3\xA9", "", "ByteString(195, 169)"},
        {"[\xC3\xA9\xC3\xBC]", "", "Byte1(195)"},
        {"sherlock", "i", "Byte3(83, 115, 197)"},
        {"(a)|b", "", "Byte2(97, 98)"},
        {"", "", "Arbitrary"},
        {"a[]", "", "Arbitrary"},
        {"\\p{sc=Greek}", "u", "ByteBitmap(205-207 225-226 234 240)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(predicate(c.pattern, c.flags), c.expected) << "/" << c.pattern << "/" << c.flags;
}

TEST(Predicate, FirstByteBitmapOfSets) {
    using qivra_regex::codepointset::CodePointSet;
    using qivra_regex::codepointset::Interval;
    // The middle intervals straddle the points where UTF-8 grows by a byte. 0x7F encodes as 127
    // but 0x80 starts with 194, 0x7FF starts with 223 but 0x800 with 224, and 0xFFFF starts with
    // 239 but 0x10000 with 240.
    const Interval ivs[] = {{0x41, 0x41}, {0x7F, 0x80}, {0x7FF, 0x800}, {0xFFFF, 0x10000}, {0x10FFFF, 0x10FFFF}};
    const auto bm = qivra_regex::startpredicate::cps_to_first_byte_bitmap(CodePointSet::from_sorted(ivs));
    std::string s;
    for (auto b : bm.members()) s += std::to_string(b) + " ";
    // The comparison also relies on members() listing the bytes in ascending order.
    EXPECT_EQ(s, "65 127 194 223 224 239 240 244 ");
}

TEST(Predicate, CandidateSearch) {
    using namespace qivra_regex;
    // The needles start at 100 and at 100 + 6 + 40 = 146, and the text is 152 bytes long. The run
    // of e between them repeats a needle byte without forming a match.
    const std::string text = std::string(100, 'x') + "needle" + std::string(40, 'e') + "needle";
    const auto* t = reinterpret_cast<const std::uint8_t*>(text.data());
    bytesearch::ByteFinder f(std::vector<std::uint8_t>{'n', 'e', 'e', 'd', 'l', 'e'});
    EXPECT_EQ(f.find(t, text.size(), 0), 100u);
    // Starting one byte into the first needle must skip it and report the second.
    EXPECT_EQ(f.find(t, text.size(), 101), 146u);
    // No needle starts at or after 147, and a miss is reported as the text length.
    EXPECT_EQ(f.find(t, text.size(), 147), text.size());
    EXPECT_EQ(f.find(t, 3, 0), 3u);  // shorter than the needle
    // Many false hits of the prefilter byte hand the scan to memmem.
    const std::string ees = std::string(5000, 'l') + "needle";
    // Each of the 5000 l bytes could begin "le", yet the only match is the last two bytes of the
    // text, at 5000 + 4.
    bytesearch::ByteFinder g(std::vector<std::uint8_t>{'l', 'e'});
    EXPECT_EQ(g.find(reinterpret_cast<const std::uint8_t*>(ees.data()), ees.size(), 0), 5004u);
    // Shifting the hit through 40 offsets covers many positions within whatever block width a
    // search reads at a time.
    for (std::size_t from = 0; from < 40; ++from) {
        // abc starts at from, cab at from + 3 + 20, and the text ends at from + 26.
        const std::string s = std::string(from, '.') + "abc" + std::string(20, '.') + "cab";
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        EXPECT_EQ(bytesearch::find_byte2(p, s.size(), 0, 'b', 'c'), from + 1);
        // Starting after abc leaves the a of cab, at from + 24, as the only hit; x and y never
        // occur.
        EXPECT_EQ(bytesearch::find_byte3(p, s.size(), from + 3, 'a', 'x', 'y'), from + 24);
        // Only the final b remains to be scanned, so the search has to return the length without
        // running past it.
        EXPECT_EQ(bytesearch::find_byte3(p, s.size(), from + 25, 'a', 'x', 'y'), s.size());
    }
}

}  // namespace
