// v-mode class sets: code points and strings combined by union, intersection and subtraction.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "codepointset.hpp"
#include "ir.hpp"

namespace qivra_regex::parse {

using CodePointString = std::vector<std::uint32_t>;  // non-empty

// Strings of a class set in insertion order; the same string may occur twice. Two strings are
// equal when they have the same code points in the same order.
struct ClassSetAlternativeStrings {
    std::vector<CodePointString> strings;

    // Keeps, in order, the strings equal to none of `other`.
    void remove(const std::vector<CodePointString>& other);
    // Keeps, in order, the strings equal to one of `other`.
    void intersect(const std::vector<CodePointString>& other);
    // AlternativeStrings with the strings sorted longest first (stable).
    ir::Node into_node(bool icase) &&;
};

struct ClassSetOperand;

// The value of a v-mode class while it is read. A one-code-point string stays among the strings;
// subtraction and intersection treat it as the same member as its code point.
struct ClassSet {
    codepointset::CodePointSet code_points;
    ClassSetAlternativeStrings strings;

    void union_operand(ClassSetOperand&& op);
    void intersect_operand(ClassSetOperand&& op);
    void subtract_operand(ClassSetOperand&& op);

    // For a negated class: moves the one-code-point strings into the code points. False when a
    // longer string remains, which a negated class cannot hold.
    bool move_single_strings_to_code_points();

    // The class as IR. icase: code points are case-closed (strings are left to the matcher).
    // Bracket(code points, negate) alone when there are no strings; AlternativeStrings (longest
    // first) alone when there are no code points; else Alt(strings, bracket).
    ir::Node node(bool icase, bool negate) &&;
};

// One operand of a class set expression.
struct ClassSetOperand {
    struct Single {
        std::uint32_t c;
    };
    struct Set {
        codepointset::CodePointSet cps;
    };
    struct Nested {  // a negated nested class arrives with its code points complemented
        ClassSet set;
    };
    struct Strings {
        ClassSetAlternativeStrings strings;
    };
    std::variant<Single, Set, Nested, Strings> v;

    // Out of line: building the variant in the parser's expected<> returns trips false
    // maybe-uninitialized warnings of GCC 12 in instrumented builds.
    static ClassSetOperand single(std::uint32_t c);
    static ClassSetOperand set(codepointset::CodePointSet&& cps);
    static ClassSetOperand nested(ClassSet&& set);
    static ClassSetOperand strings(ClassSetAlternativeStrings&& strings);
};

}  // namespace qivra_regex::parse
