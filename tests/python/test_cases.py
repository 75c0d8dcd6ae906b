"""The case tables of tests/cases through the Python road: the input as Python objects, read by the
extension's own input reader, and the result built as Python objects by its result builder.

The tables are described in tests/cpp/cases_test.cpp, which runs them through the core. Here the
input and the bindings are the json.loads of their JSON and the options become the keyword
arguments of Expression.evaluate. A result is compared with its types: an integral number is an
int, a fraction a float, objects keep their key order; null and undefined are both None on this
road. An error's position, given in UTF-16 code units of the expression, is compared as
characters, the unit QivraError reports; the error detail "value2" is not an attribute of
QivraError and is checked by the C++ runner only.

A case that cannot take this road says why in its "python" field, {"skip": "reason"}; one whose
Python answer is known to differ from the table, {"xfail": "reason"} (strict: it fails while the
fault stands).
"""

import json
import math
from pathlib import Path

import pytest

from qivra import Expression, QivraError

CASES_DIR = Path(__file__).resolve().parent.parent / "cases"


def load_cases():
    files = sorted(CASES_DIR.glob("*.json"))
    assert files, f"no case tables in {CASES_DIR}"
    params = []
    for path in files:
        table = json.loads(path.read_text(encoding="utf-8"))
        assert isinstance(table, list), f"{path.name}: not a JSON array of cases"
        for index, case in enumerate(table):
            marks = []
            python = case.get("python", {})
            if "skip" in python:
                marks.append(pytest.mark.skip(reason=python["skip"]))
            if "xfail" in python:
                marks.append(pytest.mark.xfail(reason=python["xfail"], strict=True))
            params.append(pytest.param(case, id=f"{path.stem}#{index}", marks=marks))
    return params


def keywords_of(options):
    """The evaluate keyword arguments for a table's "options"."""
    keywords = {}
    for name in ("max_depth", "max_string_length", "max_array_length", "max_result_size", "now", "seed"):
        if name in options:
            keywords[name] = options[name]
    if "timeout_ms" in options:
        keywords["timeout"] = options["timeout_ms"] / 1000
    return keywords


def as_result(value):
    """A JSON value as the result builder makes it: numbers are doubles, and an integral one below
    1e21 is the int of exactly that double."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        x = float(value)
        return int(x) if x == math.trunc(x) and abs(x) < 1e21 else x
    if isinstance(value, list):
        return [as_result(v) for v in value]
    if isinstance(value, dict):
        return {k: as_result(v) for k, v in value.items()}
    return value


def same(got, want):
    """Equal with the same types all the way down and the same key order, so True is not 1 and 1 is not 1.0."""
    if type(got) is not type(want):
        return False
    if isinstance(want, list):
        return len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    if isinstance(want, dict):
        return list(got) == list(want) and all(same(got[k], want[k]) for k in want)
    return got == want


def chars_of_utf16(text, units):
    """The character index in `text` at which `units` UTF-16 code units have passed."""
    count = 0
    for chars, ch in enumerate(text):
        if count >= units:
            return chars
        count += 2 if ord(ch) > 0xFFFF else 1
    return len(text)


def show(value):
    return json.dumps(value, ensure_ascii=False)


@pytest.mark.parametrize("case", load_cases())
def test_case(case):
    expr = case["expr"]
    args = {"bindings": case.get("bindings")}
    if "input" in case:
        args["input"] = case["input"]
    args.update(keywords_of(case.get("options", {})))

    if "error" in case:
        want = case["error"]
        with pytest.raises(QivraError) as info:
            Expression(expr).evaluate(**args)
        e = info.value
        assert e.code == want["code"], str(e)
        if "position" in want:
            assert e.position == chars_of_utf16(expr, want["position"])
        if "token" in want:
            assert e.token == want["token"]
        if "value" in want:
            assert same(e.value, as_result(want["value"])), f"value {show(e.value)}"
        if "message" in want:
            assert str(e) == want["message"]
        return

    got = Expression(expr).evaluate(**args)
    if case.get("undefined") is True:
        assert got is None, f"got {show(got)}"
        return
    assert "result" in case, 'a case needs "result", "undefined" or "error"'
    want = case["result"]
    assert same(got, as_result(want)), f"expected {show(want)}, got {show(got)}"
