"""Inputs and expressions that once crashed the process or ran past their time limit: deep Python
input freed and walked on a small stack, the time limit inside long single nodes and long
conversions, and allocation failures raised as MemoryError."""

import subprocess
import sys
import textwrap
import threading
import time

import pytest

import qivra
from helpers import SANITIZED

# Slack for the time-limit tests, in CPU seconds (see `late_by`). What the tests catch is an
# evaluation that runs to its end (seconds) instead of stopping at its limit. Under the sanitizers
# every allocation and free (the interpreter's too) is many times slower, so there they only check
# that the limit ends the evaluation; the ordinary run checks how soon.
SLACK = 10.0 if SANITIZED else 1.0
# How late after its limit an evaluation below may end on the wall clock: only a backstop, as a
# loaded machine may give the process a small part of the time.
WALL = 60.0


def late_by(run, timeout):
    """CPU seconds past `timeout` that run() takes, and what it raised (None when it returned).

    The work runs on this thread alone, so up to its limit (a wall-clock reading) it takes at most
    `timeout` seconds of CPU time however busy the machine is, while what it does after the limit
    counts in full. The wall clock, which a busy machine stretches, gets the generous `WALL`."""
    wall, cpu = time.monotonic(), time.process_time()
    try:
        run()
        raised = None
    except qivra.QivraError as e:
        raised = e
    cpu = time.process_time() - cpu
    assert time.monotonic() - wall < timeout + WALL
    return cpu - timeout, raised


def run_python(code, timeout=120):
    """Runs `code` in a fresh interpreter; its completed process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def nested(levels, leaf=1):
    value = leaf
    for _ in range(levels):
        value = [value]
    return value


def on_small_stack(work, stack=256 * 1024):
    """Runs work() on a thread with a small stack; its result, or the exception it raised."""
    out = {}

    def run():
        try:
            out["result"] = work()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            out["error"] = e

    previous = threading.stack_size(stack)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(previous)
    if "error" in out:
        raise out["error"]
    return out.get("result")


class TestDeepInput:
    def test_freed_on_a_small_stack(self):
        # The lazily read levels of a deep list form a chain as deep as the list; freeing it at the
        # end of the evaluation must not recurse once per level. Run apart: a fault kills the process.
        done = run_python("""
            import threading, qivra
            threading.stack_size(256 * 1024)
            v = 1
            for _ in range(30000): v = [v]
            out = []
            t = threading.Thread(target=lambda: out.append(qivra.Expression('a').evaluate(v)))
            t.start(); t.join()
            w = 1
            for _ in range(200000): w = [w]
            out.append(qivra.Expression('a').evaluate(w))
            print(out)
        """)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "[None, None]"

    @pytest.mark.parametrize("levels", [50000, 300000])
    def test_deep_walk_is_linear(self, levels):
        v = nested(levels)
        start = time.monotonic()
        assert on_small_stack(lambda: qivra.Expression("a").evaluate(v)) is None
        # Linear: well under a second here; a walk quadratic in the depth would take minutes.
        assert time.monotonic() - start < 60

    def test_deep_walk_obeys_the_time_limit(self):
        v = nested(50000)
        late, raised = late_by(lambda: qivra.Expression("a").evaluate(v, timeout=0.1), 0.1)
        assert raised is None or raised.code == "D1012"
        assert late < SLACK

    @pytest.mark.parametrize("levels", [3, 15, 16, 17, 40, 2000])
    @pytest.mark.parametrize("target", ["top", "middle", "self"])
    def test_cycles_found_at_any_depth(self, levels, target):
        # A chain of lists whose innermost one holds an ancestor: the top, one in the middle (the
        # ancestor test has a walked part and an indexed part, split at depth 16), or itself.
        root = cur = []
        chain = [root]
        for _ in range(levels):
            nxt = []
            cur.append(nxt)
            cur = nxt
            chain.append(cur)
        ancestor = {"top": root, "middle": chain[len(chain) // 2], "self": cur}[target]
        cur.append(ancestor)
        with pytest.raises(qivra.QivraError) as info:
            qivra.Expression("$count(**)").evaluate(root)
        # Past 1000 levels the walk stops at the nesting limit before it meets the cycle.
        if levels < 999:
            assert info.value.code == "U1004"
            assert "Circular reference detected" in str(info.value)
        else:
            assert info.value.code == "U1001"

    def test_shared_containers_are_no_cycle(self):
        # The same list met at every depth of a chain, never inside itself.
        shared = [[1, 2]]
        root = cur = []
        for _ in range(60):
            nxt = [shared]
            cur.append(nxt)
            cur = nxt
        # Arrays are transparent to "**": each level gives the two numbers of the shared list.
        assert qivra.Expression("$count(**)").evaluate(root) == 60 * 2


# The limits of the tests that must stop are a small part of their work (a fifth or less on a fast
# idle machine), so that none of them can end by itself first.
class TestTimeLimitInLongNodes:
    @pytest.mark.parametrize(
        "expression, timeout",
        [
            ("[1..1e7]", 0.05),
            ("$count([1..1e7])", 0.01),
            ("$count([1..1e7]^($))", 0.2),
            ("[1..1e7] = [1..1e7]", 0.02),
            ("$count([1..1e7][true])", 0.02),
        ],
    )
    def test_single_nodes(self, expression, timeout):
        late, raised = late_by(lambda: qivra.Expression(expression).evaluate(None, timeout=timeout), timeout)
        assert raised is not None and raised.code == "D1012"
        assert late < SLACK

    def test_reading_a_long_input(self):
        big = list(range(5 * 10**6))
        late, raised = late_by(lambda: qivra.Expression("$").evaluate(big, timeout=0.05), 0.05)
        assert raised is not None and raised.code == "D1012"
        assert late < SLACK

    def test_host_argument_and_result(self):
        big = list(range(5 * 10**6))
        for bindings in ({"f": lambda x: 1}, {"f": lambda x: big}):
            expression = "$count($f([1..5e6]))" if bindings["f"](None) == 1 else "$count($f(1))"
            e = qivra.Expression(expression)
            late, raised = late_by(lambda: e.evaluate(None, bindings, timeout=0.02), 0.02)
            assert raised is not None and raised.code == "D1012"
            assert late < 2 * SLACK

    def test_without_a_limit_long_nodes_still_finish(self):
        assert qivra.Expression("$count([1..1e6])").evaluate(None) == 10**6


# How late after its limit an evaluation below may end, in CPU seconds (see `late_by`). Each of
# them once ran on 0.4 s to seconds past its limit (one for 7 s, peaking at 2.6 GB) in a loop that
# never looked at the clock; now they end within about 0.15 s of it.
LATE = 5.0 if SANITIZED else 0.5


class TestTimeLimitInsideLongLoops:
    @pytest.mark.parametrize(
        "expression, timeout",
        [
            ("$count([1..1e7]#$i)", 0.2),        # index tuples, ran to its end
            ("$count([1..1e7]@$v.$v)", 0.2),     # focus tuples
            ("[1..1e7]^($)[0]", 0.1),            # the order-by of numbers
            ("$sort([1..1e7])[0]", 0.1),         # the radix sort
            ("[1..1e7] <= 1", 0.02),             # the range, then the error's value
        ],
    )
    def test_single_nodes_stop_at_the_limit(self, expression, timeout):
        # Each takes five times its limit of work at least: only the time limit can end it.
        late, raised = late_by(lambda: qivra.Expression(expression).evaluate(None, timeout=timeout), timeout)
        assert raised is not None and raised.code == "D1012"
        assert late < LATE

    def test_a_range_spliced_into_a_constructor(self):
        # It may finish inside a short limit; either way it ends near it.
        late, raised = late_by(lambda: qivra.Expression("$count([1..1e7])").evaluate(None, timeout=0.1), 0.1)
        assert raised is None or raised.code == "D1012"
        assert late < LATE

    # An error whose value is cheap to make but long to write: the same array of 10^6 items ten
    # times, made in milliseconds. Its JSON text (69 MB) is within the budget of an error's value,
    # which is written whole (and converted to Python) in about a second: under a time limit the
    # writing ends at the limit, with the limit's error.
    TEN = "($a := [[1..1e6]]; [$a, $a, $a, $a, $a, $a, $a, $a, $a, $a] {op} 1)"

    @pytest.mark.parametrize("op", ["<=", "+"])
    @pytest.mark.parametrize("entry", ["evaluate", "evaluate_json", "evaluate_document", "evaluate_with_audit"])
    def test_a_long_error_value_ends_at_the_limit(self, entry, op):
        e = qivra.Expression(self.TEN.format(op=op))
        run = {
            "evaluate": lambda: e.evaluate(None, timeout=0.2),
            "evaluate_json": lambda: e.evaluate_json("null", timeout=0.2),
            "evaluate_document": lambda: e.evaluate_document(qivra.Document(None), timeout=0.2),
            "evaluate_with_audit": lambda: e.evaluate_with_audit(None, level="off", timeout=0.2),
        }[entry]
        out = {}
        late, raised = late_by(lambda: out.update(r=run()), 0.2)
        if entry == "evaluate_with_audit":
            assert raised is None
            error = out["r"]["error"]
            code, value = error["code"], error["value"]
        else:
            code, value = raised.code, raised.value
        assert code == "D1012" or (code == {"<=": "T2010", "+": "T2001"}[op] and len(value) == 10), code
        assert late < LATE

    def test_an_error_value_converted_in_time_is_whole(self):
        with pytest.raises(qivra.QivraError) as info:
            qivra.Expression("[1..5000] <= 1").evaluate(None, timeout=60)
        assert info.value.code == "T2010" and info.value.value == list(range(1, 5001))

    def test_deep_recursion_audited_in_full(self):
        # 817,000 nodes kept before the limit; their record used to be converted for seconds after it.
        e = qivra.Expression("($f := function($n){$n > 0 ? $f($n - 1) : 0}; $f(100000))")
        out = {}
        late, raised = late_by(
            lambda: out.update(e.evaluate_with_audit(None, level="full", limits={"max_nodes": 10**7}, timeout=0.5)),
            0.5)
        assert raised is None and late < LATE
        assert out["result"] is None and out["error"]["code"] == "D1012"
        record = out["audit"]
        assert record["header"]["error"]["code"] == "D1012" and "result" not in record["header"]
        assert out["explanation"]["result"].startswith("error D1012")

    @pytest.mark.parametrize("level", ["decisions", "full"])
    def test_deep_tail_recursion_audited(self, level):
        # The nodes a chain of tail calls holds open used to grow with every call (1.1 GB by the
        # limit) and to be closed and dropped long after it: 0.9 s late for this limit.
        e = qivra.Expression('($f := function($n){ $n = 0 ? "done" : $f($n - 1) }; $f(1e9))')
        out = {}
        late, raised = late_by(lambda: out.update(e.evaluate_with_audit(None, level=level, timeout=2.0)), 2.0)
        assert raised is None and late < LATE
        assert out["error"]["code"] == "D1012" and out["audit"]["header"]["error"]["code"] == "D1012"

    def test_deep_recursion_unwinds_soon_after_the_limit(self):
        # Recursion that is no tail call, allowed ten million levels deep, grows until the limit
        # and then returns through every level it made, over stack written long before. That once
        # took a third as long again as the growth (0.16 to 0.85 s past limits of 0.5 to 4 s).
        e = qivra.Expression("($f := function($n){ $n = 0 ? 0 : 1 + $f($n - 1) }; $f(10000000))")
        start = time.process_time()
        with pytest.raises(qivra.QivraError) as info:
            e.evaluate(None, max_depth=10**7, timeout=0.5)
        assert info.value.code == "D1012"
        assert time.process_time() - start < 0.5 + LATE

    def test_audit_of_a_long_result(self):
        # The result is made within the limit; its conversion for the record and for Python is watched too.
        e = qivra.Expression("[1..3e6]")
        late, raised = late_by(
            lambda: e.evaluate_with_audit(None, level="full", limits={"max_items": 10**8}, timeout=0.2), 0.2)
        assert raised is None and late < LATE


class TestOneClockPerCall:
    class SlowKey:
        """A stored key that collides with "total": looking "total" up in its dict compares with it,
        and the first such comparison once armed sleeps `pause` seconds."""

        pause = 0.0
        calls = 0

        def __hash__(self):
            return hash("total")

        def __eq__(self, other):
            cls = type(self)
            cls.calls += 1
            if cls.pause:
                pause, cls.pause = cls.pause, 0.0
                time.sleep(pause)
            return False

    class SubDict(dict):
        pass

    def test_a_plan_that_steps_back_late_leaves_no_fresh_time(self):
        # The plan reads the slow dict (its lookup of "total" sleeps past the limit), then steps
        # back at the dict subclass after it; the general road reruns the filter in no time. It
        # once started a clock of its own, so the call returned its result after twice its limit.
        key_type = type(self).SlowKey
        slow = {key_type(): 0, "total": 20, "id": 2}
        data = {"orders": [{"id": 1, "total": 20}] * 100 + [slow, self.SubDict(id=3, total=30)]}
        e = qivra.Expression("orders[total > 10].id")
        assert e.evaluate(data) == [1] * 100 + [2, 3]
        key_type.calls, key_type.pause = 0, 1.0
        # The pause takes no CPU time: all the call spends is the plan, the rerun, and whatever it
        # does past its limit.
        spent, raised = late_by(lambda: e.evaluate(data, timeout=0.5), 0.0)
        assert key_type.calls >= 1 and key_type.pause == 0.0
        assert raised is not None and raised.code == "D1012"
        assert spent < LATE


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits the address space")
@pytest.mark.skipif(bool(__import__("os").environ.get("QIVRA_SANITIZED")),
                    reason="the sanitizers' shadow memory needs the whole address space")
def test_memory_exhaustion_raises_memory_error():
    # Under a 4 GiB address space the product below cannot be built: every road raises
    # MemoryError, nothing is left half-built, and the interpreter goes on evaluating.
    done = run_python("""
        import resource, qivra
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        e = qivra.Expression('[1..1e6].[1..1e6]')
        outcomes = []
        for road in (lambda: e.evaluate(None), lambda: e.evaluate_json('null'),
                     lambda: e.evaluate_document(qivra.Document(None)),
                     lambda: e.evaluate({'a': 1}, {'f': lambda x: x})):
            try:
                road()
                outcomes.append('returned')
            except MemoryError:
                outcomes.append('MemoryError')
        print(outcomes, qivra.Expression('$sum([1..10])').evaluate(None))
    """, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "['MemoryError', 'MemoryError', 'MemoryError', 'MemoryError'] 55"
