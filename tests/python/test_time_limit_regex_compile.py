"""A regular expression compiled during an evaluation goes under its time limit: a pattern built
by $eval from data, or a long regex literal (compiled again at each evaluation), is read, parsed,
optimized and emitted in steps that weigh its length, so the call ends soon after `timeout` with
D1012. Each row once took a second or more of CPU past `timeout=0.05` (a class listing its code
points out of order, for ever).

Each row runs in a fresh interpreter that builds the row's pattern and times every road in CPU
seconds, as test_time_limit_work does: up to its limit (a wall-clock reading) the work takes at
most `timeout` CPU seconds however busy the machine is, so what counts is how far past the limit
each road ends."""

import json

import pytest

from test_limits_hold import run_python
from test_time_limit_work import LATE

MB = 1 << 20

# Recipes: Python statements that set `source` (the expression) and `bindings` in the child.
LONG_PATTERN = f"""
bindings = {{"p": "a" * (4 * {MB})}}
source = '$type($eval("/" & $p & "/"))'
"""
LONG_LITERAL = f"""
bindings = None
source = "$type(/" + "a" * (4 * {MB}) + "/)"
"""
# A class of half a million code points, from the top down: each one goes before all the others.
CLASS_OUT_OF_ORDER = """
bindings = {"p": "[" + "".join(chr(0x10FFFF - 2 * i) for i in range(500_000)) + "]"}
source = '$type($eval("/" & $p & "/"))'
"""
# Groups, alternatives and quantifiers: nodes for every pass of the optimizer and the emitter, as
# many as the engine accepts in one program (a few more and it refuses the pattern, sooner or later
# than the limit depending on the machine), compiled in about three times the limit.
MANY_NODES = """
bindings = {"p": "(?:a|b)c*" * 60_000}
source = '$type($eval("/" & $p & "/"))'
"""
ROWS = [
    pytest.param(LONG_PATTERN, ("D1012",), id="pattern-from-eval"),
    pytest.param(LONG_LITERAL, ("D1012",), id="regex-literal"),
    # Read in time linear in the class, it may end before the limit.
    pytest.param(CLASS_OUT_OF_ORDER, ("a value", "D1012"), id="class-out-of-order"),
    pytest.param(MANY_NODES, ("D1012",), id="many-nodes"),
]

CHILD = """
import json, time, qivra
{recipe}
e = qivra.Expression(source)
timeout = 0.05
roads = {{
    "evaluate": lambda: e.evaluate(None, bindings, timeout=timeout),
    "evaluate_json": lambda: e.evaluate_json("null", bindings, timeout=timeout),
    "evaluate_document": lambda: e.evaluate_document(qivra.Document(None), bindings, timeout=timeout),
}}
out = {{}}
for name, run in roads.items():
    cpu = time.process_time()
    try:
        run()
        code = "a value"
    except qivra.QivraError as x:
        code = x.code
    out[name] = [time.process_time() - cpu, code]
print(json.dumps(out))
"""


@pytest.mark.parametrize("recipe, outcomes", ROWS)
def test_a_compile_ends_soon_after_the_limit(recipe, outcomes):
    done = run_python(CHILD.format(recipe=recipe), timeout=600)
    assert done.returncode == 0, done.stderr
    roads = json.loads(done.stdout)
    assert set(roads) == {"evaluate", "evaluate_json", "evaluate_document"}
    for road, (cpu, code) in roads.items():
        assert code in outcomes, road
        assert cpu - 0.05 < LATE, f"{road} ended {cpu - 0.05:.2f} s past its limit"


def test_a_pattern_compiles_alike_with_and_without_a_limit():
    # The limit changes when a compile may stop, not what it makes: the same matches, and the same
    # refusal for a pattern that does not compile.
    import qivra

    pattern = "[" + "".join(chr(0x3000 - 2 * i) for i in range(3000)) + "]+|(?<=ab)cd"
    e = qivra.Expression('$match($s, $eval("/" & $p & "/"))')
    s = "xx" + chr(0x3000 - 2 * 7) + chr(0x3000 - 2 * 9) + "y abcd"
    refusals = []
    for timeout in (None, 10):
        found = e.evaluate(None, {"s": s, "p": pattern}, timeout=timeout)
        assert [m["match"] for m in found] == [chr(0x3000 - 14) + chr(0x3000 - 18), "cd"]
        with pytest.raises(qivra.QivraError) as refused:
            e.evaluate(None, {"s": s, "p": "a{2,1}"}, timeout=timeout)
        refusals.append((refused.value.code, str(refused.value)))
    assert refusals[0] == refusals[1]
