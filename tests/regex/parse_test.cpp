// The parser: (pattern, flags) to IR dump or exact error message, grouped by construct.
#include <gtest/gtest.h>

#include "ir_dump.hpp"
#include "pattern_parser.hpp"

using regex_test::parse_dump;

namespace {

// Parses each pattern under its flags and compares a text dump of the resulting tree, or "!" and
// the exact error message, with the expected string. Most tests pass a table to one shared runner.
// In the dump groups count from 0 while back references count from 1, so \2(a)(b) shows BackRef[2]
// beside groups 0 and 1. A suffix such as g0..1 is the half-open range of groups inside a node, a
// trailing i marks case-insensitive matching, and ^{...} is an inverted set.
struct Case {
    const char* pattern;
    const char* flags;
    const char* expected;  // the body's dump, or "!" and the message
};

// Trees and errors arrive as the same kind of string, so a row that expects a tree but hits an
// error fails with the message in its output, and the remaining rows still run.
void run(std::initializer_list<Case> cases) {
    for (const Case& c : cases)
        EXPECT_EQ(parse_dump(c.pattern, c.flags), c.expected) << "pattern /" << c.pattern << "/" << c.flags;
}

// Alternatives nest to the right, so a|b|c is Alt(a, Alt(b, c)), and a plain (?:...) leaves no
// node of its own. Case-insensitivity is resolved while parsing: a letter becomes a set of its
// case variants, k gaining U+212A only when u is also set, and a character without case stays as
// it is. Modifiers end with their group, so (?i:a)b widens only the a.
TEST(Parse, SequencesAlternativesAndGroups) {
    // This line dumps the whole tree, which shows the Goal node placed after the pattern; the rows
    // below compare the body alone.
    EXPECT_EQ(regex_test::dump(regex_test::parse("", "")->root), "Cat[Empty, Goal]");
    run({
        {"a", "", "a"},
        {"ab", "", "Cat[a, b]"},
        {"a|b|c", "", "Alt(a, Alt(b, c))"},
        {"a|", "", "Alt(a, Empty)"},
        {"|a", "", "Alt(Empty, a)"},
        {"()", "", "Group(Empty,0)"},
        {"(a)(?<n>b)", "", "Cat[Group(a,0), Group(b,1,n)]"},
        {"(?:a)", "", "a"},
        {"(?:ab|)c", "", "Cat[Alt(Cat[a, b], Empty), c]"},
        {"((a)(b))", "", "Group(Cat[Group(a,1), Group(b,2)],0)"},
        {"(?=a)(?!b)", "", "Cat[Lookahead(a), NegLookahead(b)]"},
        {"(?<=a)(?<!(b))", "", "Cat[Lookbehind(a), NegLookbehind(Group(b,0),g0..1)]"},
        {".", "", "Dot"},
        {".", "s", "Any"},
        {"^$", "", "Cat[^, $]"},
        {"^$", "m", "Cat[^m, $m]"},
        {"\\b\\B", "", "Cat[\\b, \\B]"},
        {"\\b", "iu", "\\bi"},
        {"\\b", "i", "\\b"},
        {"a", "i", "CharSet(A,a)"},
        {"1", "i", "1"},
        {"k", "i", "CharSet(K,k)"},
        {"k", "iu", "CharSet(K,k,U+212A)"},
        {"i", "i", "CharSet(I,i,U+0131)"},
        {"(?i:a)b", "", "Cat[CharSet(A,a), b]"},
        {"(?-i:a)b", "i", "Cat[a, CharSet(B,b)]"},
        {"(?i-m:^.)$", "m", "Cat[Cat[^, Dot], $m]"},
        {"(?s:.)(?m:^)", "", "Cat[Any, ^m]"},
        {"(?<𐥀>x)", "", "Group(x,0,𐥀)"},
        {"(?<$_\\u0061\\u{62}>x)", "", "Group(x,0,$_ab)"},
        {"(?<a\\uD835\\uDC00>x)", "", "Group(x,0,a𝐀)"},
    });
}

// A group name may repeat only when the two groups sit in different alternatives and so cannot
// both take part. (?<a>x)|(?<a>y) is accepted, while (?:(?<a>x)|y)(?<a>z) fails because z can
// follow x. Nesting a name inside itself fails too. Parentheses within a class are plain members
// and declare no name, which is why the last row accepts its group. Modifiers need at least one
// flag, no repeats and a colon.
TEST(Parse, GroupErrors) {
    run({
        {")", "", "!Unbalanced parenthesis"},
        {"(a", "", "!Unbalanced parenthesis"},
        {"(?:a", "", "!Unbalanced parenthesis"},
        {"a)", "", "!Unbalanced parenthesis"},
        {"(?i-i:a)", "", "!Invalid group modifier"},
        {"(?i)", "", "!Invalid group modifier"},
        {"(?-:a)", "", "!Invalid group modifier"},
        {"(?ii:a)", "", "!Invalid group modifier"},
        {"(?--i:a)", "", "!Invalid group modifier"},
        {"(?x:a)", "", "!Invalid group modifier"},
        {"(?i", "", "!Invalid group modifier"},
        {"(?", "", "!Invalid token at named capture group identifier"},
        {"(?<", "", "!Invalid token at named capture group identifier"},
        {"(?<>a)", "", "!Invalid token at named capture group identifier"},
        {"(?<1a>a)", "", "!Invalid token at named capture group identifier"},
        {"(?<a-b>a)", "", "!Invalid token at named capture group identifier"},
        {"(?<\\uD835>a)", "", "!Invalid token at named capture group identifier"},
        {"(?:(?<a>x)|y)(?<a>z)", "", "!Duplicate capture group name"},
        {"(?<a>x)(?<a>y)", "", "!Duplicate capture group name"},
        {"(?<a>x)|(?<a>y)", "", "Alt(Group(x,0,a), Group(y,1,a))"},
        {"(?<a>(?<a>x)|y)", "", "!Duplicate capture group name"},
        {"(?<a>x)|((?<a>y)|(?<a>z))", "", "Alt(Group(x,0,a), Group(Alt(Group(y,2,a), Group(z,3,a)),1))"},
        {"(?<a>x)|((?<a>y)(?<a>z))", "", "!Duplicate capture group name"},
        {"(?<a>x)|((?<b>y)|(?<a>z))", "", "Alt(Group(x,0,a), Group(Alt(Group(y,2,b), Group(z,3,a)),1))"},
        {"(?:(?<a>x))(?:(?<a>y))", "", "!Duplicate capture group name"},
        {"[(?<a>x)](?<a>y)", "", "Cat[{(-),<,>-?,a,x}, Group(y,0,a)]"},
    });
}

// An open upper bound prints as nothing, so a* is {0,}, and a trailing ? marks a lazy loop. Counts
// saturate at 18446744073709551615 instead of wrapping. Without u, a malformed brace after an atom
// falls back to literal characters, but a well-formed {2} with nothing to repeat is still an
// error. A lookahead may be quantified only without u, and a lookbehind not even then. Loops
// around groups record their range, as in (?:a(b))*c with g0..1.
TEST(Parse, Quantifiers) {
    run({
        {"a*", "", "Loop(a,{0,})"},
        {"a+?", "", "Loop(a,{1,}?)"},
        {"a??", "", "Loop(a,{0,1}?)"},
        {"a{2}", "", "Loop(a,{2,2})"},
        {"a{2,}", "", "Loop(a,{2,})"},
        {"a{2,5}?", "", "Loop(a,{2,5}?)"},
        {"(a){2}", "", "Loop(Group(a,0),{2,2},g0..1)"},
        {"(?:a(b))*c", "", "Cat[Loop(Cat[a, Group(b,0)],{0,},g0..1), c]"},
        {"a{99999999999999999999}", "", "Loop(a,{18446744073709551615,18446744073709551615})"},
        {"a{2,", "", "Cat[a, {, 2, ,]"},
        {"a{,3}", "", "Cat[a, {, ,, 3, }]"},
        {"a{", "", "Cat[a, {]"},
        {"x{1}}", "", "Cat[Loop(x,{1,1}), }]"},
        {"a{2,1}", "", "!Invalid quantifier"},
        {"a{2,", "u", "!Invalid quantifier"},
        {"a{,3}", "u", "!Invalid quantifier"},
        {"{2,1}", "", "!Invalid braced quantifier"},
        {"{2}", "", "!Invalid braced quantifier"},
        {"a**", "", "!Invalid atom character"},
        {"a*??", "", "!Invalid atom character"},
        {"*", "", "!Invalid atom character"},
        {"]", "", "]"},
        {"}", "", "}"},
        {"]", "u", "!Invalid atom character"},
        {"{", "u", "!Invalid atom character"},
        {"}", "u", "!Invalid atom character"},
        {"^*", "", "!Quantifier not allowed here"},
        {"$+", "", "!Quantifier not allowed here"},
        {"(?<=a)*", "", "!Quantifier not allowed here"},
        {"(?=a)*", "u", "!Quantifier not allowed here"},
        {"(?=a)*", "", "Loop(Lookahead(a),{0,})"},
        {"(?!a){2}", "", "Loop(NegLookahead(a),{2,2})"},
        {"\\b*", "", "Loop(\\b,{0,})"},
        {"\\b*", "u", "Loop(\\b,{0,})"},
        {"^{", "", "Cat[^, {]"},
    });
}

// \N is a back reference only if the whole pattern has at least N groups, later ones included, so
// the parser must know the count before it reaches them. Otherwise u makes it an error, and
// without u it is read as octal or a literal: with one group \10 is U+0008, and \8 is the digit 8.
// One named group anywhere makes a malformed \k an error; with none, and without u, it is a
// literal k.
TEST(Parse, BackReferences) {
    run({
        {"\\2(a)(b)", "", "Cat[BackRef[2], Group(a,0), Group(b,1)]"},
        {"(a)\\1", "i", "Cat[Group(CharSet(A,a),0), BackRef[1]i]"},
        {"\\3(a)(b)", "", "Cat[U+0003, Group(a,0), Group(b,1)]"},
        {"\\3(a)(b)", "u", "!Invalid character escape"},
        {"\\8(a)", "", "Cat[8, Group(a,0)]"},
        {"\\8(a)", "u", "!Invalid character escape"},
        {"(a)\\10", "", "Cat[Group(a,0), U+0008]"},
        {"\\k<a>(?<a>x)", "", "Cat[BackRef[1], Group(x,0,a)]"},
        {"(?:(?<x>a)|(?<x>b))\\k<x>", "", "Cat[Alt(Group(a,0,x), Group(b,1,x)), BackRef[1,2]]"},
        {"\\k", "", "k"},
        {"\\k<a>", "", "Cat[k, <, a, >]"},
        {"\\k", "u", "!Invalid named backreference syntax"},
        {"\\k<a>", "u", "!Backreference to invalid named capture group: a"},
        {"\\k<x>(?<a>y)", "", "!Backreference to invalid named capture group: x"},
        {"(?<a>y)\\k", "", "!Invalid named backreference syntax"},
        {"(?<a>y)\\k<a", "", "!Invalid named backreference syntax"},
        // The group count behind \N skips escaped and class parentheses, lookbehinds and the
        // other (? forms.
        {"(?<=(a))\\2(b)", "", "Cat[Lookbehind(Group(a,0),g0..1), BackRef[2], Group(b,1)]"},
        {"\\((a)\\2", "", "Cat[(, Group(a,0), U+0002]"},
        {"[(](a)\\2", "", "Cat[{(}, Group(a,0), U+0002]"},
        {"(?<!a)(?:b)(?i:c)(d)\\2", "", "Cat[NegLookbehind(a), b, CharSet(C,c), Group(d,0), U+0002]"},
    });
}

// A parse on a thread reuses the term and alternative stacks of the previous one: a parse that
// failed deep inside groups, with nodes still stacked, leaves nothing behind.
TEST(Parse, ParsesAfterFailuresAreUnaffected) {
    // The baseline comes from the same parser before the failures, so this test detects leftover
    // state rather than a wrong tree.
    const std::string clean = parse_dump("a(b|c)d", "");
    // The patterns stop at different depths: the first leaves two groups open, the last fails on a
    // duplicate name after finished terms.
    for (const char* failing : {"x(y|(z|w", "(a|b|c)(d|e)(", "((((a|b)c|d)e|f)g", "[a-z]+(?<n>x)(?<n>y)"}) {
        // Each pattern must really fail, or the parse after it would prove nothing about cleanup.
        EXPECT_EQ(parse_dump(failing, "").substr(0, 1), "!") << failing;
        EXPECT_EQ(parse_dump("a(b|c)d", ""), clean) << "after " << failing;
    }
}

TEST(Parse, CharacterEscapes) {
    run({
        {"\\t\\n\\v\\f\\r", "", "Cat[U+0009, U+000A, U+000B, U+000C, U+000D]"},
        {"\\0", "", "U+0000"},
        {"\\0", "u", "U+0000"},
        {"\\08", "", "Cat[U+0000, 8]"},
        {"\\08", "u", "!Invalid character escape"},
        {"\\101", "", "A"},
        {"\\377", "", "U+00FF"},
        {"\\477", "", "Cat[', 7]"},
        {"\\0777", "", "Cat[?, 7]"},
        {"\\101", "u", "!Invalid character escape"},
        {"\\x41", "", "A"},
        {"\\x4g", "", "Cat[x, 4, g]"},
        {"\\x4g", "u", "!Invalid character escape"},
        {"\\u0041", "", "A"},
        {"\\u{41}", "", "A"},
        {"\\u{41}", "u", "A"},
        {"\\u{000041}", "u", "A"},
        {"\\u{10FFFF}", "u", "U+10FFFF"},
        {"\\u{110000}", "u", "!Invalid unicode escape"},
        {"\\u{}", "u", "!Invalid unicode escape"},
        {"\\u{4g}", "u", "!Invalid unicode escape"},
        {"\\u{41", "u", "!Invalid unicode escape"},
        {"\\u+041", "", "Cat[Loop(u,{1,}), 0, 4, 1]"},
        {"\\u{+41}", "", "Cat[u, Loop({,{1,}), 4, 1, }]"},
        {"\\u+041", "u", "!Invalid unicode escape"},
        {"\\u{+41}", "u", "!Invalid unicode escape"},
        {"\\uZZZZ", "u", "!Invalid unicode escape"},
        {"\\uZZZZ", "", "Cat[u, Z, Z, Z, Z]"},
        {"\\uD83D\\uDE00", "", "U+1F600"},
        {"\\uD83D\\uDE00", "u", "U+1F600"},
        {"\\uD83Dx", "", "Cat[U+D83D, x]"},
        {"\\uD83D\\u0041", "", "Cat[U+D83D, A]"},
        {"\\cJ", "", "U+000A"},
        {"\\cj", "u", "U+000A"},
        {"\\c*", "", "Cat[\\, Loop(c,{0,})]"},
        {"\\c1", "", "Cat[\\, c, 1]"},
        {"\\c1", "u", "!Invalid character escape"},
        {"\\c", "", "Cat[\\, c]"},
        {"\\a", "", "a"},
        {"\\a", "u", "!Invalid character escape"},
        {"\\-", "", "-"},
        {"\\-", "u", "!Invalid character escape"},
        {"\\/", "u", "/"},
        {"\\^\\$\\\\\\.\\*\\+\\?\\(\\)\\[\\]\\{\\}\\|", "u", "Cat[^, $, \\, ., *, +, ?, (, ), [, ], {, }, |]"},
        {"\\", "", "!Incomplete escape"},
        {"\\", "u", "!Incomplete escape"},
        {"\\p{L}", "", "Cat[p, {, L, }]"},
        {"\\q", "v", "q"},
        {"\\q", "u", "!Invalid character escape"},
    });
}

// Under i, \w gains U+017F and U+212A and \W loses exactly those two, so the pair stays
// complementary. Property names must match exactly: Lu works bare, but a script needs its sc=
// prefix and alpha is refused. Properties of strings need v and cannot be negated, since a
// complement is defined for single code points only; \P{RGI_Emoji} is therefore an error.
TEST(Parse, ClassEscapesAndProperties) {
    run({
        {"\\d", "", "{0-9}"},
        {"\\D", "", "{U+0000-/,:-U+10FFFF}"},
        {"\\w", "", "{0-9,A-Z,_,a-z}"},
        {"\\w", "i", "{0-9,A-Z,_,a-z,U+017F,U+212A}"},
        {"\\d", "i", "{0-9}"},
        {"\\s", "i", "{U+0009-U+000D,U+0020,U+00A0,U+1680,U+2000-U+200A,U+2028-U+2029,U+202F,U+205F,U+3000,U+FEFF}"},
        {"\\W", "i", "{U+0000-/,:-@,[-^,`,{-U+017E,U+0180-U+2129,U+212B-U+10FFFF}"},
        {"\\s", "", "{U+0009-U+000D,U+0020,U+00A0,U+1680,U+2000-U+200A,U+2028-U+2029,U+202F,U+205F,U+3000,U+FEFF}"},
        {"\\p{Lu}", "u", "{655 intervals}"},
        {"\\P{ASCII}", "u", "^{U+0000-U+007F}"},
        {"\\p{ASCII_Hex_Digit}", "iu", "{0-9,A-F,a-f}"},
        {"\\p{Cs}", "v", "{U+D800-U+DFFF}"},
        {"\\p{Foo=Bar}", "u", "!Invalid property name"},
        {"\\p{L", "u", "!Invalid property name"},
        {"\\pL", "u", "!Invalid character at property escape start"},
        {"\\p{}", "u", "!Invalid property name"},
        {"\\p{gc=}", "u", "!Invalid property name"},
        {"\\p{alpha}", "u", "!Invalid property name"},
        {"\\p{Greek}", "u", "!Invalid property name"},
        {"\\p{gc=Alphabetic}", "u", "!Invalid property name"},
        {"\\p{Script=L}", "u", "!Invalid property name"},
        {"\\p{sc=Greek=Greek}", "u", "!Invalid property name"},
        {"\\p{L-tter}", "u", "!Invalid property name"},
        {"\\p{Script_Extensions_Script_Extensions_Script_Extensions_Script_Extensions}", "u", "!Invalid property name"},
        {"\\p{RGI_Emoji}", "u", "!Invalid property name"},
        {"\\p{RGI_Emoji_Tag_Sequence}", "v",
         "Strings[U+1F3F4U+E0067U+E0062U+E0065U+E006EU+E0067U+E007F,"
         "U+1F3F4U+E0067U+E0062U+E0073U+E0063U+E0074U+E007F,U+1F3F4U+E0067U+E0062U+E0077U+E006CU+E0073U+E007F]"},
        {"\\P{RGI_Emoji}", "v", "!Invalid character escape"},
    });
}

TEST(Parse, ClassEscapeClosuresAreTheCaseClosuresOfTheirSets) {
    // \d \s \w under i take stored closures; they must be what the closure computes.
    using qivra_regex::parse::ClassEscapeKind;
    // Changing the plain set of one of these kinds means changing its stored closure as well. The
    // word closure adds U+017F and U+212A, while the digit closure equals its plain set.
    for (ClassEscapeKind k : {ClassEscapeKind::Digit, ClassEscapeKind::Space, ClassEscapeKind::Word})
        EXPECT_EQ(qivra_regex::parse::codepoints_from_class_icase(k),
                  qivra_regex::unicode::add_icase_code_points(qivra_regex::parse::codepoints_from_class_positive(k)))
            << static_cast<int>(k);
}

// A class escape cannot be the end of a range: without u the hyphen in [\d-z] becomes a member,
// with u it is an error. Inside a class \b is U+0008, and \c also accepts digits and underscore,
// so [\c1] is 0x31 modulo 32, U+0011. Case closure comes before inversion in [^k]. In [\W] under
// i, the plain \W holds U+017F and U+212A, and closing it brings in S, s, K and k.
TEST(Parse, ClassicClasses) {
    run({
        {"[a-z]", "", "{a-z}"},
        {"[^a-z]", "", "^{a-z}"},
        {"[]", "", "{}"},
        {"[^]", "", "^{}"},
        {"[z-a]", "", "!Range values reversed, start char code is greater than end char code."},
        {"[z-a]", "u", "!Range values reversed, start char code is greater than end char code."},
        {"[\\d-z]", "", "{-,0-9,z}"},
        {"[\\d-z]", "u", "!Invalid character range"},
        {"[a-\\d]", "u", "!Invalid character range"},
        {"[a-]", "", "{-,a}"},
        {"[-a]", "", "{-,a}"},
        {"[\\b]", "", "{U+0008}"},
        {"[\\c*]", "", "{*,\\,c}"},
        {"[\\c1]", "", "{U+0011}"},
        {"[\\c_]", "", "{U+001F}"},
        {"[\\c1]", "u", "!Invalid character escape"},
        {"[\\c*]", "u", "!Invalid character escape"},
        {"[\\-]", "u", "{-}"},
        {"[\\p{L}]", "", "{L,p,{,}}"},
        {"[\\p{ASCII}\\P{Any}]", "u", "{U+0000-U+007F}"},
        {"[k]", "i", "{K,k,U+212A}"},
        {"[^k]", "i", "^{K,k,U+212A}"},
        {"[\\W]", "i", "{U+0000-/,:-@,K,S,[-^,`,k,s,{-U+10FFFF}"},  // closed after the union
        {"[a", "", "!Unbalanced bracket"},
        {"[a-", "", "!Unbalanced bracket"},
        {"[\\", "", "!Unterminated escape"},
        {"[\\u{41}]", "u", "{A}"},
        {"[\\uD83D\\uDE00-\\u{1F64F}]", "u", "{U+1F600-U+1F64F}"},
        {"[\\p{RGI_Emoji}]", "u", "!Invalid property name"},
        {"[\\a]", "u", "!Invalid character escape"},
    });
}

// Strings are listed longest first, so abc|d|ef becomes abc,ef,d. A one-character string equals
// its code point in set operations: [\q{a}--a] is empty, and an intersection keeps the left
// operand's form, Strings[a] for [\q{a}&&a] but {a} for [[ab]&&\q{a|bc}]. Operators cannot be
// mixed with each other, a union or a bare range at one level; nested brackets are needed, as in
// [[a-z]--[aeiou]]. Inversion is refused when a longer string is present. A nested inverted class
// is expanded into ranges, whereas an outer one stays marked with ^.
TEST(Parse, ClassSets) {
    run({
        {"[\\q{abc|d|ef}]", "v", "Strings[abc,ef,d]"},
        {"[\\q{abc|d|}]", "v", "Strings[abc,d]"},
        {"[a\\q{bc}]", "v", "Alt(Strings[bc], {a})"},
        // A class is a set: a string listed twice, or a property added twice, is kept once.
        {"[\\q{ab}\\q{ab}]", "v", "Strings[ab]"},
        {"[\\q{ab|c|ab}c\\q{c}]", "v", "Alt(Strings[ab,c], {c})"},
        {"[\\p{RGI_Emoji}\\p{RGI_Emoji}]", "v", "Strings[3953 strings]"},
        {"[\\p{Basic_Emoji}\\p{RGI_Emoji}\\p{Emoji_Keycap_Sequence}]", "v", "Strings[3953 strings]"},
        {"[[\\p{RGI_Emoji}--\\q{#\\u{FE0F}\\u{20E3}}]\\p{RGI_Emoji}]", "v", "Strings[3953 strings]"},
        {"[\\p{RGI_Emoji}--\\p{RGI_Emoji}]", "v", "{}"},
        {"[\\p{RGI_Emoji}&&\\p{RGI_Emoji_Modifier_Sequence}]", "v", "Strings[665 strings]"},
        {"[\\q{ab}]", "iv", "Strings[ab]i"},
        {"[a--\\q{a}]", "v", "{}"},
        {"[\\q{a}--a]", "v", "{}"},
        {"[\\q{a}&&a]", "v", "Strings[a]"},
        {"[\\q{ab}&&a]", "v", "{}"},
        {"[[ab]&&\\q{a|bc}]", "v", "{a}"},
        {"[[a\\q{bc|d}]--[\\q{d}b]]", "v", "Alt(Strings[bc], {a})"},
        {"[[a\\q{bc|d}]&&[\\q{d|bc}a]]", "v", "Alt(Strings[bc,d], {a})"},
        {"[a&b]", "v", "{&,a-b}"},
        {"[a&&b]", "v", "{}"},
        {"[\\w--\\d]", "v", "{A-Z,_,a-z}"},
        {"[[a-z]--[aeiou]]", "v", "{b-d,f-h,j-n,p-t,v-z}"},
        {"[\\d&&[0-4]&&[^2]]", "v", "{0-1,3-4}"},
        {"[^\\q{a}]", "v", "^{a}"},
        {"[^\\q{ab}]", "v", "!Invalid character escape"},
        {"[^a\\q{bc}]", "v", "!Invalid character escape"},
        {"[^[\\q{ab}]]", "v", "!Invalid character escape"},
        {"[[^\\q{a}b]]", "v", "{U+0000-`,c-U+10FFFF}"},
        {"[k]", "iv", "{K,k,U+212A}"},
        {"[\\b]", "v", "{b}"},
        {"[\\!\\#\\&\\-]", "v", "{!,#,&,-}"},
        {"[]", "v", "{}"},
        {"[^]", "v", "^{}"},
        {"[a-c]", "v", "{a-c}"},
        {"[\\p{ASCII}--\\p{L}]", "v", "{U+0000-@,[-`,{-U+007F}"},
        {"[\\p{RGI_Emoji_Tag_Sequence}--\\q{\\u{1F3F4}\\u{E0067}\\u{E0062}\\u{E0065}\\u{E006E}\\u{E0067}"
         "\\u{E007F}}]",
         "v",
         "Strings[U+1F3F4U+E0067U+E0062U+E0073U+E0063U+E0074U+E007F,U+1F3F4U+E0067U+E0062U+E0077U+E006CU+E0073U+"
         "E007F]"},
        {"[^\\p{RGI_Emoji}]", "v", "!Invalid character escape"},
        {"[\\P{RGI_Emoji}]", "v", "!Invalid character escape"},
        {"[a&&b&c]", "v", "!Unbalanced class set bracket"},
        {"[a--b-c]", "v", "!Unbalanced class set bracket"},
        {"[a&&b--c]", "v", "!Unexpected character in class set intersection"},
        {"[a--b&&c]", "v", "!Unexpected character in class set subtraction"},
        {"[!#]", "v", "!Invalid class set character"},
        {"[!!]", "v", "!Invalid class set character"},
        {"[ab--c]", "v", "!Invalid class set character"},
        {"[ab&&c]", "v", "!Invalid class set character"},
        {"[(]", "v", "!Invalid class set character"},
        {"[a&&]]", "v", "!Invalid class set character"},
        {"[\\q{a]}]", "v", "!Invalid class set character"},
        {"[a-\\d]", "v", "!Invalid class set range"},
        {"[\\d-a]", "v", "!Invalid class set range"},
        {"[z-a]", "v", "!Invalid class set range"},
        {"[a-z&&b]", "v", "!Invalid class set character"},
        {"[a", "v", "!Unbalanced class set bracket"},
        {"[", "v", "!Unbalanced class set bracket"},
        {"[a&&", "v", "!Empty class set operand"},
        {"[a-", "v", "!Empty class set operand"},
        {"[\\", "v", "!Incomplete class set escape"},
        {"[\\qa]", "v", "!Invalid class set escape: expected {"},
        {"[\\q{a", "v", "!Unbalanced class set string disjunction"},
        {"[\\q{a\\", "v", "!Incomplete class set escape"},
        {"[\\q{a\\-b}]", "v", "Strings[a-b]"},
    });
}

}  // namespace
