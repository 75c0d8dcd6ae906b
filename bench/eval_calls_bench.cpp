// Cost of function calls in the evaluator: a recursive lambda (fib), a lambda applied to every item
// of a 100k-item array by a path step, the same items handed one by one to a lambda by a host
// function through its Caller, and a tail-recursive countdown. Each case runs several passes and
// reports the best, in nanoseconds per call.
//
//     eval_calls_bench [passes]
#include <cstdio>
#include <memory>

#include "common.hpp"
#include "expression.hpp"

namespace {

using namespace qivra_core;
using namespace qivra_bench;

// map(array, f): applies f to each item through the Caller, as a host-side map would.
class HostMap final : public host::HostCallable {
public:
    Result<std::optional<json::Value>> call(host::JsonArgs args, host::HostCall& call) const override {
        json::Array out;
        if (args.empty() || !args[0] || !args[0]->is_array()) return std::optional<json::Value>();
        out.reserve(args[0]->as_array().size());
        for (const json::Value& item : args[0]->as_array()) {
            host::JsonArgs one;
            one.push_back(item);
            auto r = call.caller.apply(1, std::move(one));
            if (!r) return std::unexpected(std::move(r.error()));
            out.push_back(r->value_or(json::Value()));
        }
        return std::optional<json::Value>(json::Value(std::move(out)));
    }
};

struct Case {
    const char* name;
    const char* expr;
    double calls;  // function applications one evaluation makes
};

double run_case(const Case& c, const Bindings& bindings, int passes) {
    const Expression compiled = compile(c.expr, c.name);
    const double best = best_of(passes, [&] {
        const auto start = Clock::now();
        auto r = compiled.evaluate_with(bindings, Options{});
        const auto end = Clock::now();
        if (!r) fail(c.name, r.error().message());
        return nanos_between(start, end);
    });
    std::printf("%-34s %10.1f ms %8.1f ns/call\n", c.name, best / 1e6, best / c.calls);
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = arg(argc, argv, 1, 5);
    constexpr int kItems = 100000;

    json::Array items;
    items.reserve(kItems);
    for (int i = 0; i < kItems; ++i) items.push_back(json::Value(i));
    Bindings bindings;
    bindings.value("items", json::Value(std::move(items)));
    auto map = std::make_shared<host::HostFunction>();
    map->callable = std::make_shared<HostMap>();
    map->arity = 2;
    bindings.function("map", map);

    // fib(20) makes 2 * fib(21) - 1 applications.
    const Case cases[] = {
        {"fib(20), recursive lambda", "($fib := function($n){ $n < 2 ? $n : $fib($n - 1) + $fib($n - 2) }; $fib(20))",
         21891},
        {"lambda per item by a path (100k)", "($f := function($x){ $x * 2 }; $items.$f($))", kItems},
        {"lambda per item by a host (100k)", "$map($items, function($x){ $x * 2 })", kItems},
        {"tail-recursive countdown (100k)", "($f := function($n){ $n = 0 ? 0 : $f($n - 1) }; $f(100000))", 100001},
    };
    for (const Case& c : cases) run_case(c, bindings, passes);
    return 0;
}
