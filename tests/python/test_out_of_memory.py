"""Running out of memory on every road: a MemoryError, and the process goes on working.

Each road runs in a fresh interpreter whose memory is made to run out while the road works: the
conversions of input with long shared keys into results, of bindings and of what Python functions
return, paths, sorts, the JSON writer, audit records, regex compiles and long signatures. The road
raises MemoryError (an allocation failing anywhere, in the core, in the conversions or in the
interpreter, while another unwinds included), and once the memory is given back the next call gives
the right result: no abort, no fault, no sanitizer report, no other exception.

On an ordinary build the address space is limited (RLIMIT_AS) to a little more than the child
uses when the road starts. The sanitizers need the whole address space for their shadow memory, so
under `scripts/test --sanitize` the allocator is made to fail instead: it returns null once the
resident memory passes a soft limit (`allocator_may_return_null=1:soft_rss_limit_mb=N`), and the
child fills memory up to a little below that limit before the road runs. The sanitizer's check of
the resident memory runs about ten times a second, so the road is repeated until it fails, and
after the filler is given back the next call is retried until the limit has been lifted."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from helpers import SANITIZED

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits memory through Linux")

# Each road: the setup of its data (made before memory is limited), `run()`, which needs far more
# memory than the limit leaves, and `again()` with what it must give once memory is back.
ROADS = {
    "shared keys": """
        K = "key_" + "k" * 500
        V = "val_" + "v" * 3000
        DATA = {"items": [{K: V, "n": i, "s": V, "t": [V, K] * 4} for i in range(2000)]}
        e = qivra.Expression("[1..10000].($$.items)")
        run = lambda: e.evaluate(DATA, max_array_length=1 << 30)
        again = lambda: qivra.Expression("$count(items.*)").evaluate(DATA)
        EXPECTED = 22000
    """,
    "bindings": """
        row = list(range(1000))
        DATA = [row] * 200000
        e = qivra.Expression("$count($b)")
        run = lambda: e.evaluate(None, {"b": DATA})
        again = lambda: e.evaluate(None, {"b": DATA[:10]})
        EXPECTED = 10
    """,
    "host results": """
        row = [{"n": i, "s": "x" * 300} for i in range(1000)]
        e = qivra.Expression("$count([1..200000].$f())")
        run = lambda: e.evaluate(None, {"f": lambda: row}, max_array_length=1 << 30)
        again = lambda: qivra.Expression("$count([1..3].$f())").evaluate(None, {"f": lambda: row})
        EXPECTED = 3000
    """,
    "paths": """
        e = qivra.Expression("$count([1..20000].([1..20000]))")
        run = lambda: e.evaluate_json("null", max_array_length=1 << 30)
        again = lambda: qivra.Expression("$count([1..100].([1..100]))").evaluate_json("null")
        EXPECTED = "10000"
    """,
    "sorts": """
        e = qivra.Expression("$count([1..10000000]^(-$))")
        run = lambda: e.evaluate(max_array_length=1 << 30)
        again = lambda: qivra.Expression("([1..5]^(-$))[0]").evaluate()
        EXPECTED = 5
    """,
    "the JSON writer": """
        e = qivra.Expression('($s := $pad("", 100000, "\\u0001"); [1..200000].$s)')
        run = lambda: e.evaluate_json("null", max_result_size=1 << 50)
        again = lambda: qivra.Expression('[1..2].$pad("", 2, "\\u0001")').evaluate_json("null")
        EXPECTED = '["\\\\u0001\\\\u0001","\\\\u0001\\\\u0001"]'
    """,
    "audit records": """
        V = "val_" + "v" * 3000
        DATA = {"items": [{"n": i, "s": V, "t": [V] * 8} for i in range(3000)]}
        e = qivra.Expression("[1..1000].($$.items[n % 2 = 0].{'a': s, 'b': t})")
        big = {"max_items": 1 << 30, "max_string": 1 << 30, "max_nodes": 1 << 30}
        run = lambda: e.evaluate_with_audit(DATA, level="full", limits=big)
        again = lambda: qivra.Expression("$count(items)").evaluate_with_audit(DATA, level="full")["result"]
        EXPECTED = 3000
    """,
    "regex compiles": """
        pattern = "|".join("a%d" % i for i in range(3000000))
        source = '$match("a7", /' + pattern + '/).match'
        run = lambda: qivra.Expression(source).evaluate()
        again = lambda: qivra.Expression('$match("a7", /a[0-9]/).match').evaluate()
        EXPECTED = "a7"
    """,
    "long signatures": """
        signature = "<" + "n" * 20000000 + ":n>"
        def run():
            qivra.Expression("$f(1)").register_function("f", lambda *a: 1, signature)
        def again():
            e = qivra.Expression("$f(1, 2)")
            e.register_function("f", lambda a, b: a + b, "<nn:n>")
            return e.evaluate()
        EXPECTED = 3
    """,
}

# Prints RESULT: what `run()` raised ("returned" when it did not), and what `again()` gave once
# memory was back (or what it raised).
CHILD = """
import json, mmap, os, resource, time, qivra
{setup}
{limit}
outcome = "returned"
for _ in range(ATTEMPTS):
    try:
        run()
    except MemoryError:
        outcome = "MemoryError"
        break
    except BaseException as x:
        outcome = type(x).__name__ + ": " + str(x)[:200]
        break
{release}
got = None
for _ in range(30):
    try:
        got = again()
        break
    except MemoryError:
        got = "MemoryError"
        time.sleep(0.1)
print("RESULT", json.dumps({{"outcome": outcome, "right": got == EXPECTED, "got": repr(got)[:200]}}))
"""

# Unsanitized: the address space limited to what the child maps now and `margin` more.
ADDRESS_SPACE = """
def mapped():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) << 10 for l in f if l.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped() + {margin}, hard))
ATTEMPTS = 1
"""
ADDRESS_SPACE_BACK = "pass  # the next call runs under the same limit"

# Sanitized: resident memory filled up to `margin` below the soft limit, with pages of an anonymous
# mapping (not of the allocator, whose freed memory the sanitizer keeps in quarantine), given back
# when the road has failed.
RESIDENT = """
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
fill = ({limit_mb} << 20) - {margin} - resident()
filler = mmap.mmap(-1, max(fill, 4096))
for offset in range(0, len(filler), 4096):
    filler[offset] = 1
ATTEMPTS = 100
"""
RESIDENT_BACK = "filler.close()"

MB = 1 << 20
MARGINS = [8 * MB, 32 * MB, 96 * MB]
SOFT_LIMIT_MB = 1024


def run_road(road, margin):
    setup = textwrap.dedent(ROADS[road])
    env = dict(os.environ)
    if SANITIZED:
        limit = RESIDENT.format(limit_mb=SOFT_LIMIT_MB, margin=margin)
        release = RESIDENT_BACK
        env["ASAN_OPTIONS"] = (f"detect_leaks=0:allocator_may_return_null=1:soft_rss_limit_mb={SOFT_LIMIT_MB}"
                               ":quarantine_size_mb=16")
    else:
        limit = ADDRESS_SPACE.format(margin=margin)
        release = ADDRESS_SPACE_BACK
    code = CHILD.format(setup=setup, limit=limit, release=release)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    return done


@pytest.mark.parametrize("margin", MARGINS, ids=[f"{m // MB} MB" for m in MARGINS])
@pytest.mark.parametrize("road", list(ROADS))
def test_out_of_memory_raises_memory_error_and_the_next_call_is_right(road, margin):
    done = run_road(road, margin)
    reports = [l for l in done.stderr.splitlines() if "ERROR: AddressSanitizer" in l or "runtime error" in l
               or "terminate" in l or "Fatal" in l]
    assert done.returncode == 0 and not reports, done.stderr[-3000:]
    line = next(l for l in done.stdout.splitlines() if l.startswith("RESULT "))
    out = json.loads(line[len("RESULT "):])
    assert out["outcome"] == "MemoryError", out
    assert out["right"], out


# Deep recursion on the main thread, whose stack the kernel grows as it is used, with little address
# space left: the stack could not grow there, and the process ended with SIGSEGV.
RECURSION = """
import json, resource, qivra
def mapped():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) << 10 for l in f if l.startswith("VmSize:"))
e = qivra.Expression("($f := function($n){{ $n = 0 ? 0 : 1 + $f($n - 1) }}; $f({depth}))")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped() + {spare}, hard))
try:
    outcome = e.evaluate(None, max_depth=100000)
except MemoryError:
    outcome = "MemoryError"
except qivra.QivraError as x:
    outcome = x.code
again = qivra.Expression("$sum([1..10])").evaluate()
print("RESULT", json.dumps({{"outcome": outcome, "again": again}}))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory needs the whole address space")
@pytest.mark.parametrize("spare", [MB // 2, MB, 2 * MB, 5 * MB, 8 * MB], ids=["0.5 MB", "1 MB", "2 MB", "5 MB", "8 MB"])
@pytest.mark.parametrize("depth", [1000, 20000])
def test_deep_recursion_with_little_address_space_left(depth, spare):
    done = subprocess.run([sys.executable, "-c", RECURSION.format(depth=depth, spare=spare)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    out = json.loads(next(l for l in done.stdout.splitlines() if l.startswith("RESULT "))[len("RESULT "):])
    assert out["outcome"] in (depth, "MemoryError", "D1011"), out
    assert out["again"] == 55
