"""The memory of a call follows what its values hold at one time, never how many strs passed
through it: strs returned by host functions, passed to a `Function`, read again and again from the
live input, and keys shared as values are. Each case runs in a fresh interpreter, which reports how
far its peak memory grew during the call."""

import sys

import pytest

from helpers import unsanitized
from test_limits_hold import run_python

pytestmark = [
    unsanitized,
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ru_maxrss in kilobytes"),
]

MEASURE = """
import resource
import qivra
from qivra import Expression
{setup}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
{call}
print("GROWN", (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
"""


def grown(call, setup=""):
    """How many bytes the peak memory of a fresh interpreter grew by during `call`."""
    done = run_python(MEASURE.format(setup=setup, call=call))
    assert done.returncode == 0, done.stderr
    return int(done.stdout.split()[-1])


MB = 1 << 20

# Each str is made by Python for the call and let go of by the expression at once: 400 strs of 1 MB
# pass through, 1 MB of them held at a time.
PASSING_THROUGH = {
    "host results": (
        "h = lambda i: 'x' * 1_000_000 + str(i)",
        "Expression('$sum([1..{n}].$length($h($)))').evaluate(None, {{'h': h}})",
    ),
    "host results, JSON text": (
        "h = lambda i: 'x' * 1_000_000 + str(i)",
        "Expression('$sum([1..{n}].$length($h($)))').evaluate_json('null', {{'h': h}})",
    ),
    "host results, audited": (
        "h = lambda i: 'x' * 1_000_000 + str(i)",
        "Expression('$sum([1..{n}].$length($h($)))').evaluate_with_audit(None, {{'h': h}})",
    ),
    "host results, in lists": (
        "h = lambda i: ['y' * 1_000_000 + str(i), {{'k' * 300 + str(i): 'z' * 300}}]",
        "Expression('$sum([1..{n}].$length($h($)[0]))').evaluate(None, {{'h': h}})",
    ),
    "Function arguments": (
        "def call(f): return sum(f('y' * 1_000_000 + str(i)) for i in range({n}))",
        "Expression('$call(function($s){{$length($s)}})').evaluate(None, {{'call': call}})",
    ),
    "Function arguments, results handed back": (
        "def call(f): return sum(len(f('y' * 1_000_000 + str(i))) for i in range({n}))",
        "Expression('$call(function($s){{$s}})').evaluate(None, {{'call': call}})",
    ),
}


@pytest.mark.parametrize("case", list(PASSING_THROUGH))
def test_strs_that_pass_through_a_call_are_let_go(case):
    setup, call = PASSING_THROUGH[case]
    few = grown(call.format(n=40), setup.format(n=40))
    many = grown(call.format(n=400), setup.format(n=400))
    # The 360 strs more are 360 MB; kept to the end they cost that and more.
    assert many - few < 48 * MB, (few, many)


def test_many_short_host_results_are_let_go():
    # 200,000 strs of 300 characters, 60 MB in all.
    setup = "h = lambda i: 'x' * 300 + str(i)"
    call = "Expression('$sum([1..{n}].$length($h($)))').evaluate(None, {{'h': h}})"
    few = grown(call.format(n=20_000), setup)
    many = grown(call.format(n=200_000), setup)
    assert many - few < 16 * MB, (few, many)


def test_reading_one_short_str_again_and_again_costs_nothing_more():
    # 3,000,000 reads of the same short str of the live input, against 300,000.
    call = "Expression('$sum([1..{n}].($sum([1..1000].($length($$.s)))))').evaluate({{'s': 'abc'}})"
    few = grown(call.format(n=300))
    many = grown(call.format(n=3000))
    assert many - few < 8 * MB, (few, many)


# 8 MB of strs of 300 characters, in dicts of 50 that 40 places of a list hold: as keys and as values.
SHARED_INPUT = """
strs = ["%06d" % i + "x" * {size} for i in range((8 << 20) // {size})]
as_keys = [{{k: 1 for k in strs[j:j + 50]}} for j in range(0, len(strs), 50)] * 40
as_values = [{{"v%d" % i: k for i, k in enumerate(strs[j:j + 50])}} for j in range(0, len(strs), 50)] * 40
"""


@pytest.mark.parametrize("size", [300, 1000, 3000])
def test_long_keys_of_the_live_input_are_shared_as_values_are(size):
    setup = SHARED_INPUT.format(size=size)
    keys = grown("Expression('$count($.*)').evaluate(as_keys)", setup)
    values = grown("Expression('$count($.*)').evaluate(as_values)", setup)
    # Each str copied at each of its 40 places would take 320 MB more.
    assert keys < values + 32 * MB, (keys, values)
