// Evaluation plans: the shapes of expression that are run straight over an input's maps and lists
// instead of through the evaluator, recognised once per expression from its syntax tree.
//
// A plan is a path of steps over one sequence of items:
//   - a field step: a field name, with filters whose predicates compare field paths, literals and
//     variables (each comparison reads at least one field path), joined by `and` and `or`;
//   - a sort step (not first): order-by on one or more field paths;
//   - an object step (last, not first): an object constructor of distinct literal keys whose
//     values are field paths, literals or variables.
// The runner (plan/run.hpp) gives exactly the evaluator's result for it, or steps back to the
// evaluator having done nothing observable; anything else gets no plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/alloc.hpp"
#include "base/str.hpp"
#include "syntax/ast.hpp"

namespace qivra_core::plan {

// Paths of more steps, and plans of more distinct names, get no plan.
inline constexpr std::size_t kMaxSteps = 16;
inline constexpr std::size_t kMaxNames = 32;

// A field path: `count` names from `first` in Plan::path_names.
struct Path {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

// A literal of the expression.
struct Literal {
    enum class Kind : std::uint8_t { Null, Bool, Number, Text };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    Text text;
};

// A side of a comparison, or an object entry's value: a field path read from the item, or a
// constant: a literal (an index below Plan::literals.size()) or a variable (the index beyond it).
struct Operand {
    bool is_path = false;
    std::uint32_t index = 0;  // into Plan::paths, or the constants
};

// A node of a filter predicate: a comparison of two operands, or `and` / `or` of two nodes (by
// their index in Plan::tests).
struct Test {
    ast::BinaryOp op = ast::BinaryOp::Equal;
    Operand lhs, rhs;
    std::uint32_t left = 0, right = 0;
    std::uint32_t comparisons = 1;  // in this node and below: the most work testing it can do
};

struct SortKey {
    std::uint32_t path = 0;
    bool descending = false;
};

struct Entry {
    std::uint32_t key = 0;  // into Plan::keys
    Operand value;
};

struct Step {
    enum class Kind : std::uint8_t { Field, Sort, Object };
    Kind kind = Kind::Field;
    std::uint32_t name = 0;      // Field: into Plan::names
    Vec<std::uint32_t> filters;  // Field: the root test of each filter, in written order
    Vec<SortKey> keys;           // Sort: the terms
    Vec<Entry> entries;          // Object: the pairs
    // The work a value that enters this step brings, in steps of the poll, on its way to the next
    // sort step (which it enters too) or the end: one for every step it passes and the most work
    // done there (the comparisons of each filter, the entries of the object, the terms of the sort).
    // A runner steps the poll by it once per item, so that it need not step inside the item.
    std::uint32_t weight = 1;
};

struct Plan {
    Vec<Step> steps;
    Vec<Test> tests;
    Vec<Text> names;                // the distinct field names, each resolved once per run
    Vec<std::uint32_t> path_names;  // the names of every path, by index into `names`
    Vec<Path> paths;
    Vec<Literal> literals;
    Vec<Text> variables;    // without "$"
    Vec<Text> keys;         // the object step's keys
    std::size_t depth = 0;  // more than the evaluator nests to evaluate the expression

    std::size_t constants() const noexcept { return literals.size() + variables.size(); }
};

// The plan of a compiled tree; nothing when it has none.
std::shared_ptr<const Plan> recognise(const ast::Ast& tree);

}  // namespace qivra_core::plan
