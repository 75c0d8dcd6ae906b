// The cancel flag (and so the time limit, which the same check tests) inside long single nodes:
// ranges spliced by constructors, index and focus tuples, order-by, the built-in sort, aggregates,
// and texts made from long values or joined from long texts. A tracer sets the flag as a chosen node
// finishes; nothing after that evaluates a node, so only a loop that polls the flag can notice it.
// Without the polls each of these evaluations returns its value (or its own error) instead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "eval/eval.hpp"
#include "eval/tracer.hpp"
#include "expression.hpp"
#include "functions/builtins.hpp"
#include "run.hpp"

namespace {

using namespace qivra_core;

// Sets the flag when a node whose source text is `text` finishes for the `times`-th time.
class CancelAfter final : public audit::QuietTracer {
public:
    CancelAfter(std::string_view source, std::string_view text, std::size_t times, std::atomic<bool>& flag)
        : source_(source), text_(text), times_(times), flag_(flag) {}

    void exit(const ast::Node& node, audit::Outcome) override {
        if (times_ == 0) return;
        if (source_.substr(node.span.start, node.span.end - node.span.start) != text_) return;
        if (--times_ == 0) flag_.store(true);
    }

    bool fired() const { return times_ == 0; }

private:
    std::string_view source_;
    std::string_view text_;
    std::size_t times_;
    std::atomic<bool>& flag_;
};

struct Case {
    const char* expr;
    const char* node;   // the node after which the flag is set
    std::size_t times;  // ... at its n-th finish
};

// With n = 100000 items, each loop below takes dozens of polls.
const Case kCases[] = {
    // A shared array spliced by a constructor.
    {"($a := [1..100000]; $count([$a]))", "$a", 1},
    // Index tuples made from the constructor's items, then read back.
    {"$count([1..100000]#$i)", "[1..100000]", 1},
    // Positions written into the tuples after a filter.
    {"$count([1..100000][true]#$i)", "true", 100000},
    // Order-by after its last key: numbers by the radix sort, texts by the merge passes.
    {"[1..100000]^($)[0]", "$", 100000},
    {"[1..100000]^(>$)[0]", "$", 100000},
    {"$map([1..100000], $string)^($)[0]", "$", 100000},
    // The built-in sort of numbers and of texts.
    {"$sort([1..100000])[0]", "[1..100000]", 1},
    {"$sort($map([1..100000], $string))[0]", "$map([1..100000], $string)", 1},
    // Built-ins that walk or copy one long array.
    {"$sum([1..100000])", "[1..100000]", 1},
    {"$max([1..100000])", "[1..100000]", 1},
    {"$average([1..100000])", "[1..100000]", 1},
    {"$count($reverse([1..100000]))", "[1..100000]", 1},
    {"$count($append([1..100000], [1..100000]))", "[1..100000]", 2},
    {"$count($clone([1..100000]))", "[1..100000]", 1},
    {"$boolean($map([1..100000], function($v){ 0 }))", "$map([1..100000], function($v){ 0 })", 1},
    {"0 in [1..100000]", "[1..100000]", 1},
    // Texts made from a long array.
    {"$length($string([1..100000]))", "[1..100000]", 1},
    {"$length([1..100000] & '')", "''", 1},
    {"$length($join($map([1..100000], $string), ','))", "','", 1},
    // Long texts copied into one: joined, padded, cut out, their case mapped.
    {"$length($pad('', 10000000, '-') & 'x')", "'x'", 1},
    {"$length($join(['x', $pad('', 10000000, '-')]))", "['x', $pad('', 10000000, '-')]", 1},
    {"$length($pad($pad('', 10000000, '-'), -10000001, 'é'))", "'é'", 1},
    {"$length($substring($pad('', 10000000, '-'), 1))", "1", 1},
    {"$length($uppercase($pad('', 10000000, 'a')))", "$pad('', 10000000, 'a')", 1},
};

TEST(LongLoops, CancelFlagStopsTheLoopAfterTheLastNode) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.expr);
        auto compiled = Expression::compile(c.expr);
        ASSERT_TRUE(compiled);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        Options options;
        options.cancel = flag;
        CancelAfter tracer(c.expr, c.node, c.times, *flag);
        detail::Run run(compiled->ast(), options, Rc<value::Shared>(), &tracer);
        auto r = run.evaluate(value::Value(), Bindings{});
        EXPECT_TRUE(tracer.fired());
        EXPECT_EQ(r ? std::string("a value") : std::string(r.error().code()), "U1003");
    }
}

// Counts the checks that a poll makes once a tracer has fired, passing each on to the poll's own.
struct CountAfter {
    explicit CountAfter(value::Poll& poll, const CancelAfter& tracer) noexcept
        : check(poll.check), context(poll.context), tracer(tracer) {
        poll.check = [](void* self) {
            CountAfter& c = *static_cast<CountAfter*>(self);
            if (c.tracer.fired()) ++c.after;
            return c.check(c.context);
        };
        poll.context = this;
    }
    std::optional<Error> (*check)(void*);
    void* context;
    const CancelAfter& tracer;
    std::size_t after = 0;
};

// Order-by once its last key is known: the sort that follows stops at its first poll after the
// flag instead of running to its end and looking once. Counted in polls rather than measured in
// time: without the flag the sort polls many times after its last key; with it the first poll
// after the flag is the last one made.
TEST(LongLoops, OrderByStopsSoonAfterItsLastKey) {
    // Each with the number of times a "$" node finishes: the last is the last key.
    const std::pair<const char*, std::size_t> cases[] = {
        {"[1..1000000].(1000000 - $)^($)[0]", 2000000},
        {"$map([1..300000], $string)^($)[0]", 300000},
    };
    for (const auto& [expr, times] : cases) {
        SCOPED_TRACE(expr);
        auto compiled = Expression::compile(expr);
        ASSERT_TRUE(compiled);
        // The polls made from the last key to the end, with the flag set then or not.
        auto after_last_key = [&, expr = expr, times = times](bool cancel) {
            auto flag = std::make_shared<std::atomic<bool>>(false);
            std::atomic<bool> unused{false};
            Options options;
            options.cancel = flag;
            CancelAfter tracer(expr, "$", times, cancel ? *flag : unused);
            detail::Run run(compiled->ast(), options, Rc<value::Shared>(), &tracer);
            CountAfter counted(run.evaluator.poller(), tracer);
            auto r = run.evaluate(value::Value(), Bindings{});
            EXPECT_TRUE(tracer.fired());
            EXPECT_EQ(r ? std::string("a value") : std::string(r.error().code()), cancel ? "U1003" : "a value");
            return counted.after;
        };
        EXPECT_GE(after_last_key(false), 10u);
        EXPECT_EQ(after_last_key(true), 1u);
    }
}

// The wildcard and the descendants of one long value, called when the time limit has passed.
TEST(LongLoops, WildcardAndDescendantsPollTheTimeLimit) {
    Options options;
    options.timeout = Timeout{0, 1000000};  // 1 ms
    eval::Evaluator evaluator(options, functions::table(), Rc<value::Shared>(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    value::Items items;
    for (int i = 0; i < 100000; ++i) items.push_back(value::Value::number(i));
    const value::Value long_array = value::Value::array_with_flags(items, 0);
    value::Entries entries;
    entries.insert(Str("a"), long_array);
    const value::Value holder = value::Value::object(std::move(entries));
    auto code = [](const Result<value::Value>& r) {
        return r ? std::string("a value") : std::string(r.error().code());
    };
    for (const value::Value* v : {&long_array, &holder}) {
        EXPECT_EQ(code(evaluator.wildcard(*v)), "D1012");
        EXPECT_EQ(code(evaluator.descendants(*v)), "D1012");
    }
}

// The same with the flag set by another thread while the evaluation runs: each of these ends soon
// after, however far it is from its end.
TEST(LongLoops, CancelFromAnotherThread) {
    const char* const expressions[] = {
        "$count([1..10000000]#$i)", "$count([1..10000000]@$v.$v)", "[1..10000000]^($)[0]",
        "$sort([1..10000000])[0]",  "[1..10000000] <= 1",
    };
    for (const char* expr : expressions) {
        SCOPED_TRACE(expr);
        auto compiled = Expression::compile(expr);
        ASSERT_TRUE(compiled);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        Options options;
        options.cancel = flag;
        std::chrono::steady_clock::time_point set_at;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            set_at = std::chrono::steady_clock::now();
            flag->store(true);
        });
        Result<std::optional<json::Value>> r = compiled->evaluate_with(Bindings{}, options);
        const auto ended = std::chrono::steady_clock::now();
        canceller.join();
        EXPECT_EQ(r ? std::string("a value") : std::string(r.error().code()), "U1003");
        // Generous: the machine may be busy. Running on to the end takes seconds.
        EXPECT_LT(std::chrono::duration<double>(ended - set_at).count(), 1.5);
    }
}

}  // namespace

namespace {

// The host's interrupt is given once (a signal's handler runs once), yet every later ask of the
// deadline gives it again: work that took the first answer for a failure of its own and went on
// (a read of the input, which reads as empty) still ends at the next ask.
TEST(LongLoops, AnInterruptGivenOnceStandsForEveryLaterAsk) {
    int asked = 0;
    Options options;
    options.interrupt.context = &asked;
    options.interrupt.check = [](void* context) -> std::optional<Error> {
        if (++*static_cast<int*>(context) != 2) return std::nullopt;
        return Error::named("KeyboardInterrupt").with(eval::kInterruptDetail, true);
    };
    const eval::Deadline deadline(options);
    value::Poll poll = deadline.poll();
    EXPECT_FALSE(poll.ask());
    for (int i = 0; i < 3; ++i) {
        auto stop = poll.ask();
        ASSERT_TRUE(stop) << i;
        EXPECT_EQ(stop->code(), "KeyboardInterrupt");
        EXPECT_TRUE(eval::interrupts(*stop));
    }
    EXPECT_EQ(asked, 2);  // the host is not asked again
}

}  // namespace
