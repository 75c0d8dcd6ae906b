"""The array, object and eval built-ins where Python takes part: exceptions of host functions called
from a text given to $eval, and Python input nested deeper than any native stack."""

import random

import pytest

from qivra import Expression, QivraError


def evaluate(source, input=None, **bindings):
    return Expression(source).evaluate(input, bindings)


def raise_it(exc):
    def host(*args):
        raise exc

    return host


@pytest.mark.parametrize(
    "source",
    [
        "$eval('$k()')",
        "$eval('$map([1, 2], function($v){ $v = 2 ? $k() : $v })')",
        "$eval('$eval(\"$k()\")')",
        "$sort([1, 2], function($a, $b){ $eval('$k()') })",
    ],
)
def test_host_exception_in_eval_reaches_the_caller_as_the_same_object(source):
    exc = KeyError("missing")
    with pytest.raises(KeyError) as info:
        evaluate(source, k=raise_it(exc))
    assert info.value is exc


def test_host_exception_is_located_at_the_eval_call():
    exc = ZeroDivisionError("no")
    with pytest.raises(ZeroDivisionError) as info:
        evaluate("1 + $eval('$k()')", k=raise_it(exc))
    assert info.value.position == len("1 + $eval(")


def test_python_input_nested_deeper_than_the_stack():
    value = {"a": 1}
    for _ in range(100_000):
        value = [value]
    assert evaluate("$keys($)", value) == "a"
    assert evaluate("$spread($)", value) == [{"a": 1}]


# $sort, order-by and the evaluation plans' sort share one sort of texts: by UTF-16 code units (so
# U+E000..U+FFFF come after the astral characters), with and without a time limit (which sorts in
# polled runs and merge passes), on lists shorter and longer than one run.
@pytest.mark.parametrize("n", [2, 17, 4097, 9000])
@pytest.mark.parametrize("timeout", [None, 60])
def test_texts_sort_by_utf16_code_units_as_python_does(n, timeout):
    rng = random.Random(n)
    alphabet = "aAz\u00e9\u00ff\u4e00\ue000\uffff\U0001f600\U00010000"
    texts = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 4))) for _ in range(n)]
    ascending = sorted(texts, key=lambda t: t.encode("utf-16-be"))
    records = [{"k": t, "i": i} for i, t in enumerate(texts)]
    # Equal keys keep their input order, ascending and descending alike.
    by_key = sorted(records, key=lambda r: r["k"].encode("utf-16-be"))
    by_key_descending = sorted(records, key=lambda r: r["k"].encode("utf-16-be"), reverse=True)
    for source, data, expected in [
        ("$sort($)", texts, ascending),
        ("$^($)", texts, ascending),
        ("$^(k).i", records, [r["i"] for r in by_key]),
        ("$^(>k).i", records, [r["i"] for r in by_key_descending]),
    ]:
        assert Expression(source).evaluate(data, timeout=timeout) == expected, source
