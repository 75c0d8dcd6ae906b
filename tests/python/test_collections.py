"""The array, object and eval built-ins where Python takes part: exceptions of host functions called
from a text given to $eval, and Python input nested deeper than any native stack."""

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
