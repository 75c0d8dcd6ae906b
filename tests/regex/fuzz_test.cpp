// A bounded fuzz run of the parser: generated and mutated patterns under every flag combination
// parse or fail with one of the parser's messages, and the trees they give are walked, reversed,
// copied and freed; the sanitizer build checks memory on the way.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "ir_dump.hpp"

namespace {

// Built once on first use and compared as whole strings, so a parser message that is added or
// reworded has to change here as well, or the fuzz run reports it as unknown.
const std::set<std::string>& messages() {
    static const std::set<std::string> m = {"Duplicate capture group name",
                                            "Regular expression is too deeply nested",
                                            "Unbalanced parenthesis",
                                            "Invalid atom character",
                                            "Invalid braced quantifier",
                                            "Quantifier not allowed here",
                                            "Invalid quantifier",
                                            "Loop count limit exceeded",
                                            "Capture group count limit exceeded",
                                            "Invalid token at named capture group identifier",
                                            "Invalid group modifier",
                                            "Incomplete escape",
                                            "Invalid named backreference syntax",
                                            "Invalid character escape",
                                            "Invalid unicode escape",
                                            "Unbalanced bracket",
                                            "Range values reversed, start char code is greater than end char code.",
                                            "Invalid character range",
                                            "Unterminated escape",
                                            "Invalid property escape",
                                            "Invalid character at property escape start",
                                            "Invalid property name",
                                            "Unbalanced class set bracket",
                                            "Unexpected character in class set intersection",
                                            "Unexpected character in class set subtraction",
                                            "Invalid class set range",
                                            "Empty class set operand",
                                            "Incomplete class set escape",
                                            "Invalid class set escape: expected {",
                                            "Unbalanced class set string disjunction",
                                            "Invalid class set character",
                                            "Incomplete class set character"};
    return m;
}

// Two messages end in text taken from the pattern, so they are matched by their prefix; the fixed
// ones must match to the last character.
bool known_message(const std::string& text) {
    return messages().count(text) || text.starts_with("Backreference to invalid named capture group: ") ||
           text.starts_with("Unexpected char: ");
}

// Beside complete constructs there are cut ones, such as "(?", "{2," and "\\p{", so that joined
// tokens give both valid patterns and ones broken at many points. Tokens are drawn by index modulo
// the array size, so adding or moving an entry changes the patterns that the fixed seed produces.
const char* const TOKENS[] = {
    "a",
    "b",
    "k",
    "s",
    "0",
    "1",
    "9",
    "|",
    "(",
    ")",
    "(?:",
    "(?=",
    "(?!",
    "(?<=",
    "(?<!",
    "(?<n>",
    "(?<m>",
    "(?i:",
    "(?-s:",
    "(?",
    "*",
    "+",
    "?",
    "{",
    "}",
    "{2}",
    "{1,3}",
    "{2,",
    ",",
    "[",
    "]",
    "[^",
    "-",
    "--",
    "&&",
    "&",
    "^",
    "$",
    ".",
    "\\",
    "\\b",
    "\\B",
    "\\d",
    "\\W",
    "\\s",
    "\\p{L}",
    "\\P{Lu}",
    "\\p{RGI_Emoji}",
    "\\p{sc=Grek}",
    "\\p{",
    "\\q{",
    "\\q{ab|c}",
    "\\k<n>",
    "\\k",
    "\\1",
    "\\2",
    "\\c",
    "\\cA",
    "\\u",
    "\\u{",
    "\\u{1F600}",
    "\\uD83D",
    "\\uDE00",
    "\\x4",
    "\\x41",
    "\\0",
    "\\07",
    "\\-",
    "!",
    "#",
    "é",
    "\U0001F600",
    "\\/",
    "<",
    ">",
    "=",
};

// Joins 0 to 13 tokens drawn with repetition; a draw of 0 gives the empty pattern, which has to
// parse too.
std::string generate(std::mt19937& rng) {
    std::string p;
    const std::size_t n = rng() % 14;
    for (std::size_t i = 0; i < n; ++i) p += TOKENS[rng() % std::size(TOKENS)];
    return p;
}

// Works on its own copy of the pattern and makes one to three edits, each seeing the result of the
// one before: a token inserted, a byte erased or a syntax character inserted.
std::string mutate(std::mt19937& rng, std::string p) {
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
        // The position may equal the size, so that an insertion can append; the erase case
        // therefore has to test the position again before it reads a byte there.
        const std::size_t at = p.empty() ? 0 : rng() % (p.size() + 1);
        switch (rng() % 3) {
            case 0: p.insert(at, TOKENS[rng() % std::size(TOKENS)]); break;
            case 1:
                // Only an ASCII byte is erased, so this edit does not take one byte out of a
                // multi-byte character. When the test fails the edit is spent without a change.
                if (!p.empty() && at < p.size() && static_cast<unsigned char>(p[at]) < 0x80) p.erase(at, 1);
                break;
            // The 13 is the length of the literal and must follow it: 14 could pick the
            // terminating NUL, and a smaller number would leave the last characters unused.
            default: p.insert(at, 1, "()[]{}|\\-&^*?"[rng() % 13]); break;
        }
    }
    return p;
}

const char* const SEEDS[] = {
    "(?:(?<a>x)|y)\\k<a>", "[\\q{abc|d}--[a-c]&&b]", "(?<=a(?=b))c+?", "[^\\d-z\\p{L}]",
    "a{2,3}|b*|(c)\\1",    "[[a-z]--[aeiou]]",       "(?i-s:a.)$",     "\\u{10FFFF}[\\uD83D\\uDE00-\\u{1F64F}]",
    "(?<n>a)|(?<n>b)",
};

// The ASSERT macros return from this function alone, which is why it returns void and why the
// caller has to ask for a fatal failure after each call.
void check(const std::string& pattern, std::string_view flags) {
    auto r = regex_test::parse(pattern, flags);
    if (!r) {
        ASSERT_TRUE(known_message(r.error().text)) << pattern << " /" << flags << ": " << r.error().text;
        return;
    }
    // The assertions run from the outside in, because each later line depends on the one before:
    // the root is a Cat, it has two nodes, and the second is the Goal.
    ASSERT_TRUE(r->root.is<qivra_regex::ir::Cat>());
    const auto& root = r->root.as<qivra_regex::ir::Cat>().nodes;
    ASSERT_EQ(root.size(), 2u);
    ASSERT_TRUE(root[1].is<qivra_regex::ir::Goal>());
    if (r->saw_lookbehind) qivra_regex::ir::reverse_lookbehind_cats(r->root);
    (void)regex_test::dump(r->root);
    (void)r->root.try_duplicate(r->arena);
}

TEST(Fuzz, GeneratedAndMutatedPatternsParseOrFailWithAKnownMessage) {
    // The seed is fixed and the generator's sequence is set by the standard, so a failing pattern
    // comes back on the next run.
    std::mt19937 rng(20250101);
    const std::string flag_letters = "imsuv";
    for (int round = 0; round < 4000; ++round) {
        std::string pattern = round % 2 ? generate(rng) : mutate(rng, SEEDS[rng() % std::size(SEEDS)]);
        // Each bit of the mask selects one letter: mask 5 has bits 0 and 2 set and gives "is",
        // mask 24 gives "uv". All 32 subsets are tried, 128,000 parses over the 4000 rounds.
        for (unsigned mask = 0; mask < 32; ++mask) {
            std::string flags;
            for (unsigned b = 0; b < 5; ++b)
                if (mask & (1u << b)) flags += flag_letters[b];
            check(pattern, flags);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(Fuzz, CodePointsAboveTheUnicodeRangeAreReadAsReplacementCharacters) {
    // The pattern is given as numbers because these values lie above U+10FFFF. Both ends of the
    // range become U+FFFD, so the range is in order and holds a single character.
    const std::vector<std::uint32_t> pattern = {'[', 0x110000, '-', 0xFFFFFFFF, ']', 0x7FFFFFFF};
    auto r = qivra_regex::parse::parse_pattern(pattern, regex_test::flags_of("iu"));
    ASSERT_TRUE(r);
    EXPECT_EQ(regex_test::dump(r->root), "Cat[Cat[{U+FFFD}, U+FFFD], Goal]");
}

}  // namespace
