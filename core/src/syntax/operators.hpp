// The operator table: one row per fixed symbol of the language (operators, brackets and
// separators), giving its text, its binding powers, what it builds after a left operand and, for
// the operators that the evaluator applies, which one it is and of what class.
//
// The lexer recognises exactly these texts (their characters end names), the parser takes its
// binding powers and infix constructs from here, processing turns a binary raw node into the node
// its row names, and plans and the audit ask an operator's class (op_class, decides) instead of
// listing operators. Adding an operator is adding a row; a new BinaryOp also needs its enumerator
// and its semantics in the evaluator's switch, which the compiler asks for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qivra_core::ast {

// The operators applied by the evaluator to two operands (NodeKind::Binary).
enum class BinaryOp : std::uint8_t {
    Add,
    Subtract,
    Multiply,
    Divide,
    Modulo,
    Equal,
    NotEqual,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,
    Concat,
    And,
    Or,
    In,
    Range,
};
inline constexpr std::size_t kBinaryOpCount = static_cast<std::size_t>(BinaryOp::Range) + 1;

// How the evaluator treats the operands of a BinaryOp.
enum class OpClass : std::uint8_t {
    Arithmetic,  // numbers to a number
    Equality,    // = and !=: any two values, compared deeply
    Ordering,    // < <= > >=: numbers or strings
    Concat,      // both turned into strings
    Boolean,     // and, or: the right operand only when the left does not decide
    Membership,  // in
    Range,       // two integers to a sequence
};

}  // namespace qivra_core::ast

namespace qivra_core::ops {

// What a symbol builds from a left operand (in infix position), or, for a binary raw node, what
// processing makes of it.
enum class Construct : std::uint8_t {
    None,       // never follows an operand: a closing bracket, a separator, or a prefix symbol
    Binary,     // a BinaryOp node
    Path,       // a.b
    Filter,     // a[p]
    Call,       // f(args)
    Group,      // a{k: v}
    OrderBy,    // a^(terms)
    Condition,  // c ? a : b
    Bind,       // $x := v
    Focus,      // a@$x
    Index,      // a#$i
    Coalesce,   // a ?? b, a ?: b
    Apply,      // a ~> f
};

struct Symbol {
    std::string_view text;
    // Left binding power: an expression reading operands tighter than `rbp` takes this symbol as
    // its infix construct only while rbp < lbp. Zero: the symbol never continues an expression.
    std::uint8_t lbp = 0;
    // The power the right operand of an infix operator is read with: its own power groups equal
    // operators to the left, a lower one (":=", "??", "?:") to the right. Unused by constructs
    // that read their own parts.
    std::uint8_t rbp = 0;
    Construct infix = Construct::None;
    ast::BinaryOp op = ast::BinaryOp::Add;             // Binary only
    ast::OpClass op_class = ast::OpClass::Arithmetic;  // Binary only
};

namespace rows {
constexpr Symbol binary(std::string_view text, std::uint8_t power, ast::BinaryOp op, ast::OpClass c) {
    return {text, power, power, Construct::Binary, op, c};
}
constexpr Symbol infix(std::string_view text, std::uint8_t lbp, std::uint8_t rbp, Construct c) {
    return {text, lbp, rbp, c};
}
constexpr Symbol other(std::string_view text) { return {text}; }
}  // namespace rows

using ast::BinaryOp;
using ast::OpClass;

// The index of a row is the symbol's number in tokens (lexer::Token::op) and raw nodes.
inline constexpr Symbol kSymbols[] = {
    rows::infix("(", 80, 0, Construct::Call),
    rows::infix("[", 80, 0, Construct::Filter),
    rows::infix("@", 80, 80, Construct::Focus),
    rows::infix("#", 80, 80, Construct::Index),
    rows::infix(".", 75, 75, Construct::Path),
    rows::infix("{", 70, 0, Construct::Group),
    rows::binary("*", 60, BinaryOp::Multiply, OpClass::Arithmetic),
    rows::binary("/", 60, BinaryOp::Divide, OpClass::Arithmetic),
    rows::binary("%", 60, BinaryOp::Modulo, OpClass::Arithmetic),
    rows::binary("+", 50, BinaryOp::Add, OpClass::Arithmetic),
    rows::binary("-", 50, BinaryOp::Subtract, OpClass::Arithmetic),
    rows::binary("&", 50, BinaryOp::Concat, OpClass::Concat),
    rows::binary("=", 40, BinaryOp::Equal, OpClass::Equality),
    rows::binary("!=", 40, BinaryOp::NotEqual, OpClass::Equality),
    rows::binary("<", 40, BinaryOp::Less, OpClass::Ordering),
    rows::binary("<=", 40, BinaryOp::LessEqual, OpClass::Ordering),
    rows::binary(">", 40, BinaryOp::Greater, OpClass::Ordering),
    rows::binary(">=", 40, BinaryOp::GreaterEqual, OpClass::Ordering),
    rows::binary("in", 40, BinaryOp::In, OpClass::Membership),
    rows::infix("~>", 40, 40, Construct::Apply),
    rows::infix("^", 40, 0, Construct::OrderBy),
    // Take everything to their right up to a symbol of power 0.
    rows::infix("??", 40, 0, Construct::Coalesce),
    rows::infix("?:", 40, 0, Construct::Coalesce),
    rows::binary("and", 30, BinaryOp::And, OpClass::Boolean),
    rows::binary("or", 25, BinaryOp::Or, OpClass::Boolean),
    rows::infix("?", 20, 0, Construct::Condition),
    rows::infix(":=", 10, 9, Construct::Bind),
    // Read only between the items of an array constructor, never as an infix operator.
    {"..", 0, 0, Construct::Binary, BinaryOp::Range, OpClass::Range},
    rows::other("**"),
    rows::other("]"),
    rows::other(")"),
    rows::other("}"),
    rows::other(","),
    rows::other(";"),
    rows::other(":"),
    rows::other("|"),
};
inline constexpr std::size_t kSymbolCount = std::size(kSymbols);
static_assert(kSymbolCount < 256, "symbols are numbered in one byte");

// The row of a text, or kSymbolCount.
constexpr std::size_t index_of(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kSymbolCount; ++i)
        if (kSymbols[i].text == text) return i;
    return kSymbolCount;
}

constexpr bool is_word(std::string_view text) noexcept {
    for (char c : text)
        if (c < 'a' || c > 'z') return false;
    return !text.empty();
}

namespace detail {

// The row of each BinaryOp; kSymbolCount when it has none.
constexpr auto kRowOfOp = [] {
    std::array<std::size_t, ast::kBinaryOpCount> t{};
    for (auto& r : t) r = kSymbolCount;
    for (std::size_t i = 0; i < kSymbolCount; ++i)
        if (kSymbols[i].infix == Construct::Binary) t[static_cast<std::size_t>(kSymbols[i].op)] = i;
    return t;
}();

constexpr bool well_formed() {
    std::size_t binaries = 0;
    for (std::size_t i = 0; i < kSymbolCount; ++i) {
        const Symbol& s = kSymbols[i];
        // One row per text; a text is a word or one or two operator characters.
        if (index_of(s.text) != i) return false;
        if (!is_word(s.text) && (s.text.empty() || s.text.size() > 2)) return false;
        if (s.infix == Construct::Binary) ++binaries;
        // Only symbols that build something after an operand may bind to one.
        if (s.lbp != 0 && s.infix == Construct::None) return false;
    }
    // Each BinaryOp has exactly one row.
    if (binaries != ast::kBinaryOpCount) return false;
    for (std::size_t r : kRowOfOp)
        if (r == kSymbolCount) return false;
    return true;
}
static_assert(well_formed(), "each text once, at most two characters or a word; each BinaryOp in one row");

}  // namespace detail

// The row that applies `op`.
constexpr const Symbol& row_of(BinaryOp op) noexcept {
    return kSymbols[detail::kRowOfOp[static_cast<std::size_t>(op)]];
}

namespace detail {
// The class of each BinaryOp, read on every evaluation of an operator.
constexpr auto kClassOfOp = [] {
    std::array<OpClass, ast::kBinaryOpCount> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = row_of(static_cast<BinaryOp>(i)).op_class;
    return t;
}();
}  // namespace detail

}  // namespace qivra_core::ops

namespace qivra_core::ast {

// The operator's text ("+", "and", "..", ...).
constexpr std::string_view op_text(BinaryOp op) noexcept { return ops::row_of(op).text; }
constexpr OpClass op_class(BinaryOp op) noexcept { return ops::detail::kClassOfOp[static_cast<std::size_t>(op)]; }
// Whether the operator decides (a comparison, logic, membership) rather than computes a value:
// the audit records such nodes as decisions, with their operands.
constexpr bool decides(BinaryOp op) noexcept {
    switch (op_class(op)) {
        case OpClass::Equality:
        case OpClass::Ordering:
        case OpClass::Boolean:
        case OpClass::Membership: return true;
        case OpClass::Arithmetic:
        case OpClass::Concat:
        case OpClass::Range: break;
    }
    return false;
}

}  // namespace qivra_core::ast
