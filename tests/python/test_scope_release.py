"""A scope that nothing outside it reaches any more is freed, whatever of its own holds it: a function
made in it and bound twice, partially applied, kept in an object or an array, in combination; when it
ends, or, when values held it then (a closure or object handed back, a tail call to make), soon after
those values go. Each case runs in a fresh interpreter at N and at 10 N steps (a few values alive at
once) and compares the peak resident memory of the two (VmHWM: the child's own peak, allocations of
the C++ core included). The walk that finds such a scope out costs what the scope holds of its own:
it does not walk again, at every scope, what scopes that ended before hold."""

import time

import pytest

import qivra
from helpers import peak_and_outcome, unsanitized

# Bodies run 1000 times for each of N / 1000 outer steps; each gives `$`, the inner step.
BODIES = {
    "a function bound twice": "($f := function($a){ $a }; $g := $f; $g($))",
    "a partial application of it": "($f := function($a, $b){ $a }; $p := $f(?, $f); $p($))",
    "an object holding it": "($i := $; $f := function($a){ $a }; $obj := {'f': $f}; $obj.f($i))",
    "an array holding it twice": "($f := function($a){ $a }; $l := [$f, $f]; $l[1]($))",
    "a partial in an object in an array, bound twice":
        "($i := $; $f := function($a, $b){ $a }; $l := [{'p': $f(?, 0)}]; $m := $l; $m[0].p($i))",
    "a transform bound twice": "($t := | $ | {'b': 1} |; $u := $t; $u({'a': $}).a)",
    "two functions chained": "($f := function($a){ $a }; $c := $f ~> $f; $c($))",
    "a closure of an inner scope that holds the function twice":
        "($f := function($a){ $a }; $h := ($k := $f; $k2 := $k; function($b){ $k2($b) }); $h($))",
    "a function made by a function bound there": "($mk := function($x){ function(){ $x } }; $g := $mk($); $g())",
    # Scopes that values hold when they end, left to their own holds once those values go.
    "a closure handed back by a scope that holds its function twice":
        "($mk := function(){ ($h := function($a){ $a }; $h2 := $h; function($x){ $h2($x) }) }; $mk()($))",
    "an object handed back that holds the scope's function":
        "($i := $; $mk := function(){ ($h := function($a){ $a }; {'f': $h}) }; $mk().f($i))",
    "tail calls out of scopes that hold their function twice":
        "($i := $; $loop := function($n){ ($f := function(){ 1 }; $g := $f; $n = 0 ? $i : $loop($n - 1)) }; $loop(3))",
}

ROADS = {
    "live input": "e.evaluate(None)",
    "audit full": "e.evaluate_with_audit(None, level='full')['result']",
}

# The audit's tracer applies functions on a road of its own: the cases of the issue go there too.
CASES = [(body, "live input") for body in BODIES] + [
    (body, "audit full")
    for body in ("a function bound twice", "a partial application of it", "an object holding it")
]

N = 50_000


def peak_and_result(body, road, steps):
    source = f"$sum([1..{steps // 1000}].($o := $; $sum([1..1000].({BODIES[body]}))))"
    return peak_and_outcome(f"""
        import json, qivra
        e = qivra.Expression({source!r})
        outcome = {ROADS[road]}
    """)


@unsanitized
@pytest.mark.parametrize("body, road", CASES)
def test_a_scope_held_only_by_what_it_holds_goes_when_it_ends(body, road):
    (fewer, small), (more, large) = peak_and_result(body, road, N), peak_and_result(body, road, 10 * N)
    assert (small, large) == (N // 1000 * 500500, 10 * N // 1000 * 500500)
    # Kept to the end, each scope with what it holds costs 200 to 1,800 bytes: the 9 N steps more
    # would need 90 MB at least. N values of 16 bytes: 0.8 MB.
    assert more - fewer < N * 16, f"{(more - fewer) / (9 * N):.1f} bytes a step"


# A recursion whose every level keeps, in a scope that the object it gives back holds, the object of
# the level below: had each scope's walk gone down through the scopes of the levels below, which
# only the level's own objects hold, the recursion would cost the square of its depth (15 times the
# same recursion at 3,000 levels). The same recursion keeping numbers instead walks nothing.
WALKED = ("($f := function($n){ $n = 0 ? {'c': function(){ 0 }} : "
          "($g := $f($n - 1); $h := $g; {'c': function(){ $h.c() + 1 }}) }; $f(3000).c())")
UNWALKED = ("($f := function($n){ $n = 0 ? {'c': function(){ 0 }} : "
            "($g := $f($n - 1).c(); $h := $g; {'c': function(){ $h + 1 }}) }; $f(3000).c())")


def least_cpu_time(source):
    expression = qivra.Expression(source)
    best = float("inf")
    for _ in range(3):
        start = time.process_time()
        for _ in range(5):
            assert expression.evaluate(None) == 3000
        best = min(best, time.process_time() - start)
    return best


@unsanitized
def test_a_walk_does_not_go_through_the_scopes_of_earlier_levels():
    assert least_cpu_time(WALKED) < 3 * least_cpu_time(UNWALKED)
