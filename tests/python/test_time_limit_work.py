"""The time limit holds whatever one step of the evaluation costs: work that grows with a value
(comparing, hashing, looking up or copying a long text; compiling a long text; unwinding a deep
recursion) weighs on the limit by its size, on every road (live input, JSON text, a Document, an
audit). Each row once ran on for seconds past `timeout=0.2`: the clock was read every few thousand
steps, and each of those steps compared or hashed 16 MB.

Each row runs in a fresh interpreter (a fault cannot hang the suite, and the rows' large strings
go with it), which builds the bindings from the row's recipe and times every road in CPU seconds:
up to its limit (a wall-clock reading) the work takes at most `timeout` CPU seconds however busy
the machine is, so what counts is how far past the limit each road ends."""

import json

import pytest

from helpers import SANITIZED
from test_limits_hold import run_python

# CPU seconds a road may end past its limit: the promise is 0.15 s; the sanitizers slow every
# allocation many times over, so there the rows only check that the limit ends the evaluation.
LATE = 5.0 if SANITIZED else 0.2

# Recipes: Python statements that set `bindings` in the child interpreter, and `data`, the input
# (None unless the recipe sets it), which the JSON road reads as text and the Document road as a
# Document, both made before the call.
LONG_TEXTS = """
MB = 1 << 20
s = "a" * (16 * MB - 1) + "b"
t = "a" * (16 * MB - 1) + "c"
bindings = {"s": s, "t": t, "o": {s: 1}}
"""
NONE = "bindings = None"
BIG_NAME_INPUT = """
bindings = None
data = {"t": "$" + "a" * (250 << 20)}
"""
# The roads whose input is made before the call (the JSON text parsed, the Document converted).
PREPARED = ("evaluate_json", "evaluate_document")
BIG_TEXT_INPUT = """
bindings = None
data = {"s": "a" * (128 << 20)}
"""
BIG_LIST_INPUT = """
bindings = None
data = {"a": list(range(5_000_000))}
"""
BIG_LIST_BINDING = """
bindings = {"a": list(range(15_000_000))}
"""
BIG_DICT_INPUT = """
bindings = None
data = {"d": {"k%d" % i: i for i in range(500_000)}}
"""
BIG_DICT_AND_HOST = """
bindings = {"h": lambda i: i}
data = {"d": {"k%d" % i: i for i in range(500_000)}}
"""
BIG_NAME_BINDING = """
bindings = {"t": "$" + "a" * (250 << 20)}
"""


def row(expression, recipe=LONG_TEXTS, timeout=0.2, late=LATE, finishes=(), **options):
    """A row: the expression, its bindings' recipe, the limit, how late a road may end (beyond
    LATE only where the text says why), the roads that may finish in time (all others would run
    on for seconds), and other options of the call."""
    return pytest.param(expression, recipe, timeout, late, finishes, options, id=expression[:60])


def loop(body):
    return "$map([1..100000], function($i){ %s })" % body


ROWS = [
    # Texts compared: equality reads two texts of one length whole, ordering up to the shorter.
    row(loop("$s = $t")),
    row(loop("$s != $t")),
    row(loop("$s < $t")),
    row(loop("$s >= $t")),
    row(loop("$s in [$t]")),
    row(loop("[$s] = [$t]")),
    # Long keys hashed and looked up: a field by a long name, objects with long keys.
    row(loop("$lookup($o, $s)")),
    row(loop("{$s: 1} = {$t: 1}")),
    row(loop("$count($keys({$s: 1, $t: 2}))")),
    # A text of 256 MB compiled by $eval (one name): hashed, cut, processed and copied under the
    # limit. Building it takes about 0.4 s; the limit falls in its compile. Its copies (about
    # 1.5 GB) are given back after the limit, which takes up to 0.3 s more on a busy machine.
    row('$eval("$" & $join([1..16000].$pad("", 16384, "a")))', NONE, 0.6, late=0.5),
    # The same text read from the input, and from a binding (converted under the limit, which on
    # the JSON and Document roads starts again once the input is ready).
    row("$eval(t)", BIG_NAME_INPUT, 0.1),
    row("$eval($t)", BIG_NAME_BINDING, 0.1, late=LATE + 0.15),
    # Values converted whole before the evaluation: bindings on every road, the input of an audit
    # (also hashed, over its JSON text).
    row("$count($a)", BIG_LIST_BINDING, 0.1),
    row(loop("$exists(s)"), BIG_TEXT_INPUT, finishes=("evaluate", *PREPARED)),
    row("$count(a)", BIG_LIST_INPUT, 0.1, finishes=PREPARED),
    # A name that keys with surrogate code points may read as, looked up in a large dict of the
    # input (a Document, the JSON and the audit's input hold it as a table; the live input's dict
    # is walked once a call).
    row(loop('$lookup(d, "\\ufffd")'), BIG_DICT_INPUT, finishes=("evaluate", *PREPARED, "evaluate_with_audit")),
    # The same after a host call each time, which may have changed the dict: walked again.
    row(loop('($h($i); $lookup(d, "\\ufffd"))'), BIG_DICT_AND_HOST, finishes=(*PREPARED, "evaluate_with_audit")),
    # A deep recursion: returning from it reads back every frame it wrote (gigabytes of stack).
    row("($f := function($n){ $n = 0 ? 0 : 1 + $f($n - 1) }; $f(100000000))", NONE, 1.0, max_depth=10**7),
]

CHILD = """
import json, time, qivra
data = None
{recipe}
e = qivra.Expression({expression!r})
timeout, options = {timeout!r}, {options!r}
text, document = json.dumps(data), qivra.Document(data)
cheap = qivra.Expression("null")
cheap.evaluate_document(document)  # this thread's copy, made on first use: before the clock starts


# The least CPU seconds of `times` runs of a road, and the outcome's code.
def least(name, run, times):
    best = None
    for _ in range(times):
        cpu = time.process_time()
        try:
            r = run()
            code = (r["error"] or {{}}).get("code", "a value") if name == "evaluate_with_audit" else "a value"
        except qivra.QivraError as x:
            code = x.code
        cpu = time.process_time() - cpu
        best = cpu if best is None else min(best, cpu)
    return best, code


# The limit of the JSON road counts from the end of the parse, which is not the limit's to bound:
# that road's call and the parse alone (a Document made of the text as the call parses it, the
# fields the expression reads built and the rest skipped) are each timed a few times in this run
# and taken at their least. A busy machine slows a parse of hundreds of megabytes by more than the
# slack, now and then; the least of each is the work itself.
times = 3 if data is not None else 1
read = e.reads()
parse, _ = least("parse", lambda: qivra.Document.from_json(text, read=read), times)
roads = {{
    "evaluate": lambda: e.evaluate(data, bindings, timeout=timeout, **options),
    "evaluate_json": lambda: e.evaluate_json(text, bindings, timeout=timeout, **options),
    "evaluate_document": lambda: e.evaluate_document(document, bindings, timeout=timeout, **options),
    "evaluate_with_audit": lambda: e.evaluate_with_audit(data, bindings, timeout=timeout, **options),
}}
out = {{}}
for name, run in roads.items():
    cpu, code = least(name, run, times if name == "evaluate_json" else 1)
    out[name] = [cpu - (parse if name == "evaluate_json" else 0), code]
print(json.dumps(out))
"""


@pytest.mark.parametrize("expression, recipe, timeout, late, finishes, options", ROWS)
def test_every_road_ends_soon_after_its_limit(expression, recipe, timeout, late, finishes, options):
    done = run_python(CHILD.format(recipe=recipe, expression=expression, timeout=timeout, options=options), timeout=600)
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout)
    assert set(outcomes) == {"evaluate", "evaluate_json", "evaluate_document", "evaluate_with_audit"}
    for road, (cpu, code) in outcomes.items():
        # Every row would run for many seconds without its limit.
        assert code == "D1012" or (road in finishes and code == "a value"), road
        assert cpu - timeout < late, f"{road} ended {cpu - timeout:.2f} s past its limit"
