"""Signals during a long evaluate on the main thread, which holds the interpreter: Ctrl-C (SIGINT)
ends it promptly, and the exception a signal handler raised reaches the caller as that very
object, on the general road (a tail loop, a deep recursion), through a plan and through $eval,
with and without timeout=. Each case runs in a child process that is sent the signal once its
evaluation has started: without the check the evaluation would never end."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import SANITIZED

# The child: installs a handler for the signal that records the exception it raises, says it is
# ready, evaluates, and on the exception says whether it is the handler's own object; then lets it
# go on, so that an uncaught KeyboardInterrupt ends the process as Python ends it.
CHILD = """
import signal, sys
from qivra import Expression

class Alarm(Exception):
    pass

raised = []

def handler(signum, frame):
    error = KeyboardInterrupt() if signum == signal.SIGINT else Alarm("from the handler")
    raised.append(error)
    raise error

signal.signal(getattr(signal, sys.argv[1]), handler)
item = {"a": 1, "b": 2}
level = {"items": [item] * 4000}
level = {"items": [level] * 4000}
data = {"items": [level] * 4000}
expression = Expression(sys.argv[2])
options = eval(sys.argv[3])
print("ready", flush=True)
try:
    expression.evaluate(data, **options)
except BaseException as caught:
    print("caught", type(caught).__name__, caught is raised[-1], flush=True)
    raise
"""

LOOP = "($f := function($n){ $n < 0 ? 0 : $f($n + 1) }; $f(0))"
DEEP = "($f := function($n){ $n < 0 ? 0 : 1 + $f($n + 1) }; $f(0))"
PLAN = "items.items.items[a < 0].b"  # a plan over 64 billion items
# The general road over the same items, where no function is called: without a time limit the
# interrupt is asked where work repeats (an item of a path, a filter, a sort key, a callback).
PATH = "$sum(items.$sum(items.$sum(items.(a + b))))"
FILTER = "$count(items.items.items[a + b = 0])"
SORT = "items.items.$count(items^(a - b))"
NATIVE = "items.items.$count($map(items, $string))"
REDUCE = "items.items.$reduce(items, function($s, $v){ $s + $v.a }, 0)"
REGEX = "items.items.$count($match($string(items), /a/))"
# A billion items of a path and of a filter over a small array made once: no built-in loop, no
# function and no read of the input runs between their nodes.
GENERATED_PATH = "($a := [1..1000]; $a.($a.($a.($ < 0 ? $))))"
GENERATED_FILTER = "($a := [1..1000]; $a.($a.($a[$ < 0])))"

CASES = [
    pytest.param("SIGINT", LOOP, {}, id="loop"),
    pytest.param("SIGINT", LOOP, {"timeout": 3600}, id="loop-timeout"),
    pytest.param("SIGINT", DEEP, {"max_depth": 10**9}, id="deep-recursion"),
    pytest.param("SIGINT", PLAN, {}, id="plan"),
    pytest.param("SIGINT", PLAN, {"timeout": 3600}, id="plan-timeout"),
    pytest.param("SIGINT", '$eval("' + LOOP.replace('"', '\\"') + '")', {}, id="eval"),
    *[pytest.param("SIGINT", e, {}, id=name) for name, e in
      [("path", PATH), ("filter", FILTER), ("sort", SORT), ("map-native", NATIVE), ("reduce", REDUCE),
       ("regex", REGEX), ("generated-path", GENERATED_PATH), ("generated-filter", GENERATED_FILTER)]],
    pytest.param("SIGINT", GENERATED_FILTER, {"timeout": 3600}, id="generated-filter-timeout"),
    pytest.param("SIGUSR1", LOOP, {}, id="custom-handler"),
    pytest.param("SIGUSR1", PLAN, {}, id="custom-handler-plan"),
]


@pytest.mark.skipif(not hasattr(signal, "SIGUSR1"), reason="POSIX signals")
@pytest.mark.parametrize("signame, expression, options", CASES)
def test_a_signal_ends_a_long_evaluate_with_its_handlers_exception(signame, expression, options):
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(CHILD), signame, expression, repr(options)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.3)  # into the evaluation
        sent = time.monotonic()
        os.kill(child.pid, getattr(signal, signame))
        out, err = child.communicate(timeout=60)
        waited = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    name = "KeyboardInterrupt" if signame == "SIGINT" else "Alarm"
    assert out == f"caught {name} True\n", err
    assert f"\n{name}" in err and "Traceback" in err
    if signame == "SIGINT":
        assert child.returncode in (-signal.SIGINT, 130)
    # Ended at the next poll (a few thousand steps), not when the work would have ended.
    assert SANITIZED or waited < 5, waited


# The child for an interrupt inside a Function that a host function called: the handler of SIGPROF
# raises KeyboardInterrupt (what Ctrl-C does) once the child has spent 0.05 s of processor time in
# the Function, whatever else runs on the machine. The host function catches it, so the evaluation
# goes on with the host's result: after a loop, and after long reads of the input and of a binding
# (which the interrupt may stop halfway: they are read in full as the evaluation goes on). Then a
# host function that lets it pass: it reaches the caller, as that very object, and soon.
HOST_CHILD = """
import json, signal, sys, time
from qivra import Document, Expression

raised = []

def handler(signum, frame):
    raised.append(KeyboardInterrupt())
    raise raised[-1]

signal.signal(signal.SIGPROF, handler)
catches = True
armed = []

def host(f):
    armed.append(time.process_time())
    signal.setitimer(signal.ITIMER_PROF, 0.05)
    try:
        return f(0)
    except KeyboardInterrupt as caught:
        if not catches:
            raise
        return "caught" if caught is raised[-1] else "another"
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)

big = [1] * 1000000
data = {"big": big}
bindings = {"h": host, "big": big}
road = {
    "evaluate": lambda e: e.evaluate(data, bindings),
    "evaluate_json": lambda e: json.loads(e.evaluate_json(json.dumps(data), bindings)),
    "evaluate_document": lambda e: e.evaluate_document(Document(data), bindings),
    "evaluate_with_audit": lambda e: (lambda r: r["error"] or r["result"])(e.evaluate_with_audit(data, bindings)),
}[sys.argv[1]]
LOOP = "($l := function($n){ $n = 10000000 ? 'ran out' : $l($n + 1) }; $l(0))"  # seconds without the check
print(repr(road(Expression("$h(function($n){ " + LOOP + " }) & '!'"))), flush=True)
print(repr(road(Expression("[$h(function($n){ ($s := $sum($$.big) + $sum($big); " + LOOP + ") }), "
                           "$count($$.big), $sum($big)]"))), flush=True)
catches = False
try:
    road(Expression("$h(function($n){ " + LOOP + " }) & '!'"))
except KeyboardInterrupt as caught:
    print("passed on", caught is raised[-1], time.process_time() - armed[-1], flush=True)
"""

ROADS = ["evaluate", "evaluate_json", "evaluate_document", "evaluate_with_audit"]


@pytest.mark.skipif(not hasattr(signal, "SIGPROF"), reason="POSIX signals")
@pytest.mark.parametrize("road", ROADS)
def test_an_interrupt_that_a_host_function_handled_lets_the_evaluation_go_on(road):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(HOST_CHILD), road],
                         capture_output=True, text=True, timeout=120)
    lines = out.stdout.splitlines()
    assert lines[:2] == ["'caught!'", "['caught', 1000000, 1000000]"], out.stderr
    assert lines[2].startswith("passed on True "), out.stderr
    # Processor time from arming the timer (0.05 s) to the caller's except clause.
    spent = float(lines[2].split()[-1])
    assert SANITIZED or spent < 0.5, spent


# The child for an interrupt while the parameters of a Python function in the bindings are counted:
# a new callable at each call, and a handler of SIGALRM that raises KeyboardInterrupt at a random
# moment of the first 0.4 ms, within the evaluation, which takes milliseconds more. A plain function
# or method is counted in its code, in a fresh interpreter too (where inspect, imported on the first
# call, took milliseconds). Other callables ask inspect, imported first: an import can lose an
# interrupt by itself, in the callbacks of its locks' weak references, whose exceptions CPython
# 3.12 reports and drops. Prints how many evaluations of 300 ended without the interrupt.
PARAMETERS_CHILD = """
import functools, random, signal, sys
from qivra import Expression

if sys.argv[2] == "imported":
    import inspect

def make():
    def g(x, y=1, *a, **k):
        return x
    class Callable:
        def method(self, x, y=1):
            return x
        def __call__(self, x):
            return x
    return {
        "function": lambda: g,
        "method": lambda: Callable().method,
        "wrapped": lambda: functools.wraps(g)(lambda *a: g(*a)),
        "callable object": lambda: Callable(),
        "partial": lambda: functools.partial(g, y=2),
    }[sys.argv[1]]()

signal.signal(signal.SIGALRM, signal.default_int_handler)
e = Expression("$g(1) + $sum([1..1000000])")
lost = 0
for _ in range(300):
    g = make()
    try:
        signal.setitimer(signal.ITIMER_REAL, random.uniform(0.00002, 0.0004))
        e.evaluate(None, {"g": g})
        lost += 1
    except KeyboardInterrupt:
        pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
print("lost", lost)
"""


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="POSIX timers")
@pytest.mark.parametrize("kind, inspect", [
    ("function", "fresh"), ("method", "fresh"), ("function", "imported"),
    ("wrapped", "imported"), ("callable object", "imported"), ("partial", "imported"),
])
def test_an_interrupt_while_a_python_functions_parameters_are_counted_reaches_the_caller(kind, inspect):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(PARAMETERS_CHILD), kind, inspect],
                         capture_output=True, text=True, timeout=120)
    assert out.stdout == "lost 0\n", out.stderr
