"""Long texts: compiling and analysing a long flat list takes time linear in its length, and a text
compiled by `$eval` during an evaluation spends from the evaluation's time limit."""

import json
import subprocess
import sys
import textwrap
import time

import pytest

import qivra
from helpers import SANITIZED, unsanitized

# Every shape below is compiled at about this many bytes of text. Linear passes take well under a
# second for it; one pass quadratic in the list's length took from half a minute to hours.
TEXT_BYTES = 600_000
# Generous, since the machines that run the tests are shared and loaded.
BOUND = 10.0
SLACK = 1.0


def flat(opening, item, separator, closing, size=TEXT_BYTES):
    """A flat list of items item(0), item(1), ... of about `size` bytes."""
    parts, length, i = [], 0, 0
    while length < size:
        parts.append(item(i))
        length += len(parts[-1]) + len(separator)
        i += 1
    return opening + separator.join(parts) + closing


SHAPES = {
    "array": lambda: flat("[", lambda i: "1", ",", "]"),
    "object": lambda: flat("{", lambda i: f'"k{i}": {i}', ",", "}"),
    "block": lambda: flat("(", lambda i: "1", ";", ")"),
    "call arguments": lambda: flat("$f(", lambda i: "1", ",", ")"),
    "order-by terms": lambda: flat("a^(", lambda i: f">k{i}", ",", ")"),
    "group-by pairs": lambda: flat("a{", lambda i: f'"k{i}": b{i}', ",", "}"),
    "field names": lambda: flat("[", lambda i: f"k{10**7 - i}", ",", "]"),
    "paths": lambda: flat("[", lambda i: f"a.k{10**7 - i}.b", ",", "]"),
    "variables": lambda: flat("[", lambda i: f"$v{i}", ",", "]"),
    "bindings": lambda: flat("(", lambda i: f"$v{i % 100} := a{i}", ";", "; $v1)"),
    "conditions": lambda: flat("[", lambda i: f"a{i} ? b : c", ",", "]"),
    "lambdas": lambda: flat("[", lambda i: f"function($x){{$x.k{i}}}", ",", "]"),
    "mapped lambdas": lambda: flat("[", lambda i: f"$map(a, function($x){{$x.k{i}}})", ",", "]"),
    "documented items": lambda: flat("[", lambda i: f'/** @label "l{i}" */ {i}', ",", "]"),
    "non-ASCII strings": lambda: flat("[", lambda i: '"é中😀"', ",", "]"),
    "parent references": lambda: flat("a.b.[", lambda i: "%.c", ",", "]"),
    # The shapes that an evaluation plan is tried for: the names and the variables it would read.
    "projected fields": lambda: flat("a.{", lambda i: f'"k{i}": b{i}', ",", "}"),
    "projected variables": lambda: flat("a.{", lambda i: f'"k{i}": $v{i}', ",", "}"),
}


@unsanitized
@pytest.mark.parametrize("shape", SHAPES)
def test_long_flat_lists_compile_and_analyse_in_linear_time(shape):
    source = SHAPES[shape]()
    start = time.monotonic()
    expression = qivra.Expression(source)
    expression.reads()
    assert time.monotonic() - start < BOUND


def test_long_lists_mean_what_they_say():
    # Object keys checked for repeats by a table: the first repeat, however far in, still counts.
    pairs = [f'"k{i}": {i}' for i in range(50_000)]
    assert qivra.Expression("{" + ",".join(pairs) + "}").evaluate(None)["k49999"] == 49999
    with pytest.raises(qivra.QivraError) as info:
        qivra.Expression("{" + ",".join(pairs + ['"k0": 7']) + "}").evaluate(None)
    assert info.value.code == "D1009"
    # Field names met in any order come back in name order.
    names = [f"k{i}" for i in range(20_000, 0, -1)]
    fields = qivra.Expression("[" + ",".join(names) + "]").reads()["input"]
    assert list(fields) == sorted(names)


@unsanitized
def test_parent_references_deep_inside_take_no_more_memory():
    # The parent references pending at a node are those of its children: nodes nested above many
    # of them share one list instead of each holding a copy.
    def peak(depth):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
            import resource, qivra
            source = "a.b." + "(" * {depth} + "[" + ",".join(["%.c"] * 100_000) + "]" + ")" * {depth}
            qivra.Expression(source)
            print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        """)], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        return int(done.stdout) * 1024

    assert peak(900) < peak(0) + 100 * 2**20


@pytest.mark.parametrize("prefix", ["é", "中", "😀", "😀é中"])
def test_positions_far_into_a_non_ascii_text(prefix):
    # An evaluation error placed after thousands of non-ASCII characters has the place it has after
    # as many ASCII ones.
    def place(text):
        items = ";".join(['"' + text + '"'] * 3000)
        with pytest.raises(qivra.QivraError) as info:
            qivra.Expression("(" + items + '; 1 + "a")').evaluate(None)
        e = info.value
        return e.code, e.position, e.start, e.end

    assert place(prefix) == place("a" * len(prefix))


@unsanitized
def test_union_of_long_reads_in_any_order():
    names = [f"k{i}" for i in range(100_000, 0, -1)]
    start = time.monotonic()
    united = qivra.union_reads([{"input": {n: True for n in names[::2]}}, {"input": {n: {} for n in names[1::2]}}])
    assert time.monotonic() - start < BOUND
    assert list(united["input"]) == sorted(names)


class TestEvalCompilesWithinTheLimit:
    # In CPU time: up to the limit (a wall-clock reading) the call takes at most the limit's seconds of
    # it however busy the machine is, and what it does after the limit counts in full.
    def test_a_long_object_text(self):
        text = "{" + ",".join(f'"k{i}": {i}' for i in range(30_000)) + "}"  # 458 KB
        doc = json.dumps({"expr": text})
        start = time.process_time()
        try:
            result = qivra.Expression("$eval(expr)").evaluate_json(doc, timeout=0.5)
            assert json.loads(result)["k29999"] == 29999
        except qivra.QivraError as e:
            assert e.code == "D1012"
        assert time.process_time() - start < 0.5 + SLACK

    @pytest.mark.skipif(SANITIZED, reason="too slow under the sanitizers")
    def test_a_text_longer_than_the_limit_allows(self):
        # Twenty megabytes: their compile alone takes seconds.
        text = "[" + ",".join(["1"] * 10_000_000) + "]"
        start = time.process_time()
        with pytest.raises(qivra.QivraError) as info:
            qivra.Expression("$eval(expr)").evaluate({"expr": text}, timeout=0.2)
        assert info.value.code == "D1012"
        assert time.process_time() - start < 0.2 + SLACK
