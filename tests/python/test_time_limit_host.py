"""The time limit around Python functions and long strings of the input, on every road (live input by
position and with bindings and options, JSON text, a Document, audited): a Python function that
takes its time or is handed a long string again and again, a long str read again and again, and an
outcome that comes after the limit. A long str read many times, or held in many places, is converted
once. The rows that once ran for seconds to minutes run each in a fresh interpreter, so that a fault
cannot hang the suite."""

import json
import sys
import time

import pytest

import qivra
from helpers import SANITIZED, unsanitized
from test_limits_hold import SLACK, run_python

# How late after its limit a row may end, in CPU seconds of the evaluating process (see `late_by` in
# test_limits_hold). Each row once ran on for 8 to 60 seconds or more; now they end within about
# 0.15 s of the limit.
LATE = 5.0 if SANITIZED else 0.5

ROADS = ["live", "bindings", "json", "document", "audit"]

# Runs one road of one row in the child, whose setup defines DATA, BINDINGS, FUNCTIONS (registered) and
# MEASURED (anything it measured first); prints RESULT: the outcome's code ("value" when it returned),
# the CPU seconds of the call and of the work it does before its clock starts (parsing JSON text), the
# wall seconds of the call, and MEASURED. The audit converts its input under the limit: nothing of
# it is taken off.
#
# The parse is not the limit's to bound, and a busy machine slows a parse of tens of megabytes by
# more than the slack now and then: when there is input to parse, the JSON road's call and the parse
# alone (a Document made of the text as the call parses it: the fields the expression reads built,
# the rest skipped) are each run a few times in the child and taken at their least.
CHILD = """
import json, time, qivra
{setup}
e = qivra.Expression({expression!r})
for name, fn in FUNCTIONS.items():
    e.register_function(name, fn)
road, limit = {road!r}, {timeout!r}
base = 0.0
times = 1
if road == "json":
    text = json.dumps(DATA)
    if DATA is not None:
        times = 3
        # The parse that evaluate_json makes: the fields the expression reads, built, the rest
        # skipped.
        read = e.reads()
        for _ in range(times):
            start = time.process_time()
            qivra.Document.from_json(text, read=read)
            spent = time.process_time() - start
            base = spent if base == 0.0 else min(base, spent)
elif road == "document":
    document = qivra.Document(DATA)
    qivra.Expression("null").evaluate_document(document)  # the thread's copy, made before the clock starts
run = {{
    "live": lambda: e.evaluate(DATA, BINDINGS or None, timeout=limit),
    "bindings": lambda: e.evaluate(input=DATA, bindings=dict(BINDINGS, unused=0), timeout=limit, max_depth=10000),
    "json": lambda: e.evaluate_json(text, BINDINGS or None, timeout=limit),
    "document": lambda: e.evaluate_document(document, BINDINGS or None, timeout=limit),
    "audit": lambda: e.evaluate_with_audit(DATA, BINDINGS or None, level="off", timeout=limit),
}}[road]
best = None
for _ in range(times):
    wall, cpu = time.monotonic(), time.process_time()
    try:
        out = run()
        code = (out["error"] or {{}}).get("code", "value") if road == "audit" else "value"
    except qivra.QivraError as x:
        code = x.code
    cpu, wall = time.process_time() - cpu, time.monotonic() - wall
    best = (cpu, wall) if best is None else min(best, (cpu, wall))
cpu, wall = best
print("RESULT", json.dumps({{"code": code, "cpu": cpu, "base": base, "wall": wall, "measured": MEASURED}}))
"""


def run_row(setup, expression, road, timeout):
    """Runs one road of a row in a fresh interpreter; what it printed."""
    done = run_python(CHILD.format(setup=setup, expression=expression, road=road, timeout=timeout), timeout=600)
    assert done.returncode == 0, done.stderr
    line = next(l for l in done.stdout.splitlines() if l.startswith("RESULT "))
    return json.loads(line[len("RESULT "):])


def late(row, timeout):
    """CPU seconds past `timeout` that the row's call took, beside the work before its clock."""
    return row["cpu"] - row["base"] - timeout


# Python functions that are called for every item, handed a long string each time: a binding, which
# is converted to JSON and so to a new str for each call, and a str of the input, which the live roads
# hand over as it is.
HOST_ROWS = {
    "a long binding": ("DATA = None\nBINDINGS = {'b': 'é' * 16_000_000}", "[1..100000].$f($b)", {"D1012"}),
    "a long str of the input": ("DATA = {'b': 'é' * 16_000_000}\nBINDINGS = {}", "[1..100000].$f($$.b)",
                                {"D1012", "value"}),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("row", list(HOST_ROWS))
def test_long_arguments_of_host_functions(row, road):
    # Converting a 32 MB argument for each of 100,000 calls took 50 s and more.
    setup, expression, codes = HOST_ROWS[row]
    out = run_row(setup + "\nFUNCTIONS = {'f': lambda x: 1}\nMEASURED = None", expression, road, 0.2)
    assert out["code"] in codes
    assert late(out, 0.2) < LATE


@pytest.mark.parametrize("road", ROADS)
def test_a_slow_host_function(road):
    # Calls of a function that sleeps 10 ms ran for 8 s past a limit of 0.2 s: the clock was read
    # every 4096 steps, about every 800 calls. Sleeping takes no CPU time, so the call's wall time is
    # compared with that of 60 such sleeps, measured first in the same process.
    setup = (
        "import time\nDATA = None\nBINDINGS = {}\nFUNCTIONS = {'f': lambda x: time.sleep(0.01)}\n"
        "start = time.monotonic()\nfor _ in range(60): time.sleep(0.01)\nMEASURED = time.monotonic() - start"
    )
    out = run_row(setup, "[1..100000].$f($)", road, 0.2)
    assert out["code"] == "D1012"
    assert out["wall"] < out["measured"] + (SLACK if SANITIZED else 0.0)
    assert late(out, 0.2) < LATE


# A long str of the input read in each of 100,000 calls: every read converted (copied) it anew, 14 s
# for 32 MiB (50 s for 128 MiB); without a limit the same reads over JSON text or a Document took
# milliseconds. Each body now reads the str as it is.
BODIES = ["$exists(s)", "$type(s)", "s ? 1 : 0", "s != 'x'"]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("body", BODIES)
def test_a_long_str_read_again_and_again(body, road):
    setup = "DATA = {'s': 'a' * (32 << 20)}\nBINDINGS = {}\nFUNCTIONS = {}\nMEASURED = None"
    out = run_row(setup, "$map([1..100000], function($i){ %s })" % body, road, 0.2)
    assert out["code"] in {"D1012", "value"}
    assert late(out, 0.2) < LATE


@pytest.mark.parametrize("road", ROADS)
def test_an_error_after_the_limit_is_the_limits_error(road):
    # The sort compares long keys; the object constructor then fails (T1003) whenever the sort ends,
    # which may be after the limit: that error must not be what the call gives then.
    setup = "DATA = None\nBINDINGS = {}\nFUNCTIONS = {}\nMEASURED = None"
    out = run_row(setup, '[1..3000]^(>$pad("", 10000, "🎉")){null: 1}', road, 0.2)
    assert out["code"] == "D1012"
    assert late(out, 0.2) < LATE


# ---- Reads that run Python code ----------------------------------------------------------------------------

# A dict whose keys include 500 str subclasses hashed as "a", each comparing itself with a name it
# collides with by its own __eq__ (about 30 us of work): looking "a" up runs every one of them. 1,000
# such lookups took 15 s past a limit of 0.2 s, as the clock was read by the count of steps only. A
# read that may run Python code is now followed by a clock read, as a host call is; the roads that
# convert the input whole (JSON text, a Document, the audit) look nothing up. (The comparisons are
# cheap while the dict is built.)
COLLIDING = (
    "class Key(str):\n"
    "    work = 0\n"
    "    def __hash__(self): return hash('a')\n"
    "    def __eq__(self, other):\n"
    "        sum(range(Key.work))\n"
    "        return False\n"
    "D = {Key('k%d' % i): i for i in range(500)}\n"
    "D['a'] = 7\n"
    "Key.work = 3000\n"
    "BINDINGS = {}\nFUNCTIONS = {}\nMEASURED = None\n"
)
COLLIDING_ROWS = {
    "by the general road": ("DATA = D", "[1..1000].$$.a"),
    "by a plan": ("DATA = {'items': [D] * 1000}", "items.a"),
    "along a run of names": ("DATA = {'items': [{'x': D}] * 1000}", "items.x.a"),
    "by $lookup": ("DATA = D", "$map([1..1000], function($i){ $lookup($$, 'a') })"),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("row", list(COLLIDING_ROWS))
def test_a_lookup_that_runs_python_code(row, road):
    data, expression = COLLIDING_ROWS[row]
    out = run_row(COLLIDING + data, expression, road, 0.2)
    assert out["code"] in ({"D1012"} if road in ("live", "bindings") else {"D1012", "value"})
    assert late(out, 0.2) < LATE


# ---- Outcomes of host functions after the limit -------------------------------------------------------------


def call_on(road, expression, function, timeout):
    """Evaluates `expression` with `function` registered as $f on `road`; its outcome: the result, or
    the code of the QivraError (under audit, of the error reported), or the name of another exception."""
    e = qivra.Expression(expression)
    e.register_function("f", function)
    try:
        if road == "live":
            return e.evaluate({"a": 1}, timeout=timeout)
        if road == "bindings":
            return e.evaluate(input={"a": 1}, bindings={"unused": 0}, timeout=timeout, max_depth=1000)
        if road == "json":
            return json.loads(e.evaluate_json('{"a": 1}', timeout=timeout) or "null")
        if road == "document":
            return e.evaluate_document(qivra.Document({"a": 1}), timeout=timeout)
        out = e.evaluate_with_audit({"a": 1}, timeout=timeout)
        if out["error"]:
            assert out["audit"]["header"]["error"]["code"] == out["error"]["code"]
            assert out["explanation"]["result"].startswith("error " + out["error"]["code"])
            return out["error"]["code"]
        return out["result"]
    except qivra.QivraError as error:
        return error.code
    except Exception as error:  # noqa: BLE001 - what the call raised is the outcome
        return type(error).__name__


def sleeping(then, seconds=0.15):
    """A function that sleeps, then returns what `then()` gives."""

    def f():
        time.sleep(seconds)
        return then()

    return f


def raising(exception):
    def raise_it():
        raise exception("raised by the function")

    return raise_it


# A value, an exception, and an error that the value causes: what each is within the limit, and the
# limit's error when it comes after the limit (0.15 s into a call limited to 0.05 s).
AFTER_THE_LIMIT = [
    ("$f()", lambda: 1, 1),
    ("$f()", raising(ValueError), "ValueError"),
    ("$f() + 1", lambda: "text", "T2001"),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("expression, then, within", AFTER_THE_LIMIT)
def test_what_a_host_function_gives_after_the_limit(road, expression, then, within):
    assert call_on(road, expression, sleeping(then, 0.0), 10) == within
    assert call_on(road, expression, sleeping(then), 0.05) == "D1012"


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_after_the_limit_goes_on(road, exception):
    # An interrupt or an exit asked for from a Python function is no outcome of the evaluation: it
    # goes on as it is, also after the limit (and also from an audited evaluation).
    with pytest.raises(exception):
        call_on(road, "$f()", sleeping(raising(exception)), 0.05)


# ---- A long str converted once ----------------------------------------------------------------------------------

# 10,000 records that hold one str of 1 MB: 11 MB in Python. Each reference to the str was converted
# anew (about 10 GB, until MemoryError). Each road runs in its own interpreter, whose peak resident
# memory beyond what it held before the call is compared with the input's size.
MEMORY = """
import resource, qivra
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
big = 'x' * (1 << 20)
data = {{'items': [{{'s': big, 'n': i}} for i in range(10000)]}}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
{work}
print("GROWTH", (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
"""

MEMORY_ROADS = {
    "live": "assert qivra.Expression('$count(items.s)').evaluate(data) == 10000",
    "live, the strs handed back": "e = qivra.Expression('$map(items, function($v){ $v.s })')\n"
                                  "out = e.evaluate(data, max_result_size=1 << 40)\n"
                                  "assert len(out) == 10000 and all(s is big for s in out)",
    "live, field by field": "assert qivra.Expression('$count(items.(s & \"\"))').evaluate(data) == 10000",
    "bindings": "assert qivra.Expression('$count($d.items.s)').evaluate(None, {'d': data}) == 10000",
    "document": "assert qivra.Expression('$count(items.s)').evaluate_document(qivra.Document(data)) == 10000",
    "document, a new thread": "import threading\nd = qivra.Document(data)\nout = []\n"
                              "t = threading.Thread(target=lambda: out.append("
                              "qivra.Expression('$count(items.s)').evaluate_document(d)))\n"
                              "t.start(); t.join()\nassert out == [10000]",
    "a host function's result": "e = qivra.Expression('$count($f())')\n"
                                "e.register_function('f', lambda: [big] * 10000)\n"
                                "assert e.evaluate(None) == 10000",
}


@unsanitized
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits the address space")
@pytest.mark.parametrize("road", list(MEMORY_ROADS))
def test_a_str_held_in_many_places_is_converted_once(road):
    done = run_python(MEMORY.format(work=MEMORY_ROADS[road]), timeout=300)
    assert done.returncode == 0, done.stderr
    growth = int(next(l for l in done.stdout.splitlines() if l.startswith("GROWTH ")).split()[1])
    # The input is 11 MB; once per reference it was 10 GB.
    assert growth < 64 << 20


# ---- The str objects themselves ---------------------------------------------------------------------------------


def test_a_python_function_receives_the_inputs_own_str():
    big = "é" * 100_000
    data = {"s": big, "items": [{"t": big}, {"t": "short"}]}
    seen = []
    e = qivra.Expression("[$f(s), $f($$.s), items.$f(t), $f(s & '!')]")
    e.register_function("f", lambda x: seen.append(x is big) or len(x))
    lengths = [100_000, 100_000, 100_000, 5, 100_001]
    assert e.evaluate(data) == lengths
    # The input's own str each time but for the short one and the one the expression computed.
    assert seen == [True, True, True, False, False]
    # Over JSON text the strings are the text's: equal, never the same. A Document keeps its long
    # strs, and hands them back as the input does.
    seen.clear()
    assert json.loads(e.evaluate_json(json.dumps(data))) == lengths
    assert seen == [False] * 5
    seen.clear()
    assert e.evaluate_document(qivra.Document(data)) == lengths
    assert seen == [True, True, True, False, False]


def test_long_strs_of_every_kind():
    class Sub(str):
        pass

    subclass = Sub("s" * 1000)
    surrogate = "\ud800" + "a" * 1000
    data = {"sub": subclass, "sur": surrogate, "plain": "p" * 1000}
    out = qivra.Expression("[sub, sub, sur, sur, plain, plain]").evaluate(data)
    # A subclass comes back as a str of its text, lone surrogates replaced; only the exact str with
    # UTF-8 text is handed back as itself.
    assert out == ["s" * 1000] * 2 + ["\ufffd" + "a" * 1000] * 2 + ["p" * 1000] * 2
    assert [type(s) for s in out] == [str] * 6
    assert out[4] is data["plain"] and out[5] is data["plain"]
    assert out[0] is not subclass and out[2] is not surrogate
