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


# ---- What a str a value keeps costs ----------------------------------------------------------------------------

def str_sizes(make, count):
    """What `count` strs made by make(i) take as Python holds them, and their UTF-8 text: each made
    and let go in turn, so that this process stays as small as the interpreters it starts (which
    count its size at their start in their peak)."""
    held = utf8 = 0
    for i in range(count):
        s = make(i)
        held += sys.getsizeof(s)
        utf8 += len(s.encode())
    return held, utf8


# Strs that a host function returns, which the result keeps (and so the call, which hands each back
# as itself): each may cost the str and one UTF-8 text, whose bytes an ASCII str holds already. Rows:
# how the strs are made, and the entry. Each copy of a text beyond that is as much again: the call
# held three of them.
HOST_RESULTS = {
    "not ASCII": ("lambda i: '%07d' % i + '\\u00e9' * 593", "evaluate(None, {{'h': h}})"),
    "not ASCII, JSON text": ("lambda i: '%07d' % i + '\\u00e9' * 593", "evaluate_json('null', {{'h': h}})"),
    "ASCII": ("lambda i: '%07d' % i + 'x' * 293", "evaluate(None, {{'h': h}})"),
    "ASCII, a Document": ("lambda i: '%07d' % i + 'x' * 293", "evaluate_document(qivra.Document(None), {{'h': h}})"),
}


@pytest.mark.parametrize("row", list(HOST_RESULTS))
def test_a_host_result_that_a_value_keeps_costs_the_str_and_one_text(row):
    make, entry = HOST_RESULTS[row]
    n = 100_000
    held, utf8 = str_sizes(eval(make), n)
    text = 0 if "not" not in row else utf8
    growth = grown(f"Expression('$count([1..{n}].$h($))').{entry.format()}", f"h = {make}")
    # A value, its place in the call's table and the array around it: some 60 bytes a str.
    assert growth < 1.2 * (held + text) + 60 * n, (growth, held, text)


# Long strs of the live input that are not ASCII, handed back: their UTF-8 is read where the
# interpreter keeps it (made, once, by the call), and not also copied into the call's own strings.
# Rows: the strs, and the expression (a plan, the general road).
LIVE_TEXTS = {
    "Latin-1, a plan": ("'\\u00e9' * 3000 + str(i)", 5_000, "items.long"),
    "Latin-1, the general road": ("'\\u00e9' * 3000 + str(i)", 5_000, "$map(items, function($v) { $v.long })"),
    "CJK, a plan": ("'\\u4e2d' * 299 + chr(0x4e00 + i % 1000)", 50_000, "items.long"),
    "emoji, the general road": ("'\\U0001F600' * 2999 + chr(0x1F300 + i % 500)", 5_000,
                                "$map(items, function($v) { $v.long })"),
}


@pytest.mark.parametrize("row", list(LIVE_TEXTS))
def test_long_live_strs_cost_one_utf8_text(row):
    make, n, expression = LIVE_TEXTS[row]
    held, utf8 = str_sizes(eval(f"lambda i: {make}"), n)
    setup = f"data = {{'items': [{{'long': {make}}} for i in range({n})]}}"
    call = (f"out = Expression({expression!r}).evaluate(data)\n"
            "assert len(out) == len(data['items']) and all(a is b['long'] for a, b in zip(out, data['items']))")
    growth = grown(call, setup)
    # Copied as well, the text took twice as much.
    assert growth < 1.25 * utf8 + (4 << 20), (growth, held, utf8)
