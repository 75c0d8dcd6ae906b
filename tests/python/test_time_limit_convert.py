"""Python data converted for an evaluation: under the call's time limit on every road that converts
it (a str by its bytes, a piece at a time; a container by its members as they are converted; the
entries of the bindings dict; the arguments of a Function; `now=`), the string limit tested before a
str is converted, a long str (as a key or a value) converted once per conversion however many
places hold it, and a container that Python code changes while it is converted. The rows that once
ran long (or took gigabytes) run each in a fresh interpreter, measured in CPU time of the call."""

import json
import sys

import pytest

import qivra
from helpers import SANITIZED, unsanitized
from test_limits_hold import run_python

# How late after its limit a row may end, in CPU seconds of the evaluating process: the promise.
# Each row took 0.3 to 1 s past it before its conversion was weighed.
LATE = 5.0 if SANITIZED else 0.15

# Runs one row in the child, whose setup defines what the call uses; prints RESULT: the outcome (a
# QivraError's code, the name of another exception's type, or "value") and the call's CPU seconds.
CHILD = """
import inspect, json, time, qivra  # inspect: what a bound function's arity is read with, imported ahead
from qivra import Document, Expression
{setup}
cpu = time.process_time()
try:
    out = {call}
    code = (out["error"] or {{}}).get("code", "value") if isinstance(out, dict) and "error" in out else "value"
except qivra.QivraError as x:
    code = x.code
except Exception as x:
    code = type(x).__name__
cpu = time.process_time() - cpu
print("RESULT", json.dumps({{"code": code, "cpu": cpu}}))
"""

# One str of 150 M characters: 300 MB of UTF-8, over the default string limit in bytes but not in
# characters; 'é' is not ASCII, so its UTF-8 is made a piece at a time from the str's own data.
LONG = "S = 'é' * 150_000_000"
HOST = "Expression('$f()').evaluate(None, {'f': lambda: X}, timeout=T)"

# Each entry called with bindings B.
BINDING_ENTRIES = {
    "evaluate": "Expression('1').evaluate(None, B, timeout=T)",
    "evaluate_json": "Expression('1').evaluate_json('null', B, timeout=T)",
    "evaluate_document": "Expression('1').evaluate_document(Document(None), B, timeout=T)",
    "evaluate_with_audit": "Expression('1').evaluate_with_audit(None, B, timeout=T)",
}

# name: (setup, call, timeout, outcomes)
ROWS = {
    "a long str returned by a host function": (LONG, HOST.replace("X", "S"), 0.05, {"D1012"}),
    # An ASCII str is read where it lies: nothing is converted, and the call may end within its limit.
    "a long str of the live input": ("S = 'a' * 400_000_000", "Expression('$exists(s)').evaluate({'s': S}, timeout=T)",
                                     0.05, {"D1012", "value"}),
    "a long non-ASCII str of the live input": (LONG, "Expression('$exists(s)').evaluate({'s': S}, timeout=T)", 0.02,
                                              {"D1012"}),
    "a long non-ASCII str as the live input": (LONG, "Expression('$exists($)').evaluate(S, timeout=T)", 0.02,
                                               {"D1012"}),
    # Strs short enough for the interpreter to make (and keep) their UTF-8 in one step, each weighed.
    "many strs of a few million non-ASCII characters of the live input": (
        "L = [{'s': 'é' * 3_000_000 + str(i)} for i in range(100)]",
        "Expression('$count(l.s)').evaluate({'l': L}, timeout=T)", 0.02, {"D1012"}),
    "many strs of a few million non-ASCII characters read by a plan": (
        "L = [{'s': 'é' * 3_000_000 + str(i)} for i in range(100)]",
        "len(Expression('l.s').evaluate({'l': L}, timeout=T))", 0.02, {"D1012"}),
    "a long str as the live input": ("S = 'a' * 400_000_000", "Expression('$exists($)').evaluate(S, timeout=T)",
                                     0.02, {"D1012", "value"}),
    "a str over the string limit returned by a host function": (
        "S = 'a' * 300_000_000",
        "Expression('$f()').evaluate(None, {'f': lambda: S}, max_string_length=1000)",
        0.0,
        {"U1001"},
    ),
    "a long str passed to a Function": (
        LONG,
        "Expression('$f(function($x){1})').evaluate(None, {'f': lambda fn: fn(S)}, timeout=T)",
        0.05,
        {"D1012"},
    ),
    "a long list passed to a Function": (
        "L = [1] * 40_000_000",
        "Expression('$f(function($x){1})').evaluate(None, {'f': lambda fn: fn(L)}, timeout=T)",
        0.01,
        {"D1012"},
    ),
    "a long str as a binding": (LONG, "Expression('$exists($b)').evaluate(None, {'b': S}, timeout=T)", 0.05,
                                {"D1012"}),
    "a long list as a binding": (
        "L = [1] * 40_000_000",
        "Expression('$exists($b)').evaluate(None, {'b': L}, timeout=T)",
        0.01,
        {"D1012"},
    ),
    "a long dict as a binding": (
        "D = {str(i): i for i in range(3_000_000)}",
        "Expression('$exists($b)').evaluate(None, {'b': D}, timeout=T)",
        0.01,
        {"D1012"},
    ),
    "a long dict returned by a host function": ("D = {str(i): i for i in range(3_000_000)}",
                                                HOST.replace("X", "D"), 0.01, {"D1012"}),
    "a million bindings": ("B = {'v%d' % i: i for i in range(1_000_000)}",
                           "Expression('1').evaluate(None, B, timeout=T)", 0.01, {"D1012"}),
    "a million bindings, JSON text": ("B = {'v%d' % i: i for i in range(1_000_000)}",
                                      "Expression('1').evaluate_json('null', B, timeout=T)", 0.01, {"D1012"}),
    # The names of the bindings: a thousand of 1 MB, ten of 100 MB that are not ASCII (of values, of
    # functions), a name over the string limit (refused unread).
    **{f"a thousand binding names of 1 MB, {entry}": (
        "B = {('%04d' % i) + 'v' * 1_000_000: i for i in range(1000)}", call, 0.05, {"D1012"})
       for entry, call in BINDING_ENTRIES.items()},
    "ten function names of 100 MB": ("B = {('%04d' % i) + 'é' * 50_000_000: len for i in range(10)}",
                                     BINDING_ENTRIES["evaluate"], 0.05, {"D1012"}),
    **{f"ten binding names of 100 MB, {entry}": (
        "B = {('%04d' % i) + 'é' * 50_000_000: i for i in range(10)}", call, 0.05, {"D1012"})
       for entry, call in BINDING_ENTRIES.items()},
    "a binding name over the string limit": ("B = {'v' * 100_000_000: 1}",
                                             "Expression('1').evaluate(None, B, max_string_length=1000)", 0.0,
                                             {"U1001"}),
    "a long now= text": ("N = '2020-01-01T00:00:00' + '0' * 200_000_000",
                         "Expression('1').evaluate(None, now=N, timeout=T)", 0.05, {"D1012", "ValueError"}),
}


@unsanitized
@pytest.mark.parametrize("row", list(ROWS))
def test_conversions_end_at_the_limit(row):
    setup, call, timeout, outcomes = ROWS[row]
    done = run_python(CHILD.format(setup=f"{setup}\nT = {timeout!r}", call=call), timeout=300)
    assert done.returncode == 0, done.stderr
    out = json.loads(next(l for l in done.stdout.splitlines() if l.startswith("RESULT "))[len("RESULT "):])
    assert out["code"] in outcomes
    assert out["cpu"] - timeout < LATE


# ---- A long key held by many dicts ------------------------------------------------------------------------------

# 200 dicts whose one key is the same str of 2 MB of UTF-8: each dict held a copy of it (400 MB; with
# 2,000 dicts the process ran out of memory). Each road runs in its own interpreter, whose peak
# resident memory beyond what it held before the call is compared with the key's size.
MEMORY = """
import resource, qivra
from qivra import Document, Expression
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
key = 'é' * 1_000_000
data = [{{key: 1}} for _ in range(200)] + [{{key: key}}]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = {work}
assert out == 201 or out.get("result") == 201, out
print("GROWTH", (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
"""

KEY_ROADS = {
    "a Document": "Expression('$count($.$keys())').evaluate_document(Document(data))",
    "a binding": "Expression('$count($d.$keys())').evaluate(None, {'d': data})",
    "a host function's result": "Expression('$count($f().$keys())').evaluate(None, {'f': lambda: data})",
    "a Function's argument": "Expression('$f(function($x){ $count($x.$keys()) })')"
                             ".evaluate(None, {'f': lambda fn: fn(data)})",
    "an audited input": "Expression('$count($.$keys())').evaluate_with_audit(data, level='off')",
}


@unsanitized
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits the address space")
@pytest.mark.parametrize("road", list(KEY_ROADS))
def test_a_key_held_by_many_dicts_is_converted_once(road):
    done = run_python(MEMORY.format(work=KEY_ROADS[road]), timeout=300)
    assert done.returncode == 0, done.stderr
    growth = int(next(l for l in done.stdout.splitlines() if l.startswith("GROWTH ")).split()[1])
    # The key is 2 MB; once per dict it was 400 MB.
    assert growth < 64 << 20


def test_long_keys_and_strs_keep_their_text():
    # A long key shared with a value, one with lone surrogates and a pair, a subclass and a short
    # key: every road gives the same text as the JSON of the same data.
    class Sub(str):
        pass

    long = "ké" * 300
    odd = "\ud83d\ude00" + "\ud800" + "x" * 300
    data = [{long: long, odd: 1, Sub("s" * 400): [long], "k": odd}] * 3
    expected = json.loads(json.dumps(data).replace("\\ud800", "\\ufffd"))
    e = qivra.Expression("$")
    assert e.evaluate_document(qivra.Document(data)) == expected
    assert qivra.Expression("$d").evaluate(None, {"d": data}) == expected
    assert qivra.Expression("$f()").evaluate(None, {"f": lambda: data}) == expected
    assert qivra.Expression("$f(function($x){ $x })").evaluate(None, {"f": lambda fn: fn(data)}) == expected
    assert e.evaluate_with_audit(data, level="off")["result"] == expected


# ---- Containers changed while they are converted ----------------------------------------------------------------


class Meddling(int):
    """An int beyond 64 bits whose conversion (through __float__) runs `action`."""

    def __new__(cls, action):
        self = super().__new__(cls, 1 << 70)
        self.action = action
        return self

    def __float__(self):
        self.action()
        return 1.0


CONVERSIONS = {
    "a Document": lambda v: qivra.Expression("$").evaluate_document(qivra.Document(v)),
    "a binding": lambda v: qivra.Expression("$d").evaluate(None, {"d": v}),
    "a host function's result": lambda v: qivra.Expression("$f()").evaluate(None, {"f": lambda: v}),
    "a Function's argument": lambda v: qivra.Expression("$f(function($x){ $x })").evaluate(
        None, {"f": lambda fn: fn(v)}),
}


@pytest.mark.parametrize("road", list(CONVERSIONS))
def test_a_dict_changed_while_it_is_converted(road):
    data = {"a": 1}
    data["b"] = Meddling(lambda: data.update({"c": 3}))
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        CONVERSIONS[road](data)


@pytest.mark.parametrize("road", list(CONVERSIONS))
def test_a_list_changed_while_it_is_converted(road):
    # Its items are read by index up to its length at the time, as Python iterates a list.
    data = [0, None, 2, 3]
    data[1] = Meddling(lambda: data.clear())
    assert CONVERSIONS[road](data) == [0, 1]
    data = [0, None, 2]
    data[1] = Meddling(lambda: data.extend([5, 6]))
    assert CONVERSIONS[road](data) == [0, 1, 2, 5, 6]


def test_bindings_changed_while_they_are_converted():
    bindings = {"a": 1}
    bindings["b"] = Meddling(lambda: bindings.update({"c": 3}))
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        qivra.Expression("$a").evaluate(None, bindings)
