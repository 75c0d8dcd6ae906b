// The hooks through which an evaluation reports itself to an observer (the audit). An evaluation
// without a tracer never calls any of them.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "error/error.hpp"
#include "value/inspect.hpp"

namespace qivra_core::ast {
struct Node;
struct Ast;
}  // namespace qivra_core::ast

namespace qivra_core::audit {

// The outcome of a node or of the whole evaluation: a value, or an error.
struct Outcome {
    const value::Inspect* value = nullptr;  // null when the outcome is an error
    const Error* error = nullptr;
};

class Tracer {
public:
    virtual ~Tracer() = default;
    // Once, before the root node: the expression text and the start time in milliseconds.
    virtual void begin(std::string_view source, double start_millis) = 0;
    // Before and after every node.
    virtual void enter(const ast::Node& node, const value::Inspect& input) = 0;
    virtual void exit(const ast::Node& node, Outcome outcome) = 0;
    // In place of `exit` for a node whose value was a tail call's thunk: `handed_on` when it gives
    // the thunk back (it stays open, inside it only other nodes that handed on the same thunk),
    // then `exit_open` once the call is made, with the call's outcome, as the innermost open node.
    // It is not named again, so that a chain of tail calls of any length costs the evaluator no
    // memory; a tracer that needs to know it keeps its open nodes itself.
    virtual void handed_on(const ast::Node& node) = 0;
    virtual void exit_open(Outcome outcome) = 0;
    // Both operands of "=", "!=", "<", "<=", ">", ">=" and "in", before the operator's rules apply.
    virtual void operands(const ast::Node& node, const value::Inspect& left, const value::Inspect& right) = 0;
    // An "and" or "or" whose right operand is skipped.
    virtual void short_circuit(const ast::Node& node) = 0;
    // A Condition or Coalesce node: 0 the first branch taken, 1 the second, 2 none.
    virtual void branch(const ast::Node& node, int code) = 0;
    // A Bind node, before the binding is made.
    virtual void bind(const ast::Node& node, std::string_view name, const value::Inspect& value) = 0;
    // A per-item predicate: its start, each item tested, its end (also after an error).
    virtual void filter_begin(const ast::Node& predicate) = 0;
    virtual void filter_item(const ast::Node& predicate, std::size_t position, const value::Inspect& item,
                             bool selected) = 0;
    virtual void filter_end(const ast::Node& predicate) = 0;
    // A tree compiled from another text during the evaluation ($eval), before any of its nodes
    // runs: the spans of its nodes are offsets into its source. Its nodes may run anywhere in the
    // evaluation (a lambda it made, applied after $eval returned).
    virtual void compiled(const ast::Ast& tree) { (void)tree; }
    // Such a tree, as the evaluator lets go of it (it left the cache of texts and no evaluation of
    // its text runs): the tracer is handed the evaluator's last reference, and may keep it while it
    // needs the nodes. Dropped, the tree goes with its nodes, but for the definitions of functions
    // that values still hold. The same text may be compiled (and reported) again later.
    virtual void released(std::shared_ptr<const ast::Ast> tree) { (void)tree; }
    // The host's interrupt, given while a host function applied a function it received, went back
    // to that host function with the apply's outcome: the host may handle it, and the evaluation
    // then goes on as after any other error of an apply.
    virtual void interrupt_handed_over() {}
    // Once, after the result has been written.
    virtual void end(Outcome outcome) = 0;
};

// A tracer whose hooks do nothing: the base of observers that want only a few of them.
class QuietTracer : public Tracer {
public:
    void begin(std::string_view, double) override {}
    void enter(const ast::Node&, const value::Inspect&) override {}
    void exit(const ast::Node&, Outcome) override {}
    void handed_on(const ast::Node&) override {}
    void exit_open(Outcome) override {}
    void operands(const ast::Node&, const value::Inspect&, const value::Inspect&) override {}
    void short_circuit(const ast::Node&) override {}
    void branch(const ast::Node&, int) override {}
    void bind(const ast::Node&, std::string_view, const value::Inspect&) override {}
    void filter_begin(const ast::Node&) override {}
    void filter_item(const ast::Node&, std::size_t, const value::Inspect&, bool) override {}
    void filter_end(const ast::Node&) override {}
    void end(Outcome) override {}
};

}  // namespace qivra_core::audit
