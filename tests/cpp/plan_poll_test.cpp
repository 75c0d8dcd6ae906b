// The time limit and the cancel flag inside a plan's own loops once its walk over the input is
// done: the sort (numbers, texts, several terms), the items taken in sorted order and the steps
// after the sort. A view sets the flag as the runner reads the last item of the input's list;
// from there on only a loop that steps the poll can notice it. Counted in polls and results, not
// measured in time: without the flag the run polls many times after its last item; with it the
// first poll after the flag is the last one made, inside the sort.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>

#include "expression.hpp"
#include "plan/attempt.hpp"
#include "plan/values.hpp"

namespace {

using namespace qivra_core;
using value::Value;

// The core's values as a plan's host (results made of values), setting `flag` when item `last` of
// a list is read.
class FlagAtItem final : public plan::ValueReader {
public:
    using Out = Value;
    static constexpr bool kBudgets = false;

    FlagAtItem(const plan::Plan& plan, std::size_t last, std::atomic<bool>* flag) noexcept
        : ValueReader(plan), last_(last), flag_(flag) {}

    bool at(const Value& list, std::size_t k, Value& out) {
        if (k == last_ && !fired_) {
            fired_ = true;
            if (flag_) flag_->store(true);
        }
        return ValueReader::at(list, k, out);
    }
    bool emit(const Value& item, const value::Scalar&, Value& out) const {
        if (fired_) ++emitted_after_;
        out = item;
        return true;
    }
    bool constant(std::uint32_t, const value::Scalar& s, Value& out) const {
        out = plan::value_of(s);
        return true;
    }
    bool begin_object(Value& out, std::size_t) const {
        out = Value::object();
        return true;
    }
    bool put(Value& object, std::uint32_t key, Value&& value) const {
        object.as_object().borrow_mut().push_unique(Str(std::string_view(plan_.keys[key])), std::move(value));
        return true;
    }

    bool fired() const noexcept { return fired_; }
    // The results emitted once the last item was read: none before the sort has ended.
    std::size_t emitted_after() const noexcept { return emitted_after_; }

private:
    std::size_t last_;
    std::atomic<bool>* flag_;
    bool fired_ = false;
    mutable std::size_t emitted_after_ = 0;
};

// {"a": [{"k": number, "t": text, "v": i}, ...]} with n items whose keys repeat and go down.
Value orders(std::size_t n) {
    value::Items items;
    items.reserve(n);
    const Str k("k"), t("t"), v("v");
    for (std::size_t i = 0; i < n; ++i) {
        value::Entries e;
        e.push_unique(k, Value::number(static_cast<double>((n - i) % 9973) - 4000.5));
        e.push_unique(t, Value::string("t" + std::to_string((n - i) % 7919)));
        e.push_unique(v, Value::number(static_cast<double>(i)));
        items.push_back(Value::object(std::move(e)));
    }
    value::Entries root;
    root.push_unique(Str("a"), Value::array_with_flags(std::move(items), 0));
    return Value::object(std::move(root));
}

// The check of the runs below: U1003 once the flag is set, counting the checks made once the view
// has read the last item.
struct Watch {
    std::atomic<bool> flag{false};
    const FlagAtItem* view = nullptr;
    std::size_t after = 0;
};

std::optional<Error> cancelled(void* context) {
    Watch& w = *static_cast<Watch*>(context);
    if (w.view && w.view->fired()) ++w.after;
    if (w.flag.load()) return Error("U1003");
    return std::nullopt;
}

TEST(PlanPoll, SortAndTheStepsAfterItStopSoonAfterTheLastItem) {
    const struct {
        const char* expr;
        std::size_t n;
    } cases[] = {
        {"a^(k).v", 1000000},     // numbers: the radix sort
        {"a^(>t).v", 300000},     // texts: the merge passes
        {"a^(t, >k).v", 200000},  // two terms: the merge sort of the comparisons
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        auto compiled = Expression::compile(c.expr);
        ASSERT_TRUE(compiled);
        const plan::Plan* plan = compiled->plan();
        ASSERT_NE(plan, nullptr);
        const Value input = orders(c.n);
        const Options options;
        std::vector<value::Scalar> none;
        const plan::Limits limits(options);
        // The polls made and the results emitted from the read of the last item to the end of the run,
        // with the flag set then or not.
        auto after_last_item = [&](bool cancel) {
            Watch watch;
            value::Poll poll;
            poll.check = cancelled;
            poll.context = &watch;
            FlagAtItem view(*plan, c.n - 1, cancel ? &watch.flag : nullptr);
            watch.view = &view;
            Vec<Value> parts;
            plan::Runner<FlagAtItem> runner(*plan, view, none, limits, poll, parts);
            const plan::Ending ending = runner.run(input);
            EXPECT_TRUE(view.fired());
            if (cancel) {
                EXPECT_EQ(ending, plan::Ending::Stopped);
                EXPECT_EQ(runner.stop() ? std::string(runner.stop()->code()) : "", "U1003");
            } else {
                EXPECT_EQ(ending, plan::Ending::Done);
                EXPECT_EQ(parts.size(), c.n);
            }
            return std::pair(watch.after, view.emitted_after());
        };
        const auto [polls, emitted] = after_last_item(false);
        EXPECT_GE(polls, 10u);
        EXPECT_EQ(emitted, c.n);
        // Stopped inside the sort: at the first poll after the flag, before any result is emitted.
        EXPECT_EQ(after_last_item(true), std::pair(std::size_t{1}, std::size_t{0}));
    }
}

// The checks made by a run, counted.
std::optional<Error> counted(void* context) {
    ++*static_cast<std::size_t*>(context);
    return std::nullopt;
}

// Runs `expr` over `input`, whose list `a` has n items (results made of values), with `poll`,
// setting `flag` as the last item is read; how it ended. `seen`, when given, is told of the view.
plan::Ending run_plan(const char* expr, const Value& input, std::size_t n, value::Poll& poll,
                      std::atomic<bool>* flag = nullptr, const FlagAtItem** seen = nullptr) {
    auto compiled = Expression::compile(expr);
    EXPECT_TRUE(compiled);
    const plan::Plan* plan = compiled->plan();
    EXPECT_NE(plan, nullptr);
    if (!plan) return plan::Ending::StepBack;
    // The poll stands for a time limit's, which the run also asks once its work is done.
    Options options;
    options.timeout = Timeout{3600, 0};
    const Bindings bindings;
    Vec<value::Scalar> constants;
    EXPECT_TRUE(plan::constants(*plan, bindings, constants));
    const plan::Limits limits(options);
    FlagAtItem view(*plan, n - 1, flag);
    if (seen) *seen = &view;
    Vec<Value> parts;
    plan::Runner<FlagAtItem> runner(*plan, view, constants, limits, poll, parts);
    const plan::Ending ending = runner.run(input);
    if (seen) *seen = nullptr;
    return ending;
}

// The same over orders(n).
plan::Ending run_plan(const char* expr, std::size_t n, value::Poll& poll, std::atomic<bool>* flag = nullptr) {
    return run_plan(expr, orders(n), n, poll, flag);
}

TEST(PlanPoll, TheWorkInsideEachItemStepsThePoll) {
    // A thousand items alone make fewer steps than one check needs; their comparisons and entries
    // make many more.
    std::string filter = "[v >= 0";  // twenty comparisons
    for (int i = 0; i < 19; ++i) filter += " and v >= 0";
    filter += "]";
    std::string comparisons = "a";
    for (int i = 0; i < 10; ++i) comparisons += filter;
    comparisons += ".v";
    std::string entries = "a.{";
    for (int i = 0; i < 100; ++i) entries += (i ? ", \"x" : "\"x") + std::to_string(i) + "\": v";
    entries += "}";
    const std::string sort_terms = "a^(k, t, k, t, k, t, k, t).v";
    struct Case {
        std::string expr;
        std::size_t least;
    } cases[] = {{"a.v", 1}, {comparisons, 40}, {entries, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr.substr(0, 40));
        std::size_t checks = 0;
        value::Poll poll;
        poll.check = counted;
        poll.context = &checks;
        EXPECT_EQ(run_plan(c.expr.c_str(), 1000, poll), plan::Ending::Done);
        EXPECT_GE(checks, c.least);
        if (c.least == 1) {
            EXPECT_LE(checks, 2u);  // the clock at the start and at the end
        }
    }
    std::size_t checks = 0;
    value::Poll poll;
    poll.check = counted;
    poll.context = &checks;
    // Eight terms of a sort key for each of 4000 items, besides the sort's own steps.
    EXPECT_EQ(run_plan(sort_terms.c_str(), 4000, poll), plan::Ending::Done);
    EXPECT_GE(checks, 8u);
}

TEST(PlanPoll, AResultMadeAfterTheLastCheckIsStillChecked) {
    // The flag is set as the last of a hundred items is read, too few items for the poll to ask
    // again: the run asks once more before it hands its result back, and stops.
    for (const char* expr : {"a.v", "a[v >= 0].v", "a.{\"v\": v}"}) {
        SCOPED_TRACE(expr);
        Watch watch;
        value::Poll poll;
        poll.check = cancelled;
        poll.context = &watch;
        EXPECT_EQ(run_plan(expr, 100, poll, &watch.flag), plan::Ending::Stopped);
    }
}

// {"a": [{"t": text, "u": text, "v": i}, ...]}: n items whose fields t and u hold one shared text of
// `bytes` bytes.
Value long_texts(std::size_t n, std::size_t bytes) {
    const Value text = Value::string(std::string(bytes, 'x'));
    value::Items items;
    items.reserve(n);
    const Str t("t"), u("u"), v("v");
    for (std::size_t i = 0; i < n; ++i) {
        value::Entries e;
        e.push_unique(t, text);
        e.push_unique(u, text);
        e.push_unique(v, Value::number(static_cast<double>(i)));
        items.push_back(Value::object(std::move(e)));
    }
    value::Entries root;
    root.push_unique(Str("a"), Value::array_with_flags(std::move(items), 0));
    return Value::object(std::move(root));
}

// Counts the checks, and those made once the view has read the last item; stops at the
// `stop_at`-th of the ones counted (0: never).
struct Counting {
    const FlagAtItem* view = nullptr;
    bool after_last = false;  // count only the checks after the last item is read
    std::size_t calls = 0, stop_at = 0;
    static std::optional<Error> check(void* self) {
        Counting& c = *static_cast<Counting*>(self);
        if (c.after_last && !(c.view && c.view->fired())) return std::nullopt;
        if (++c.calls == c.stop_at) return Error("U1003");
        return std::nullopt;
    }
};

TEST(PlanPoll, TextsComparedStepThePollByTheirLength) {
    // Filters: each item compares 64 KB of text, a check's worth, where it counted as one step.
    const std::size_t items = 1000;
    const Value filtered = long_texts(items, std::size_t{value::Poll::kEvery} * value::Poll::kBytesPerStep);
    for (const char* expr : {"a[t = u].v", "a[t < u].v", "a[v < 0 or t >= u].v"}) {
        SCOPED_TRACE(expr);
        Counting counted;
        value::Poll poll{Counting::check, &counted};
        EXPECT_EQ(run_plan(expr, filtered, items, poll), plan::Ending::Done);
        EXPECT_GE(counted.calls, items);
        Counting stopping{nullptr, false, 0, 10};
        value::Poll stops{Counting::check, &stopping};
        EXPECT_EQ(run_plan(expr, filtered, items, stops), plan::Ending::Stopped);
        EXPECT_EQ(stopping.calls, 10u);
    }
    // Sorts: 4100 items (a run and a merge pass) by one 16 KB text, a quarter of a check's worth per
    // comparison; a comparison sort compares at least n - 1 times after the last item is read.
    const std::size_t n = 4100;
    const Value sorted = long_texts(n, std::size_t{value::Poll::kEvery} * value::Poll::kBytesPerStep / 4);
    for (const char* expr : {"a^(t).v", "a^(>t, v).v"}) {
        SCOPED_TRACE(expr);
        Counting counted{nullptr, true};
        value::Poll poll{Counting::check, &counted};
        EXPECT_EQ(run_plan(expr, sorted, n, poll, nullptr, &counted.view), plan::Ending::Done);
        EXPECT_GE(counted.calls, (n - 1) / 4);
        // Stopped inside the sort.
        Counting stopping{nullptr, true, 0, 10};
        value::Poll stops{Counting::check, &stopping};
        EXPECT_EQ(run_plan(expr, sorted, n, stops, nullptr, &stopping.view), plan::Ending::Stopped);
        EXPECT_EQ(stopping.calls, 10u);
    }
}

}  // namespace
