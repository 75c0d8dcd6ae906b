// The rules of comparison that the evaluator and the evaluation plans share: the comparison
// operators on values without parts, and order-by's comparison of two sort keys.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

#include "base/utf.hpp"
#include "syntax/ast.hpp"
#include "value/scalar.hpp"

namespace qivra_core::eval {

// What a comparison gives: a truth, undefined, or a refusal that the evaluator reports as an
// error (T2010: an operand that cannot be ordered; T2009: a number against a string).
enum class Verdict : std::uint8_t { False, True, Undefined, NotComparable, Mixed };

// The comparison `op` (=, !=, <, <=, >, >=) of two operands. For = and != neither operand may be
// an array, an object or a function (the evaluator compares those deeply): with an undefined
// operand both give false, else = tells whether the values are the same. The orderings accept
// numbers, strings and undefined only, an undefined operand gives undefined, and a number never
// meets a string; strings order by their UTF-16 code units.
inline Verdict compare(ast::BinaryOp op, const value::Scalar& a, const value::Scalar& b) noexcept {
    using ast::BinaryOp;
    if (op == BinaryOp::Equal || op == BinaryOp::NotEqual) {
        if (a.kind == value::Kind::Undefined || b.kind == value::Kind::Undefined) return Verdict::False;
        const bool same = value::same_scalar(a, b);
        return (op == BinaryOp::Equal) == same ? Verdict::True : Verdict::False;
    }
    auto comparable = [](const value::Scalar& s) {
        return s.kind == value::Kind::Undefined || s.kind == value::Kind::Number || s.kind == value::Kind::String;
    };
    if (!comparable(a) || !comparable(b)) return Verdict::NotComparable;
    if (a.kind == value::Kind::Undefined || b.kind == value::Kind::Undefined) return Verdict::Undefined;
    if (a.kind != b.kind) return Verdict::Mixed;
    const std::partial_ordering order = a.kind == value::Kind::Number
                                            ? a.number <=> b.number
                                            : std::partial_ordering(value::js_string_cmp(a.text, b.text));
    bool holds;
    switch (op) {
        case BinaryOp::Less: holds = order < 0; break;
        case BinaryOp::LessEqual: holds = order <= 0; break;
        case BinaryOp::Greater: holds = order > 0; break;
        default: holds = order >= 0; break;
    }
    return holds ? Verdict::True : Verdict::False;
}

// The bytes of text that compare(op, a, b) reads (none unless both are strings): what the
// comparison costs beyond a step, for the caller to weigh on its poll.
inline std::size_t compare_bytes(ast::BinaryOp op, const value::Scalar& a, const value::Scalar& b) noexcept {
    if (a.kind != value::Kind::String || b.kind != value::Kind::String) return 0;
    if (op == ast::BinaryOp::Equal || op == ast::BinaryOp::NotEqual) return value::equality_bytes(a.text, b.text);
    return value::order_bytes(a.text, b.text);
}

// Order-by's comparison of the keys of two items: below zero when the left item goes first.
// Items without a key go last in either direction; keys must be numbers or strings, and the two
// of one kind (a NaN never ties: the left item goes after the right one).
struct KeyOrder {
    enum class Refusal : std::uint8_t { None, LeftNotSortable, RightNotSortable, Mixed };
    int order = 0;
    Refusal refusal = Refusal::None;
};
KeyOrder compare_keys(const value::Scalar& a, const value::Scalar& b, bool descending) noexcept;

}  // namespace qivra_core::eval
