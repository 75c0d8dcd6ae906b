"""Cycles of closures: a function holds the scope or the value it was made over, which holds it in
turn. Whatever the caller does not hold is freed when an evaluation ends, and cycles that become
garbage while it runs are freed as it goes, whichever way they close: through the frame of a block
nested in the loop's, through an inner call's frame, through an object a transform made. Memory is
measured as the peak of a fresh interpreter, at two sizes of the same work."""

import json
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import peak_and_outcome, unsanitized
from qivra import Document, Expression, QivraError

MB = 1 << 20


# ---- Nothing of an evaluation outlives it ----------------------------------------------------------

# Each makes, in every evaluation, a function that the object it sits in holds through its context.
ACROSS_CALLS = {
    "a transform's update makes a function": '{"n": 1} ~> |$|{"h": function($p){ 5 }}|',
    "a function in an array of the update": '{"n": 1} ~> |$|{"h": [function(){ 5 }]}|',
    "the result kept in a block": '($r := {"n": 1} ~> |$|{"h": function(){ 5 }}|; $r.n)',
    "the same inside $map": '$map([1, 2], function($v){ {"n": $v} ~> |$|{"h": function(){ $v }}| })',
}


@unsanitized
@pytest.mark.parametrize("text", ACROSS_CALLS.values(), ids=ACROSS_CALLS.keys())
def test_an_evaluation_keeps_nothing_once_it_ends(text):
    def peak(calls):
        return peak_and_outcome(f"""
            from qivra import Expression
            e = Expression({text!r})
            for i in range({calls}):
                outcome = e.evaluate({{"k": i}})
        """)

    (fewer, small), (more, large) = peak(5_000), peak(50_000)
    assert small == large
    # Kept, each call's cycle costs a kilobyte at least: 45 MB for the calls in between.
    assert more - fewer < 5 * MB, f"{(more - fewer) / 45_000:.0f} bytes a call"


@unsanitized
def test_the_parsed_input_of_evaluate_json_goes_with_the_evaluation():
    # The function's context is the copy the transform makes, which holds the whole parsed input.
    def peak(calls):
        return peak_and_outcome(f"""
            import json
            from qivra import Expression
            text = json.dumps({{"items": [{{"id": i, "name": "item %d" % i}} for i in range(40_000)]}})
            e = Expression('{{"n": $count(items)}} ~> |$|{{"h": function(){{ 5 }}}}|')
            for _ in range({calls}):
                outcome = e.evaluate_json(text)
        """)

    (fewer, small), (more, large) = peak(10), peak(60)
    assert small == large == '{"n":40000}'
    # Kept, each call's input costs some 3 MB.
    assert more - fewer < 15 * MB


# ---- Cycles freed as the evaluation runs -------------------------------------------------------------

# One evaluation of a million steps; each step leaves a cycle behind.
LOOPS = {
    "a block's function called through a closure of the loop's scope":
        "$sum([1..{n}].($h := ( $sq := function($x){{ $x * $x }}; $sq ); $g := function(){{ $h(2) }}; $g()))",
    "an object holding a block's function":
        "$sum([1..{n}].($o := ( $sq := function($x){{ $x * $x }}; {{'sq': $sq}} ); $o.sq(2)))",
    "a function bound in an inner call's scope":
        "$sum($map([1..{n}], function($i){{ ($mk := function(){{ ($g := function(){{ $g }}; $g) }}; $h := $mk(); 1) }}))",
}
NO_FUNCTION = "$sum([1..{n}].($a := $; $a))"


def loop_peak(text, n):
    return peak_and_outcome(f"""
        from qivra import Expression
        outcome = Expression({text.format(n=n)!r}).evaluate()
    """)


@unsanitized
@pytest.mark.parametrize("text", LOOPS.values(), ids=LOOPS.keys())
def test_cycles_that_no_scope_ends_are_freed_as_the_evaluation_runs(text):
    for n in (100_000, 1_000_000):
        (plain, _), (peak, result) = loop_peak(NO_FUNCTION, n), loop_peak(text, n)
        assert result == (4 * n if "sq" in text else n)
        # Kept to the end, each step's cycle costs 400 bytes at least: 400 MB at a million.
        assert peak - plain < 30 * MB, f"{(peak - plain) / MB:.0f} MB more than the loop binding no function"


# ---- Results while collections run all the time -------------------------------------------------------

# Closures that escape their scopes in every way, alongside cycles that become garbage: nothing a
# later step reaches may be freed by a collection.
PROGRAMS = [
    "($c := $reduce([1..300], function($acc, $v){ [function(){ $acc }] }, []); $count($c))",
    "$sum($map($map([1..200].{'id': $}, function($it){ {'id': $it.id, 'get': function(){ $it.id }} }), function($o){ $o.get() }))",
    "($mk := function($o){ function($y){ $o.a + $y } }; $fs := [1..300].$mk({'a': $}); $sum($map($fs, function($f){ $f(1) })))",
    "$sum([1..100].($a := [1..20].function(){$}; $a[7]()))",
    "($c := $reduce([1..100], function($acc, $i){ $append($acc, function(){ $i }) }, []); $sum($c.$()))",
    "($r := function($n, $acc){ $n = 0 ? $acc : ($x := $n; $r($n - 1, [$acc, function(){$x}])) }; $count($r(300, [])))",
    "($loop := function($n, $f){ $n = 0 ? $f() : ($g := function(){ $f() + 1 }; $loop($n - 1, $g)) }; $loop(200, function(){ 0 }))",
    "$sum([1..300].($h := ( $sq := function($x){ $x * $x }; $sq ); $g := function(){ $h(2) }; $g()))",
    "$sum([1..300].($o := ( $sq := function($x){ $x * $x }; {'sq': $sq} ); $o.sq(2)))",
    "($objs := [1..100].({'n': $} ~> |$|{'h': function(){ $.n }}|); $sum($objs.h()))",
    "($add := function($a, $b){ $a + $b }; $inc := $add(?, 1); $twice := $inc ~> $inc; $sum([1..200].$twice($)))",
    "($m := /a(b+)/; $count([1..100].($s := 'abbb' & $; $x := $m($s); $x.next() ? 1 : 0)))",
    "$sum([1..100].($eval('($f := function($y){ $y + 1 }; $g := $f; $g($))', $)))",
    "[1..30]@$i.($j := $i * 2; function(){ $j })[$i > 25].$()",
    "($p := {'a': [1..10].{'v': $, 'f': function(){ $ }}}; $p.a{ $string(v): f }.*.$())",
    "($fib := function($n){ $n < 2 ? $n : $fib($n - 1) + $fib($n - 2) }; $fib(15))",
    "$keys({'a': 1, 'b': function(){ 2 }} ~> |$|{'c': function(){ $ }}|)",
    "($k := function($n){ ($g := function(){ $n * 2 }; $id := function($f){ $f }; $id($g)) }; $sum([1..100].$k($)()))",
    "($f := function($x){ 5 }; $f($f := function($x){ 6 }) + $f(0))",
    "($keep := $map([1..50].($g := function(){ $g }; $g), function($f){ function(){ $f } }); $count($keep.$()))",
]


def outcomes(collect_always):
    """Every program's result on every road, in a fresh interpreter collecting at every chance or
    at the usual number of roots."""
    code = textwrap.dedent(f"""
        import json, sys
        import qivra._qivra as ext
        from qivra import Document, Expression, QivraError
        ext._cycle_roots({1 if collect_always else 0})
        programs = json.loads(sys.stdin.read())
        out = []
        for p in programs:
            e = Expression(p)
            def run(f):
                try:
                    return f()
                except QivraError as err:
                    return "error " + err.code
            out.append([
                run(lambda: e.evaluate({{"x": 1}})),
                run(lambda: json.loads(e.evaluate_json('{{"x": 1}}') or "null")),
                run(lambda: e.evaluate_document(Document({{"x": 1}}))),
                run(lambda: e.evaluate_with_audit({{"x": 1}}, level="full")["result"]),
            ])
        print(json.dumps(out))
    """)
    done = subprocess.run([sys.executable, "-c", code], input=json.dumps(PROGRAMS), capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_collections_at_every_chance_change_no_result():
    always, usual = outcomes(True), outcomes(False)
    for program, got, want in zip(PROGRAMS, always, usual):
        assert got == want, program
        assert len({json.dumps(r) for r in want[:3]}) == 1, program  # the three plain roads agree


def test_the_case_tables_give_their_answers_while_collections_run_all_the_time():
    # The tables through every road of test_cases.py, in an interpreter that collects at every chance.
    code = textwrap.dedent("""
        import sys
        import pytest
        import qivra._qivra as ext
        ext._cycle_roots(1)
        sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "-p", "no:benchmark", "test_cases.py"]))
    """)
    here = __file__.rsplit("/", 1)[0]
    done = subprocess.run([sys.executable, "-c", code], cwd=here, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]


def test_the_number_of_roots_is_checked():
    import qivra._qivra as ext  # noqa: PLC0415 - the private hook of the tests

    with pytest.raises(ValueError):
        ext._cycle_roots(-1)
    with pytest.raises(TypeError):
        ext._cycle_roots("1")


# ---- The time limit ------------------------------------------------------------------------------------


def test_a_loop_of_closures_ends_at_its_time_limit():
    # A million closures, each held by a cycle of its own: collections weigh on the limit too.
    e = Expression("$sum([1..1000000].($f := function(){ $f }; $g := $f; 1))")
    started = time.process_time()
    with pytest.raises(QivraError) as caught:
        e.evaluate(None, timeout=0.05)
    used = time.process_time() - started
    assert caught.value.code == "D1012"
    assert used < 0.15, f"{used:.3f} s of CPU for a limit of 0.05 s"


def test_a_document_evaluated_again_and_again_keeps_its_answers():
    # The collections look into a document's containers (they are the caller's), never into what
    # they hold for good.
    doc = Document({"items": [{"v": i, "tags": ["a", "b"]} for i in range(200)]})
    e = Expression("$sum(items.($f := function(){ v }; $g := $f; $g()))")
    assert {e.evaluate_document(doc) for _ in range(20)} == {sum(range(200))}
