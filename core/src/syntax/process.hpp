// The processing pass: turns the parser's raw tree into the syntax tree that the evaluator runs.
// It flattens paths, turns predicates into stages of path steps, ties every parent reference "%"
// to the step whose context it names, wraps calls in tail position as thunks, marks constant
// predicates and decides which blocks need a frame of their own.
#pragma once

#include <cstdint>
#include <string_view>

#include "error/error.hpp"
#include "syntax/ast.hpp"
#include "syntax/raw.hpp"
#include "value/value.hpp"

namespace qivra_core::process {

// The parent slots pending at a node: its ancestry, then its own slot when it is a Parent.
ast::SlotList ancestry(const ast::Node& n);

class Processor {
public:
    // With a `poll`, stepped once per node: an error it returns ends the processing.
    explicit Processor(std::string_view source, value::Poll* poll = nullptr) : source_(source), poll_(poll) {}

    struct Processed {
        ast::NodePtr root;
        Vec<ast::Slot> slots;
        Vec<Text> variables;  // see ast::Ast::variables
    };
    // Converts the whole tree, refuses a root that needs a missing parent (S0217), and numbers the
    // nodes (ids, UTF-16 positions, slot labels, scoped blocks).
    Result<Processed> process_root(parser::Raw& root);

    // Converts one raw node (consuming its texts and annotation).
    Result<ast::NodePtr> process(parser::Raw& raw);

private:
    Result<ast::NodePtr> process_inner(parser::Raw& raw);
    Result<ast::NodePtr> binary(parser::Raw& raw);
    Result<ast::NodePtr> path(parser::Raw& lhs, parser::Raw& rhs, std::uint64_t start, std::uint64_t end);
    Result<ast::NodePtr> filter(parser::Raw& lhs, parser::Raw& predicate, std::uint64_t start, std::uint64_t end,
                                std::uint64_t offset);
    Result<ast::NodePtr> focus(parser::Raw& lhs, parser::Raw& variable, std::uint64_t start, std::uint64_t end,
                               std::uint64_t offset, bool keep_array);
    Result<ast::NodePtr> index(parser::Raw& lhs, parser::Raw& variable, std::uint64_t start, std::uint64_t end,
                               std::uint64_t offset);
    Result<ast::NodePtr> sort(parser::Raw& raw);
    Result<ast::NodePtr> group(parser::Raw& raw);
    Result<Vec<ast::NodePtr>> pairs(parser::Raw& raw, ast::SlotList* extend);

    // Ties the parent slots pending at a path's last step to the steps before it.
    Result<void> resolve_ancestry(ast::Node& path);
    // Climbs one step of slot `slot` at node `n`, binding it where it reaches 0.
    Result<void> seek_parent(ast::Node& n, std::uint32_t slot);

    Error error(error::Code code, std::uint64_t start, std::uint64_t end, std::uint64_t offset) const;

    std::string_view source_;
    value::Poll* poll_;
    Vec<ast::Slot> slots_;
};

// Wraps a call in tail position of a lambda body as a parameterless thunk, so the evaluator can run
// tail calls in a loop.
ast::NodePtr tail_call_optimize(ast::NodePtr n);

// A predicate made only of literals (and operators, arrays and blocks of them): computed once.
bool is_constant(const ast::Node& n);

// Sets the evaluator's shortcut of every node of the tree (lambda bodies and transforms included)
// and the height of constant ones.
void mark_shortcuts(ast::Node& root);

namespace mark_frame {
// True when evaluating `n` may bind a variable in the frame it runs in (so a block holding it
// needs a frame of its own). With `uses_eval`, calls and "~>" count too.
bool binds(const ast::Node& n, bool uses_eval);
}  // namespace mark_frame

}  // namespace qivra_core::process
