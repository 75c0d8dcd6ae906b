// Evaluation speed of the evaluator's own node kinds: arithmetic and comparisons over many values,
// conditions, nested blocks and bindings. Reports nanoseconds per node evaluated (the node count
// comes from one traced run).
//
//     eval_bench [repeats]
#include <cstdio>

#include "common.hpp"
#include "eval/tracer.hpp"
#include "expression.hpp"
#include "run.hpp"

namespace {

using namespace qivra_core;
using namespace qivra_bench;

// Counts one per node entered, not per distinct node, so a step run over 100k items adds its nodes
// 100k times. The total is the divisor for the timings in main.
struct Counter : audit::QuietTracer {
    std::size_t nodes = 0;
    void enter(const ast::Node&, const value::Inspect&) override { ++nodes; }
};

struct Case {
    const char* name;
    const char* expr;
};

// The ranges inside the expressions supply the data, so main can pass an undefined input and empty
// bindings. In the nested blocks, item 3 gives $a = 3, $b = 4, $c = 8 and the result 5.
const Case kCases[] = {
    {"arithmetic over a range", "[1..100000].($ * 2 + 1 - $ / 4)"},
    {"comparisons and logic", "[1..100000].($ > 500 and $ < 90000 or $ = 7)"},
    {"conditions", "[1..100000].($ % 2 = 0 ? $ : -$)"},
    {"nested blocks and bindings", "[1..100000].(($a := $; ($b := $a + 1; ($c := $b * 2; $c - $a))))"},
    {"string concatenation", "[1..20000].(\"n\" & $ & \"/\" & ($ + 1))"},
};

}  // namespace

int main(int argc, char** argv) {
    const int repeats = arg(argc, argv, 1, 5);
    std::printf("%-30s %12s %10s\n", "case", "nodes", "ns/node");
    for (const Case& c : kCases) {
        const Expression e = compile(c.expr, c.name);
        Counter counter;
        {
            // The counting run is separate so that the tracer's calls stay out of the timed
            // passes, which get a null tracer.
            detail::Run run(e.ast(), Options{}, Rc<value::Shared>(), &counter);
            if (!run.evaluate(value::Value(), Bindings{})) return 1;
        }
        // Building the Run counts towards the time; freeing it and the result does not, as t is
        // taken first.
        const double best = best_of(repeats, [&] {
            const auto t0 = Clock::now();
            detail::Run run(e.ast(), Options{}, Rc<value::Shared>(), nullptr);
            auto r = run.evaluate(value::Value(), Bindings{});
            const double t = seconds_since(t0);
            if (!r) fail(c.name, r.error().message());
            return t;
        });
        std::printf("%-30s %12zu %10.1f\n", c.name, counter.nodes, best * 1e9 / static_cast<double>(counter.nodes));
    }
    return 0;
}
