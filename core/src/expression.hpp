// Compiled expressions and the entry points of the language core.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "audit/audit.hpp"
#include "error/error.hpp"
#include "eval/deadline.hpp"
#include "eval/options.hpp"
#include "plan/attempt.hpp"
#include "plan/plan.hpp"
#include "syntax/ast.hpp"
#include "syntax/parse.hpp"
#include "value/lazy.hpp"
#include "value/output.hpp"

namespace qivra_core {

// A compiled expression: an immutable syntax tree shared by an atomic count, so any number of
// threads may evaluate it at once.
class Expression {
public:
    static Result<Expression> compile(std::string_view source);

    const ast::Ast& ast() const noexcept { return *ast_; }
    // The expression's evaluation plan (plan/plan.hpp), or nullptr when it has none. The entries
    // that read core values try it themselves; a host with its own view of its input tries it
    // through evaluate_view.
    const plan::Plan* plan() const noexcept { return plan_.get(); }

    // Evaluates against `input`, read through `view` (a plan's view of the input's host, see
    // plan/run.hpp): the plan, tried once when the expression has one and plans run, and the
    // general road where it has none or the plan steps back. `done(result, poll)` hands on the
    // plan's result (a V::Out, with the call's poll for converting it); `general(options)` is the
    // host's general road, given the call's options with their clock started, and tries no plan.
    // Both answer the Result type that is answered here, whose error also carries the plan's stop.
    template <class V, class Done, class General>
    auto evaluate_view(V& view, const typename V::Item& input, const Bindings& bindings, const Options& options,
                       Done&& done, General&& general) const -> std::invoke_result_t<General&, const Options&>;

    // Evaluates against the input the source supplies and writes the result through the builder
    // within `max_result_size`. Absent when the result is undefined or a function.
    template <value::Builder B>
    Result<std::optional<typename B::Output>> evaluate_source_to(value::Source& source, const Bindings& bindings,
                                                                 const Options& options, B& builder) const;

    // Evaluates with bindings only (an undefined input); the result as a JSON value.
    Result<std::optional<json::Value>> evaluate_with(const Bindings& bindings, const Options& options) const;

    // An audited evaluation: the result (as `evaluate_with` makes it) and the audit record made by a
    // collector at `level` within `limits`. The input, when given, is read lazily from its JSON
    // form; the record's input hash is over its compact text. An error is the result, never a
    // failure of the call.
    struct Audited {
        Result<std::optional<json::Value>> result;
        audit::AuditTree audit;

        // Ends the audit as error `e` (the time limit's, when the record or the result came after
        // it): the outcome and the header's error become it, and the tree is dropped (the record
        // says it was cut).
        void end_with(const Error& e);
    };
    Audited evaluate_audited(std::shared_ptr<const json::Value> input, const Bindings& bindings, const Options& options,
                             audit::AuditLevel level, const audit::CaptureLimits& limits) const;

    // Evaluates against `input`, a root value made by the calling thread (such as a parsed
    // document's root), as every entry does: S0500 for a tree with an error diagnostic, then the
    // evaluator set up from the options, the bindings bound in the root frame and an array input
    // wrapped as a one-item sequence. `finish(value, max_result_size, poll)` turns the value into
    // the result (a Result<T> of a T that can be made by default) while the evaluator still exists,
    // stepping the evaluation's `poll` as it goes; everything the evaluation made is released
    // before this returns. An outcome that comes after the time limit is the limit's error: the
    // result `finish` made is then dropped here, so T must release what it holds when destroyed.
    // The plan is tried first unless the caller `tried` it already (the general road of
    // evaluate_view).
    template <class F>
    auto evaluate_prepared(value::Value input, const Bindings& bindings, const Options& options, F&& finish,
                           bool tried = false) const
        -> std::invoke_result_t<F&, const value::Value&, std::uint64_t, value::Poll*>;

private:
    Expression(std::shared_ptr<const ast::Ast> ast, std::shared_ptr<const plan::Plan> plan)
        : ast_(std::move(ast)), plan_(std::move(plan)) {}

    // A finishing step borrowed for one run, so that the run itself is compiled once.
    struct Finish {
        void* state;
        void (*call)(void* state, const value::Value& result, std::uint64_t max_result_size, value::Poll* poll);
    };

    // The run every entry shares: the plan first for values read by this thread unless `tried`,
    // then the evaluator. With `shared` (the state of lazily read host input), a failed read stops
    // the run before `finish` and is the error then, whatever `finish` gave. The caller holds the
    // outcome to the time limit (eval::hold_to_limit) once `finish` has made it.
    Result<void> run(value::Value input, Rc<value::Shared> shared, const Bindings& bindings, const Options& options,
                     Finish finish, bool tried) const;

    // The evaluator's road of a run.
    Result<void> run_general(value::Value input, Rc<value::Shared> shared, const Bindings& bindings,
                             const Options& options, Finish finish) const;

    template <class F>
    auto run_finishing(value::Value input, Rc<value::Shared> shared, const Bindings& bindings, const Options& options,
                       F& finish, bool tried) const
        -> std::invoke_result_t<F&, const value::Value&, std::uint64_t, value::Poll*>;

    std::shared_ptr<const ast::Ast> ast_;
    std::shared_ptr<const plan::Plan> plan_;
};

template <class V, class Done, class General>
auto Expression::evaluate_view(V& view, const typename V::Item& input, const Bindings& bindings, const Options& options,
                               Done&& done, General&& general) const -> std::invoke_result_t<General&, const Options&> {
    std::optional<Options> own;
    const Options& started = eval::started(options, own);
    if (plan_ && plan::plans_enabled()) {
        const eval::Deadline deadline(started);
        value::Poll poll = deadline.poll();
        plan::Tried<typename V::Out> tried = plan::attempt(*plan_, view, input, bindings, started, poll);
        if (tried.ending == plan::Ending::Stopped) return std::unexpected(std::move(*tried.stop));
        if (tried.ending == plan::Ending::Done) return done(std::move(tried.result), poll);
    }
    return general(started);
}

template <class F>
auto Expression::run_finishing(value::Value input, Rc<value::Shared> shared, const Bindings& bindings,
                               const Options& options, F& finish, bool tried) const
    -> std::invoke_result_t<F&, const value::Value&, std::uint64_t, value::Poll*> {
    using Finished = std::invoke_result_t<F&, const value::Value&, std::uint64_t, value::Poll*>;
    // The result is made in the returned object itself (Result<T> of a T made by default, as every
    // entry's is): written by `finish`, or replaced by the run's error.
    struct State {
        F& finish;
        Finished& finished;
    };
    Finished finished{};
    State state{finish, finished};
    Finish step{&state, [](void* s, const value::Value& result, std::uint64_t limit, value::Poll* poll) {
                    State& st = *static_cast<State*>(s);
                    st.finished = st.finish(result, limit, poll);
                }};
    std::optional<Options> own;
    const Options& started = eval::started(options, own);
    Result<void> ran = run(std::move(input), std::move(shared), bindings, started, step, tried);
    if (!ran) finished = std::unexpected(std::move(ran.error()));
    // Work after the last poll (a result written, a long array let go) may have run past the limit:
    // an outcome that comes after it, a value or an error, is the limit's error.
    eval::hold_to_limit(finished, eval::Deadline(started).check());
    return finished;
}

template <class F>
auto Expression::evaluate_prepared(value::Value input, const Bindings& bindings, const Options& options, F&& finish,
                                   bool tried) const
    -> std::invoke_result_t<F&, const value::Value&, std::uint64_t, value::Poll*> {
    return run_finishing(std::move(input), Rc<value::Shared>(), bindings, options, finish, tried);
}

template <value::Builder B>
Result<std::optional<typename B::Output>> Expression::evaluate_source_to(value::Source& source,
                                                                         const Bindings& bindings,
                                                                         const Options& options, B& builder) const {
    Rc<value::Shared> shared;
    value::Value input;
    try {
        shared = value::Shared::make();
        value::Items collected;
        value::Sink sink(collected, *shared);
        auto read = source.read(sink);
        if (!read) return std::unexpected(Error("U1004").with("message", std::move(read.error())));
        if (!collected.empty()) input = std::move(collected[0]);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error::out_of_memory());
    }
    value::Shared* state = shared.get();
    auto write = [&](const value::Value& result, std::uint64_t limit,
                     value::Poll* poll) -> Result<std::optional<typename B::Output>> {
        return output::Output{result, limit, state, poll}.write(builder);
    };
    return run_finishing(std::move(input), std::move(shared), bindings, options, write, true);
}

}  // namespace qivra_core
