// Cost of the long single nodes, each of which polls the time limit as it goes: ranges and the
// constructors that splice them, focus and index stages, order-by, the built-in sort, aggregates,
// text built from long arrays, and case mapping, searching and encoding of long texts. Each case
// runs without a time limit and with one that never passes (the poll then reads the clock every few
// thousand steps), and reports the best pass of each in milliseconds and their ratio. Times are the
// thread's processor time, which other work on a busy machine disturbs less than the wall clock.
//
//     loops_bench [passes] [text that the expressions to run contain]
#include <cstdio>
#include <string_view>
#include <time.h>

#include "common.hpp"
#include "expression.hpp"
#include "run.hpp"

namespace {

using namespace qivra_core;
using namespace qivra_bench;

struct Case {
    const char* name;
    const char* expr;
};

double thread_nanos() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Evaluates `compiled` with the text bound as $s; the time of the evaluation alone, in ns.
double run_once(const Expression& compiled, const Options& options, const Bindings& bindings, const char* name) {
    detail::Run run(compiled.ast(), options, Rc<value::Shared>(), nullptr);
    const double t0 = thread_nanos();
    auto r = run.evaluate(value::Value(), bindings);
    const double t1 = thread_nanos();
    if (!r) fail(name, r.error().message());
    return t1 - t0;
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = arg(argc, argv, 1, 7);
    const std::string_view only = argc > 2 ? argv[2] : "";

    // 4 MB of mixed text: words, digits, punctuation and some non-ASCII letters.
    Text text;
    Rng rng;
    static const char* const words[] = {"alpha", "Beta", "gamma", "d\u00e9lta", "42", "x-ray", "Zulu", "\u00fcber"};
    while (text.size() < (4u << 20)) {
        text.append(rng.pick(words));
        text.push_back(rng.below(8) == 0 ? '/' : ' ');
    }
    Bindings bindings;
    bindings.value("s", json::Value(std::string_view(text)));

    const Case cases[] = {
        {"range", "$count([1..1000000])"},
        {"range, spliced twice", "$count([[1..1000000], [1..1000000]])"},
        {"index stage", "$count([1..1000000]#$i)"},
        {"focus stage", "$count([1..1000000]@$v.$v)"},
        {"order-by, numbers", "$count([1..1000000]^(-$))"},
        {"order-by, texts", "$count([1..200000].$string($ * 7919 % 200000)^($))"},
        {"$sort, numbers", "$count($sort([1..1000000].($ * 7919 % 1000000)))"},
        {"$sort, texts", "$count($sort([1..200000].$string($ * 7919 % 200000)))"},
        {"$reverse", "$count($reverse([1..1000000]))"},
        {"$sum", "$sum([1..1000000])"},
        {"$max", "$max([1..1000000])"},
        {"$append", "$count($append([1..1000000], [1..1000000]))"},
        {"in", "1000001 in [1..1000000]"},
        {"$string of an array", "$length($string([1..1000000]))"},
        {"$join", "$length($join([1..200000].$string($), ','))"},
        {"$uppercase, 4 MB", "$length($uppercase($s))"},
        {"$contains, 4 MB", "$contains($s, 'no such text')"},
        {"$split, 4 MB", "$count($split($s, '/'))"},
        {"$encodeUrlComponent, 4 MB", "$length($encodeUrlComponent($s))"},
        {"$trim, 4 MB", "$length($trim($s))"},
    };

    Options limited;
    limited.timeout = Timeout{3600, 0};
    std::printf("%-28s %12s %12s %8s\n", "case", "no limit ms", "limit ms", "ratio");
    for (const Case& c : cases) {
        if (std::string_view(c.expr).find(only) == std::string_view::npos &&
            std::string_view(c.name).find(only) == std::string_view::npos)
            continue;
        const Expression compiled = compile(c.expr, c.name);
        const double plain = warm_best_of(passes, [&] { return run_once(compiled, Options{}, bindings, c.name); });
        const double watched = warm_best_of(passes, [&] { return run_once(compiled, limited, bindings, c.name); });
        std::printf("%-28s %12.3f %12.3f %8.3f\n", c.name, plain / 1e6, watched / 1e6, watched / plain);
    }
    return 0;
}
