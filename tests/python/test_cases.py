"""The case tables of tests/cases through every Python road: the input as Python objects (by
position alone when the case has no bindings or options, else by keyword with them), read by the
extension's own input reader or by an expression's plan, and the result built as Python objects;
the input converted once into a Document; and the input as JSON text for evaluate_json.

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

from qivra import Document, Expression, QivraError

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


def roads(case):
    """Each way of running the case from Python, as (name, call): the input by position alone
    when there is nothing else to pass, then by keyword with the bindings and options, through a
    Document, and through JSON text (its result read back with json.loads)."""
    source = case["expr"]
    keywords = {"bindings": case.get("bindings")}
    keywords.update(keywords_of(case.get("options", {})))
    has_input = "input" in case and case["input"] is not None
    out = []
    if has_input and not case.get("bindings") and not case.get("options"):
        out.append(("positional", lambda: Expression(source).evaluate(case["input"])))
    args = dict(keywords)
    if "input" in case:
        args["input"] = case["input"]
    out.append(("keywords", lambda: Expression(source).evaluate(**args)))
    if has_input:
        document = Document(case["input"])
        out.append(("document", lambda: Expression(source).evaluate_document(document, **keywords)))
        text = json.dumps(case["input"], ensure_ascii=False)

        def from_json():
            got = Expression(source).evaluate_json(text, **keywords)
            return None if got is None else json.loads(got)

        out.append(("json", from_json))
    return out


def check_error(expr, want, call):
    with pytest.raises(QivraError) as info:
        call()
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


@pytest.mark.parametrize("case", load_cases())
def test_case(case):
    expr = case["expr"]
    for road, call in roads(case):
        try:
            check_road(case, expr, call)
        except AssertionError as failure:
            raise AssertionError(f"{road} road: {failure}") from failure


def check_road(case, expr, call):
    if "error" in case:
        check_error(expr, case["error"], call)
        return
    got = call()
    if case.get("undefined") is True:
        assert got is None, f"got {show(got)}"
        return
    assert "result" in case, 'a case needs "result", "undefined" or "error"'
    want = case["result"]
    assert same(got, as_result(want)), f"expected {show(want)}, got {show(got)}"
