"""Signatures and registered functions at scale: a call checked against a long signature ends near its
time limit and, without one, in time that follows the arguments and the signature; a registered
signature is parsed once, at registration; registering costs the same however many functions are
registered. Each row runs in a fresh interpreter, measured in CPU time, so that a fault cannot hang
the suite and a busy machine does not distort the figures."""

import json
import threading

import pytest

import qivra
from helpers import SANITIZED, run_threads, unsanitized
from test_limits_hold import run_python

# How late after its limit a call may end, in CPU seconds (see test_time_limit_host).
LATE = 5.0 if SANITIZED else 0.5
# CPU seconds a long check may take without a limit. Each of these took 3 to 24 seconds when every
# prefix of the parameters was matched again; now each takes a few milliseconds.
QUICK = 10.0 if SANITIZED else 0.5

# Each row's setup defines `e`, an Expression whose evaluation is the checked call; the child
# evaluates it with the limit and without, and prints the error codes and the CPU seconds.
CHECK_CHILD = """
import json, time, qivra
{setup}
out = {{}}
for label, limit in (("limited", 0.05), ("free", None)):
    cpu = time.process_time()
    try:
        e.evaluate(timeout=limit)
        code, value = "value", None
    except qivra.QivraError as x:
        code, value = x.code, x.value
    out[label] = [code, time.process_time() - cpu, value]
print("RESULT " + json.dumps(out))
"""

N = 16000
NUMBERS = ",".join(["1"] * (N - 1))
CHECK_ROWS = {
    # Every argument but the last fits its parameter: the check stops at the last one.
    "lambda": (f"""
params = ",".join("$p%d" % i for i in range({N}))
e = qivra.Expression("(function(%s)<%s:n>{{1}})({NUMBERS},'s')" % (params, "n" * {N}))
""", "s"),
    # Twice as many array parameters as arguments: the arguments run out.
    "registered": (f"""
e = qivra.Expression("$f(%s)" % ",".join(["[1]"] * {N}))
e.register_function("f", lambda *a: 0, "<" + "a<n>" * {2 * N} + ":n>")
""", None),
    # Optional and repeated parameters, which the search could spread the arguments over in many ways.
    "optional": (f"""
e = qivra.Expression("$f({NUMBERS},'s')")
e.register_function("f", lambda *a: 0, "<" + "x?" * {2 * N} + "n>")
""", "s"),
    "repeated": (f"""
e = qivra.Expression("$f({NUMBERS},'s')")
e.register_function("f", lambda *a: 0, "<" + "n+" * {N} + ">")
""", "s"),
}


def run_child(code):
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    line = [x for x in done.stdout.splitlines() if x.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])


@unsanitized
@pytest.mark.parametrize("row", CHECK_ROWS)
def test_checking_a_long_signature_ends_soon(row):
    setup, value = CHECK_ROWS[row]
    out = run_child(CHECK_CHILD.format(setup=setup))
    code, cpu, _ = out["limited"]
    assert code in ("T0410", "D1012")
    assert cpu < 0.05 + LATE, f"ended {cpu - 0.05:.2f} s past its limit"
    code, cpu, got = out["free"]
    assert code == "T0410"
    assert got == value
    assert cpu < QUICK, f"took {cpu:.2f} s without a limit"


@unsanitized
def test_a_check_that_takes_long_ends_at_its_limit():
    # A million optional parameters over two thousand arguments: the check itself is long (a few
    # tenths of a second), and stops at the limit.
    out = run_child(CHECK_CHILD.format(setup="""
e = qivra.Expression("$f(%s,'s')" % ",".join(["1"] * 2000))
e.register_function("f", lambda *a: 0, "<" + "x?" * 1_000_000 + "n>")
"""))
    code, cpu, _ = out["limited"]
    assert code == "D1012"
    assert cpu < 0.05 + LATE, f"ended {cpu - 0.05:.2f} s past its limit"
    assert out["free"][0] == "T0410"


@unsanitized
def test_a_registered_signature_is_parsed_once():
    # A signature of 10 million characters and a million parameters takes its time to parse, once:
    # evaluations and reads() that bind the function cost a small part of it.
    out = run_child("""
import json, time, qivra
e = qivra.Expression("$count([1, 2])")
signature = "<" + ("x" + " " * 9) * 1_000_000 + ">"
cpu = time.process_time()
e.register_function("f", lambda *a: 0, signature)
registered = time.process_time() - cpu
calls = []
for run in (lambda: e.evaluate(timeout=0.05), lambda: e.evaluate(), e.reads, lambda: e.evaluate(timeout=0.05)):
    cpu = time.process_time()
    run()
    calls.append(time.process_time() - cpu)
print("RESULT " + json.dumps({"registered": registered, "calls": calls}))
""")
    assert out["registered"] > 0.02  # long enough to show
    for cpu in out["calls"]:
        assert cpu < out["registered"] / 5, out


@unsanitized
def test_a_long_registered_name_is_not_copied_by_every_evaluation():
    # A name of 100 MB: an evaluation that cannot call the function does not bind it; one that may
    # (through $eval) still finds it.
    out = run_child("""
import json, time, qivra
e = qivra.Expression("$count([1, 2])")
cpu = time.process_time()
e.register_function("f" * 100_000_000, abs)
registered = time.process_time() - cpu
calls = []
for run in (lambda: e.evaluate(timeout=0.05), lambda: e.evaluate_json("1", timeout=0.05), e.reads):
    cpu = time.process_time()
    run()
    calls.append(time.process_time() - cpu)
dynamic = qivra.Expression('$eval("$g(-4)")')
dynamic.register_function("g" * 1000, abs)
dynamic.register_function("g", abs)
print("RESULT " + json.dumps({"registered": registered, "calls": calls, "value": dynamic.evaluate()}))
""")
    assert out["value"] == 4
    for cpu in out["calls"]:
        assert cpu < out["registered"] / 5, out


@unsanitized
def test_a_long_registered_name_that_is_called_is_shared_by_every_evaluation():
    # A name of 100 MB that the expression calls, or may call through $eval: every evaluation binds
    # the text made at registration. Calling it by name compares the names (the tree's and the
    # binding's), which reads them but copies nothing; through $eval, nothing is read at all. One
    # copy of the name (encoded, then copied, halved) is measured in the same run.
    out = run_child("""
import json, time, qivra
name = "f" * 100_000_000
calls = qivra.Expression("$" + name + "(-4)")
dynamic = qivra.Expression('$eval("$g(-4)")')
for e in (calls, dynamic):
    e.register_function(name, abs)
dynamic.register_function("g", abs)
def least(run):
    best = None
    for _ in range(3):
        cpu = time.process_time()
        value = run()
        best = min(best or 1e9, time.process_time() - cpu)
    return best, value
out = {"copy": least(lambda: bytearray(name.encode()))[0] / 2}
for label, run in (("calls", calls.evaluate), ("calls json", lambda: calls.evaluate_json("1")),
                   ("eval", dynamic.evaluate), ("eval json", lambda: dynamic.evaluate_json("1"))):
    out[label] = least(run)
print("RESULT " + json.dumps(out))
""")
    copy = out.pop("copy")
    for label, (cpu, value) in out.items():
        assert value in (4, "4"), label  # evaluate_json gives JSON text
        assert cpu < copy * (0.75 if label.startswith("calls") else 0.05), (label, cpu, copy)


@unsanitized
def test_registering_costs_the_same_however_many_are_registered():
    # 200,000 names, then one name 200,000 times: the last registrations cost what the first did.
    out = run_child("""
import json, time, qivra
e = qivra.Expression("[$f0(-1), $f199999(-2), $g(-3), $count($keys($))]")
def timed(names):
    cpu = time.process_time()
    for name in names:
        e.register_function(name, abs, "<n:n>")
    return time.process_time() - cpu
n = 200_000
first = timed("f%d" % i for i in range(20_000))
middle = timed("f%d" % i for i in range(20_000, n - 20_000))
last = timed("f%d" % i for i in range(n - 20_000, n))
again = timed(["g"] * n)
e.register_function("g", lambda x: x * 10, "<n:n>")
print("RESULT " + json.dumps({"first": first, "last": last, "total": first + middle + last + again,
                              "value": e.evaluate({"a": 1})}))
""")
    assert out["value"] == [1, 2, -30, 1]
    assert out["last"] < 3 * out["first"] + 0.05, out
    assert out["total"] < (30.0 if SANITIZED else 5.0), out


def test_evaluations_see_a_whole_registry_while_names_come_and_go():
    # One thread registers new names and registers "f" again and again (which empties and then
    # squeezes out slots), while others evaluate: each evaluation finds one of the implementations
    # of "f" and every other name it calls.
    e = qivra.Expression('[$f(1), $eval("$g0(-5)")]')
    e.register_function("g0", abs, "<n:n>")
    e.register_function("f", lambda x: x * 10)
    done = threading.Event()
    evaluated = threading.Event()
    seen = set()

    def work(index):
        if index == 0:
            try:
                # Registering takes microseconds: it goes on until the others have evaluated too.
                i = 0
                while i < 3000 or not evaluated.is_set():
                    e.register_function("f", (lambda x: x * 10) if i % 2 else (lambda x: x * 20))
                    e.register_function("g%d" % (i % 50 + 1), abs, "<n:n>")
                    i += 1
            finally:
                done.set()
            return
        while not done.is_set():
            value = e.evaluate()
            assert value[1] == 5
            seen.add(value[0])
            evaluated.set()

    run_threads(4, work)
    assert seen <= {10, 20} and seen
