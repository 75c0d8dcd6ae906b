// The evaluation entry points: limits and time, cancellation, input read failures, bindings, and
// deep expressions on a small stack.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "expression.hpp"
#include "fake_host.hpp"
#include "json_test_util.hpp"
#include "run.hpp"
#include "test_support.hpp"
#include "value/host.hpp"
#include "value/lazy.hpp"

namespace {

using namespace qivra_core;
using value::Value;

// A whole input read from a JSON value, or a failure.
class TestSource : public value::Source {
public:
    explicit TestSource(std::optional<json::Value> input, std::optional<Text> failure = std::nullopt)
        : input_(std::move(input)), failure_(std::move(failure)) {}
    std::expected<void, Text> read(value::Sink& sink) override {
        if (failure_) return std::unexpected(*failure_);
        if (!input_) return {};
        auto owner = std::make_shared<const json::Value>(*input_);
        sink.push(Value::lazy(value::JsonRef{owner, owner.get()}, Rc<value::Shared>::share(&sink.owner())));
        return {};
    }

private:
    std::optional<json::Value> input_;
    std::optional<Text> failure_;
};

Result<std::optional<json::Value>> run(std::string_view text, value::Source& source, const Options& options = {},
                                       const Bindings& bindings = {}) {
    auto e = Expression::compile(text);
    if (!e) return std::unexpected(e.error());
    value::JsonBuilder builder;
    return e->evaluate_source_to(source, bindings, options, builder);
}

Result<std::optional<json::Value>> run(std::string_view text, const Options& options = {}) {
    TestSource none(std::nullopt);
    return run(text, none, options);
}

constexpr const char* kBusy = "($f := function($n){ $n = 0 ? 0 : $f($n - 1) }; [1..200].$f(1000000))";

TEST(EvalLimits, TimeoutStopsABusyExpression) {
    Options o;
    o.timeout = Timeout{0, 5000000};
    auto r = run(kBusy, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "D1012");
    EXPECT_EQ(*r.error().detail("value"), json::Value(5));
    EXPECT_EQ(r.error().message(), "Evaluation timeout after 5 milliseconds. Check for infinite loop");
}

// A call's time limit counts from the start it is given (where a host's call entered), on every
// road of the core: the plan, the evaluator, evaluation without input and audited evaluation. Given
// a start an hour ago, each ends with D1012 however short its own part.
TEST(EvalLimits, TheTimeLimitCountsFromTheCallsStart) {
    std::string text = "{\"a\": [";
    for (int i = 0; i < 20000; ++i) text += std::string(i ? "," : "") + "{\"k\": 2, \"v\": " + std::to_string(i) + "}";
    text += "]}";
    const json::Value input = test::parse_json(text);
    const struct {
        const char* expr;
        bool planned;
    } cases[] = {
        {"a[k > 1].v", true},         // a plan: it polls every 4096 items
        {"$count(a[k > 1])", false},  // the evaluator
    };
    Options fresh;
    fresh.timeout = Timeout{60, 0};
    fresh.started = std::chrono::steady_clock::now();
    Options late = fresh;
    late.started = *fresh.started - std::chrono::hours(1);
    auto code = [](const auto& r) { return r ? std::string("a value") : std::string(r.error().code()); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        auto compiled = Expression::compile(c.expr);
        ASSERT_TRUE(compiled);
        EXPECT_EQ(compiled->plan() != nullptr, c.planned);
        auto on_values = [&](const Options& options) {
            return compiled->evaluate_prepared(Value::from_json(input), Bindings{}, options,
                                               [](const Value& v, std::uint64_t limit, value::Poll* poll) {
                                                   return to_json(output::Output{v, limit, nullptr, poll});
                                               });
        };
        auto audited = [&](const Options& options) {
            return compiled
                ->evaluate_audited(std::make_shared<const json::Value>(input), Bindings{}, options,
                                   audit::AuditLevel::Decisions, audit::CaptureLimits{})
                .result;
        };
        EXPECT_EQ(code(on_values(fresh)), "a value");
        EXPECT_EQ(code(on_values(late)), "D1012");
        EXPECT_EQ(code(audited(fresh)), "a value");
        EXPECT_EQ(code(audited(late)), "D1012");
    }
    EXPECT_EQ(code(run("1 + 1", late)), "D1012");
    EXPECT_EQ(code(Expression::compile("1 + 1")->evaluate_with(Bindings{}, late)), "D1012");
}

// An input array whose one read takes 20 ms and gives the item "x": time passes with no step of
// the evaluation's poll, as in any long piece of work between two steps.
class SlowArray final : public value::Source {
public:
    std::expected<void, Text> read(value::Sink& sink) override {
        sink.owner().host_ops = &kOps;
        sink.push(value::host_array(this, sink.owner(), nullptr));
        return {};
    }

private:
    static void release(void*) noexcept {}
    static std::expected<void, Text> read_whole(value::HostNode&, value::Sink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sink.push(Value::string("x"));
        return {};
    }
    static std::expected<bool, Text> read_field(value::HostNode&, std::string_view, value::Sink&) { return false; }
    static bool read_chain(value::HostNode&, std::span<const std::string_view>, value::ChainCounts*, value::Sink&) {
        return false;
    }
    static constexpr value::HostOps kOps{release, read_whole, read_field, read_chain};
};

// An outcome that comes after the limit is the limit's error, an error as a value: nothing made
// past the limit is handed back, whatever went wrong meanwhile.
TEST(EvalLimits, AnErrorThatComesAfterTheLimitIsItsError) {
    const struct {
        const char* expr;
        const char* own;  // without a limit
    } cases[] = {
        {"$[0]", "a value"},
        {"$[0] + 1", "T2001"},
        {"$error($[0])", "D3137"},
        {"$[0].$number()", "D3030"},
    };
    auto code = [](const auto& r) { return r ? std::string("a value") : std::string(r.error().code()); };
    for (const auto& c : cases) {
        SlowArray unlimited;
        EXPECT_EQ(code(run(c.expr, unlimited)), c.own) << c.expr;
        Options o;
        o.timeout = Timeout{0, 5'000'000};  // 5 ms
        o.started = std::chrono::steady_clock::now();
        SlowArray slow;
        EXPECT_EQ(code(run(c.expr, slow, o)), "D1012") << c.expr;
    }
}

// A host function that takes longer than the limits it is called under.
class Dawdle final : public host::HostCallable {
public:
    Result<std::optional<json::Value>> call(host::JsonArgs, host::HostCall&) const override {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return json::Value(1);
    }
};

// Work after the last poll can carry a run past its limit (here a host call as the last step;
// in practice letting go of a long array): a result that comes after the limit is its error, on
// the evaluator's road and audited alike.
TEST(EvalLimits, AResultThatComesAfterTheLimitIsItsError) {
    auto dawdle = std::make_shared<host::HostFunction>();
    dawdle->callable = std::make_shared<const Dawdle>();
    Bindings bindings;
    bindings.function("dawdle", dawdle);
    auto compiled = Expression::compile("$dawdle()");
    ASSERT_TRUE(compiled);
    Options options;
    options.timeout = Timeout{0, 5'000'000};  // 5 ms
    auto direct = compiled->evaluate_with(bindings, options);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().code(), "D1012");
    auto audited =
        compiled->evaluate_audited(nullptr, bindings, options, audit::AuditLevel::Decisions, audit::CaptureLimits{});
    ASSERT_FALSE(audited.result);
    EXPECT_EQ(audited.result.error().code(), "D1012");
    options.timeout = Timeout{60, 0};
    EXPECT_EQ(compiled->evaluate_with(bindings, options).value(), json::Value(1));
}

TEST(EvalLimits, CancelFlag) {
    auto flag = std::make_shared<std::atomic<bool>>(true);
    Options o;
    o.cancel = flag;
    auto r = run("1 + 1", o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "U1003");
    EXPECT_EQ(r.error().message(), "The evaluation was cancelled");
    // A passed time limit is reported before a cancellation.
    o.timeout = Timeout{0, 0};
    auto both = run(kBusy, o);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().code(), "D1012");
    flag->store(false);
    o.timeout.reset();
    EXPECT_EQ(run("1 + 1", o).value(), json::Value(2));
}

TEST(EvalLimits, DepthCountsNestedNodes) {
    Options o;
    o.max_depth = 3;
    EXPECT_TRUE(run("((1))", o));
    auto deeper = run("(((1)))", o);
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().code(), "D1011");
    EXPECT_EQ(*deeper.error().detail("value"), json::Value(3));
    o.max_depth = 0;
    EXPECT_EQ(run("1", o).error().code(), "D1011");
}

TEST(EvalInput, ReadFailures) {
    TestSource failing(std::nullopt, Text("boom"));
    auto r = run("1", failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "U1004");
    EXPECT_EQ(r.error().message(), "The input could not be read: boom");
    // A host container that fails while the result is written still turns the outcome into U1004.
    test::FakeHost later(test::parse_json(R"({"a": 1})"));
    later.fail_with = Text("boom");
    auto written = run("$", later);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "The input could not be read: boom");
    auto read = run("a", later);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), "U1004");
    EXPECT_EQ(read.error().message(), "The input could not be read: boom");
}

TEST(EvalFrames, FunctionsThatHoldTheirOwnFrameAreReleased) {
    // Each function is bound in the frame it closes over, so that frame and the function hold each
    // other; the frame also holds an input container. Whether the frame ends with its scope, escapes
    // in the result, or is held twice, the host gets every container back once the call is over.
    const struct {
        const char* expr;
        const char* result;
    } cases[] = {
        {"($x := a; $f := function(){ $x }; $f().b)", "1"},
        {"($x := a; $f := function(){ $x }; $g := $f; $g().b)", "1"},
        {"($x := a; $f := function(){ $x }; [$f().b, $f])", "[1, null]"},
        {"($x := a; $f := function(){ $x }; {\"f\": $f}).f().b", "1"},
        {"($t := | a | {\"c\": $$.a.b} |; $t($)).a.c", "1"},
        {"$sum([1..50].(($x := $$.a; $f := function($n){ $n = 0 ? $x.b : $f($n - 1) }; $f(3))))", "50"},
        {"$map(l, function($v){ ($w := $v; $f := function(){ $w.v }; $f()) })", "[1, 2]"},
        {"$count(l@$v.$v.v)", "2"},
    };
    for (const auto& c : cases) {
        test::FakeHost host(test::parse_json(R"({"a": {"b": 1}, "l": [{"v": 1}, {"v": 2}]})"));
        auto r = run(c.expr, host);
        ASSERT_TRUE(r) << c.expr << ": " << r.error().message();
        EXPECT_EQ(r->value_or(json::Value()), test::parse_json(c.result)) << c.expr;
        EXPECT_EQ(host.held(), 0u) << c.expr;
    }
}

// Counts the trees compiled from texts during an evaluation and those let go of.
class CompileCounter final : public audit::QuietTracer {
public:
    int compiled_trees = 0;
    int released_trees = 0;
    void compiled(const ast::Ast&) override { ++compiled_trees; }
    void released(std::shared_ptr<const ast::Ast>) override { ++released_trees; }
};

TEST(EvalText, TablesOfTextsAreCompiledOnceOrTwiceWhileTheyFitTheCache) {
    // New trees wait in 5 MiB, trees asked for again stay in 32 MiB: the rules of a table asked for
    // in turn are compiled once each when the new trees hold them all, twice (then no more) when the
    // reused ones do, and at every use beyond. A text of 300 terms makes a tree of some 350 KiB.
    const std::string heavy = "$join([1..300].('$'), ' + ') & ' + ' & $string($)";
    const auto rounds = [&](int texts, int times) {
        return "$sum([1.." + std::to_string(texts * times) + "].($ % " + std::to_string(texts) + " + 1).$eval(" +
               heavy + "))";
    };
    const struct {
        std::string expr;
        double result;
        int fewest;  // compiles
        int most;
        bool pushed_out;  // trees left the cache
    } cases[] = {
        {"$sum([1..1000].$eval('$ * 2'))", 1001000, 1, 1, false},
        {"$sum([1..3].($sum([1..40].$eval($string($) & ' + 1'))))", 3 * 860, 40, 40, false},
        // 1..40 then 40..1.
        {"$sum($append([1..40], $reverse([1..40])).$eval($string($) & ' + 1'))", 2 * 860, 40, 40, false},
        // A thousand rules, three times over.
        {"$sum([1..3000].$eval('$ > ' & $string($ % 1000) & ' ? 1 : 0'))", 2001, 1000, 1000, false},
        {rounds(10, 3), 3 * 301 * 55, 10, 10, false},
        // Some 14 MiB: three rounds or six, each text compiled at most twice.
        {rounds(40, 3), 3 * 301 * 820, 41, 80, true},
        {rounds(40, 6), 6 * 301 * 820, 41, 80, true},
        // Some 100 MiB.
        {rounds(300, 2), 2 * 301 * 45150, 600, 600, true},
    };
    int compiled_in_three_rounds = 0;
    for (const auto& c : cases) {
        auto compiled = Expression::compile(c.expr);
        ASSERT_TRUE(compiled) << c.expr;
        for (const bool traced : {false, true}) {
            CompileCounter counter;
            detail::Run run(compiled->ast(), Options(), Rc<value::Shared>(), traced ? &counter : nullptr);
            Result<Value> r = run.evaluate(Value(), Bindings());
            ASSERT_TRUE(r) << c.expr;
            EXPECT_EQ(r->as_number(), c.result) << c.expr;
            if (!traced) continue;
            EXPECT_GE(counter.compiled_trees, c.fewest) << c.expr;
            EXPECT_LE(counter.compiled_trees, c.most) << c.expr;
            // A tree that left the cache is handed to the tracer.
            EXPECT_EQ(counter.released_trees > 0, c.pushed_out) << c.expr;
            if (c.expr == rounds(40, 3)) {
                compiled_in_three_rounds = counter.compiled_trees;
            } else if (c.expr == rounds(40, 6)) {
                EXPECT_EQ(counter.compiled_trees, compiled_in_three_rounds);
            }
        }
    }
}

// `texts` rules taken in turn, `rounds` times over: small ones ("$ * 2 + 7", a tree of some 2.9 KB)
// or of 300 terms ("$ + $ + ... + 7", some 350 KiB).
std::string rules_in_turn(int texts, int rounds, bool heavy) {
    const std::string text = heavy ? "$join([1..300].('$'), ' + ') & ' + ' & $string($)" : "'$ * 2 + ' & $string($)";
    return "$sum([1.." + std::to_string(texts * rounds) + "].($ % " + std::to_string(texts) + ").$eval(" + text + "))";
}

// The trees compiled and let go of by one evaluation.
CompileCounter count_compiles(const std::string& expr) {
    CompileCounter counter;
    auto compiled = Expression::compile(expr);
    EXPECT_TRUE(compiled) << expr;
    if (!compiled) return counter;
    detail::Run run(compiled->ast(), Options(), Rc<value::Shared>(), &counter);
    EXPECT_TRUE(run.evaluate(Value(), Bindings())) << expr;
    return counter;
}

TEST(EvalText, TablesPastTheWindowOrTheCacheKeepBeingFoundInTheCache) {
    // The cache holds 49 MiB of trees: 5 in a window of new ones, 44 in the main part. A table past
    // the window is compiled twice, then found; past the whole cache, the main part keeps the same
    // part of it round after round, where the least recently used would be pushed out just before
    // it is asked for again. Counted between round 3 and round 5.
    const struct {
        int texts;
        bool heavy;
        int most_each_round;  // compiles in a round, once the cache has settled
    } cases[] = {
        {8000, false, 0},       // 23 MB
        {55, true, 0},          // 19 MB
        {100, true, 0},         // 35 MB
        {24000, false, 12000},  // 69 MB
        {300, true, 200},       // 105 MB
    };
    for (const auto& c : cases) {
        const int third = count_compiles(rules_in_turn(c.texts, 3, c.heavy)).compiled_trees;
        const int fifth = count_compiles(rules_in_turn(c.texts, 5, c.heavy)).compiled_trees;
        EXPECT_LE(third, 3 * c.texts) << c.texts;
        EXPECT_LE(fifth - third, 2 * c.most_each_round) << c.texts << (c.heavy ? " heavy" : " small");
    }
}

TEST(EvalText, ALoopOfNewTextsKeepsTheWindowAlone) {
    // 100,000 texts asked for once each: the trees kept are those of the window's 5 MiB (2,900 of
    // some 1.8 KB); a text read as one pushed out lately (one in some 4,000) may join the main part.
    const CompileCounter counter = count_compiles("$sum([1..100000].$eval($string($) & ' + 1'))");
    EXPECT_EQ(counter.compiled_trees, 100000);
    EXPECT_LE(counter.compiled_trees - counter.released_trees, 3000);
}

TEST(EvalInput, ArrayInputIsWrappedButRootInputIsNot) {
    TestSource input(test::parse_json("[1,2,3]"));
    EXPECT_EQ(run("$", input).value(), test::parse_json("[1,2,3]"));
    EXPECT_EQ(run("$$", input).value(), test::parse_json("[1,2,3]"));
    EXPECT_EQ(run("$[1]", input).value(), json::Value(2));
}

TEST(EvalBindings, ValuesAndFunctionsByName) {
    Bindings b;
    b.value("x", json::Value(1)).value("y", json::Value(2));
    b.value("x", json::Value(3));  // replaced in place
    ASSERT_EQ(b.variables().size(), 2u);
    EXPECT_EQ(b.variables().at_position(0).key, "x");
    EXPECT_EQ(b.variables().at_position(0).value, json::Value(3));
    auto host = std::make_shared<host::HostFunction>();
    b.function("y", host);  // a name lives in one map only
    EXPECT_EQ(b.variables().size(), 1u);
    EXPECT_EQ(b.functions().size(), 1u);
    b.value("y", json::Value(4));
    EXPECT_EQ(b.functions().size(), 0u);

    // A name made by the host, its hash set as the host computed it, is found by that hash and
    // bound without a copy.
    Bindings made;
    Str name(std::string(300, 'n'));
    name.raw()->hash = hash_text(name.view());
    const StrData* data = name.raw();
    for (int i = 0; i < 10; ++i) made.value("v" + std::to_string(i), json::Value(i));
    made.function(name.view(), host);
    made.value(std::move(name), json::Value(8));
    EXPECT_EQ(made.functions().size(), 0u);
    EXPECT_EQ(made.variables().at_position(10).key.raw(), data);
    TestSource none(json::Value(0));
    EXPECT_EQ(run("$" + std::string(300, 'n') + " + $v9", none, {}, made).value(), json::Value(17));

    Bindings values;
    values.value("x", json::Value(5)).value("$", json::Value(6));
    TestSource input(json::Value(7));
    EXPECT_EQ(run("[$x, $$]", input, {}, values).value(), test::parse_json("[5,7]"));
}

TEST(EvalDeep, NestedBlocksOnASmallStack) {
    test::on_small_stack([] {
        std::string text = std::string(999, '(') + "1" + std::string(999, ')');
        auto r = run(text);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(**r, json::Value(1));
        auto too_deep = run(std::string(1000, '(') + "1" + std::string(1000, ')'));
        ASSERT_FALSE(too_deep);
        EXPECT_EQ(too_deep.error().code(), "U1001");
    });
}

TEST(EvalWith, BindingsOnly) {
    // Compiled once, evaluated with bindings only.
    auto e = Expression::compile("[1, 2]");
    ASSERT_TRUE(e);
    Options o;
    o.seed = 0;
    EXPECT_EQ(e->evaluate_with({}, o).value(), test::parse_json("[1,2]"));
}

}  // namespace

// Expression text that is not well-formed UTF-8 (only the C++ entry can be given such text) is read
// with U+FFFD for each stray byte, so no string of an evaluation is ill-formed: a regex search over
// one once read past the end of the subject.
TEST(EvalInput, IllFormedSourceTextReadsAsReplacementCharacters) {
    auto r = run("/[^x]+$/i(\"formatNumberB\xff\").match");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(**r, json::Value("formatNumberB\xef\xbf\xbd"));
    auto s = run("\"a\xc3\"");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(**s, json::Value("a\xef\xbf\xbd"));
}
