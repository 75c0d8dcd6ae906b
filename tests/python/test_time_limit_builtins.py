"""The time limit over built-ins whose work grows with a value: each row calls one built-in 100,000
times on a long text (or on a text just short of the size at which its loops step the poll
themselves), which takes seconds without a limit, under `timeout=0.2` on every road (a live
input, JSON text, a Document, the audit). Each row runs in a fresh interpreter, so that a fault
cannot hang the suite, and measures CPU time, which a busy machine does not stretch: each road
ends with D1012 within `LATE` of its limit."""

import json

import pytest

from helpers import SANITIZED
from test_limits_hold import run_python

# How late after its limit a road may end, in CPU seconds. They once ran 0.2 s to 39 s late,
# reading the clock only every few thousand calls whatever each call's work.
LATE = 5.0 if SANITIZED else 0.15
TIMEOUT = 0.2

# The texts a row may name: 16 MiB with its only "b" (or "c") last, a year followed by 16 MiB of
# spaces, a timezone after 16 MiB of spaces, and 64 KB of three-byte letters (a call on it walks
# less than the piece at which a loop steps the poll, but takes thousands of times a node's work).
TEXTS = """
MB = 1 << 20
texts = {
    "s": lambda: "a" * (16 * MB - 1) + "b",
    "t": lambda: "a" * (16 * MB - 1) + "c",
    "year": lambda: "2020" + " " * (16 * MB),
    "zone": lambda: " " * (16 * MB) + "1",
    "f": lambda: "\\uff41" * 21800,
}
"""

ROWS = [
    # Cutting a long text far from its start.
    "$substring($s, 15999990, 5)",
    # Regular expressions: the search for where a match may start, a loop's run, a capture.
    "$contains($s, /b/)",
    "$match($s, /b/)",
    "$contains($s, /[b-z]/)",
    "$contains($s, /a*b/)",
    "$contains($s, /(a+)b/)",
    "/b/($s, 15999990)",
    # The case of a text short of a piece.
    "$lowercase($f)",
    # Keys compared, times read.
    "$merge([{$s: 1}, {$t: 2}])",
    "$toMillis($year, '[Y]')",
    "$fromMillis(0, '[Y]', $zone)",
]

ROW = TEXTS + """
import json, re, sys, time
import qivra

body = sys.argv[1]
bindings = {name: make() for name, make in texts.items() if re.search(r"\\$" + name + r"\\b", body)}
e = qivra.Expression("$map([1..100000], function($i){ %s })" % body)
runs = {
    "live": lambda: e.evaluate(None, bindings, timeout=TIMEOUT),
    "json": lambda: e.evaluate_json("null", bindings, timeout=TIMEOUT),
    "document": lambda: e.evaluate_document(qivra.Document(None), bindings, timeout=TIMEOUT),
    "audit": lambda: e.evaluate_with_audit(None, bindings, timeout=TIMEOUT)["error"],
}
out = {}
for road, run in runs.items():
    start = time.process_time()
    try:
        error = run()
        code = error["code"] if error else None
    except qivra.QivraError as raised:
        code = raised.code
    out[road] = [time.process_time() - start, code]
print(json.dumps(out))
"""


def run_row(body):
    """{road: [CPU seconds, error code or None]} for one row, run in a fresh interpreter."""
    code = f"import sys; sys.argv[1:] = [{body!r}]\n" + ROW.replace("TIMEOUT", repr(TIMEOUT))
    done = run_python(code, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("body", ROWS)
def test_every_road_ends_at_the_limit(body):
    for road, (cpu, code) in run_row(body).items():
        assert code == "D1012", road
        assert cpu < TIMEOUT + LATE, (road, cpu)
