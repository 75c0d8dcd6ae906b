"""How evaluate reads its Python input: one container at a time, only as far as the expression
reaches, by the containers' own storage."""

import enum
import math

import pytest

from qivra import Expression, QivraError


def evaluate(source, data):
    return Expression(source).evaluate(data)


def read_error(source, data):
    with pytest.raises(QivraError) as info:
        evaluate(source, data)
    assert info.value.code == "U1004"
    return str(info.value)


UNREADABLE = "The input could not be read: "


class Counted(int):
    """An int beyond 64 bits whose float conversion counts how often the input reads it."""

    reads = 0

    def __float__(self):
        Counted.reads += 1
        return 7.0


class Color(enum.IntEnum):
    RED = 1


class InfFloat(float):
    pass


class Name(str):
    def __str__(self):
        return "not this"


class Overridden(dict):
    def __getitem__(self, key):
        return "getitem"

    def __missing__(self, key):
        return "missing"

    def get(self, key, default=None):
        return "get"

    def items(self):
        raise AssertionError("items")

    def keys(self):
        raise AssertionError("keys")

    def __iter__(self):
        raise AssertionError("iter")


class OverriddenList(list):
    def __getitem__(self, index):
        raise AssertionError("getitem")

    def __iter__(self):
        raise AssertionError("iter")


class Pair(tuple):
    pass


# ---- Laziness -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, data, expected",
    [
        ("$.a", {"a": 1, "b": {1}}, 1),
        ("a.b", {"a": {"b": 2, "c": {1}}, "z": [{2}]}, 2),
        ("a[1]", {"a": [0, 1, {"x": {2}}], "b": b"bytes"}, 1),
        ("a.b", {"a": [{"b": 1, "c": object()}, {"b": 2}]}, [1, 2]),
        ('$.a ? "yes" : b', {"a": True, "b": {3}}, "yes"),
    ],
)
def test_unread_parts_of_the_input_are_never_converted(source, data, expected):
    assert evaluate(source, data) == expected


def test_a_field_lookup_reads_that_field_only():
    Counted.reads = 0
    data = {"a": {"x": Counted(2**70), "y": {"z": Counted(1)}}, "b": [Counted(2**71)], "c": Counted(2**72)}
    assert evaluate("c", data) == 7
    assert Counted.reads == 1
    assert evaluate("a.x + c", data) == 14
    assert Counted.reads == 3
    # Reading a container whole reads each of its members, and nothing below them.
    assert evaluate("$.a ? 1 : 0", data) == 1
    assert Counted.reads == 4


@pytest.mark.parametrize(
    "source, data, expected",
    [
        ("$", 5, 5),
        ("$", "text", "text"),
        ("$", True, True),
        ("$", [1, [2, [3]]], [1, [2, [3]]]),
        ("$[1]", [1, 2, 3], 2),
        ("$[0]", [[1, 2]], [1, 2]),
    ],
)
def test_inputs_of_every_kind(source, data, expected):
    assert evaluate(source, data) == expected


# ---- Read failures --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, reason",
    [
        ({1}, "Object of type set is not JSON serializable"),
        (b"x", "Object of type bytes is not JSON serializable"),
        (object(), "Object of type object is not JSON serializable"),
        (10**400, "OverflowError: int too large to convert to float"),
    ],
)
def test_an_unreadable_input_fails_at_once(data, reason):
    assert read_error("1", data) == UNREADABLE + reason


@pytest.mark.parametrize(
    "source, data, reason",
    [
        ("$", {"a": 1, "b": {1}}, "Object of type set is not JSON serializable"),
        ("b", {"a": 1, "b": {1}}, "Object of type set is not JSON serializable"),
        ("a[0].b", {"a": [{"b": [1, 10**400]}]}, "OverflowError: int too large to convert to float"),
        # The first failure of the evaluation is the one reported.
        ("[a, b]", {"a": [1, {2}], "b": [b"x"]}, "Object of type set is not JSON serializable"),
    ],
)
def test_a_failed_read_fails_the_evaluation(source, data, reason):
    assert read_error(source, data) == UNREADABLE + reason


def test_non_str_keys():
    data = {1: "one", "a": "x", None: 2}
    # Lookups by name do not read the other keys, also with a name the expression computes.
    assert evaluate("a", data) == "x"
    assert evaluate('$lookup($, "a")', data) == "x"
    assert Expression("$lookup($, $k)").evaluate(data, {"k": "a"}) == "x"
    assert read_error("$", data) == UNREADABLE + "keys must be str, not int"
    assert read_error("$", {"a": {"b": 1, (1, 2): 2}}) == UNREADABLE + "keys must be str, not tuple"


def make_self_dict():
    d = {"a": 1}
    d["self"] = d
    return d


def make_list_dict_list():
    outer = []
    outer.append({"inner": outer})
    return outer


def make_deep_cycle():
    top = {"x": []}
    top["x"].append({"y": (1, {"z": top})})
    return top


@pytest.mark.parametrize("make", [make_self_dict, make_list_dict_list, make_deep_cycle])
def test_containers_holding_themselves(make):
    assert read_error("$", make()) == UNREADABLE + "Circular reference detected"


def test_a_cycle_is_only_found_where_the_evaluation_reaches():
    d = make_self_dict()
    assert evaluate("a", d) == 1
    assert read_error("self.a", d) == UNREADABLE + "Circular reference detected"


def test_shared_containers_are_not_cycles():
    inner = [1, {"k": "v"}]
    d = {"k": "v"}
    data = {"a": inner, "b": inner, "c": [d, d, (d,)]}
    assert evaluate("$", data) == {"a": inner, "b": inner, "c": [d, d, [d]]}


# ---- Types ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, expected",
    [
        (float("inf"), None),
        (float("-inf"), None),
        (float("nan"), None),
        ({"a": [math.inf, -math.inf, math.nan, 1.5]}, {"a": [None, None, None, 1.5]}),
        (InfFloat("inf"), None),
        (InfFloat(2.5), 2.5),
        (Color.RED, 1),
        (True, True),
        (False, False),
        (Name("n"), "n"),
        ("lone \ud800 surrogate", "lone \ufffd surrogate"),
        ({"k\udc00": 1}, {"k\ufffd": 1}),
        (2**64 + 1, 2**64),
        ((1, ("a", None)), [1, ["a", None]]),
        (Pair((1, 2)), [1, 2]),
        ([], []),
        ({}, {}),
        ((), []),
    ],
)
def test_values_of_every_type(data, expected):
    result = evaluate("$", data)
    assert result == expected
    assert type(result) is type(expected)


def test_subclasses_are_read_by_their_storage():
    d = Overridden(a=1, b={"c": 2})
    assert evaluate("a", d) == 1
    assert evaluate("nope", d) is None
    assert evaluate("$", d) == {"a": 1, "b": {"c": 2}}
    assert evaluate("b.c", d) == 2
    lst = OverriddenList([1, {"x": 2}])
    assert evaluate("$[1].x", {"l": lst}["l"]) == 2
    assert evaluate("l", {"l": lst}) == [1, {"x": 2}]


def test_tuples_read_like_lists():
    data = {"t": ({"a": 1}, {"a": 2}), "u": (3,)}
    assert evaluate("t.a", data) == [1, 2]
    assert evaluate("t[1]", data) == {"a": 2}
    assert evaluate("u", data) == [3]


# ---- Containers that change while they are read -----------------------------------------------------


def changing_dict(change):
    data = {}

    class Changer(int):
        def __float__(self):
            change(data)
            return 1.0

    data["a"] = Changer(2**70)
    data["b"] = 2
    data["c"] = 3
    return data


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda d: d.__setitem__("new", 1), "dictionary changed size during iteration"),
        (lambda d: d.pop("c"), "dictionary changed size during iteration"),
        (lambda d: d.clear(), "dictionary changed size during iteration"),
        # Same size, but a key read already was replaced by a new one that the read would meet.
        (lambda d: (d.pop("a"), d.__setitem__("z", 1)), "dictionary keys changed during iteration"),
    ],
)
def test_a_dict_changed_while_it_is_read_fails_the_call(change, message):
    with pytest.raises(RuntimeError) as info:
        evaluate("$", {"outer": changing_dict(change)})
    assert type(info.value) is RuntimeError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "change",
    [lambda l: l.append(1), lambda l: l.pop(), lambda l: l.clear(), lambda l: l.extend(range(100))],
)
def test_a_list_changed_while_it_is_read_fails_the_call(change):
    data = []

    class Changer(int):
        def __float__(self):
            change(data)
            return 1.0

    data.extend([1, Changer(2**70), 3])
    with pytest.raises(RuntimeError) as info:
        evaluate("$", data)
    assert str(info.value) == "list changed size during iteration"


def test_a_value_changed_under_a_field_lookup_is_kept_alive():
    data = {}

    class Dropper(int):
        def __float__(self):
            data.clear()
            return 4.0

    data["x"] = Dropper(2**70)
    data["y"] = {"kept": [1, 2]}
    # Only the looked-up field is read: no iteration, so the change is not an error.
    assert evaluate("x", data) == 4
    assert data == {}
