// The host's interrupt given while a host function applies a function it received goes to that
// host function as the apply's error: a host that handles it lets the evaluation go on with its
// result (nothing of the interrupt stands: not the deadline's answer, not a read of the input it
// stopped, not the audit's stop), and one that hands it on ends the evaluation with it. On both
// kinds of evaluation: one that asks the interrupt itself, and one whose host can answer only while
// it applies a function (the interrupt then comes with each apply).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "audit/collector.hpp"
#include "eval/deadline.hpp"
#include "expression.hpp"
#include "fake_host.hpp"
#include "json_test_util.hpp"
#include "value/output.hpp"

namespace {

using namespace qivra_core;

// The host's reason to stop, as a signal gives it: once, at the first ask after it is armed.
struct Signal {
    bool armed = false;
    int asks = 0;
    int given = 0;

    host::Interrupt interrupt() { return {check, this}; }

    static std::optional<Error> check(void* self) {
        auto& s = *static_cast<Signal*>(self);
        ++s.asks;
        if (!s.armed) return std::nullopt;
        s.armed = false;
        ++s.given;
        return Error::named("KeyboardInterrupt").with(eval::kInterruptDetail, true);
    }
};

// Where the interrupt is asked: by the evaluation itself (an entry that holds what the host needs
// to answer throughout), or only within the applies, given with each.
enum class Asked { Throughout, InApplies };

// A host function that arms the signal and applies its first argument. An interrupt that ends the
// apply is handled when `handles`: by applying the second argument when it is a function, else by
// answering "caught"; otherwise it is the call's error. Any other outcome is the call's.
class Catcher final : public host::HostCallable {
public:
    Catcher(Signal& signal, Asked asked, bool handles) : signal_(signal), asked_(asked), handles_(handles) {}

    Result<std::optional<json::Value>> call(host::JsonArgs, host::HostCall& call) const override {
        signal_.armed = true;
        auto outcome = apply(call, 0);
        signal_.armed = false;
        if (outcome || !eval::interrupts(outcome.error()) || !handles_) return outcome;
        if (call.caller.arity(1)) return apply(call, 1);
        return std::optional<json::Value>(json::Value("caught"));
    }

private:
    Result<std::optional<json::Value>> apply(host::HostCall& call, std::size_t index) const {
        return call.caller.apply(index, {}, asked_ == Asked::InApplies ? signal_.interrupt() : host::Interrupt());
    }

    Signal& signal_;
    Asked asked_;
    bool handles_;
};

std::shared_ptr<host::HostFunction> catcher(Signal& signal, Asked asked, bool handles) {
    auto f = std::make_shared<host::HostFunction>();
    f->callable = std::make_shared<Catcher>(signal, asked, handles);
    f->arity = 2;
    return f;
}

// The input, or its bindings: {"big": [1, 1, ...], "wide": {"k0": 1, "k1": 1, ...}}, each of kBig
// members, levels read under the poll that an ask of the interrupt stops.
constexpr std::size_t kBig = 20000;
json::Value big_input() {
    json::Array ones;
    json::Object wide;
    for (std::size_t i = 0; i < kBig; ++i) {
        ones.push_back(json::Value(1));
        wide.insert(json::Key(std::string_view("k" + std::to_string(i))), json::Value(1));
    }
    json::Object o;
    o.insert("big", json::Value(std::move(ones)));
    o.insert("wide", json::Value(std::move(wide)));
    return json::Value(std::move(o));
}

// How the evaluation runs: with `big` bound, over live host input, or audited over JSON input.
enum class Road { Bound, LiveInput, Audited };

const char* name(Road r) {
    switch (r) {
        case Road::Bound: return "bound";
        case Road::LiveInput: return "live input";
        case Road::Audited: return "audited";
    }
    return "";
}

// The outcome as text ("error CODE" for an error), and for an audit whether its record closed
// without an error.
struct Outcome {
    std::string text;
    bool record_clean = true;
};

std::string text_of(const Result<std::optional<json::Value>>& r) {
    if (!r) return "error " + std::string(r.error().code());
    if (!*r) return "undefined";
    Text t;
    json::write(t, **r, false);
    return std::string(t);
}

Outcome run(std::string_view expr, Road road, Asked asked, Signal& signal, bool handles) {
    auto compiled = Expression::compile(expr);
    EXPECT_TRUE(compiled.has_value()) << expr;
    if (!compiled) return {};
    Bindings b;
    b.function("c", catcher(signal, asked, handles));
    b.function("u", catcher(signal, asked, false));  // hands every interrupt on
    Options o;
    if (asked == Asked::Throughout) o.interrupt = signal.interrupt();
    switch (road) {
        case Road::Bound: {
            const json::Value input = big_input();
            for (const auto& member : input.as_object()) b.value(member.key.view(), member.value);
            return {text_of(compiled->evaluate_with(b, o))};
        }
        case Road::LiveInput: {
            test::FakeHost source(big_input());
            source.steps = true;
            value::JsonBuilder builder;
            return {text_of(compiled->evaluate_source_to(source, b, o, builder))};
        }
        case Road::Audited: {
            auto run = compiled->evaluate_audited(std::make_shared<const json::Value>(big_input()), b, o,
                                                  audit::AuditLevel::Decisions, audit::CaptureLimits{});
            return {text_of(run.result), !run.audit.header.error.has_value() && run.audit.root.has_value()};
        }
    }
    return {};
}

// $big and $wide of the road: the bindings, or the input's fields.
std::string on_road(std::string expr, Road road) {
    if (road == Road::Bound) return expr;
    for (std::size_t at = 0; (at = expr.find('$', at)) != std::string::npos; at += 3)
        if (expr.compare(at, 4, "$big") == 0 || expr.compare(at, 5, "$wide") == 0) expr.replace(at, 1, "$$.");
    return expr;
}

// Work that the interrupt ends long before it would end by itself.
constexpr const char* kLoop = "function(){ ($l := function($n){ $n = 3000000 ? 'ran out' : $l($n + 1) }; $l(0)) }";

TEST(HandedInterrupt, AHostThatHandlesItLetsTheEvaluationGoOnAndOneThatHandsItOnEndsIt) {
    const std::string loop = kLoop;
    const struct {
        std::string expr;
        bool handles;
        const char* result;
    } cases[] = {
        {"$c(" + loop + ") & '!'", true, "\"caught!\""},
        {"$c(" + loop + ") & '!'", false, "error KeyboardInterrupt"},
        // Applied again after the interrupt: nothing of it stands in the way.
        {"$c(" + loop + ", function(){ 5 }) + 1", true, "6"},
        {"$c(" + loop + ", function(){ $sum($big) })", true, "20000"},
        // Handed on by an inner host function, handled by the outer one.
        {"[$c(function(){ $u(" + loop + ") }), 2]", true, "[\"caught\",2]"},
        {"[$c(function(){ $u(" + loop + ") }), 2]", false, "error KeyboardInterrupt"},
        // The interrupt stops the read of a long level of the input: the level is read in full
        // once the evaluation goes on.
        {"[$c(function(){ $sum($big) }), $count($big), $sum($big)]", true, "[\"caught\",20000,20000]"},
        {"[$c(function(){ $sum($big) }), $count($big)]", false, "error KeyboardInterrupt"},
        {"[$c(function(){ $sum($big.($ + 1)) }), $sum($big.($ + 1))]", true, "[\"caught\",40000]"},
        {"[$c(function(){ $sum($wide.*) }), $count($keys($wide)), $sum($wide.*)]", true, "[\"caught\",20000,20000]"},
    };
    for (Asked asked : {Asked::Throughout, Asked::InApplies})
        for (Road road : {Road::Bound, Road::LiveInput, Road::Audited})
            for (const auto& c : cases) {
                Signal signal;
                const std::string expr = on_road(c.expr, road);
                const Outcome out = run(expr, road, asked, signal, c.handles);
                SCOPED_TRACE(expr + " (" + name(road) + (asked == Asked::Throughout ? ", asked throughout)" : ")"));
                EXPECT_EQ(out.text, c.result);
                EXPECT_EQ(signal.given, 1);
                EXPECT_TRUE(out.record_clean || !c.handles);
            }
}

// A host function that applies its argument with the interrupt of `signal` (or none) and counts
// the asks made meanwhile.
class Counting final : public host::HostCallable {
public:
    Counting(Signal& signal, bool gives) : signal_(signal), gives_(gives) {}
    Result<std::optional<json::Value>> call(host::JsonArgs, host::HostCall& call) const override {
        const int before = signal_.asks;
        auto outcome = call.caller.apply(0, {}, gives_ ? signal_.interrupt() : host::Interrupt());
        asks += signal_.asks - before;
        return outcome;
    }
    mutable int asks = 0;

private:
    Signal& signal_;
    bool gives_;
};

// An interrupt given with an apply is asked only while an apply runs, as often as the evaluation's
// own would be there; the work before, between and after the applies asks nothing.
TEST(HandedInterrupt, OneGivenWithAnApplyIsAskedOnlyWhileItRuns) {
    const char* work = "$sum([1..300000].($ % 7))";
    const std::string expr =
        std::string("[") + work + ", $h(function(){ " + work + " }), " + work + ", $h(function(){ 1 }), " + work + "]";
    auto compiled = Expression::compile(expr);
    ASSERT_TRUE(compiled);
    int in_applies[2] = {};
    int all[2] = {};
    for (bool own : {false, true}) {
        Signal signal;
        auto counting = std::make_shared<Counting>(signal, !own);
        auto f = std::make_shared<host::HostFunction>();
        f->callable = counting;
        f->arity = 1;
        Bindings b;
        b.function("h", f);
        Options o;
        if (own) o.interrupt = signal.interrupt();
        EXPECT_EQ(text_of(compiled->evaluate_with(b, o)), "[899998,899998,899998,1,899998]") << own;
        in_applies[own] = counting->asks;
        all[own] = signal.asks;
    }
    EXPECT_GT(in_applies[0], 0);
    EXPECT_EQ(all[0], in_applies[0]);
    EXPECT_NEAR(in_applies[0], in_applies[1], 1);
    EXPECT_GT(all[1], 3 * in_applies[1]);
}

}  // namespace
