"""Sorts and filters by long texts end at their time limit, on every road: order-by (by one term and
by several), the built-in sort, and the plans' sorts and filters over live input, JSON text,
Documents and under audit. Comparing two texts walks up to the shorter one, so each comparison
weighs on the evaluation's poll by that length, and a sort asks the deadline inside its runs of
thousands of items rather than only between them.

Each row runs in a fresh interpreter, so that a fault cannot hang the suite, and measures its call
there in CPU time: up to its limit the call takes at most `timeout` CPU seconds however busy the
machine is, while the work it does past the limit counts in full. Without the weighing these calls
ran for seconds to minutes past a limit of 0.2 s (the 8 MB keys compared thousands of times between
two readings of the clock)."""

import json

import pytest

from test_limits_hold import SLACK, run_python

TIMEOUT = 0.2

# 20,000 items sharing one 8 MB key, as live input (no copy of the key).
ITEMS = 'key = "x" * (8 << 20); items = [{"s": key, "i": i} for i in range(20000)]'
# Two 16 MB texts that differ in their last character, bound to $s and $t.
PAIR = 's = "a" * (16 << 20) + "b"; t = "a" * (16 << 20) + "c"'
# An 8 MB text bound to $k; each item of a sequence made in the evaluation holds it as its key.
BOUND = 'k = "x" * (8 << 20)'
BY_BOUND_KEY = '$map([1..20000], function($i){ {"s": $k, "i": $i} })^(s).i'
# 4096 items (a whole run of the sort) of 32 KB keys, in JSON text: a plan's sort over read values.
TEXT = 'text = json.dumps({"items": [{"s": "x" * (32 << 10), "i": i} for i in range(4096)]})'
SORT_IN_MAP = "$map([1..100000], function($i){ $sort([$s, $t, $s])[0] = $s })"
PAD_KEYS = '[1..3000]^(>$pad("", 10000, "🎉")){null: 1}'

# The error a call with plenty of work gives; a smaller one may also end in time with its value (None)
# on a fast machine, and the $pad keys' one with the object constructor's error.
STOPPED = {"D1012"}
STOPPED_OR_DONE = {"D1012", None}
STOPPED_OR_REFUSED = {"D1012", "T1003"}

# id: (setup, call with T as the timeout, the outcomes it may have)
ROWS = {
    # Live input: the plans' sorts and filter, order-by and the built-in sort.
    "live plan sort": (ITEMS, 'e = Expression("items^(s).i"); r = e.evaluate({"items": items}, timeout=T)', STOPPED),
    "live plan sort, two terms": (
        ITEMS, 'e = Expression("items^(s, >i).i"); r = e.evaluate({"items": items}, timeout=T)', STOPPED),
    "live plan filter": (
        ITEMS, 'e = Expression("items[s < $t].i"); r = e.evaluate({"items": items}, {"t": key + "y"}, timeout=T)',
        STOPPED),
    "live order-by": (BOUND, f'r = Expression({BY_BOUND_KEY!r}).evaluate(None, {{"k": k}}, timeout=T)', STOPPED),
    "live order-by, two terms": (
        BOUND, 'e = Expression("$map([1..20000], function($i){ {\\"s\\": $k, \\"i\\": $i} })^(s, >i).i");'
               ' r = e.evaluate(None, {"k": k}, timeout=T)', STOPPED),
    "live $sort": (PAIR, f'r = Expression({SORT_IN_MAP!r}).evaluate(None, {{"s": s, "t": t}}, timeout=T)', STOPPED),
    "live order-by of $pad keys": ("", f"r = Expression({PAD_KEYS!r}).evaluate(None, timeout=T)", STOPPED_OR_REFUSED),
    # JSON text.
    "json order-by": (BOUND, f'r = Expression({BY_BOUND_KEY!r}).evaluate_json("null", {{"k": k}}, timeout=T)', STOPPED),
    "json order-by of the input's items": (
        BOUND + '; text = json.dumps({"items": [{"i": i} for i in range(20000)]})',
        'r = Expression("items^($k).i").evaluate_json(text, {"k": k}, timeout=T)', STOPPED),
    "json plan sort": (TEXT, 'r = Expression("items^(s).i").evaluate_json(text, timeout=T)', STOPPED_OR_DONE),
    "json $sort": (PAIR, f'r = Expression({SORT_IN_MAP!r}).evaluate_json("null", {{"s": s, "t": t}}, timeout=T)',
                   STOPPED),
    "json order-by of $pad keys": ("", f'r = Expression({PAD_KEYS!r}).evaluate_json("null", timeout=T)',
                                   STOPPED_OR_REFUSED),
    # Documents.
    "document order-by of its items": (
        BOUND + '; d = Document({"items": [{"i": i} for i in range(20000)]})',
        'r = Expression("items^($k).i").evaluate_document(d, {"k": k}, timeout=T)', STOPPED),
    "document plan sort": (
        TEXT + "; d = Document.from_json(text)", 'r = Expression("items^(s).i").evaluate_document(d, timeout=T)',
        STOPPED_OR_DONE),
    "document $sort": (
        PAIR + "; d = Document(None)",
        f'r = Expression({SORT_IN_MAP!r}).evaluate_document(d, {{"s": s, "t": t}}, timeout=T)', STOPPED),
    # Audit: the result holds the error.
    "audit order-by": (BOUND, 'r = Expression("[1..20000]^($k)").evaluate_with_audit(None, {"k": k}, timeout=T)',
                       STOPPED),
    "audit $sort": (
        PAIR, f'r = Expression({SORT_IN_MAP!r}).evaluate_with_audit(None, {{"s": s, "t": t}}, timeout=T)', STOPPED),
    "audit order-by of $pad keys": (
        "", f"r = Expression({PAD_KEYS!r}).evaluate_with_audit(None, timeout=T)", STOPPED_OR_REFUSED),
}

# Prints the CPU seconds of the call and its outcome: the code of its error, or None.
CHILD = """
import json, time, qivra
from qivra import Document, Expression
T = {timeout}
{setup}
Expression("1").evaluate(None)  # the module's first call, set up outside the measured one
start = time.process_time()
try:
    {call}
    code = r["error"]["code"] if isinstance(r, dict) and r.get("error") else None
except qivra.QivraError as e:
    code = e.code
print(json.dumps({{"cpu": time.process_time() - start, "code": code}}))
"""


@pytest.mark.parametrize("row", list(ROWS))
def test_a_sort_or_filter_by_long_texts_ends_at_its_limit(row):
    setup, call, outcomes = ROWS[row]
    done = run_python(CHILD.format(timeout=TIMEOUT, setup=setup, call=call), timeout=600)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["code"] in outcomes
    assert out["cpu"] - TIMEOUT < SLACK, out
