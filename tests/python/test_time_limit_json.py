"""The time limit of `evaluate_json` at both ends of the call: the parse of the input text, which the
limit does not count, and the JSON text of the result, which it does.

A text that is not valid JSON is the call's outcome however long its parse took: the clock starts
when the parse ends. Writing the result weighs the bytes it writes, so that a long result (one long
text written many times, long keys, texts that need escapes) ends soon after the limit; each of
those rows once ran on for half a second to seconds past `timeout=0.05`. The rows run in a fresh
interpreter each, timed in CPU seconds beside the parse of the same text in the same process (see
test_time_limit_host)."""

import json

import pytest

import qivra
from helpers import unsanitized
from test_time_limit_host import late, run_row
from test_time_limit_work import LATE

MB = 1 << 20


@pytest.mark.parametrize(
    "text, message",
    [
        # A number far beyond the float range: its digits are scanned and converted in one go.
        ('{"n": 1' + "0" * (60 * MB) + "}", "number out of range"),
        # A long string with a bad escape at its end.
        ('{"s": "' + "a" * (200 * MB) + '\\x"}', "invalid escape"),
    ],
    ids=["a long number", "a long string"],
)
def test_a_parse_failure_is_the_outcome_however_long_the_parse(text, message):
    # The parse takes many times the limit (also on the wall clock), and used to end as the
    # limit's D1012.
    with pytest.raises(ValueError, match="input is not valid JSON: " + message):
        qivra.Expression("$count($keys($))").evaluate_json(text, timeout=0.005)


def rows():
    copies = "$map([1..{n}], function($i){{ $$.s }})"
    return [
        pytest.param("DATA = {'s': 'a' * (16 << 20)}", copies.format(n=15), 0.05, id="a 16 MB text 15 times"),
        pytest.param("DATA = {'s': 'a' * (1 << 20)}", copies.format(n=240), 0.05, id="a 1 MB text 240 times"),
        pytest.param("DATA = {'s': 'é' * (8 << 20)}", copies.format(n=30), 0.05, id="an 8M-character text 30 times"),
        pytest.param("DATA = {'s': '\\x01' * (16 << 20)}", copies.format(n=15), 0.05,
                     id="a 16 MB text to escape 15 times"),
        # The keys are read (their escapes decoded) before the writing starts, work that the limit
        # does not cut: some 5 ms a key in an optimized build, near a second in the unoptimized
        # sanitizer build, where the twelve keys alone run past the allowance. What the row checks,
        # that writing long keys stops soon after the limit, shows only on an optimized build.
        pytest.param("DATA = {'k': {'\"' * (8 << 20) + str(i): i for i in range(12)}}", "k", 0.05,
                     id="12 keys of 8M quotes", marks=unsanitized),
        # The evaluation itself takes a few hundredths of a second: the limit ends the writing.
        pytest.param("DATA = None", '$join([1..6].$pad("", 10000000, "\\u0001"))', 0.3,
                     id="a made text to escape"),
    ]


@pytest.mark.parametrize("setup, expression, timeout", rows())
def test_a_long_result_ends_soon_after_the_limit(setup, expression, timeout):
    out = run_row(setup + "\nBINDINGS = {}\nFUNCTIONS = {}\nMEASURED = None", expression, "json", timeout)
    assert out["code"] == "D1012"
    assert late(out, timeout) < LATE


@pytest.mark.parametrize("timeout", [None, 100])
def test_long_results_of_every_width_come_back_whole(timeout):
    # A long result becomes its str a piece at a time under the limit: ASCII, Latin-1, the BMP and
    # beyond, mixed, cut by pieces anywhere, escapes among them.
    e = qivra.Expression("$")
    piece = 1 << 16
    for s in ["a" * 100_000, "é" * 100_000, "a" * (piece - 9) + "é", "€" * 50_000 + "a", "😀" * 40_000,
              "x" * (piece - 10) + "😀" * 5 + "é" * 3, '\x01"\\' * 30_000, "ÿ" * 70_000 + "Ā", "a" * (piece - 11) + "é" * 10]:
        data = {"s": s, "k" + s[:3]: [s, 1]}
        assert e.evaluate_json(json.dumps(data), timeout=timeout) == json.dumps(data, ensure_ascii=False,
                                                                                  separators=(",", ":"))
