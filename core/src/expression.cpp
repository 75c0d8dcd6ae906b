// Compiling expressions, the run record and the run every entry point shares.
#include "expression.hpp"

#include "audit/collector.hpp"
#include "base/utf.hpp"
#include "eval/deadline.hpp"
#include "eval/function_values.hpp"
#include "functions/builtins.hpp"
#include "plan/values.hpp"
#include "run.hpp"
#include "value/inspect.hpp"

namespace qivra_core {

Bindings& Bindings::value(std::string_view name, json::Value v) { return value(Str(name), std::move(v)); }

Bindings& Bindings::value(Str name, json::Value v) {
    functions_.erase_key(name);
    variables_.insert(std::move(name), std::move(v));
    return *this;
}

Bindings& Bindings::function(std::string_view name, std::shared_ptr<const host::HostFunction> f) {
    return function(make_shared_str(name), std::move(f));
}

Bindings& Bindings::function(SharedStr name, std::shared_ptr<const host::HostFunction> f) {
    Str key = Str::share(const_cast<StrData*>(name.get()));  // immortal: never counted, never written
    variables_.erase_key(key);
    names_.push_back(std::move(name));
    functions_.insert(std::move(key), std::move(f));
    return *this;
}

Result<Expression> Expression::compile(std::string_view source) {
    try {
        // Every text of the core is well-formed UTF-8 (the regex engine, among others, relies on
        // it): a source that is not has each stray byte read as U+FFFD.
        Text repaired;
        if (!utf::valid(source)) {
            repaired = utf::replace_invalid(source);
            source = repaired;
        }
        ast::Ast tree = QIVRA_TRY(parse_expression(source));
        std::shared_ptr<const plan::Plan> plan = plan::recognise(tree);
        return Expression(std::make_shared<const ast::Ast>(std::move(tree)), std::move(plan));
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error::out_of_memory());
    }
}

namespace detail {

Run::Run(const ast::Ast& tree, const Options& options, Rc<value::Shared> state, audit::Tracer* tracer)
    : ast(tree), shared(std::move(state)), evaluator(options, functions::table(), shared, tracer) {}

Result<value::Value> Run::evaluate(value::Value input, const Bindings& bindings) {
    root = eval::Frame::make_root(input);
    // Value bindings are read lazily from their JSON form; one named "$" would hide the root
    // input and is dropped.
    if (!bindings.variables().empty()) {
        Rc<value::Shared> state = shared ? shared : value::Shared::make();
        // Their long texts are copied, and read field by field, under the evaluation's poll.
        if (!shared) state->poll = &evaluator.poller();
        for (const auto& b : bindings.variables()) {
            QIVRA_STOP(evaluator.poller().step());  // each binding a step: there may be many
            if (b.key == "$") continue;
            auto owner = std::make_shared<const json::Value>(b.value);
            evaluator.bind(*root, b.key, value::Value::lazy(value::JsonRef{owner, owner.get()}, state));
        }
    }
    // A host function named "$" is dropped too: $$ always means the root input.
    for (const auto& f : bindings.functions()) {
        if (f.key.view() == "$") continue;
        // A host function that the tree can reach may change the input while it is evaluated.
        if (shared && ast.may_look_up(f.key.view())) shared->host_code = true;
        const host::HostFunction& h = *f.value;
        evaluator.bind(*root, f.key, value::make_function<value::HostFunctionValue>([&](auto& v) {
            v.callable = h.callable;
            v.signature = h.signature;
            v.arity = h.arity;
            v.context = h.context;
        }));
    }
    // An array input is evaluated as a one-item outer sequence; $$ still reads the array itself.
    value::Value context = input;
    if (input.is_array() && !input.as_array().has(value::flags::kSequence)) {
        value::Items wrapped;
        wrapped.push_back(input);
        context = value::Value::array(std::move(wrapped));
    }
    if (audit::Tracer* tracer = evaluator.tracer()) tracer->begin(ast.source, evaluator.now_millis());
    return evaluator.eval(*ast.root, context, *root);
}

}  // namespace detail

Result<void> Expression::run(value::Value input, Rc<value::Shared> shared, const Bindings& bindings,
                             const Options& options, Finish finish, bool tried) const {
    if (ast_->has_errors()) return std::unexpected(Error::syntax_errors());
    // An allocation that fails anywhere in the run ends it: everything it made is released as the
    // failure unwinds to here.
    try {
        std::optional<Options> own;
        const Options& started = eval::started(options, own);
        // Values read by this thread (not a host's input read lazily): the plan first, when there
        // is one; it gives the evaluator's result, or steps back having done nothing observable.
        if (plan_ && !shared && !tried) {
            plan::ValueView view(*plan_);
            auto done = [&](value::Value result, value::Poll& poll) -> Result<void> {
                finish.call(
                    finish.state, result,
                    static_cast<std::uint64_t>(started.max_result_size.value_or(Options::kDefaultMaxResultSize)),
                    &poll);
                return {};
            };
            auto general = [&](const Options& o) { return run_general(input, shared, bindings, o, finish); };
            return evaluate_view(view, input, bindings, started, done, general);
        }
        return run_general(std::move(input), std::move(shared), bindings, started, finish);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error::out_of_memory());
    }
}

Result<void> Expression::run_general(value::Value input, Rc<value::Shared> shared, const Bindings& bindings,
                                     const Options& options, Finish finish) const {
    detail::Run run(*ast_, options, std::move(shared), nullptr);
    value::Shared* state = run.shared.get();
    Result<void> outcome = [&]() -> Result<void> {
        value::Value result = QIVRA_TRY(run.evaluate(std::move(input), bindings));
        if (state && state->failed) return std::unexpected(state->failure_error());
        finish.call(finish.state, result, static_cast<std::uint64_t>(run.evaluator.max_result_size()),
                    &run.evaluator.poller());
        return {};
    }();
    if (state && state->failed) return std::unexpected(state->failure_error());
    return outcome;
}

Expression::Audited Expression::evaluate_audited(std::shared_ptr<const json::Value> input, const Bindings& bindings,
                                                 const Options& options, audit::AuditLevel level,
                                                 const audit::CaptureLimits& limits) const {
    std::optional<Options> own;
    const Options& run_options = eval::started(options, own);
    // The input's text is hashed under the call's time limit: a large input may use it up here.
    const eval::Deadline start(run_options);
    value::Poll hashing = start.poll();
    Result<Text> hash = audit::input_hash(input.get(), start.active() ? &hashing : nullptr);
    audit::collector::AuditCollector collector(level, limits, hash ? std::move(*hash) : Text());
    Audited out{std::optional<json::Value>(), {}};
    std::optional<Error> cut;  // the limit's error, when it passed while the result was captured
    if (ast_->has_errors()) {
        // Refused before it starts: the collector hears neither begin nor end.
        out.result = std::unexpected(Error::syntax_errors());
    } else if (!hash) {
        // Stopped before it starts, the input not hashed (the record's input hash is empty): the
        // audit ends with the limit's error.
        cut = std::move(hash.error());
    } else {
        try {
            Rc<value::Shared> shared = value::Shared::make();
            value::Shared* state = shared.get();
            value::Value in;
            if (input) in = value::Value::lazy(value::JsonRef{input, input.get()}, shared);
            detail::Run run(*ast_, run_options, std::move(shared), &collector);
            collector.watch(run.evaluator.poller());
            Result<value::Value> evaluated = run.evaluate(std::move(in), bindings);
            if (evaluated && state->failed) evaluated = std::unexpected(state->failure_error());
            if (evaluated) {
                out.result =
                    to_json(output::Output{*evaluated, static_cast<std::uint64_t>(run.evaluator.max_result_size()),
                                           state, &run.evaluator.poller()});
                if (out.result && state->failed) out.result = std::unexpected(state->failure_error());
            } else {
                out.result = std::unexpected(std::move(evaluated.error()));
            }
            // An outcome made after the limit, a value or an error, is the limit's error.
            const eval::Deadline deadline(run_options);
            eval::hold_to_limit(out.result, deadline.check());
            if (out.result) {
                const value::InspectValue view(*evaluated, &run.evaluator.poller());
                collector.end(audit::Outcome{&view, nullptr});
                // The time limit passed while values were captured: the audit ends with its error.
                if (collector.stopped()) out.result = std::unexpected(*collector.stopped());
            } else {
                collector.end(audit::Outcome{nullptr, &out.result.error()});
            }
            // Capturing the result's values may have run past the limit between two polls.
            if (out.result) cut = deadline.check();
        } catch (const std::bad_alloc&) {
            out.result = std::unexpected(Error::out_of_memory());
        }
    }
    out.audit = collector.finish();
    // An evaluation that the time limit or the cancellation ended leaves no record of its nodes
    // (the collector stopped keeping them), as one that ends after the limit.
    if (!cut && !out.result && eval::stops_evaluation(out.result.error())) cut = out.result.error();
    if (cut) out.end_with(*cut);
    return out;
}

void Expression::Audited::end_with(const Error& e) {
    result = std::unexpected(e);
    audit.header.result.reset();
    audit.header.error = audit::AuditError{Text(e.code()), e.message()};
    audit.root.reset();
    audit.node_count = 0;
    audit.truncated = true;
}

Result<std::optional<json::Value>> Expression::evaluate_with(const Bindings& bindings, const Options& options) const {
    return evaluate_prepared(value::Value(), bindings, options,
                             [](const value::Value& result, std::uint64_t limit, value::Poll* poll) {
                                 return to_json(output::Output{result, limit, nullptr, poll});
                             });
}

}  // namespace qivra_core
