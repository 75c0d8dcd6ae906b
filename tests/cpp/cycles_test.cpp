// The collector of cycles: collections as the evaluation runs, what they free and keep, and the
// release of long chains at the evaluation's end.
#include "eval/cycles.hpp"

#include <gtest/gtest.h>

#include <string>

#include "eval/eval.hpp"
#include "expression.hpp"
#include "run.hpp"
#include "value/value.hpp"

namespace qivra_core {
namespace {

using value::Value;

// Sets the number of roots a collection waits for while it lives.
class RootsPerCollection {
public:
    explicit RootsPerCollection(std::size_t n) noexcept { eval::CycleCollector::set_least_roots(n); }
    ~RootsPerCollection() { eval::CycleCollector::set_least_roots(0); }
    RootsPerCollection(const RootsPerCollection&) = delete;
    RootsPerCollection& operator=(const RootsPerCollection&) = delete;
};

struct Counts {
    double result = 0;
    std::size_t collections = 0;
    std::size_t freed = 0;
};

Counts run(const std::string& expr) {
    auto compiled = Expression::compile(expr);
    EXPECT_TRUE(compiled) << expr;
    if (!compiled) return {};
    detail::Run r(compiled->ast(), Options(), Rc<value::Shared>(), nullptr);
    Result<Value> v = r.evaluate(Value(), Bindings());
    EXPECT_TRUE(v && v->is_number()) << expr;
    return Counts{v && v->is_number() ? v->as_number() : 0, r.evaluator.cycles().collections(),
                  r.evaluator.cycles().freed()};
}

TEST(Cycles, GarbageCyclesAreFreedAsTheEvaluationRuns) {
    RootsPerCollection every(64);
    // Each step leaves a scope and the function bound in it holding each other.
    const Counts c = run("$sum([1..20000].($f := function(){ $f }; $g := $f; 1))");
    EXPECT_EQ(c.result, 20000);
    EXPECT_GT(c.collections, 20u);
    // Each step's scope and function, but for the steps a collection found running.
    EXPECT_GT(c.freed, 2 * 20000u * 9 / 10);
}

TEST(Cycles, WhatLaterStepsReachIsKept) {
    RootsPerCollection every(1);
    // Closures kept in a list that later steps call, while other cycles become garbage.
    const Counts c =
        run("($fs := [1..2000].($x := $; $f := function(){ $x }; $g := $f; [$f]); "
            " $sum($map($fs, function($h){ $h() })))");
    EXPECT_EQ(c.result, 2000.0 * 2001 / 2);
    EXPECT_GT(c.collections, 100u);
}

TEST(Cycles, ValuesThatHoldNoCycleCostNoCollection) {
    // Closures that escape their scope in the values it gives back are no possible roots: the
    // counts free them.
    const Counts c = run("($c := $reduce([1..50000], function($acc, $v){ [function(){ $acc }] }, []); $count($c))");
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.collections, 0u);
}

TEST(Cycles, CopiesLetGoOfWhileSomethingElseHoldsThemAreNoRoots) {
    // Paths splice the arrays of closures their steps make, a sequence of one collapses to its
    // item, and reads of bound values are let go of while the binding holds them: were those
    // copies possible roots, collections would walk every step's closures.
    const struct {
        const char* expr;
        double result;
    } cases[] = {
        {"$count([1..20000].([1..3].function(){ $ }))", 60000},
        {"$count([1..20000].($a := [1..20].function(){$}; $a[0]))", 20000},
        {"$count($map([1..20000].{'id': $}, function($it){ {'id': $it.id, 'get': function(){ $it.id }} }))", 20000},
        // The arguments of $append, the list a tail call hands on, a closure read from an item
        // of the list that $map walks, an object read from the scope around the function.
        {"($c := $reduce([1..6000], function($acc, $i){ $append($acc, function(){ $i }) }, []); $count($c))", 6000},
        {"($r := function($n, $acc){ $n = 0 ? $acc : ($x := $n; $r($n - 1, [$acc, function(){$x}])) }; "
         "$count($r(3000, [])))",
         3000},
        {"($mk := function($o){ function($y){ $o.a + $y } }; $fs := [1..20000].$mk({'a': $}); "
         "$sum($map($fs, function($f){ $f(1) })))",
         20000.0 * 20001 / 2 + 20000},
    };
    for (const auto& t : cases) {
        const Counts c = run(t.expr);
        EXPECT_EQ(c.result, t.result) << t.expr;
        EXPECT_EQ(c.collections, 0u) << t.expr;
    }
}

TEST(Cycles, ACopyGivenBackByAScopeIsStillARoot) {
    RootsPerCollection every(64);
    // The inner scope gives back a copy of the function bound in it; the function and that scope
    // hold each other, and the outer scope's end lets go of the last hold from outside.
    const Counts c = run("$sum([1..20000].($k := ($f := function(){ $f }; $g := $f; $g); $h := $k; 1))");
    EXPECT_EQ(c.result, 20000);
    EXPECT_GT(c.freed, 2 * 20000u * 9 / 10);
}

TEST(Cycles, CyclesPastCopiesLetGoOfQuietlyAreFreed) {
    RootsPerCollection every(64);
    // Each step leaves a scope and its function holding each other, past a copy let go of without
    // a note; the last hold from outside goes later, and is noted then.
    const struct {
        const char* expr;
        double result;
    } cases[] = {
        // The call in tail position runs in the scope the function is bound in; the scope's end,
        // after the call, lets go of the last hold from outside.
        {"$sum([1..20000].($k := function($n){ ($g := function(){ $g }; $abs($n)) }; $k(1)))", 20000},
        // The same, where the call handed on holds the scope's function until it returns.
        {"$sum([1..20000].($k := function($n){ ($g := function(){ $g }; $count([$g, $n])) }; $k(1)))", 40000},
        // $map lets go of its parameter while the list holds the item; the list's end is the last
        // hold from outside.
        {"$sum([1..200].($fs := [1..100].($g := function(){ $g }; $g); $count($map($fs, function($f){ $f }))))", 20000},
    };
    for (const auto& t : cases) {
        const Counts c = run(t.expr);
        EXPECT_EQ(c.result, t.result) << t.expr;
        EXPECT_GT(c.freed, 2 * 20000u * 9 / 10) << t.expr;
    }
}

TEST(Cycles, LongChainsGoWithoutDeepNativeRecursion) {
    // A chain of a million scopes and functions, each holding the one before, released at once as
    // the evaluation ends: its release goes down the chain without a native frame per link.
    const Counts c = run("($c := $reduce([1..1000000], function($acc, $v){ [function(){ $acc }] }, []); $count($c))");
    EXPECT_EQ(c.result, 1);
}

}  // namespace
}  // namespace qivra_core
