"""Pictures from data: analysing, writing and reading by a picture of a megabyte takes time in
proportion to its length, and every picture built-in stops at the evaluation's time limit,
$toMillis compiling its picture's expression included."""

import time

import pytest

import qivra
from helpers import unsanitized

# Slack for the time-limit tests: generous, since CI machines are shared and loaded. What the
# tests catch is a picture analysed for seconds (or minutes) instead of stopping at the limit.
SLACK = 1.0
M = 1_000_000


class Code(str):
    """An expected error code."""


def irregular_123(text):
    # 123 by "#,#." repeated and "0": the separators beyond its three digits lead, those within
    # fall between them (the exact order is the model test's business).
    return len(text) == M // 2 + 3 and text.endswith(".1,2.3") and set(text[:-6]) == {",", "."}


# (expression, bindings, the result, the error code or a test of the result when it runs to its
# end).
CASES = [
    # Grouping separators by the hundred thousand, regular and irregular, in every part.
    ("$formatNumber(1234.5, $p)", {"p": "#," * 32000 + "0"}, "1,2,3,4"),
    ("$formatNumber(1234.5, $p)", {"p": "#," * (M // 2) + "0"}, "1,2,3,4"),
    ("$formatNumber(1234.5, $p)", {"p": "#,#,##" * (M // 6) + "0"}, "1,234"),
    ("$formatNumber(1234.5, $p)", {"p": "0." + "0," * (M // 2) + "0"}, "1234.5" + ",0" * (M // 2)),
    ("$formatNumber(-1234.5, $p)", {"p": "#,##0;" + "(" * M + "#,#,##0)"}, "(" * M + "1,234)"),
    ("$formatNumber(1, $p)", {"p": "#,#" * (M // 3) + ";0;0"}, Code("D3080")),
    ("$formatInteger(123, $p)", {"p": "#," * 128000 + "0"}, "1,2,3"),
    ("$formatInteger(123, $p)", {"p": "#," * (M // 2) + "0"}, "1,2,3"),
    # Irregular grouping with nearly every separator beyond the number's digits.
    ("$formatInteger(123, $p)", {"p": "#,#." * (M // 4) + "0"}, irregular_123),
    ("$parseInteger($s, $p)", {"s": "1,2." * 5, "p": "#,#." * (M // 4) + "0"}, 1212121212),
    ("$parseInteger($s, $p)", {"s": "1" + ",." * (M // 2) + "2", "p": "#,#.0"}, 12),
    ("$parseInteger($s, $p)", {"s": "one " * (M // 4) + "one", "p": "w"}, M // 4 + 1),
    # Integer pictures inside markers (a comma there starts the width, so "." groups).
    ("$fromMillis(0, $p)", {"p": "[Y" + "#." * (M // 2) + "0]"}, "1.9.7.0"),
    ("$fromMillis(0, $p)", {"p": "[Y" + "#," * (M // 2) + "0]"}, Code("D3130")),
    ("$fromMillis(0, $p)", {"p": "[Y]" * (M // 3)}, "1970" * (M // 3)),
    ("$fromMillis(0, $p)", {"p": "]]" * (M // 2)}, "]" * (M // 2)),
    ("$toMillis('1970', $p)", {"p": "[Y" + "#." * (M // 2) + "0]"}, 0),
]


def evaluate(expression, bindings, timeout):
    """The result or the error's code, and the CPU seconds taken: up to the limit (a wall-clock
    reading) the call takes at most the limit's seconds of CPU time however busy the machine is,
    and what it does after the limit counts in full."""
    start = time.process_time()
    try:
        result = qivra.Expression(expression).evaluate(None, bindings, timeout=timeout)
    except qivra.QivraError as error:
        result = Code(error.code)
    return result, time.process_time() - start


def matches(result, expected):
    return expected(result) if callable(expected) else result == expected


IDS = [f"{expression} {len(next(iter(bindings.values())))}" for expression, bindings, _ in CASES]


@pytest.mark.parametrize("expression, bindings, expected", CASES, ids=IDS)
def test_a_long_picture_stops_at_the_limit_or_finishes(expression, bindings, expected):
    result, seconds = evaluate(expression, bindings, 0.5)
    assert seconds < 0.5 + SLACK
    assert result == Code("D1012") or matches(result, expected), str(result)[:100]


@unsanitized
@pytest.mark.parametrize("expression, bindings, expected", CASES, ids=IDS)
def test_a_long_picture_takes_time_in_proportion_to_its_length(expression, bindings, expected):
    result, seconds = evaluate(expression, bindings, None)
    assert matches(result, expected), str(result)[:100]
    assert seconds < 3


class TestToMillisCompilesWithinTheLimit:
    # The picture's literal text becomes part of the engine's expression, whose compile takes time
    # in proportion to it: a picture of megabytes stops at the limit instead of compiling on (an
    # optimized build compiles some 3 MB a second).
    @pytest.mark.parametrize(
        "timestamp, picture",
        [
            ("1" * 2 * M, "x" * 2 * M),
            ("1" * 8 * M, "x" * 8 * M),
            ("x" * 8 * M, "x" * 8 * M),
            ("1970" + "-" * 8 * M, "[Y]" + "-" * 8 * M),
        ],
        ids=["digits against letters", "8 MB", "letters", "a marker and dashes"],
    )
    def test_stops_at_the_limit(self, timestamp, picture):
        result, seconds = evaluate("$toMillis($s, $p)", {"s": timestamp, "p": picture}, 0.5)
        assert result in (Code("D1012"), None, 0)
        assert seconds < 0.5 + SLACK

    def test_without_a_limit_it_compiles_and_reads(self):
        bindings = {"s": "x" * 20000 + "1970", "p": "x" * 20000 + "[Y]"}
        assert qivra.Expression("$toMillis($s, $p)").evaluate(None, bindings) == 0
        # With a limit far off, the compile asks it and goes on.
        assert qivra.Expression("$toMillis($s, $p)").evaluate(None, bindings, timeout=60) == 0
