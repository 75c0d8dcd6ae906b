"""Python objects converted to JSON, as Document(value) converts its value."""

import decimal
import enum
import math

import pytest

from helpers import nested_lists, run_threads
from qivra import Document, Expression

PREFIX = "the document cannot be converted to JSON: "
WHOLE = Expression("$")


def converted(value):
    """The JSON value that Document(value) holds, as Python data."""
    return WHOLE.evaluate_document(Document(value))


def nested_dicts(levels):
    value = {}
    for _ in range(levels - 1):
        value = {"a": value}
    return value


class Color(enum.IntEnum):
    RED = 1
    HUGE = 2**70


class InfFloat(float):
    pass


class Strict(dict):
    """A dict whose Python-level access fails: conversion reads the stored entries instead."""

    def __getitem__(self, key):
        raise KeyError(key)

    def items(self):
        raise RuntimeError("items")

    def __iter__(self):
        raise RuntimeError("iter")


class StrictList(list):
    def __iter__(self):
        raise RuntimeError("iter")

    def __getitem__(self, index):
        raise RuntimeError("getitem")


class Opaque:
    pass


@pytest.mark.parametrize(
    "value",
    [
        None,
        True,
        False,
        0,
        -(2**63),
        2**63 - 1,
        2**63,
        2**64,
        -(2**63) - 1,
        1.5,
        -0.0,
        math.nan,
        math.inf,
        -math.inf,
        InfFloat("inf"),
        Color.RED,
        Color.HUGE,
        "",
        "text with ✓ and 😀",
        (1, (2, [3])),
        [],
        {},
        {"a": [1, {"b": None}], "c": (True, "x")},
        Strict(a=1, b=Strict(c=[2])),
        StrictList([1, StrictList([2])]),
        "\ud800",
        "lone \udfff inside",
        "\ud83d\ude00",
        {"\ud800": 1, "\udfff": 2},
        {"\ud800": ["\udc00"]},
    ],
    ids=repr,
)
def test_accepted_values(value):
    # A conversion that succeeds leaves no exception behind (the interpreter would turn one into
    # a SystemError here).
    assert isinstance(Document(value), Document)


@pytest.mark.parametrize(
    "value, reason",
    [
        ({1, 2}, "Object of type set is not JSON serializable"),
        (b"bytes", "Object of type bytes is not JSON serializable"),
        (bytearray(b"x"), "Object of type bytearray is not JSON serializable"),
        (decimal.Decimal("1.5"), "Object of type Decimal is not JSON serializable"),
        (Opaque(), "Object of type Opaque is not JSON serializable"),
        (len, "Object of type builtin_function_or_method is not JSON serializable"),
        ({"a": [1, {"b": frozenset()}]}, "Object of type frozenset is not JSON serializable"),
        ({1: "a"}, "keys must be str, not int"),
        ({"ok": 1, None: 2}, "keys must be str, not NoneType"),
        ([{("a",): 1}], "keys must be str, not tuple"),
        ({"a": {1}, 2: 3}, "Object of type set is not JSON serializable"),
        (10**400, "OverflowError: int too large to convert to float"),
        ([-(10**400)], "OverflowError: int too large to convert to float"),
    ],
)
def test_type_errors(value, reason):
    with pytest.raises(TypeError) as info:
        Document(value)
    assert str(info.value) == PREFIX + reason


def test_int_subclass_whose_float_conversion_raises():
    class Boom(Exception):
        pass

    class Big(int):
        def __float__(self):
            raise Boom("no float")

    with pytest.raises(TypeError) as info:
        Document([Big(2**80)])
    # The reason names the error by its qualified name.
    assert str(info.value) == PREFIX + Boom.__qualname__ + ": no float"
    # Within 64 bits the value is read directly, without __float__.
    Document([Big(5)])


def circular_list():
    value = [1]
    value.append(value)
    return value


def circular_dict():
    value = {"a": {}}
    value["a"]["b"] = value
    return value


def circular_through_tuple():
    inner = []
    outer = (inner,)
    inner.append(outer)
    return outer


@pytest.mark.parametrize("make", [circular_list, circular_dict, circular_through_tuple])
def test_circular_references(make):
    with pytest.raises(ValueError) as info:
        Document(make())
    assert str(info.value) == PREFIX + "Circular reference detected"


def test_shared_structures_are_not_circular():
    shared = [1, {"x": "y"}]
    as_json = [1, {"x": "y"}]
    assert converted([shared, shared, {"a": shared, "b": (shared, shared)}]) == [
        as_json,
        as_json,
        {"a": as_json, "b": [as_json, as_json]},
    ]


@pytest.mark.parametrize("make", [nested_lists, nested_dicts])
def test_nesting_limit(make):
    Document(make(1000))
    with pytest.raises(ValueError) as info:
        Document(make(1001))
    assert str(info.value) == PREFIX + "it is nested more than 1000 levels deep"


def test_nesting_limit_counts_containers_of_every_kind():
    value = "leaf"
    for i in range(1000):
        value = [value] if i % 3 == 0 else (value,) if i % 3 == 1 else {"k": value}
    Document(value)
    with pytest.raises(ValueError):
        Document([value])


def test_containers_changed_during_conversion():
    # Converting a member can run Python code (here an int's __float__) that changes the container
    # being converted, whose members are converted as they are met: a list is read by index up to its
    # length at the time, and a dict that changes size fails the conversion, as each fails or goes on
    # in Python's own iteration.
    victim_dict = {}
    victim_list = []

    class Meddler(int):
        def __float__(self):
            victim_dict.clear()
            victim_dict.update({f"k{i}": [i] for i in range(100)})
            victim_list.clear()
            return 1.0

    victim_list.extend([Meddler(2**70), ["y" * 100], {"z": 2}])
    assert Expression("$").evaluate_document(Document(victim_list)) == [1]
    victim_dict.clear()
    victim_dict.update({"a": Meddler(2**70), "b": ["x" * 100], "c": {"d": 1}})
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        Document(victim_dict)
    assert len(victim_dict) == 100
    assert victim_list == []


def test_str_subclass_with_surrogates_whose_encode_misbehaves():
    class Weird(str):
        def encode(self, *args):
            return [0x3D, 0xD8, 300]  # not all byte values: the text becomes empty

    class Failing(str):
        def encode(self, *args):
            raise RuntimeError("encode")

    class Pairing(str):
        def encode(self, *args):
            return b"\x3d\xd8\x00\xde"  # one pair: U+1F600

    class Unpaired(str):
        def encode(self, *args):
            return bytearray(b"\x3d\xd8A\x00\x01")  # a lone high surrogate, "A", an odd last byte

    assert converted([Weird("\ud800"), {Weird("\udc00"): Failing("\ud800")}]) == ["", {"": ""}]
    assert converted([Pairing("\ud800"), {Unpaired("\udc00"): Pairing("\udfff")}]) == ["😀", {"\ufffdA": "😀"}]


def test_keyword_and_missing_argument():
    assert isinstance(Document(value=[1]), Document)
    with pytest.raises(TypeError):
        Document()
    with pytest.raises(TypeError):
        Document([1], [2])


def test_conversions_in_parallel():
    value = {"items": [{"id": i, "tags": ["a", "b"], "score": i / 3} for i in range(2000)]}

    def work(_):
        for _ in range(20):
            Document(value)
        with pytest.raises(TypeError):
            Document({"bad": {1}})

    run_threads(8, work)
