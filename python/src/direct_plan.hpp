// The plans of Expression.evaluate's direct road: the shapes of expression that are read straight
// from exact Python dicts and lists, without the core's values.
//
// A plan is a path of steps over one sequence of items, made once per expression:
//   - a field step: a field name, with filters whose predicates compare field paths and literals
//     (joined by `and` and `or`);
//   - a sort step: order-by on one or more field paths;
//   - an object step, last: an object constructor of distinct literal keys whose values are field
//     paths or literals.
// Anything else gets no plan, and the expression always takes the general road.
#pragma once

#include "compat.hpp"

#include <cstdint>
#include <optional>

#include "base/alloc.hpp"
#include "ref.hpp"
#include "syntax/ast.hpp"

namespace qivra_py::direct {

using qivra_core::Vec;

// A path of plain field names, by the interned str of each name (owned by the plan).
using Names = Vec<PyObject*>;

// Paths of more steps get no plan.
inline constexpr std::size_t kMaxSteps = 16;

// The most characters the JSON text of a number takes ("-0.0000012345678901234567"): what the
// result budget is charged for a number, at most its exact length.
inline constexpr std::uint64_t kNumberSize = 25;

// A literal of the expression as the general road sees it.
struct Literal {
    enum class Kind : std::uint8_t { Null, Bool, Number, Text };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    PyObject* object = nullptr;  // the value as the result writes it (owned by the plan)
    std::string_view text;       // Text: its UTF-8 (held by `object`)
    std::uint64_t size = 0;      // the length of its JSON text, as the result budget counts it
};

// A side of a comparison, or an object constructor's value: a field path read from the item,
// or a literal.
struct Operand {
    bool is_path = false;
    Names path;
    Literal literal;
};

// A node of a filter predicate: a comparison of two operands, or `and` / `or` of two nodes (by
// their index in Plan::tests).
struct Test {
    qivra_core::ast::BinaryOp op = qivra_core::ast::BinaryOp::Equal;
    Operand lhs, rhs;                 // a comparison
    std::uint32_t left = 0, right = 0;  // `and` / `or`
};

struct SortKey {
    Names path;
    bool descending = false;
};

struct Entry {
    PyObject* key = nullptr;  // owned by the plan
    std::uint64_t key_size = 0;
    Operand value;
};

struct Step {
    enum class Kind : std::uint8_t { Field, Sort, Object };
    Kind kind = Kind::Field;
    PyObject* name = nullptr;      // Field: the interned name (owned by the plan)
    Vec<std::uint32_t> filters;    // Field: the root test of each filter, in written order
    Vec<SortKey> keys;             // Sort: the terms
    Vec<Entry> entries;            // Object: the pairs
};

struct Plan {
    Vec<Step> steps;  // empty: the expression has no plan
    Vec<Test> tests;
    Vec<Ref> owned;   // the Python objects the steps and literals point to
};

// The plan of the tree rooted at `root`, empty when it has none; nothing, with a Python exception
// pending, when making its strings failed.
std::optional<Plan> make_plan(const qivra_core::ast::Node& root);

}  // namespace qivra_py::direct
