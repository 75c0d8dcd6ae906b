// The lexer: how text is cut into tokens (names, variables, words, numbers, strings, regular
// expressions, operators), what is skipped (white space, comments) and what is kept (documentation
// comments), and the errors of malformed tokens with their positions.
#include "syntax/lexer.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "base/number_text.hpp"

namespace qivra_core::ast {
// Spans print as [start, end) in failure messages.
[[maybe_unused]] static void PrintTo(const Span& s, std::ostream* os) { *os << '[' << s.start << ", " << s.end << ')'; }
}  // namespace qivra_core::ast

namespace {

using namespace qivra_core;
using lexer::Lexer;
using lexer::Token;
using lexer::TokKind;

// One token as text: "name a", "var a1", "str \"x\"", "num 12", "true", "regex /a/im", "op +".
std::string describe(const Token& t) {
    const std::string text(t.text.view());
    switch (t.kind) {
        case TokKind::Name: return "name " + text;
        case TokKind::Variable: return "var " + text;
        case TokKind::Str: {
            // Written as a JSON string, so quotes and line breaks in the text stay visible and an
            // empty string still shows as "".
            Text q;
            json::write_json_string(q, t.text.view());
            return "str " + std::string(q);
        }
        // Printed from the parsed value, not the source, so 1e3 shows as 1000 and 1E+3 gives the
        // same text.
        case TokKind::Num: return "num " + std::string(value::js_number(t.number));
        case TokKind::Value:
            return t.constant == lexer::Constant::True    ? "true"
                   : t.constant == lexer::Constant::False ? "false"
                                                          : "null";
        case TokKind::Regex: return "regex /" + text + "/" + std::string(t.flags);
        case TokKind::Op: return "op " + text;
    }
    return "?";
}

// All tokens of `text`, joined by " | ", every token scanned with the same regex flag; a failure
// ends the list with "error CODE@POSITION".
std::string lex(std::string_view text, bool regex_allowed = false) {
    // The same token is filled again by every call, so these cases also run over whatever an
    // earlier token left in it.
    Lexer lx(text);
    Token t;
    std::string out;
    while (true) {
        // The result has three outcomes: an error, true with a token filled in, or false at the
        // end of the text.
        auto r = lx.next(t, regex_allowed);
        if (!r) {
            const Error& e = r.error();
            if (!out.empty()) out += " | ";
            // Tokens read before the failure stay in the list. An error without a position would
            // show as @999, which no case expects.
            return out + "error " + std::string(e.code()) + "@" + std::to_string(e.position().value_or(999));
        }
        if (!*r) return out;
        if (!out.empty()) out += " | ";
        out += describe(t);
    }
}

struct LexCase {
    const char* text;
    const char* tokens;
    // Left out in most cases, so "/" is then read as an operator.
    bool regex_allowed = false;
};

void check(std::initializer_list<LexCase> cases) {
    for (const LexCase& c : cases) EXPECT_EQ(lex(c.text, c.regex_allowed), c.tokens) << "text: " << c.text;
}

// Words are matched whole and by exact case: "and" is an operator, "andy" a name, and True or NULL
// are plain names. Backquotes switch this off, so `and`, `true` and `$x` are all names. A "$"
// starts a variable whose name may be empty, and a second "$" belongs to that name.
TEST(LexerTokens, NamesVariablesAndWords) {
    check({
        {"a+b", "name a | op + | name b"},
        {"a-b", "name a | op - | name b"},
        {"  a \t\n\r\v b ", "name a | name b"},
        // Only the five ASCII white-space bytes separate tokens: form feed, no-break space (U+00A0)
        // and the ideographic space (U+3000) belong to the name, also at its ends.
        {"a\fb", "name a\fb"},
        {"a\u00A0b", "name a\u00A0b"},
        {"\u00A0a\u3000", "name \u00A0a\u3000"},
        {"\u03BB($x)", "name \u03BB | op ( | var x | op )"},
        // Quotes, "$" and backslashes continue a name once it has started.
        {"a\"b'c$d\\e", "name a\"b'c$d\\e"},
        {"$", "var "},
        {"$$", "var $"},
        {"$a1", "var a1"},
        {"$a.b", "var a | op . | name b"},
        {"$true", "var true"},
        {"true false null", "true | false | null"},
        {"True NULL", "name True | name NULL"},
        {"and or in", "op and | op or | op in"},
        {"andy order inner", "name andy | name order | name inner"},
        {"`and` `true` `a b.c` ``", "name and | name true | name a b.c | name "},
        {"`$x`", "name $x"},
    });
}

// The longer operator wins at each place, so "***" is read as "**" and "*", and "..." as ".." and
// ".". The first case packs two-character operators without spaces to show that the cuts fall
// right.
TEST(LexerTokens, Operators) {
    check({
        {"..:=!=>=<=**~>?:??", "op .. | op := | op != | op >= | op <= | op ** | op ~> | op ?: | op ??"},
        {".[]{}(),@#;:?+-*/%|=<>^&",
         "op . | op [ | op ] | op { | op } | op ( | op ) | op , | op @ | op # | op ; | op : | op ? | op + | "
         "op - | op * | op / | op % | op | | op = | op < | op > | op ^ | op &"},
        {"***", "op ** | op *"},
        {"...", "op .. | op ."},
        {"a!=b", "name a | op != | name b"},
        // A lone "~" or "!" is no operator.
        {"a ~ b", "name a | error S0204@3"},
        {"!a", "error S0204@1"},
    });
    Lexer lx("x ~");
    Token t;
    // Steps over x so that the next call meets the lone "~".
    ASSERT_TRUE(lx.next(t, false));
    const auto e = lx.next(t, false).error();
    EXPECT_EQ(e.message(), R"(Unknown operator: "~")");
    // The span covers the character itself, while the error position lies just past it: for "a ~
    // b" the "~" stands at 2 and the list reports 3.
    EXPECT_EQ(e.span(), (ast::Span{2, 3}));
}

TEST(LexerTokens, IsOperatorCharIsExactlyTheTwentySixEndingCharacters) {
    // Quotes, "$", the backslash and the backquote are absent, in line with names that run on
    // through the first three.
    const std::string_view ending = "!#%&()*+,-./:;<=>?@[]^{|}~";
    // Going through all 256 byte values also covers the zero byte and those from 0x80 up; if the
    // latter ended a name, non-ASCII names would be cut inside a character.
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(lexer::is_operator_char(static_cast<unsigned char>(c)),
                  ending.find(static_cast<char>(c)) != std::string_view::npos)
            << c;
}

// A fraction or exponent is taken when a digit follows, otherwise the number ends before it: "1."
// leaves the dot and "1e+" leaves a name and an operator. A leading zero is a whole integer part,
// so "012" is 0 and 12. 9007199254740993 is 2^53 + 1, which a double rounds to 2^53. Too small a
// number becomes 0, too large a one is an error.
TEST(LexerNumbers, LongestLiteral) {
    check({
        {"0", "num 0"},
        {"012", "num 0 | num 12"},
        {"00.5", "num 0 | num 0.5"},
        {"1.5", "num 1.5"},
        {"1.", "num 1 | op ."},
        {"1.e3", "num 1 | op . | name e3"},
        {"1..3", "num 1 | op .. | num 3"},
        {"1e3 1E+3 2.5e-3", "num 1000 | num 1000 | num 0.0025"},
        {"1e", "num 1 | name e"},
        {"1e+", "num 1 | name e | op +"},
        {"1ex", "num 1 | name ex"},
        {"1e-400", "num 0"},
        {"12a", "num 12 | name a"},
        {"a12", "name a12"},
        {"-1", "op - | num 1"},
        {"9007199254740993", "num 9007199254740992"},
        {"1e400", "error S0102@0"},
        {"x + 1.5e999", "name x | op + | error S0102@4"},
    });
    // The result is the offset where the literal ends, not its length: starting at 1, "0.1" ends
    // at 4.
    EXPECT_EQ(lexer::scan_number("12.5e+3x", 0), 7u);
    EXPECT_EQ(lexer::scan_number("x0.1", 1), 4u);

    Lexer lx("1e400");
    Token t;
    const auto e = lx.next(t, false).error();
    EXPECT_EQ(e.message(), R"(Number out of range: "1e400")");
    EXPECT_EQ(*e.token(), "1e400");
    EXPECT_EQ(e.position(), 0u);
    // An out-of-range number is reported at its start with an empty span; the literal itself
    // travels in the token detail.
    EXPECT_EQ(e.span(), (ast::Span{0, 0}));
}

// A string ends at the kind of quote that opened it, so the other kind needs no escape, and a raw
// line break is allowed inside. The pair D83D DE00 joins as 0x10000 + 0x3D * 0x400 + 0x200 =
// 0x1F600. With D83D D83D DE00 the first half stands alone and becomes U+FFFD, and the second
// still pairs with the third.
TEST(LexerStrings, EscapesAndQuotes) {
    check({
        {R"("abc")", R"(str "abc")"},
        {R"('abc')", R"(str "abc")"},
        {R"("it's")", R"(str "it's")"},
        {R"('say "hi"')", R"(str "say \"hi\"")"},
        {R"("" '')", R"(str "" | str "")"},
        {R"("a\"b\\c\/d")", R"(str "a\"b\\c/d")"},
        {R"("\b\f\n\r\t")", R"(str "\b\f\n\r\t")"},
        {"\"line\nbreak\"", R"(str "line\nbreak")"},
        {R"("\u0041\u00e9\u00E9")", "str \"A\u00e9\u00e9\""},
        // A surrogate pair joins into one character; a lone surrogate becomes U+FFFD.
        {R"("\uD83D\uDE00")", "str \"\U0001F600\""},
        {R"("\uD83D")", "str \"\uFFFD\""},
        {R"("\uD83Dx")", "str \"\uFFFDx\""},
        {R"("\uDE00\uD83D")", "str \"\uFFFD\uFFFD\""},
        {R"("\uD83D\uD83D\uDE00")", "str \"\uFFFD\U0001F600\""},
        {R"("\uD83D\n")", "str \"\uFFFD\\n\""},
        {R"("a"b)", R"(str "a" | name b)"},
    });
}

struct LexError {
    const char* text;
    const char* code;
    // Counted in UTF-16 units, unlike the span below, which counts bytes; the two agree as long as
    // the text before them is ASCII.
    std::uint64_t position;
    ast::Span span;
    const char* token;  // nullptr: no token detail
};

void check_errors(std::initializer_list<LexError> cases, bool regex_allowed = false) {
    for (const LexError& c : cases) {
        Lexer lx(c.text);
        Token t;
        // Starting from true makes the loop call next at least once. It stops at a failure or at
        // the end of the text; in the latter case r still holds a value, so a text that lexes
        // without error fails the check below.
        Result<bool> r = true;
        while (r && *r) r = lx.next(t, regex_allowed);
        // This leaves the helper at once, since r.error() below needs a failed result; the cases
        // after it are then not run.
        ASSERT_FALSE(r) << "text: " << c.text;
        const Error& e = r.error();
        EXPECT_EQ(e.code(), c.code) << "text: " << c.text;
        EXPECT_EQ(e.position(), c.position) << "text: " << c.text;
        EXPECT_EQ(e.span(), c.span) << "text: " << c.text;
        if (c.token) {
            EXPECT_EQ(e.token(), std::optional<Text>(c.token)) << "text: " << c.text;
        } else {
            // Looks up the raw detail, so an error carrying an unexpected token is noticed.
            EXPECT_EQ(e.detail("token"), nullptr) << "text: " << c.text;
        }
    }
}

// An unterminated string is reported at the end of the text, a bad escape at the character after
// the backslash; both spans start at the opening quote. In the last case the quote is at byte 5
// and the x at byte 7, giving the span {5, 7}, but the emoji's four bytes are two UTF-16 units, so
// the position is 5.
TEST(LexerStrings, Errors) {
    check_errors({
        {R"(x "abc)", "S0101", 6, {2, 6}, nullptr},
        {R"("abc\)", "S0101", 5, {0, 5}, nullptr},  // a final backslash leaves it unterminated
        {R"("ab\"c)", "S0101", 6, {0, 6}, nullptr},
        {R"('ab")", "S0101", 4, {0, 4}, nullptr},
        {R"("\'")", "S0103", 2, {0, 2}, "'"},
        {R"('\'')", "S0103", 2, {0, 2}, "'"},
        {R"("ab\q")", "S0103", 4, {0, 4}, "q"},
        {"\"\\\u00e9\"", "S0103", 2, {0, 2}, "\u00e9"},
        {R"("\u12")", "S0104", 2, {0, 2}, nullptr},
        {R"("\u12G4")", "S0104", 2, {0, 2}, nullptr},
        {R"("\u)", "S0104", 2, {0, 2}, nullptr},
        // Positions count UTF-16 units: the character before the string counts two.
        {"\U0001F600 \"\\x\"", "S0103", 5, {5, 7}, "x"},
    });
    Lexer lx(R"("\'")");
    Token t;
    EXPECT_EQ(lx.next(t, false).error().message(), R"(Unsupported escape sequence: \"'")");
    Lexer lx2(R"("\u12")");
    EXPECT_EQ(lx2.next(t, false).error().message(), R"(The escape sequence \u must be followed by 4 hex digits)");
}

TEST(LexerStrings, LiteralsWithoutEscapesAreViewsOfTheText) {
    const std::string_view text = R"("plain" "with \n escape")";
    Lexer lx(text);
    Token t;
    ASSERT_TRUE(*lx.next(t, false));
    EXPECT_FALSE(t.text.owned());
    // The view starts just past the opening quote in the source itself, without a copy, so the
    // source text has to outlive such a token.
    EXPECT_EQ(t.text.view().data(), text.data() + 1);
    // The span includes both quotes: five letters and two quotes make 7.
    EXPECT_EQ(t.span, (ast::Span{0, 7}));
    ASSERT_TRUE(*lx.next(t, false));
    // The raw literal holds a backslash and an n, which decode to one byte, so this text can't be
    // a view of the source and the token has to own it.
    EXPECT_TRUE(t.text.owned());
    EXPECT_EQ(t.text.view(), "with \n escape");
    // The decoded text survives moving the token.
    Token moved = std::move(t);
    EXPECT_EQ(moved.text.view(), "with \n escape");
}

// Inside brackets a "/" doesn't end the expression, and neither does an escaped one; in /a\\/ the
// backslash itself is escaped, so the "/" after it closes. An escaped "(" doesn't count toward the
// nesting. The flags i and m may repeat, and any other letter starts the next token.
TEST(LexerRegex, OnlyWhereAllowed) {
    constexpr bool regex = true;
    check({
        {"/a/", "regex /a/", regex},
        {"/a/img", "regex /a/im | name g", regex},
        {"/a/mmi", "regex /a/mmi", regex},
        {"/[/]/", "regex /[/]/", regex},
        {R"(/a\/b/)", R"(regex /a\/b/)", regex},
        {R"(/a\\/)", R"(regex /a\\/)", regex},
        {R"(/\(/)", R"(regex /\(/)", regex},
        {"/(a|b){2}/i", "regex /(a|b){2}/i", regex},
        {"/a/ /b/", "regex /a/ | regex /b/", regex},
        // Where an operator is expected "/" divides.
        {"/a/", "op / | name a | op /"},
        {"a/b", "name a | op / | name b"},
    });
    // An expression that never closes is reported at the end of the text, with a span from its
    // opening "/". The empty one is reported at its second "/", offset 1.
    check_errors(
        {
            {"/a)/b/", "S0302", 6, {0, 6}, nullptr},  // depth -1 at the second "/", never back to 0
            {R"(/a\/)", "S0302", 4, {0, 4}, nullptr},
            {"x /[/", "S0302", 5, {2, 5}, nullptr},
            {"//", "S0301", 1, {0, 1}, nullptr},
        },
        true);
    Lexer lx("//");
    Token t;
    EXPECT_EQ(lx.next(t, true).error().message(), "Empty regular expressions are not allowed");
}

TEST(LexerRegex, SpanRunsToTheEndOfTheFlags) {
    Lexer lx("  /ab/ig.x");
    Token t;
    ASSERT_TRUE(*lx.next(t, true));
    // The slash opens at 2 and the flag i ends at 7; the g is no flag, so it lies outside the span
    // and is left for the next token.
    EXPECT_EQ(t.span, (ast::Span{2, 7}));
    EXPECT_EQ(t.text.view(), "ab");
    EXPECT_EQ(t.flags, "i");
}

TEST(LexerComments, SkippedOrKeptForAnnotations) {
    check({
        {"a /* x */ b", "name a | name b"},
        {"/**/a/**/", "name a"},
        {"a/*/ b */c", "name a | name c"},
        {"a/* x */+/* y */b", "name a | op + | name b"},
        // "/*" opens a comment also where a regular expression would be allowed.
        {"/* x */ /a/", "regex /a/", true},
    });
    // An unclosed comment is reported where it opens, with an empty span, whereas an unclosed
    // string is reported at the end of the text.
    check_errors({
        {"/* a", "S0106", 0, {0, 0}, nullptr},
        {"a + /*/", "S0106", 4, {4, 4}, nullptr},
        {"/** a *", "S0106", 0, {0, 0}, nullptr},
    });
    Lexer lx("/* a");
    Token t;
    EXPECT_EQ(lx.next(t, false).error().message(), "Comment has no closing tag");
}

TEST(LexerComments, DocumentationCommentsTravelWithTheNextToken) {
    using annotation::DocComment;
    const std::string_view text = "/** x */ /* plain */ /**/ /***/ a /** y */ + b /** z */";
    Lexer lx(text);
    Token t;
    ASSERT_TRUE(*lx.next(t, false));
    EXPECT_EQ(t.text.view(), "a");
    ASSERT_EQ(t.docs.size(), 2u);
    EXPECT_EQ(t.docs[0], (DocComment{" x ", 0, 8, 3}));
    EXPECT_EQ(t.docs[1], (DocComment{"", 26, 31, 29}));
    ASSERT_TRUE(*lx.next(t, false));
    EXPECT_EQ(t.text.view(), "+");
    ASSERT_EQ(t.docs.size(), 1u);
    EXPECT_EQ(t.docs[0], (DocComment{" y ", 34, 42, 37}));
    ASSERT_TRUE(*lx.next(t, false));
    // The token is reused, so this shows that the comments of "+" are not carried over to b.
    EXPECT_TRUE(t.docs.empty());
    // At the end of the text the comments stay with the lexer.
    ASSERT_FALSE(*lx.next(t, false));
    ASSERT_EQ(lx.docs.size(), 1u);
    EXPECT_EQ(lx.docs[0].text, " z ");
    // The comment closes the text, so its end is the size of the text.
    EXPECT_EQ(lx.docs[0].end, text.size());
}

TEST(LexerEnd, EmptyAndBlankTexts) {
    for (std::string_view text : {"", "   ", "/* c */", "\n\t"}) {
        Lexer lx(text);
        Token t;
        auto r = lx.next(t, true);
        ASSERT_TRUE(r) << text;
        EXPECT_FALSE(*r) << text;
        // Skipped white space and comments are consumed even when no token follows, so the lexer
        // stops at the very end.
        EXPECT_EQ(lx.pos, text.size());
    }
}

// Reads the first four characters and ignores what follows, with digits in either case or mixed.
// Fewer than four characters, or one that is no hex digit, gives no value.
TEST(LexerHelpers, Hex4) {
    EXPECT_EQ(lexer::hex4("00e9"), 0xE9);
    EXPECT_EQ(lexer::hex4("FFFFx"), 0xFFFF);
    EXPECT_EQ(lexer::hex4("dB7f"), 0xDB7F);
    EXPECT_EQ(lexer::hex4("12"), std::nullopt);
    EXPECT_EQ(lexer::hex4("12g4"), std::nullopt);
    EXPECT_EQ(lexer::hex4(""), std::nullopt);
}

TEST(LexerHelpers, ErrorPositionsClampAndMoveBackToACharacterStart) {
    // "é+x": é is two bytes.
    const std::string_view text = "\u00e9+x";
    // The last two arguments are byte offsets, while the position comes out in UTF-16 units. Byte
    // 1 is inside the é and moves back to 0; byte 2 is just past it, which is unit 1; 99 is
    // clamped to the text's 4 bytes, which are 3 units.
    EXPECT_EQ(Lexer::error(text, "S0101", 0, 1).position(), 0u);
    EXPECT_EQ(Lexer::error(text, "S0101", 0, 2).position(), 1u);
    EXPECT_EQ(Lexer::error(text, "S0101", 0, 99).position(), 3u);
    // The span never runs backwards.
    EXPECT_EQ(Lexer::error(text, "S0101", 3, 1).span(), (ast::Span{3, 3}));
}

}  // namespace
