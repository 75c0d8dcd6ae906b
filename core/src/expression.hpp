// Compiled expressions and the entry points of the language core.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "syntax/ast.hpp"
#include "syntax/parse.hpp"
#include "error/error.hpp"
#include "eval/eval.hpp"
#include "value/lazy.hpp"
#include "eval/options.hpp"
#include "value/output.hpp"

namespace qivra_core {

// A compiled expression: an immutable syntax tree shared by an atomic count, so any number of
// threads may evaluate it at once.
class Expression {
public:
    static Result<Expression> compile(std::string_view source);

    const ast::Ast& ast() const noexcept { return *ast_; }
    const std::shared_ptr<const ast::Ast>& shared_ast() const noexcept { return ast_; }

    // Evaluates against the input the source supplies and writes the result through the builder
    // within `max_result_size`. Absent when the result is undefined or a function.
    template <value::Builder B>
    Result<std::optional<typename B::Output>> evaluate_source_to(value::Source& source, const Bindings& bindings,
                                                                 const Options& options, B& builder) const;

    // Evaluates with bindings only (an undefined input); the result as a JSON value.
    Result<std::optional<json::Value>> evaluate_with(const Bindings& bindings, const Options& options) const;

private:
    explicit Expression(std::shared_ptr<const ast::Ast> ast) : ast_(std::move(ast)) {}
    std::shared_ptr<const ast::Ast> ast_;
};

namespace detail {

// The part of an evaluation before writing: builds the evaluator and the root frame, binds the
// bindings, wraps an array input, and evaluates the root node. Shared by every entry point.
struct Run {
    Run(const ast::Ast& ast, const Options& options, Rc<value::Shared> shared, audit::Tracer* tracer);
    Result<value::Value> evaluate(value::Value input, const Bindings& bindings);

    const ast::Ast& ast;
    Rc<value::Shared> shared;
    eval::Evaluator evaluator;
    Rc<eval::Frame> root;
};

}  // namespace detail

template <value::Builder B>
Result<std::optional<typename B::Output>> Expression::evaluate_source_to(value::Source& source,
                                                                         const Bindings& bindings,
                                                                         const Options& options, B& builder) const {
    Rc<value::Shared> shared = value::Shared::make();
    value::Value input;
    {
        value::Items collected;
        value::Sink sink(collected, *shared);
        auto read = source.read(sink);
        if (!read) return std::unexpected(Error("U1004").with("message", std::move(read.error())));
        if (!collected.empty()) input = std::move(collected[0]);
    }
    if (ast_->has_errors()) {
        Error e("S0500");
        e.set_position(0);
        e.set_span({0, 0});
        return std::unexpected(std::move(e));
    }
    detail::Run run(*ast_, options, shared, nullptr);
    Result<std::optional<typename B::Output>> outcome = [&]() -> Result<std::optional<typename B::Output>> {
        value::Value result = QIVRA_TRY(run.evaluate(std::move(input), bindings));
        if (shared->failed) return std::unexpected(shared->failure_error());
        output::Output out{result, run.evaluator.max_result_size(), shared.get(), &run.evaluator.poller()};
        return out.write(builder);
    }();
    if (shared->failed) return std::unexpected(shared->failure_error());
    return outcome;
}

}  // namespace qivra_core
