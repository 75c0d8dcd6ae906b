// The operator table against its readers: every row is a token of the lexer, wherever it
// stands, and the infix operators group as the language's precedence says, checked pairwise
// against a precedence list kept here rather than read from the table.
#include "syntax/operators.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "syntax/lexer.hpp"
#include "syntax/parser.hpp"

namespace {

using namespace qivra_core;
using lexer::Lexer;
using lexer::Token;
using lexer::TokKind;

// The tokens of `text` as "kind:text" joined by spaces, "op" tokens with their row's text, or
// "error CODE". Regular expressions off, so "/" is an operator.
std::string tokens(std::string_view text) {
    Lexer lx(text);
    Token t;
    std::string out;
    while (true) {
        auto r = lx.next(t, false);
        if (!r) return out + "error " + std::string(r.error().code());
        if (!*r) return out;
        if (!out.empty()) out += ' ';
        if (t.kind == TokKind::Op) {
            if (t.op >= ops::kSymbolCount) return out + "bad row";
            EXPECT_EQ(t.text.view(), ops::kSymbols[t.op].text) << "the token's text is not its row's";
            out += "op:" + std::string(ops::kSymbols[t.op].text);
        } else if (t.kind == TokKind::Name) {
            out += "name:" + std::string(t.text.view());
        } else {
            out += "other";
        }
    }
}

TEST(OperatorTable, EveryRowIsOneTokenAloneAndBetweenNames) {
    for (const ops::Symbol& s : ops::kSymbols) {
        const std::string text(s.text);
        const std::string op = "op:" + text;
        EXPECT_EQ(tokens(text), op);
        EXPECT_EQ(tokens(" " + text + " "), op);
        // An operator character ends a name; a word needs white space around it.
        const std::string between = ops::is_word(s.text) ? "a " + text + " b" : "a" + text + "b";
        EXPECT_EQ(tokens(between), "name:a " + op + " name:b");
    }
    // The longest symbol wins, and a word is one only when spelled exactly.
    EXPECT_EQ(tokens("a<=b"), "name:a op:<= name:b");
    EXPECT_EQ(tokens("andy or And"), "name:andy op:or name:And");
}

// How tightly each infix operator takes the operand on its left and on its right (higher is
// tighter). Most take both alike; "??" and "?:" take everything to their right.
struct Rank {
    std::string_view text;
    int left;
    int right;
};
constexpr Rank kRanks[] = {
    {".", 7, 7},                                                                         //
    {"*", 6, 6},   {"/", 6, 6},  {"%", 6, 6},                                            //
    {"+", 5, 5},   {"-", 5, 5},  {"&", 5, 5},                                            //
    {"=", 4, 4},   {"!=", 4, 4}, {"<", 4, 4},  {"<=", 4, 4}, {">", 4, 4}, {">=", 4, 4},  //
    {"in", 4, 4},  {"~>", 4, 4}, {"??", 4, 0}, {"?:", 4, 0},                             //
    {"and", 3, 3},                                                                       //
    {"or", 2, 2},
};

std::string dump(std::string_view text) {
    auto r = parser::parse_raw(text);
    if (!r) return "error " + std::string(r.error().code());
    return std::string(r->root->dump());
}

TEST(OperatorTable, InfixOperatorsGroupByPrecedence) {
    // Every row that reads a plain right operand has a rank here.
    for (const ops::Symbol& s : ops::kSymbols) {
        const bool plain = s.lbp > 0 && (s.infix == ops::Construct::Binary || s.infix == ops::Construct::Path ||
                                         s.infix == ops::Construct::Apply || s.infix == ops::Construct::Coalesce);
        if (!plain) continue;
        bool ranked = false;
        for (const Rank& r : kRanks) ranked = ranked || r.text == s.text;
        EXPECT_TRUE(ranked) << s.text << " has no rank";
    }
    // "a A b B c" groups to the left when B does not take its left operand more tightly than A
    // takes its right one.
    for (const Rank& a : kRanks) {
        for (const Rank& b : kRanks) {
            const std::string A(a.text), B(b.text);
            const std::string text = "a " + A + " b " + B + " c";
            const std::string expected =
                b.left <= a.right ? "(" + B + " (" + A + " a b) c)" : "(" + A + " a (" + B + " b c))";
            EXPECT_EQ(dump(text), expected) << "text: " << text;
        }
    }
}

}  // namespace
