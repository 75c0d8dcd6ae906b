// Cost of built-in functions per item.
//
// Bodies: $sum, $count, $max and $average called directly on an array of 1M numbers (the argument
// list holds the shared array, as the evaluator hands it over), reported in nanoseconds per item.
// String bodies: $length and $substring on 1 MB of text, in nanoseconds per byte.
// Applications: the same built-ins applied as function values by the evaluator, which adds the
// signature test (it checks every item against "a<n>") and the size check of the result. Callbacks: $map, $filter and $reduce
// over 100k items with a lambda and with a built-in as the function, in nanoseconds per item.
// Each case runs several passes and reports the best.
//
//     builtins_bench [passes]
#include <cstdio>

#include "common.hpp"
#include "eval/eval.hpp"
#include "eval/function_values.hpp"
#include "eval/native.hpp"
#include "expression.hpp"
#include "functions/builtins.hpp"

namespace {

using namespace qivra_core;
using value::Items;
using value::Value;
using namespace qivra_bench;

const eval::Native& builtin(std::string_view name) {
    for (const eval::Native& n : functions::table())
        if (n.name == name) return n;
    fail("no built-in", name);
}

// Best time of one direct call of the body, in ns.
double body_time(std::string_view name, const Items& arguments, int passes) {
    const eval::Native& n = builtin(name);
    eval::Evaluator evaluator(Options{}, functions::table(), Rc<value::Shared>(), nullptr);
    Rc<eval::Frame> root = eval::Frame::make_root(Value());
    const Value input;
    const eval::Call call{input, *root};
    double sink = 0;
    const double best = best_of(passes, [&] {
        Items args = arguments;
        const auto start = Clock::now();
        auto r = n.fn(evaluator, std::move(args), call);
        const auto end = Clock::now();
        if (!r) fail(name, r.error().message());
        if (r->is_number()) sink += r->as_number();
        return nanos_between(start, end);
    });
    if (sink == 42.4242) std::puts("");  // keeps the results alive
    return best;
}

// Best time of one application of the built-in as a function value, in ns: the path a call
// takes once its arguments are evaluated (signature test, body, size check of the result).
double apply_time(std::string_view name, const Value& array, int passes) {
    const eval::Native* n = &builtin(name);
    const Value function = value::make_function<value::NativeFunction>([&](value::NativeFunction& f) { f.native = n; });
    eval::Evaluator evaluator(Options{}, functions::table(), Rc<value::Shared>(), nullptr);
    Rc<eval::Frame> root = eval::Frame::make_root(Value());
    const Value input;
    return best_of(passes, [&] {
        Items args;
        args.push_back(array);
        const auto start = Clock::now();
        auto r = evaluator.apply(function, std::move(args), input, *root);
        const auto end = Clock::now();
        if (!r) fail(name, r.error().message());
        return nanos_between(start, end);
    });
}

// Best time of one evaluation of `expr`, in ns.
double eval_time(const char* expr, int passes) {
    const Expression compiled = compile(expr, expr);
    return best_of(passes, [&] {
        const auto start = Clock::now();
        auto r = compiled.evaluate_with(Bindings{}, Options{});
        const auto end = Clock::now();
        if (!r) fail(expr, r.error().message());
        return nanos_between(start, end);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = arg(argc, argv, 1, 5);
    constexpr int kItems = 1000000;

    Items items;
    items.reserve(kItems);
    for (int i = 0; i < kItems; ++i) items.push_back(Value::number(i * 0.5));
    const Value array = Value::array_with_flags(std::move(items), 0);

    std::printf("bodies, 1M numbers\n");
    for (const char* name : {"sum", "count", "max", "min", "average"}) {
        const double t = body_time(name, Items{array}, passes * 4);
        std::printf("  $%-31s %10.3f ms %8.3f ns/item\n", name, t / 1e6, t / kItems);
    }

    std::printf("string bodies, 1 MB (ASCII, then 2-byte letters)\n");
    for (const char* unit : {"a", "\u00e9"}) {
        Text text;
        while (text.size() < (1u << 20)) text.append(unit);
        const Value s = Value::string(text);
        const double chars = static_cast<double>(text.size()) / static_cast<double>(std::string_view(unit).size());
        const struct {
            const char* label;
            const char* name;
            Items args;
        } cases[] = {
            {"$length", "length", Items{s}},
            {"$substring(s, n/2, 1000)", "substring", Items{s, Value::number(chars / 2), Value::number(1000)}},
            {"$substring(s, -1000)", "substring", Items{s, Value::number(-1000)}},
        };
        for (const auto& c : cases) {
            const double t = body_time(c.name, c.args, passes * 4);
            std::printf("  %-32s %10.3f ms %8.3f ns/byte\n", c.label, t / 1e6, t / static_cast<double>(text.size()));
        }
    }

    std::printf("applications, 1M numbers (signature test and size check included)\n");
    for (const char* name : {"sum", "count", "max"}) {
        const double t = apply_time(name, array, passes * 4);
        std::printf("  $%-31s %10.3f ms %8.3f ns/item\n", name, t / 1e6, t / kItems);
    }

    std::printf("callbacks, 100k items\n");
    constexpr double kCallbackItems = 100000;
    const double made = eval_time("($a := [1..100000]; $count($a))", passes);
    const struct {
        const char* name;
        const char* expr;
    } callbacks[] = {
        {"$map, lambda", "($a := [1..100000]; $count($map($a, function($v){ $v * 2 })))"},
        {"$map, $abs", "($a := [1..100000]; $count($map($a, $abs)))"},
        {"$map, lambda with index", "($a := [1..100000]; $count($map($a, function($v, $i){ $i })))"},
        {"$filter, lambda", "($a := [1..100000]; $count($filter($a, function($v){ $v % 2 = 0 })))"},
        {"$reduce, lambda", "($a := [1..100000]; $reduce($a, function($x, $y){ $x + $y }))"},
    };
    for (const auto& c : callbacks) {
        const double t = eval_time(c.expr, passes) - made;
        std::printf("  %-32s %10.3f ms %8.1f ns/item\n", c.name, t / 1e6, t / kCallbackItems);
    }
    return 0;
}
