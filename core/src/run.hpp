// The run record behind Expression's entries: private to the core's face (expression.cpp), and
// seen otherwise only by white-box tests and benchmarks that bind or trace by hand.
#pragma once

#include "error/error.hpp"
#include "eval/eval.hpp"
#include "eval/options.hpp"
#include "syntax/ast.hpp"
#include "value/lazy.hpp"

namespace qivra_core::detail {

// The part of an evaluation before writing: builds the evaluator and the root frame, binds the
// bindings, wraps an array input, and evaluates the root node. The refusal of a tree with an error
// diagnostic (S0500) is the entry's, not the record's.
struct Run {
    Run(const ast::Ast& ast, const Options& options, Rc<value::Shared> shared, audit::Tracer* tracer);
    Result<value::Value> evaluate(value::Value input, const Bindings& bindings);
    // The root frame's scope ends with the run: closures that hold it may keep it past its last
    // hold from here, for the evaluator's last collection to look at.
    ~Run() {
        if (root) {
            root->gc &= static_cast<std::uint8_t>(~value::gc::kOpen);
            value::gc::bindings_let_go();
            root.reset();
        }
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    const ast::Ast& ast;
    Rc<value::Shared> shared;
    eval::Evaluator evaluator;
    Rc<eval::Frame> root;
};

}  // namespace qivra_core::detail
