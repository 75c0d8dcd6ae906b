// Function application seen from C++: host functions (their JSON arguments and results, the
// argument budget, context passing, the Caller with its arity, apply and busy rule), built-ins
// given by records (validation, partial application, the call record, callbacks), transforms with
// a host clone, and deep recursion on small stacks.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "base/number_text.hpp"
#include "eval/deadline.hpp"
#include "eval/function_values.hpp"
#include "eval/native.hpp"
#include "expression.hpp"
#include "fake_host.hpp"
#include "functions/builtins.hpp"
#include "json_test_util.hpp"
#include "run.hpp"
#include "test_support.hpp"

namespace {

using namespace qivra_core;
using value::Value;

// ---- fixtures ------------------------------------------------------------------------------------

using HostResult = Result<std::optional<json::Value>>;
using Body = std::function<HostResult(host::JsonArgs&, host::HostCall&)>;

// A host function whose code is a C++ lambda; counts how often it is entered. With `tagged`, it
// takes the strings that carry a host tag by itself (HostCallable::takes_tagged_strings).
class TestHost final : public host::HostCallable {
public:
    explicit TestHost(Body body) : body_(std::move(body)) {}
    HostResult call(host::JsonArgs args, host::HostCall& call) const override {
        // The count rises before the body runs, so an entry whose body returns an error is counted
        // too. A test that expects 0 calls therefore shows that the evaluation failed before it
        // reached the host. The member is mutable because call is const.
        ++calls;
        return body_(args, call);
    }
    // The flag is read at each question, so a test can change it on the same object between two
    // runs without binding the function again.
    bool takes_tagged_strings(const value::Shared*) const noexcept override { return tagged; }
    mutable int calls = 0;
    bool tagged = false;

private:
    Body body_;
};

// Both pointers lead to the same TestHost: `code` is also stored as `function->callable`. A test
// binds `function` and goes on reading the count through `code`, and a copied Host shares that
// count.
struct Host {
    std::shared_ptr<TestHost> code;
    std::shared_ptr<host::HostFunction> function;
    int calls() const { return code->calls; }
};

// The signature is parsed only when a text is given. With the empty default the field is left as
// HostFunction makes it, so a test has to ask for argument checks explicitly.
Host make_host(Body body, std::size_t arity = 1, bool context = false, std::string_view signature = {}) {
    Host h{std::make_shared<TestHost>(std::move(body)), std::make_shared<host::HostFunction>()};
    h.function->callable = h.code;
    h.function->arity = arity;
    h.function->context = context;
    if (!signature.empty()) {
        auto parsed = signature::Signature::parse(signature);
        EXPECT_TRUE(parsed.has_value()) << signature;
        h.function->signature = std::make_shared<const signature::Signature>(std::move(*parsed));
    }
    return h;
}

// A successful call without a value, which the tests read as "undefined". It differs from
// json_result(json::Value()), which is a JSON null.
HostResult nothing() { return std::optional<json::Value>(); }
HostResult json_result(json::Value v) { return std::optional<json::Value>(std::move(v)); }

// The JSON text of an outcome: "undefined", the compact text, or "error CODE".
std::string text_of(const std::optional<json::Value>& v) {
    // The bare word cannot be mistaken for a string result, since a JSON string with the same
    // letters is written with its quotes.
    if (!v) return "undefined";
    Text t;
    json::write(t, *v, false);
    return std::string(t);
}
// Only the code goes into the text, which keeps the expected results in the tables short. Tests
// that care about the wording ask message_of for it.
std::string text_of(const HostResult& r) {
    if (!r) return "error " + std::string(r.error().code());
    return text_of(*r);
}

// The arguments as text: each one's JSON text, "-" for an absent one, separated by "|".
std::string args_text(const host::JsonArgs& args) {
    std::string out;
    // An empty list gives the empty text. The mark "-" for an absent argument differs from the
    // string "-", which keeps its JSON quotes, and from a JSON null, which prints as null.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += "|";
        out += args[i] ? text_of(args[i]) : "-";
    }
    return out;
}

// The whole input of an evaluation: a parsed JSON value read lazily.
class JsonSource final : public value::Source {
public:
    explicit JsonSource(json::Value v) : owner_(std::make_shared<json::Value>(std::move(v))) {}
    std::expected<void, Text> read(value::Sink& sink) override {
        // The lazy value gets the shared owner along with the raw pointer into it, so the parsed
        // tree lives as long as something still reads from it, even after this source is gone.
        // FakeHost passes a null owner for its leaves instead, and there the host itself has to
        // outlive the values.
        sink.push(Value::lazy(value::JsonRef{owner_, owner_.get()}, Rc<value::Shared>::share(&sink.owner())));
        return {};
    }

private:
    std::shared_ptr<const json::Value> owner_;
};

// Without an input the expression runs through evaluate_with; with one, the text is parsed and
// read through a JsonSource. The input text "null" is thus an input whose value is null, which is
// not the same as giving none. A failed compile is reported as a test failure and also returned as
// the outcome.
HostResult evaluate(std::string_view expr, const Bindings& bindings = {}, const Options& options = {},
                    std::optional<std::string_view> input = std::nullopt) {
    auto compiled = Expression::compile(expr);
    EXPECT_TRUE(compiled.has_value()) << expr << ": " << (compiled ? "" : compiled.error().message());
    if (!compiled) return std::unexpected(compiled.error());
    if (!input) return compiled->evaluate_with(bindings, options);
    JsonSource source(test::parse_json(*input));
    value::JsonBuilder builder;
    return compiled->evaluate_source_to(source, bindings, options, builder);
}

std::string eval_text(std::string_view expr, const Bindings& bindings = {}, const Options& options = {},
                      std::optional<std::string_view> input = std::nullopt) {
    return text_of(evaluate(expr, bindings, options, input));
}

// A success gives a fixed text instead of being dereferenced as an error, so a comparison with an
// expected message fails with something readable.
std::string message_of(const HostResult& r) { return r ? "no error" : std::string(r.error().message()); }

// Evaluates with built-in records bound by name (the library's table is not used) and host
// functions, the way an evaluation binds them.
struct Env {
    // The records are held by plain pointer and are not copied, so they have to outlive the
    // evaluation. The ones used below are constants at namespace scope.
    std::vector<std::pair<std::string, const eval::Native*>> natives;
    std::vector<std::pair<std::string, Host>> hosts;
    Options options;
};

// Does by hand what an evaluation needs: compile, make a Run, make the root frame, bind into it,
// choose the context, evaluate, convert to JSON. The frame has to exist before the two loops,
// because they bind into it. Going through detail::Run is what lets a test bind eval::Native
// records, which Bindings is not used for here.
HostResult evaluate_in(std::string_view expr, const Env& env, std::optional<std::string_view> input = std::nullopt) {
    auto compiled = Expression::compile(expr);
    EXPECT_TRUE(compiled.has_value()) << expr;
    if (!compiled) return std::unexpected(compiled.error());
    detail::Run run(compiled->ast(), env.options, value::Shared::make(), nullptr);
    Value in = input ? Value::from_json(test::parse_json(*input)) : Value();
    run.root = eval::Frame::make_root(in);
    for (const auto& [name, native] : env.natives) {
        const eval::Native* record = native;
        run.evaluator.bind(*run.root, Str(name),
                           value::make_function<value::NativeFunction>([&](auto& f) { f.native = record; }));
    }
    for (const auto& [name, h] : env.hosts) {
        // The function value takes the four parts of the HostFunction, and the callable among them
        // is shared, so calls made during the evaluation show up in the test's Host::calls().
        const host::HostFunction& hf = *h.function;
        run.evaluator.bind(*run.root, Str(name), value::make_function<value::HostFunctionValue>([&](auto& f) {
            f.callable = hf.callable;
            f.signature = hf.signature;
            f.arity = hf.arity;
            f.context = hf.context;
        }));
    }
    // An array input becomes the single item of a wrapper array, while the root frame keeps it
    // unwrapped. For the input [1, 2] the context is [[1, 2]] and the root is [1, 2], so the
    // expression starts with the whole array as one item and not with 1 and 2 in turn.
    Value context = in;
    if (in.is_array()) {
        value::Items wrapped;
        wrapped.push_back(in);
        context = Value::array(std::move(wrapped));
    }
    // An evaluation error leaves the function here, before the conversion to JSON.
    Value result = QIVRA_TRY(run.evaluator.eval(*compiled->ast().root, context, *run.root));
    // The conversion works under the evaluator's own result limit, so a result that is too large
    // comes back as an error, as the evaluation's other failures do.
    return to_json(output::Output{result, run.evaluator.max_result_size(), nullptr});
}

using qivra_core::test::on_small_stack;

// ---- host functions ------------------------------------------------------------------------------

TEST(HostCall, ArgumentsAreJsonWithUndefinedAndFunctionsAbsent) {
    std::string seen;
    Host h = make_host([&](host::JsonArgs& args, host::HostCall&) {
        seen = args_text(args);
        return nothing();
    });
    Bindings b;
    // The same host is bound once for all the rows, so `seen` is what carries the arguments of the
    // latest call out to the comparison.
    b.function("h", h.function);
    const struct {
        const char* expr;
        const char* args;
    } cases[] = {
        {"$h(1, $nothing, \"x\")", "1|-|\"x\""},
        {"$h(function(){ 1 }, $h)", "-|-"},
        {"$h([1, {\"a\": [true, null]}], 2.5)", "[1,{\"a\":[true,null]}]|2.5"},
        {"$h()", ""},
        {"$h({\"u\": $nothing, \"k\": 1})", "{\"k\":1}"},
    };
    for (const auto& c : cases) {
        // The marker has to be reset for each row. The row "$h()" expects the empty text, which a
        // fresh string would match even if the host were not entered.
        seen = "not called";
        EXPECT_EQ(eval_text(c.expr, b), "undefined") << c.expr;
        EXPECT_EQ(seen, c.args) << c.expr;
    }
}

TEST(HostCall, ResultsComeBackAsTheyAre) {
    // The rows guard against the usual sequence rules being applied to a host's result: [5] must
    // not shrink to 5, [] must not turn into undefined, [[1], 2] must not be flattened, and the
    // members of an object keep their order. The last row needs all the digits of the number to
    // survive the trip.
    const struct {
        const char* returned;  // null: nothing
        const char* expr;
        const char* result;
    } cases[] = {
        {nullptr, "$h()", "undefined"},
        {"[5]", "$h()", "[5]"},
        {"[]", "$h()", "[]"},
        {"[[1], 2]", "$h()", "[[1],2]"},
        {"{\"b\": 1, \"a\": [2]}", "$h()", "{\"b\":1,\"a\":[2]}"},
        {"{\"a\": [7]}", "$h().a[0]", "7"},
        {"0.30000000000000004", "$h()", "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        const char* returned = c.returned;
        Host h = make_host([&](host::JsonArgs&, host::HostCall&) {
            // A null pointer selects the outcome without a value; otherwise the text is parsed
            // anew on each call.
            return returned ? json_result(test::parse_json(returned)) : nothing();
        });
        Bindings b;
        b.function("h", h.function);
        EXPECT_EQ(eval_text(c.expr, b), c.result) << c.expr;
    }
}

TEST(HostCall, ErrorsOfTheHostAreLocatedAtTheCall) {
    Host h = make_host([](host::JsonArgs&, host::HostCall&) -> HostResult {
        return std::unexpected(Error("D3001").with("value", "x"));
    });
    Bindings b;
    b.function("h", h.function);
    // The Error built by the host has neither a position nor a token, so both found below were
    // added as it left the call. The token is the function's name without the dollar sign.
    auto r = evaluate("  $h()", b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "D3001");
    EXPECT_TRUE(r.error().position().has_value());
    ASSERT_TRUE(r.error().token());
    EXPECT_EQ(*r.error().token(), "h");
}

TEST(HostCall, ArgumentsSpendOneBudgetBeforeTheHostIsEntered) {
    Host h = make_host([](host::JsonArgs&, host::HostCall&) { return nothing(); }, 2);
    Bindings b;
    b.function("h", h.function);
    Options small;
    // The limit is meant for the result of the evaluation, and the arguments of a host call are
    // held to the same number of bytes.
    small.max_result_size = 20;

    // Each argument takes 12 bytes: one fits, two do not.
    EXPECT_EQ(eval_text("$h(\"aaaaaaaaaa\")", b, small), "undefined");
    EXPECT_EQ(h.calls(), 1);
    // Each argument would pass by itself, 12 bytes against 20, but together they take 24. The
    // count of calls stays at 1, which shows that the sum is checked before the host's code is
    // entered.
    auto r = evaluate("$h(\"aaaaaaaaaa\", \"bbbbbbbbbb\")", b, small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "U1001");
    EXPECT_EQ(message_of(r), "The arguments of a host function would exceed the size limit of 20 bytes");
    EXPECT_EQ(h.calls(), 1);

    // Nesting fails whatever the budget.
    json::Value deep = json::Value(1);
    // Each pass wraps the value in one more array. After 1001 passes the number sits one level
    // deeper than the 1000 that are allowed. The evaluation below uses the default options, so the
    // 20 bytes of `small` play no part in it.
    for (int i = 0; i < 1001; ++i) deep = json::Value(json::Array{std::move(deep)});
    b.value("deep", std::move(deep));
    auto nested = evaluate("$h($deep)", b);
    ASSERT_FALSE(nested);
    EXPECT_EQ(message_of(nested), "A value is nested more than 1000 levels deep");
    EXPECT_EQ(h.calls(), 1);
}

TEST(HostCall, OverflowRecordedByTheHostFailsTheCall) {
    for (bool nested : {false, true}) {
        Host h = make_host([&](host::JsonArgs&, host::HostCall& call) {
            EXPECT_EQ(call.limit, 1000u);
            // The host records the overflow and still returns an ordinary value. The call has to
            // fail all the same: the record in `overflow` wins over the returned 1. The flag
            // `nested` selects which of the two messages comes out, and the code is U1001 in both
            // cases.
            call.overflow = value::TooLarge{nested, std::nullopt};
            return json_result(json::Value(1));
        });
        Bindings b;
        b.function("h", h.function);
        Options o;
        o.max_result_size = 1000;
        auto r = evaluate("$h()", b, o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "U1001");
        EXPECT_EQ(message_of(r), nested ? "A value is nested more than 1000 levels deep"
                                        : "The arguments of a host function would exceed the size limit of 1000 bytes");
    }
}

TEST(HostCall, SignatureIsCheckedOnDirectCallsOnly) {
    std::string seen;
    Host h = make_host(
        [&](host::JsonArgs& args, host::HostCall&) {
            seen = args_text(args);
            return json_result(json::Value(1));
        },
        1, false, "<n:n>");
    Bindings b;
    b.function("num", h.function);
    // The signature asks for a number and gets a string. The check comes before the host is
    // entered, so the count below is still 0.
    auto r = evaluate("$num(\"a\")", b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "T0410");
    EXPECT_EQ(*r.error().token(), "num");
    EXPECT_EQ(h.calls(), 0);
    // A partial application calls the host without checking.
    EXPECT_EQ(eval_text("$num(?)(\"a\")", b), "1");
    // The string that the direct call refused reached the host unchanged, so the result of 1 above
    // really came from the host and not from some other path.
    EXPECT_EQ(seen, "\"a\"");
}

TEST(HostCall, ResultsPassTheSizeChecks) {
    Host h = make_host([](host::JsonArgs&, host::HostCall&) { return json_result(json::Value("abcdef")); }, 0);
    Bindings b;
    b.function("long", h.function);
    Options o;
    o.max_string_length = 3;
    // Unlike the signature check, the size check of a result applies to both ways of calling: the
    // 6 bytes of "abcdef" break the limit of 3 directly and through a partial application.
    for (const char* expr : {"$long()", "$long(?)()"}) {
        auto r = evaluate(expr, b, o);
        ASSERT_FALSE(r) << expr;
        EXPECT_EQ(message_of(r), "A string would exceed the size limit of 3 bytes") << expr;
    }
}

TEST(HostCall, ContextOnlyForContextTakingFunctions) {
    // The answer keeps three cases apart: a context with a value gives its JSON, a null context
    // gives null, and a context without a JSON form gives the text "no context".
    auto context_of = [](host::JsonArgs&, host::HostCall& call) {
        auto j = call.context.to_json();
        return json_result(j ? *j : json::Value("no context"));
    };
    Host ctx = make_host(context_of, 0, true);
    Host plain = make_host(context_of, 0, false);
    // This host turns its first argument into a callback by applying it without arguments. It is
    // how the last row reaches $ctx from a host instead of from the expression.
    Host first = make_host([](host::JsonArgs&, host::HostCall& call) { return call.caller.apply(0, {}); }, 1);
    Bindings b;
    b.function("ctx", ctx.function).function("plain", plain.function).function("first", first.function);
    const struct {
        const char* expr;
        const char* input;
        const char* result;
    } cases[] = {
        {"$ctx()", "[1, 2]", "[1,2]"},  // the array, not its wrapper
        {"$ctx()", "[7]", "[7]"},
        {"$ctx()", "{\"a\": 1}", "{\"a\":1}"},
        {"a.$ctx()", "{\"a\": \"x\"}", "\"x\""},
        {"$plain()", "{\"a\": 1}", "\"no context\""},
        {"$ctx(?)()", "{\"a\": 1}", "\"no context\""},  // a partial application passes none
        {"$first($ctx)", "{\"a\": 1}", "null"},         // a callback's context is null
    };
    for (const auto& c : cases) EXPECT_EQ(eval_text(c.expr, b, {}, c.input), c.result) << c.expr << " on " << c.input;
}

TEST(HostCall, AHostNamedDollarIsDropped) {
    Host h = make_host([](host::JsonArgs&, host::HostCall&) { return json_result(json::Value(1)); });
    Bindings b;
    // A variable bound under the name "$" would be written $$ in an expression, which is the root
    // input. The expression reads $$ at the top and again inside a function, and both must still
    // give the input.
    b.function("$", h.function);
    EXPECT_EQ(eval_text("[$$, (function(){ $$ })()]", b, {}, "{\"a\": 1}"), "[{\"a\":1},{\"a\":1}]");
    EXPECT_EQ(h.calls(), 0);
}

TEST(HostCall, InputReadFailureBeforeTheCall) {
    Host h = make_host([](host::JsonArgs&, host::HostCall&) { return json_result(json::Value(1)); });
    Bindings b;
    b.function("h", h.function);
    auto compiled = Expression::compile("$h($)");
    ASSERT_TRUE(compiled);
    // An input array whose items fail to read.
    test::FakeHost source(test::parse_json("[1]"));
    // The failure has to be set on the source before the evaluation. The array itself can be
    // handed over as a value; it is reading its items, needed to make the JSON argument, that
    // fails. So the error appears while the arguments are prepared, and the host is not entered.
    source.fail_with = Text("disk gone");
    value::JsonBuilder builder;
    auto r = compiled->evaluate_source_to(source, b, {}, builder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "U1004");
    EXPECT_EQ(message_of(r), "The input could not be read: disk gone");
    EXPECT_EQ(h.calls(), 0);
}

TEST(HostCall, TaggedStringsGoToAHostThatTakesThemAsTheyAre) {
    const std::string text(100, 's');
    // The tagged value is kept by the test so that the host can compare against its string data
    // later.
    const Value input = Value::string(text).with_host_tag(7);
    std::string seen;
    Host h = make_host(
        [&](host::JsonArgs& args, host::HostCall& call) {
            seen = args_text(args);
            // The remark is added only for an argument that is absent as JSON, carries the tag 7
            // and has the same data pointer as the input. Equal text alone would not do: the
            // pointer shows that the characters were not copied on the way to the host.
            for (std::size_t i = 0; i < args.size(); ++i)
                if (!args[i] && call.values[i].host_tag() == 7 && call.values[i].string_data() == input.string_data())
                    seen += " (the tagged string)";
            return nothing();
        },
        2);
    Bindings b;
    b.function("h", h.function);
    auto compiled = Expression::compile("$h($, \"t\")");
    ASSERT_TRUE(compiled);
    auto run = [&](const Options& options) {
        // The input goes in as a ready Value, because parsing it from JSON text would give a
        // string without the tag. The last argument turns the result into JSON under the limit and
        // the poll it is handed.
        return compiled->evaluate_prepared(input, b, options, [](const Value& v, std::uint64_t limit, value::Poll* p) {
            return to_json(output::Output{v, limit, nullptr, p});
        });
    };
    // A host that does not take them gets their JSON.
    EXPECT_EQ(text_of(run({})), "undefined");
    EXPECT_EQ(seen, "\"" + text + "\"|\"t\"");
    // The bound function holds this same object, so the change takes effect from the next run on.
    h.code->tagged = true;
    EXPECT_EQ(text_of(run({})), "undefined");
    EXPECT_EQ(seen, "-|\"t\" (the tagged string)");
    // Charged to the arguments' budget all the same: 102 and 3 bytes.
    Options small;
    // The 100 letters and their two quotes make 102 bytes, and "t" makes 3, 105 in all. With 104
    // the call is refused even though the long string is not written as JSON, and the count stays
    // at 2. With 105 it passes, so the limit itself is still allowed.
    small.max_result_size = 104;
    auto r = run(small);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r), "The arguments of a host function would exceed the size limit of 104 bytes");
    EXPECT_EQ(h.calls(), 2);
    small.max_result_size = 105;
    EXPECT_EQ(text_of(run(small)), "undefined");
    EXPECT_EQ(h.calls(), 3);
}

// A host call may take any time: the clock is read as each call returns, so that calls of a slow
// host function stop soon after the limit, not after the thousands of steps between two polls.
TEST(HostCall, TheClockIsReadAsEachCallReturns) {
    // Sleeping a millisecond per call makes the whole range take at least two seconds, far beyond
    // the limit of 50 ms, so the evaluation cannot finish first.
    Host slow = make_host([](host::JsonArgs&, host::HostCall&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return json_result(json::Value(1));
    });
    Bindings b;
    b.function("slow", slow.function);
    Options o;
    o.timeout = Timeout{0, 50'000'000};  // 50 ms
    auto r = evaluate("[1..2000].$slow($)", b, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "D1012");
    // Each call takes a millisecond at least: at most 50 fit in the limit (hundreds between two polls).
    EXPECT_LE(slow.calls(), 100);
}

// What a host call gives after the limit, a value or an error, is the limit's error; an interrupt
// the host asked for (an error with the interrupt detail) goes on as it is.
TEST(HostCall, AnOutcomeAfterTheLimitIsItsError) {
    const struct {
        const char* what;
        std::function<HostResult()> outcome;
        const char* code;
    } cases[] = {
        {"a value", [] { return json_result(json::Value(1)); }, "D1012"},
        {"an error", []() -> HostResult { return std::unexpected(Error::named("ValueError")); }, "D1012"},
        {"an interrupt",
         []() -> HostResult {
             return std::unexpected(Error::named("KeyboardInterrupt").with(eval::kInterruptDetail, true));
         },
         "KeyboardInterrupt"},
    };
    for (const auto& c : cases) {
        Host late = make_host([&](host::JsonArgs&, host::HostCall&) {
            // The sleep of 15 ms is three times the limit of 5 ms, so each outcome arrives late
            // whatever it is. The limit has to pass inside the call for the rows to mean anything.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            return c.outcome();
        });
        Bindings b;
        b.function("late", late.function);
        Options o;
        o.timeout = Timeout{0, 5'000'000};  // 5 ms
        // The call stands alone, then as an operand, then inside an array constructor whose item
        // is used in a sum. The same error must come out of each, so no operator around the call
        // may replace it.
        for (const char* expr : {"$late()", "$late() & \"\"", "[$late()][0] + 1"}) {
            EXPECT_EQ(text_of(evaluate(expr, b, o)), std::string("error ") + c.code) << c.what << ": " << expr;
            // The audited evaluation must end with the same code as the plain one. It gets no
            // input, as the plain one does not.
            auto audited = Expression::compile(expr)->evaluate_audited(nullptr, b, o, audit::AuditLevel::Decisions,
                                                                       audit::CaptureLimits{});
            ASSERT_FALSE(audited.result) << c.what << ": " << expr;
            EXPECT_EQ(audited.result.error().code(), c.code) << c.what << ": " << expr;
        }
    }
}

// ---- long strings of the input ---------------------------------------------------------------------

// A long string of the input is made once and shared by every read of it and every place it is
// held, whether the input is read lazily from a host or converted from JSON whole.
TEST(LongStrings, MadeOnceForEveryReadAndEveryPlace) {
    // The two lengths lie on either side of the size from which strings are shared: 300 letters
    // are made once, 10 letters are copied.
    const json::Value long_text(std::string(300, 'l'));
    const json::Value short_text(std::string(10, 's'));
    json::Object fields;
    fields.insert(Text("l"), long_text);
    fields.insert(Text("s"), short_text);
    fields.insert(Text("list"), json::Value(json::Array{long_text, long_text}));
    const json::Value input{std::move(fields)};

    // Compares by address, not by text. Two values with equal letters but different payloads would
    // be two copies, which is what the test has to tell apart.
    auto payloads = [](const Value& array) {
        std::vector<const void*> out;
        for (const Value& v : array.as_array().items()) out.push_back(v.payload());
        return out;
    };
    // The list adds its two items to the outer array, so there are seven results: indices 0 to 4
    // are the long text, read from the context, from the root, twice from the list and from inside
    // a function; 5 and 6 are the short one.
    auto compiled = Expression::compile("[l, $$.l, list, (function(){ l })(), s, $$.s]");
    ASSERT_TRUE(compiled);

    // Read lazily through a host, each field again and again.
    test::FakeHost host(input);
    // This is declared after the host, and so are the values made from it. Locals are destroyed in
    // reverse order, so the handles are released while the host still exists; each release counts
    // down a member of the host.
    Rc<value::Shared> shared = value::Shared::make();
    const Value in = host.input(*shared);
    // The run gets the same Shared that host.input prepared. The table of host operations and the
    // pointer to the host were set on that object, and the containers are read through them.
    detail::Run run(compiled->ast(), Options{}, shared, nullptr);
    auto lazily = run.evaluate(in, Bindings{});
    ASSERT_TRUE(lazily);
    std::vector<const void*> read = payloads(*lazily);
    ASSERT_EQ(read.size(), 7u);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(read[i], read[0]) << i;
    EXPECT_EQ(lazily->as_array().items()[0].as_string(), long_text.as_string());
    EXPECT_NE(read[5], read[6]);  // short strings are copied: cheaper than looking them up

    // Converted whole.
    const Value whole = Value::from_json(input);
    const Value* l = whole.as_object().entries.find("l");
    const Value* list = whole.as_object().entries.find("list");
    ASSERT_TRUE(l && list);
    // The expected vector is built with parentheses, giving two elements that both hold the
    // address of "l". The two list items must therefore share the string of the field, not merely
    // each other's.
    EXPECT_EQ(payloads(*list), std::vector<const void*>(2, l->payload()));
}

// ---- the Caller ------------------------------------------------------------------------------------

TEST(HostCaller, ArityOfEachKindOfArgument) {
    Host probe = make_host(
        [](host::JsonArgs& args, host::HostCall& call) {
            json::Array out;
            // The loop goes one step past the last argument on purpose. With eight arguments it
            // gives nine entries, and the last null shows that an index outside the list has no
            // arity and is not an error.
            for (std::size_t i = 0; i <= args.size(); ++i) {
                auto n = call.caller.arity(i);
                out.push_back(n ? json::Value(static_cast<std::uint64_t>(*n)) : json::Value());
            }
            return json_result(json::Value(std::move(out)));
        },
        9);
    Host g = make_host([](host::JsonArgs&, host::HostCall&) { return nothing(); }, 3);
    Bindings b;
    b.function("probe", probe.function).function("g", g.function);
    // A partial application has as many parameters as it has open slots: $g(?, 1, ?) gives 2, and
    // the function of three parameters called with (?, 2) gives 1, its third parameter not
    // counting. A transform and a composition take 1, and the number 5 has no arity.
    EXPECT_EQ(eval_text("($f := function($x){ $x }; $probe(function($a, $b){ 0 }, $g(?, 1, ?), |$|{}|, $f ~> $f, 5, "
                        "(function($a, $b, $c){ 0 })(?, 2), $g, $g(?)(?, 1)))",
                        b),
              "[2,2,1,1,null,1,3,1,null]");
}

// apply(index, JSON arguments): applies argument `index` (from arg 0, a number) to the items of
// arg 2.
Host applier() {
    return make_host(
        [](host::JsonArgs& args, host::HostCall& call) -> HostResult {
            // The index counts the arguments of this very call, so the 1 in "$ap(1, f, [1, 2])"
            // names f. Without a first argument the index is 0.
            const std::size_t index = args[0] ? static_cast<std::size_t>(args[0]->as_unsigned()) : 0;
            host::JsonArgs given;
            // The items of the array become separate arguments. An absent or undefined array
            // leaves the list empty, and the function is applied without arguments.
            if (args.size() > 2 && args[2])
                for (const json::Value& v : args[2]->as_array()) given.push_back(v);
            return call.caller.apply(index, std::move(given));
        },
        3);
}

TEST(HostCaller, AppliesEveryKindOfFunction) {
    Host ap = applier();
    Host cat = make_host(
        [](host::JsonArgs& args, host::HostCall&) {
            std::string s;
            // Absent arguments and values that are not strings are skipped, so the result is a
            // string even when nothing is joined.
            for (const auto& a : args)
                if (a && a->is_string()) s += a->as_string();
            return json_result(json::Value(std::string_view(s)));
        },
        2);
    // Needed by the transform row: a transform copies its subject through the function bound as
    // "clone" before it changes the copy.
    Host clone = make_host([](host::JsonArgs& args, host::HostCall&) {
        return args.empty() || !args[0] ? nothing() : json_result(*args[0]);
    });
    Bindings b;
    b.function("ap", ap.function).function("cat", cat.function).function("clone", clone.function);
    // In the composition row 1 becomes 2 and then 3, so both halves ran. The three T1006 rows
    // differ in how they miss a function: a number, an undefined argument, and an index beyond the
    // three arguments.
    const struct {
        const char* expr;
        const char* result;
    } cases[] = {
        {"$ap(1, function($a, $b){ $a + $b }, [1, 2])", "3"},
        {"$ap(1, function($a){ $a.b }, [{\"b\": 7}])", "7"},
        {"$ap(1, function($a, $b){ $b }, [1])", "undefined"},
        {"$ap(1, $cat(?, \"x\"), [\"a\"])", "\"ax\""},
        {"$ap(1, |$|{\"x\": 1}|, [{\"a\": 1}])", "{\"a\":1,\"x\":1}"},
        {"($f := function($x){ $x + 1 }; $ap(1, $f ~> $f, [1]))", "3"},
        {"$ap(1, 5, [])", "error T1006"},
        {"$ap(1, $nothing, [])", "error T1006"},
        {"$ap(7, 5, [])", "error T1006"},
    };
    for (const auto& c : cases) EXPECT_EQ(eval_text(c.expr, b), c.result) << c.expr;
}

TEST(HostCaller, ResultsOfApplyGetAFreshBudget) {
    Host ap = applier();
    Bindings b;
    b.function("ap", ap.function);
    Options o;
    // In the first case the arguments 1 and [] alone would add 3 bytes to the 29 of the result. A
    // budget shared between arguments and result would thus go over 30, and the success shows that
    // apply starts a new one.
    o.max_result_size = 30;
    // 29 bytes as JSON: fits; 31 bytes: does not, whatever the call's arguments spent.
    EXPECT_EQ(eval_text("$ap(1, function(){ \"aaaaaaaaaaaaaaaaaaaaaaaaaaa\" }, [])", b, o),
              "\"aaaaaaaaaaaaaaaaaaaaaaaaaaa\"");
    auto r = evaluate("$ap(1, function(){ \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\" }, [])", b, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r),
              "The result of a function called by a host function would exceed the size limit of 30 bytes");
}

TEST(HostCaller, ApplyingThroughABusyCallerFails) {
    host::Caller* outer_caller = nullptr;
    std::string nested_apply, nested_read, own_apply;
    Host outer = make_host([&](host::JsonArgs&, host::HostCall& call) {
        // The pointer is used only by the inner host, which runs inside the apply below. The outer
        // call is then still in progress, so its Caller is alive.
        outer_caller = &call.caller;
        EXPECT_FALSE(call.caller.read_failure().has_value());
        return call.caller.apply(0, {});
    });
    Host inner = make_host([&](host::JsonArgs&, host::HostCall& call) -> HostResult {
        // The outer call's Caller is in the middle of an apply.
        auto busy = outer_caller->apply(0, {});
        // The refused apply is an ordinary error value for the inner host. Asking the busy Caller
        // for a read failure gives the same message, while before the apply it had none to report.
        nested_apply = message_of(busy);
        auto read = outer_caller->read_failure();
        nested_read = read ? std::string(read->message()) : "none";
        // This call's own Caller is free.
        own_apply = text_of(call.caller.apply(0, {}));
        // The inner host ignores the refusal and answers 2. That the whole expression then gives 2
        // shows that a refused apply leaves the outer evaluation able to go on.
        return json_result(json::Value(2));
    });
    Bindings b;
    b.function("outer", outer.function).function("inner", inner.function);
    // The outer host applies the function it received, which calls the inner host, which in turn
    // received a function giving 5. At that moment the outer Caller is in the middle of its apply
    // and the inner one is not.
    EXPECT_EQ(eval_text("$outer(function(){ $inner(function(){ 5 }) })", b), "2");
    const std::string busy = "A host function called a function it received while the evaluation was busy";
    EXPECT_EQ(nested_apply, busy);
    EXPECT_EQ(nested_read, busy);
    EXPECT_EQ(own_apply, "5");
}

TEST(HostCaller, CaughtFailuresLeaveNoDepthBehind) {
    int failures = 0;
    Host retry = make_host([&](host::JsonArgs&, host::HostCall& call) {
        host::JsonArgs fail{json::Value(true)};
        // Each apply fails inside nested parentheses, where the evaluation is some levels deep. If
        // a failure left its levels counted, they would add up over 60000 rounds until the depth
        // limit answered instead of T2002, and the count of failures would fall short.
        for (int i = 0; i < 60000; ++i) {
            auto r = call.caller.apply(0, fail);
            if (!r && r.error().code() == "T2002") ++failures;
        }
        // After the failures the same function still has to work when its argument takes the other
        // branch.
        return call.caller.apply(0, {json::Value(false)});
    });
    Bindings b;
    b.function("retry", retry.function);
    EXPECT_EQ(eval_text("$retry(function($fail){ $fail ? ((1 + \"a\")) : 7 })", b), "7");
    EXPECT_EQ(failures, 60000);
}

// ---- built-ins given by records --------------------------------------------------------------------

Value arg(value::Items& args, std::size_t i) { return i < args.size() ? args[i] : Value(); }

// sub(text, start, length?): code units of an ASCII text.
Result<Value> sub_fn(eval::Context&, value::Items args, const eval::Call&) {
    // The start is held between 0 and the length of the text, and the count between 0 and what
    // remains, so substr cannot throw. For ("hello", 1, 3) the start is 1, 4 letters remain and 3
    // are taken: "ell". A start of 9 becomes 5 and gives the empty string.
    Value text = arg(args, 0), start = arg(args, 1), length = arg(args, 2);
    if (!text.is_string() || !start.is_number()) return Value();
    std::string_view s = text.as_string();
    const std::int64_t from = std::min<std::int64_t>(std::max<std::int64_t>(saturating_i64(start.as_number()), 0),
                                                     static_cast<std::int64_t>(s.size()));
    std::int64_t n = static_cast<std::int64_t>(s.size()) - from;
    // An undefined length keeps the whole rest. This is what a partial application with an
    // unfilled third slot relies on.
    if (length.is_number()) n = std::min(n, std::max<std::int64_t>(saturating_i64(length.as_number()), 0));
    return Value::string(s.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(n)));
}

// Returns its input untouched, so that the tables can show which input each kind of call hands to
// a built-in.
Result<Value> ctx_fn(eval::Context&, value::Items, const eval::Call& call) { return call.input; }

// look(name): the variable of that name seen from the call's frame.
Result<Value> look_fn(eval::Context& e, value::Items args, const eval::Call& call) {
    Value name = arg(args, 0);
    if (!name.is_string()) return Value();
    // The lookup starts from the frame of the call, so it sees the parameters of an enclosing
    // function as well as outer variables. The cast is not checked: the record works only where
    // the context is an Evaluator, as it is under evaluate_in.
    return static_cast<eval::Evaluator&>(e).lookup(call.frame, name.as_string());
}

// map(array, f) through callbacks, as the library's higher-order built-ins do.
Result<Value> map_fn(eval::Context& e, value::Items args, const eval::Call& call) {
    Value array = arg(args, 0), f = arg(args, 1);
    value::Items out;
    // A value that is not an array is treated as its own single item, so the loop needs no
    // separate case for it.
    const value::Items items = array.items_or_self();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The first callback that fails ends the loop with its error and drops what was collected.
        // hof_args cuts the item, index and array to what the function takes, and an undefined
        // result adds nothing to the output.
        Value r = QIVRA_TRY(
            e.callback(f, eval::hof_args(f, items[i], Value::number(static_cast<double>(i)), array), call.frame));
        if (!r.is_undefined()) out.push_back(std::move(r));
    }
    return Value::array_with_flags(std::move(out), 0);
}

Result<Value> up_fn(eval::Context&, value::Items args, const eval::Call&) {
    Value s = arg(args, 0);
    if (!s.is_string()) return Value();
    std::string t(s.as_string());
    // The character goes through unsigned char because toupper is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value::string(t);
}

Result<Value> count_fn(eval::Context&, value::Items args, const eval::Call&) {
    // Counts slots, not values, so slots of a completed partial application count even when they
    // hold undefined.
    return Value::number(static_cast<double>(args.size()));
}

// Each record gives the name, the signature, the parameter names, the code and the arity. An empty
// signature means the arguments are not checked, as "$count(1, 2, 3, 4, 5)" shows below.
const eval::Native kSub = functions::make_native("sub", "<snn?:s>", {"str", "start", "length"}, sub_fn, 3);
const eval::Native kCtx = functions::make_native("ctx", "", {}, ctx_fn, 0);
const eval::Native kLook = functions::make_native("look", "<s:x>", {"name"}, look_fn, 1);
const eval::Native kMap = functions::make_native("map", "<af:a>", {"array", "function"}, map_fn, 2);
const eval::Native kUp = functions::make_native("up", "<s-:s>", {"str"}, up_fn, 1);
// The three parameter names and the arity of 1 differ on purpose. Partial applications take their
// slots from the names, callbacks take their number of arguments from the arity, and the tests can
// tell which of the two was used.
const eval::Native kCount = functions::make_native("count", "", {"a", "b", "c"}, count_fn, 1);

Env natives_env() {
    return Env{
        {{"sub", &kSub}, {"ctx", &kCtx}, {"look", &kLook}, {"map", &kMap}, {"up", &kUp}, {"count", &kCount}}, {}, {}};
}

TEST(Natives, CallsValidatePartialsAndCallRecords) {
    const Env env = natives_env();
    // In the row with $q, the first partial application fixes the length at 2 and leaves two
    // slots. The second fills the text and leaves one, and the call with 1 completes ("hello", 1,
    // 2), which gives "el". In the composition row "abc" is cut to "bc" before $up makes it "BC".
    const struct {
        const char* expr;
        const char* input;  // null: none
        const char* result;
    } cases[] = {
        {"$sub(\"hello\", 1, 3)", nullptr, "\"ell\""},
        {"$sub(5, 1)", nullptr, "error T0410"},
        {"$up()", "\"ctx\"", "\"CTX\""},  // "-" takes the context
        {"$sub(?, 0, 2)(\"hello\")", nullptr, "\"he\""},
        {"$sub(\"hello\", ?)(1)", nullptr, "\"ello\""},  // the third slot is undefined
        {"($p := $sub(?, ?, 2); $q := $p(\"hello\", ?); $q(1))", nullptr, "\"el\""},
        {"$sub(?, 0, 2)(5)", nullptr, "error T0410"},  // the completed list is checked
        {"$count(?)(1, 2, 3)", nullptr, "3"},          // slots come from the parameter names
        {"$count(1, 2, 3, 4, 5)", nullptr, "5"},
        {"$ctx()", "{\"a\": 1}", "{\"a\":1}"},
        {"a.$ctx()", "{\"a\": {\"b\": 1}}", "{\"b\":1}"},
        {"$ctx(?)()", "{\"a\": 1}", "undefined"},  // a partial application's input is undefined
        {"($f := function(){ $ctx() }; {\"b\": 2}.$f())", "{\"a\": 1}", "{\"a\":1}"},  // the lambda's input
        {"($v := 7; $look(\"v\"))", nullptr, "7"},
        {"(function($x){ $look(\"x\") })(5)", nullptr, "5"},  // a tail call runs in the lambda's frame
        {"(function($x){ [$look(\"x\")] })(5)", nullptr, "[5]"},
        {"\"abc\" ~> $up()", nullptr, "\"ABC\""},
        {"\"abc\" ~> $up", nullptr, "\"ABC\""},
        {"\"hello\" ~> $sub(1)", nullptr, "\"ello\""},
        {"($f := $sub(?, 1) ~> $up; $f(\"abc\"))", nullptr, "\"BC\""},
    };
    for (const auto& c : cases) {
        // A null pointer means that the evaluation has no input, so its context is undefined. It
        // is not the input null.
        auto input = c.input ? std::optional<std::string_view>(c.input) : std::nullopt;
        EXPECT_EQ(text_of(evaluate_in(c.expr, env, input)), c.result) << c.expr;
    }
    auto r = evaluate_in("$sub(5, 1)", env);
    ASSERT_FALSE(r);
    // The error names the built-in without its dollar sign, and the message counts the arguments
    // from 1.
    EXPECT_EQ(*r.error().token(), "sub");
    EXPECT_EQ(r.error().message(), "Argument 1 of function \"sub\" does not match function signature");
}

TEST(Natives, ResultsPassTheSizeChecks) {
    Env env = natives_env();
    env.options.max_string_length = 3;
    // The four letters break the limit of 3 both in a direct call and in the completion of a
    // partial application, as for the results of host functions.
    for (const char* expr : {"$up(\"abcd\")", "$up(?)(\"abcd\")"}) {
        auto r = evaluate_in(expr, env);
        ASSERT_FALSE(r) << expr;
        EXPECT_EQ(r.error().message(), "A string would exceed the size limit of 3 bytes");
    }
    // A lambda's result is not checked at the application.
    EXPECT_EQ(text_of(evaluate_in("(function(){ \"abcd\" })() = \"abcd\"", env)), "true");
}

TEST(Natives, CallbacksReceiveArgumentsCutToTheArity) {
    const Env env = natives_env();
    const struct {
        const char* expr;
        const char* result;
    } cases[] = {
        {"$map([1, 2], function($v){ $v * 2 })", "[2,4]"},
        {"$map([1, 2], function($v, $i){ $i })", "[0,1]"},
        {"$map([1, 2], function($v, $i, $a){ $a })", "[[1,2],[1,2]]"},
        {"$map([\"a\", \"b\"], $up)", "[\"A\",\"B\"]"},
        {"$map([\"a\", \"b\"], $count)", "[1,1]"},                // arity 1, whatever the parameter names
        {"$map([\"ab\", \"cd\"], $sub(?, 1))", "[\"b\",\"d\"]"},  // one open slot: the item only
        {"$map([3], $ctx)", "[null]"},                            // a callback's input is null
        {"$map([1, 2], function($v){ $v + 1 } ~> function($x){ $x * 10 })", "[20,30]"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(evaluate_in(c.expr, env)), c.result) << c.expr;
}

TEST(Natives, ArityAndApplyThroughTheCaller) {
    Env env = natives_env();
    env.hosts.emplace_back("probe",
                           make_host(
                               [](host::JsonArgs& args, host::HostCall& call) {
                                   json::Array out;
                                   // Goes over the arguments only, without the extra step of the
                                   // other probe, so the expected list has one entry for each.
                                   for (std::size_t i = 0; i < args.size(); ++i) {
                                       auto n = call.caller.arity(i);
                                       out.push_back(n ? json::Value(static_cast<std::uint64_t>(*n)) : json::Value());
                                   }
                                   return json_result(json::Value(std::move(out)));
                               },
                               3));
    env.hosts.emplace_back("ap", applier());
    EXPECT_EQ(text_of(evaluate_in("$probe($count, $sub, $sub(?, 1))", env)), "[1,3,1]");
    // The JSON array is spread into (“hello”, 1, 2), which gives "el". The next line shows that a
    // built-in applied by a host still has its signature checked: 5 is refused as the text.
    EXPECT_EQ(text_of(evaluate_in("$ap(1, $sub, [\"hello\", 1, 2])", env)), "\"el\"");
    EXPECT_EQ(text_of(evaluate_in("$ap(1, $sub, [5])", env)), "error T0410");
}

// Works on hof_args directly, without an evaluation. The sizes follow the arities 1, 2 and 3, and
// a value that is not a function gets the item alone. The order is item, index, array, so a
// shorter list loses the later ones; the null passed last takes the array's place.
TEST(Natives, HofArgsFollowTheArity) {
    Value count = value::make_function<value::NativeFunction>([](auto& f) { f.native = &kCount; });
    Value sub = value::make_function<value::NativeFunction>([](auto& f) { f.native = &kSub; });
    Value map = value::make_function<value::NativeFunction>([](auto& f) { f.native = &kMap; });
    const struct {
        Value function;
        std::size_t size;
    } cases[] = {{count, 1}, {map, 2}, {sub, 3}, {Value::number(1), 1}};
    for (const auto& c : cases) {
        value::Items args = eval::hof_args(c.function, Value::string("item"), Value::number(4), Value::null());
        ASSERT_EQ(args.size(), c.size);
        EXPECT_EQ(args[0].as_string(), "item");
        if (c.size > 1) {
            EXPECT_EQ(args[1].as_number(), 4);
        }
        if (c.size > 2) {
            EXPECT_TRUE(args[2].is_null());
        }
    }
}

TEST(Natives, RecursionThroughCallbacksStopsAtTheDepthLimit) {
    Env env = natives_env();
    // The function calls itself without an end, each time through the built-in and its callback.
    // Only the depth limit can stop it, so the levels entered through callbacks have to count as
    // well. The error's detail "value" carries the limit that was set.
    env.options.max_depth = 200;
    auto r = evaluate_in("($f := function($v){ $map([$v], $f) }; $f(1))", env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "D1011");
    EXPECT_EQ(text_of(std::optional<json::Value>(*r.error().detail("value"))), "200");
}

// ---- transforms with a host clone ------------------------------------------------------------------

Bindings with_host_clone(Host& clone) {
    // The argument arrives as JSON and goes back as JSON, so the transform receives a value of its
    // own to change and the original stays as it was. The Host is handed back through the
    // parameter, the bindings through the result.
    clone = make_host([](host::JsonArgs& args, host::HostCall&) {
        return args.empty() || !args[0] ? nothing() : json_result(*args[0]);
    });
    Bindings b;
    b.function("clone", clone.function);
    return b;
}

TEST(Transforms, CopyAndChange) {
    Host clone;
    Bindings b = with_host_clone(clone);
    // In the row with items, q is worked out from p, and p is deleted from the same object. The
    // result has q but no p, so the update reads the object before the deletion takes effect. Rows
    // that also return the original show that it is unchanged.
    const struct {
        const char* expr;
        const char* input;
        const char* result;
    } cases[] = {
        {"{\"a\": 1} ~> |$|{\"b\": 2}|", "null", "{\"a\":1,\"b\":2}"},
        {"{\"a\": 1, \"b\": 2} ~> |$|{\"a\": 3}, \"b\"|", "null", "{\"a\":3}"},
        {"{\"a\": {\"b\": 1}} ~> |a|{\"c\": 2}|", "null", "{\"a\":{\"b\":1,\"c\":2}}"},
        {"{\"a\": 0.30000000000000004} ~> |$|{}|", "null", "{\"a\":0.30000000000000004}"},
        {"[o ~> |$|{\"b\": 2}|, o]", "{\"o\": {\"a\": 1}}", "[{\"a\":1,\"b\":2},{\"a\":1}]"},
        {"[$$ ~> |items|{\"q\": p * 10}, \"p\"|, $$]", "{\"items\": [{\"p\": 1}, {\"p\": 2}]}",
         "[{\"items\":[{\"q\":10},{\"q\":20}]},{\"items\":[{\"p\":1},{\"p\":2}]}]"},
        // What the pattern reaches outside the copy stays as it is.
        {"($t := {\"a\": 1} ~> |$$|{\"x\": 1}|; [$t, $$])", "{\"b\": 2}", "[{\"a\":1},{\"b\":2}]"},
        {"($o := {\"k\": 1}; $t := {\"a\": 1} ~> |[$, $o]|{\"x\": 1}|; [$t, $o])", "null",
         "[{\"a\":1,\"x\":1},{\"k\":1}]"},
    };
    // The input "null" used by several rows is a real input holding null, not the lack of one.
    for (const auto& c : cases) EXPECT_EQ(eval_text(c.expr, b, {}, c.input), c.result) << c.expr;
}

TEST(Transforms, Failures) {
    Host clone;
    Bindings b = with_host_clone(clone);
    const struct {
        const char* expr;
        const char* code;
        const char* message;
    } cases[] = {
        {"{\"a\": 1} ~> |$|5|", "T2011",
         "The insert/update clause of the transform expression must evaluate to an object: 5"},
        {"{\"a\": 1} ~> |$|{}, 5|", "T2012",
         "The delete clause of the transform expression must evaluate to a string or array of strings: 5"},
        {"{\"a\": 1} ~> |$|{\"me\": [$]}|", "U1001", "The transform would make an object contain itself"},
        {"5 ~> |$|{}|", "T0410", "Argument 1 of function undefined does not match function signature"},
    };
    // The first two rows fail on a clause of the wrong type, the third because the object would
    // end up inside itself, the fourth because the subject is not an object. Each error must carry
    // a position as well.
    for (const auto& c : cases) {
        auto r = evaluate(c.expr, b);
        ASSERT_FALSE(r) << c.expr;
        EXPECT_EQ(r.error().code(), c.code) << c.expr;
        EXPECT_EQ(r.error().message(), c.message) << c.expr;
        EXPECT_TRUE(r.error().position().has_value()) << c.expr;
    }
    // Errors of the clone function itself are located at the transform.
    Host failing =
        make_host([](host::JsonArgs&, host::HostCall&) -> HostResult { return std::unexpected(Error("D3001")); });
    // Bound under the same name, this function takes the place of the working clone, so the
    // transform fails while it makes its copy.
    Bindings f;
    f.function("clone", failing.function);
    auto r = evaluate("  {\"a\": 1} ~> |$|{}|", f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "D3001");
    auto span = r.error().span();
    ASSERT_TRUE(span.has_value());
    // Two spaces, the eight characters of the object, a space, the two of ~> and another space
    // make 14, the offset of the transform's first bar. The error therefore points at the
    // transform and not at the start of the expression.
    EXPECT_EQ(span->start, 14u);
}

// ---- deep recursion ----------------------------------------------------------------------------------

TEST(Recursion, DeepCallsOnASmallStack) {
    on_small_stack([] {
        // The sum is still waiting when $g calls itself, so 10000 calls are open at once. They
        // must not use up the small native stack.
        EXPECT_EQ(eval_text("($g := function($n){ $n = 0 ? 0 : 1 + $g($n - 1) }; $g(10000))"), "10000");
        // Here the recursive call is the last thing the function does, so no work waits for it.
        // This is why ten times as many rounds can finish without running into the depth limit.
        EXPECT_EQ(eval_text("($f := function($n){ $n = 0 ? 0 : $f($n - 1) }; $f(100000))"), "0");
        Options o;
        // With a limit of 3000 the same waiting recursion has to end in an orderly error long
        // before 100000, and the error reports the limit in "value".
        o.max_depth = 3000;
        auto r = evaluate("($g := function($n){ $n = 0 ? 0 : 1 + $g($n - 1) }; $g(100000))", {}, o);
        // A failed ASSERT returns only from this lambda, which works because the lambda returns
        // nothing.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "D1011");
        EXPECT_EQ(text_of(std::optional<json::Value>(*r.error().detail("value"))), "3000");
    });
}

}  // namespace
