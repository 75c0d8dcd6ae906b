"""How evaluate reads its Python input: one container at a time, only as far as the expression
reaches, by the containers' own storage."""

import enum
import json
import math
import gc
import sys

import pytest

from helpers import current_rss, reads_proc, unsanitized
from qivra import Document, Expression, QivraError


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


class Colliding(str):
    """A key hashed as "a" whose comparison with another str raises RAISED once armed."""

    armed = False

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        if Colliding.armed:
            raise RAISED
        return False


RAISED = LookupError("from a key's __eq__")


def colliding_dict():
    data = {Colliding("k"): 1, "a": 7}
    Colliding.armed = True
    return data


@pytest.mark.parametrize(
    "source, nested",
    [("a", False), ("$.a", False), ("[1..3].$$.a", False), ('$lookup($, "a")', False),
     ("x.a", True), ("items.a", True), ("items.x.a", True)],
)
def test_an_exception_of_a_keys_eq_reaches_the_caller_as_it_is(source, nested):
    # Looking "a" up compares it with the colliding key, which runs its __eq__: its exception ends
    # the call as an exception of a Python function would (it was wrapped in U1004 before), on
    # every road that looks names up in the live input: the general reads, a plan, a run of names.
    data = colliding_dict()
    if nested:
        data = {"x": data, "items": [data, {"x": data}]}
    try:
        calls = [
            lambda: Expression(source).evaluate(data),
            lambda: Expression(source).evaluate(data, timeout=10),
            lambda: Expression(source).evaluate(input=data, bindings={"u": 1}, timeout=10, max_depth=100),
        ]
        for call in calls:
            with pytest.raises(LookupError) as info:
                call()
            assert info.value is RAISED
    finally:
        Colliding.armed = False


def test_the_roads_that_convert_the_input_whole_run_no_eq_of_a_key():
    # Converting the input whole lists its keys and looks nothing up: the same value as live.
    data = colliding_dict()
    try:
        for source, expected in [("a", 7), ("$count($keys($))", 2), ("k", 1)]:
            assert Expression(source).evaluate_document(Document(data)) == expected
            assert Expression(source).evaluate_with_audit(data)["result"] == expected
    finally:
        Colliding.armed = False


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


@pytest.mark.parametrize("back_to", [0, 15, 16, 17, 30, 59])
def test_cycles_deep_in_the_input(back_to):
    # Deep in the input, ancestors are found through jump pointers and an index of deep containers:
    # a dict met again in its own chain is a cycle at any depth; one met again in another branch,
    # or twice in one list, is not.
    top = {}
    chain = []
    node = top
    for _ in range(60):
        node["n"] = {}
        node = node["n"]
        chain.append(node)
    # The lower part of the chain again, from another branch and twice in one list.
    top["side"] = [{"again": chain[back_to]}] * 2
    assert evaluate("$", top)["side"][1]["again"] == chain[back_to]
    node["back"] = {"to": [chain[back_to]]}
    assert read_error("$", top) == UNREADABLE + "Circular reference detected"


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


@pytest.mark.parametrize(
    "value, same",
    [
        ("text", True),
        ("ключ ✓", True),
        ("", True),
        ("é" * 1000, True),
        ("中" * 300 + "😀", True),
        # Strings the result writes as another object: the text of a str subclass, lone
        # surrogates replaced.
        (Name("n"), False),
        ("lone \ud800", False),
        # Numbers come back by the number rule, the same in value and type.
        (12345678, None),
        (2**53 + 1, None),
        (0.1, None),
        (3.0, None),
        (-0.0, None),
        (1e300, None),
    ],
)
def test_results_hand_back_the_inputs_own_strings(value, same):
    data = {"a": {"v": value}, "l": [value, {"w": value}]}
    expected = evaluate("$", {"x": value})["x"]
    for source in ("a.v", "l[0]", "l.w", "$.a.v", "[a.v, 1][0]", '{"k": a.v}.k', "$lookup(a, 'v')"):
        result = evaluate(source, data)
        assert result == expected and type(result) is type(expected)
        if same is not None:
            assert (result is value) == same, source
    # Strings computed from them are new.
    if same and value:
        result = evaluate('a.v & "."', data)
        assert result == value + "."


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


# ---- Runs of field names ----------------------------------------------------------------------------
# A run of plain names over dicts is read along at once, without the general reads; whatever the
# shape of the data, the results are those of the same data given as JSON text.

RUN_DATA = [
    {"c": {"a": {"x": 1}}},
    {"c": [{"a": {"x": 2}}, {"a": [{"x": 3}, {"y": 0}]}]},
    {"c": {"a": [{"x": [4, 5]}]}},
    {"c": 5},
    {"c": {"a": None}},
    {"c": {"a": {"x": {"deep": True}}}},
    {"c": {"a": {"x": [6]}}},
    {"c": "text"},
    {},
]


@pytest.mark.parametrize(
    "source, data",
    [
        ("c.a.x", RUN_DATA),
        ("$.c.a.x", RUN_DATA[:1]),
        ("$.c.a.x", RUN_DATA[6:7]),
        ("c.a.x", RUN_DATA[5]),
        ("c.a.x", RUN_DATA[6]),
        ("c.a.x.deep", RUN_DATA),
        ("c.a", RUN_DATA),
        ("c.a.x[0]", RUN_DATA),
        ("c.a.x.$count($)", RUN_DATA),
        ("$[0].c.a.x", RUN_DATA),
        ("c.a.x + 1", {"c": {"a": {"x": 1}}}),
        ("c.nope.x", RUN_DATA),
        ('c.a.{"x": x}', RUN_DATA),
        ("[c.a.x]", RUN_DATA[:1]),
        ("c.a.x", {"c": {"a": {"x": 2**53 + 1, "y": -0.0}}}),
        ("c.a.y", {"c": {"a": {"x": 2**53 + 1, "y": -0.0}}}),
        ("c.a.x", {"c": {"a": {"x": 10.5}}}),
    ],
)
def test_runs_of_names_read_as_the_same_data_given_as_text(source, data):
    e = Expression(source)
    text = e.evaluate_json(json.dumps(data))
    expected = None if text is None else json.loads(text)
    result = e.evaluate(data)
    assert result == expected
    assert type(result) is type(expected)


LISTED = {
    "orders": [
        {"c": {"a": [{"x": 1}, {"x": 2}, 3, None]}},
        {"c": [{"a": {"x": 4}}, {"a": []}]},
        {"c": {"a": {"x": [5, 6]}}},
        {"c": []},
    ],
}


def outcome(call):
    try:
        return ("value", call())
    except QivraError as e:
        return ("error", e.code, str(e))


@pytest.mark.parametrize("limit", [1, 2, 3, 4, 5, 6, 8, 100])
@pytest.mark.parametrize("source", ["orders.c.a.x", "orders.c.a", "$.orders.c.a.x", "orders.c.a.x.y"])
def test_runs_of_names_through_lists_count_as_the_general_reads(source, limit):
    # The sequences gathered on the way stay within the longest array allowed, item by item.
    e = Expression(source)
    text = outcome(lambda: e.evaluate_json(json.dumps(LISTED), max_array_length=limit))
    if text[0] == "value":
        text = ("value", None if text[1] is None else json.loads(text[1]))
    assert outcome(lambda: e.evaluate(LISTED, max_array_length=limit)) == text


class Mapping(dict):
    pass


@pytest.mark.parametrize(
    "source, data, expected",
    [
        # Containers on the way that the run leaves to the general reads.
        ("a.b.c", {"a": Mapping(b={"c": 1})}, 1),
        ("a.b.c", {"a": {"b": ({"c": 1}, {"c": 2})}}, [1, 2]),
        ("a.b.c", [{"a": {"b": {"c": 1}}}, {"a": Mapping(b={"c": 2})}, {"a": {"b": [{"c": 3}]}}], [1, 2, 3]),
        # Ends that convert by the general rules.
        ("a.b.c", {"a": {"b": {"c": Color.RED}}}, 1),
        ("a.b.c", {"a": {"b": {"c": Name("n")}}}, "n"),
        ("a.b.c", {"a": {"b": {"c": 2**64 + 1}}}, 2**64),
        ("a.b.c", {"a": {"b": {"c": math.inf}}}, None),
        ("a.b.c", {"a": {"b": {"c": (1, 2)}}}, [1, 2]),
    ],
)
def test_runs_of_names_through_values_the_general_reads_convert(source, data, expected):
    result = evaluate(source, data)
    assert result == expected
    assert type(result) is type(expected)


def test_a_run_of_names_reads_each_value_once():
    Counted.reads = 0
    data = [{"a": {"b": {"c": 1}}}, {"a": {"b": {"c": Counted(2**70)}}}, {"a": {"b": {"c": 2}}}]
    assert evaluate("a.b.c", data) == [1, 7, 2]
    assert Counted.reads == 1
    assert evaluate("a.b.c + 1", data[1]) == 8
    assert Counted.reads == 2


@pytest.mark.parametrize(
    "source, data, reason",
    [
        ("a.b.c", {"a": {"b": {1}}}, "Object of type set is not JSON serializable"),
        ("a.b.c", [{"a": {"b": {"c": 1}}}, {"a": {"b": 10**400}}], "OverflowError: int too large to convert to float"),
        ("self.self.a", make_self_dict(), "Circular reference detected"),
        ("x.y.x.y", {"x": {"y": None}}, None),
    ],
)
def test_runs_of_names_fail_as_the_general_reads(source, data, reason):
    if reason is None:
        assert evaluate(source, data) is None
    else:
        assert read_error(source, data) == UNREADABLE + reason


def test_a_run_of_names_refuses_a_dict_holding_itself_on_the_way():
    inner = {}
    inner["again"] = {"inner": inner}
    data = [{"a": inner}]
    assert read_error("a.again.inner.again", data) == UNREADABLE + "Circular reference detected"


# ---- Host functions that change the input while it is evaluated -------------------------------------
# What the evaluation reached stays alive for as long as it uses it, whatever the host does to the
# input meanwhile (run under `scripts/test --sanitize`, where a freed object read would be caught).


def make_orders():
    return {"orders": [{"id": i, "customer": {"name": f"c{9 - i}", "tags": [i, {"k": i}]}} for i in range(10)]}


def wiper(data, *, deep):
    """A host function that empties the input (and, when `deep`, every dict below it) and returns
    its argument."""

    def wipe(x=None):
        orders = data.get("orders", [])
        for order in orders:
            if deep:
                order.get("customer", {}).clear()
            order.clear()
        orders.clear()
        data.clear()
        return x

    return wipe


@pytest.mark.parametrize(
    "source, expected",
    [
        # Mid-path: the customers are held only by the evaluation once the orders are emptied.
        ("orders.customer.($wipe(); name)", [f"c{9 - i}" for i in range(10)]),
        ("orders.customer.($wipe(); tags[1].k)", list(range(10))),
        ("orders.customer.($wipe(); $)", [{"name": f"c{9 - i}", "tags": [i, {"k": i}]} for i in range(10)]),
        # Mid-sort: the key of the first comparison empties the input.
        ("orders.customer^($wipe(name)).name", [f"c{i}" for i in range(10)]),
        ("orders.customer^(-$wipe(tags[0])).name", [f"c{i}" for i in range(10)]),
        ("$sort(orders.customer, function($l, $r) { $wipe($l.name > $r.name) }).tags[0]", list(range(9, -1, -1))),
    ],
)
def test_a_host_function_emptying_the_input_frees_nothing_in_use(source, expected):
    data = make_orders()
    assert Expression(source).evaluate(data, {"wipe": wiper(data, deep=False)}) == expected
    assert data == {}


@pytest.mark.parametrize(
    "source",
    [
        "orders.customer.($wipe(); name)",
        "orders.customer^($wipe(name)).name",
        "orders^($wipe(customer.name)).customer.tags",
        "$sort(orders.customer, function($l, $r) { $wipe($l.name > $r.name) }).tags",
    ],
)
def test_a_host_function_emptying_every_dict_mid_evaluation(source):
    # The values read before stay what they were; the dicts read after are empty. Either way the
    # evaluation ends with a result or a QivraError, and holds nothing afterwards.
    data = make_orders()
    customers = [o["customer"] for o in data["orders"]]
    unheld = [{} for _ in customers]
    try:
        Expression(source).evaluate(data, {"wipe": wiper(data, deep=True)})
    except QivraError:
        pass
    assert all(c == {} for c in customers)
    assert [sys.getrefcount(c) for c in customers] == [sys.getrefcount(c) for c in unheld]


def test_a_key_rebound_mid_path_keeps_the_value_read():
    data = {"a": {"b": 1}}

    def rebind():
        data["a"] = {"b": 2}

    assert Expression("a.($rebind(); b)").evaluate(data, {"rebind": rebind}) == 1
    assert Expression("a.($rebind(); b)").evaluate(data, {"rebind": rebind}) == 2


def set_in(path, value):
    """A change of the input: the container at `path` (keys and indexes) gets `value`."""

    def change(data):
        target = data
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value

    return change


def append_to(path, value):
    def change(data):
        target = data
        for key in path:
            target = target[key]
        target.append(value)

    return change


@pytest.mark.parametrize(
    "source, make, change",
    [
        ("[a.x, $m(), a]", lambda: {"a": {"x": 1}}, set_in(["a"], {"x": 5})),
        ("[(a).x, $m(), a]", lambda: {"a": {"x": 1}}, set_in(["a"], {"x": 5})),
        ("[a.b.x, $m(), a.b]", lambda: {"a": {"b": {"x": 1}}}, set_in(["a", "b"], {"x": 5})),
        ("[a.b.x, $m(), a]", lambda: {"a": {"b": {"x": 1}}}, set_in(["a"], {"b": {"x": 5}})),
        ("[a.b.x, $m(), a.b.x]", lambda: {"a": {"b": {"x": 1}}}, set_in(["a"], {"b": {"x": 5}})),
        ("[a.b.c.x, $m(), a.b]", lambda: {"a": {"b": {"c": {"x": 1}}}}, set_in(["a", "b", "c"], {"x": 5})),
        ("a.[b.x, $m(), b]", lambda: {"a": {"b": {"x": 1}}}, set_in(["a", "b"], {"x": 5})),
        ("$count([a.x, $m(), a.x])", lambda: {"a": {"x": 1}}, set_in(["a"], {})),
        # The host function reached other than by its own name.
        ("($g := $m; [a.b.x, $g(), a.b])", lambda: {"a": {"b": {"x": 1}}}, set_in(["a", "b"], {"x": 5})),
        ('[a.b.x, $eval("$m()"), a.b]', lambda: {"a": {"b": {"x": 1}}}, set_in(["a", "b"], {"x": 5})),
        ("[a.b.x, $map([1], $m), a.b]", lambda: {"a": {"b": {"x": 1}}}, set_in(["a", "b"], {"x": 5})),
        # Lists on the way, and lists at the end.
        ("[a.x, $m(), a]", lambda: {"a": [{"x": 1}, {"x": 2}]}, append_to(["a"], {"x": 3})),
        ("[a.x, $m(), a]", lambda: {"a": [{"x": 1}, {"x": 2}]}, set_in(["a", 0], {"x": 5})),
        ("[o.c.n, $m(), o.c]", lambda: {"o": [{"c": {"n": 1}}, {"c": {"n": 2}}]}, set_in(["o", 1, "c"], {"n": 5})),
        ("[o.c.n, $m(), o.c.n]", lambda: {"o": [{"c": {"n": 1}}]}, append_to(["o"], {"c": {"n": 5}})),
        ("[a.b.x, $m(), a.b]", lambda: {"a": {"b": [{"x": 1}]}}, append_to(["a", "b"], {"x": 5})),
        ("[$.a.x, $m(), $.a]", lambda: [{"a": {"x": 1}}], set_in([0, "a"], {"x": 5})),
    ],
)
@pytest.mark.parametrize("road", ["bindings", "registered", "options"])
def test_a_container_found_is_found_again_after_the_host_changed_the_input(source, make, change, road):
    # One evaluation sees the containers it found as they were when it found them, however the
    # lookup went, whatever the host does to the input in between.
    def run(data, m):
        e = Expression(source)
        if road == "registered":
            e.register_function("m", m)
            return e.evaluate(data)
        if road == "options":
            return e.evaluate(data, {"m": m}, timeout=60)
        return e.evaluate(data, {"m": m})

    expected = run(make(), lambda *args: 0)
    data = make()
    original = json.dumps(data)

    def m(*args):
        change(data)
        return 0

    assert run(data, m) == expected
    assert json.dumps(data) != original


def test_a_list_emptied_while_its_items_are_evaluated():
    data = [{"v": [1, 2]}, {"v": [3]}, {"v": [4]}]
    items = list(data)

    def pop():
        while data:
            data.pop()
        return 0

    assert Expression("$.($pop() + $sum(v))").evaluate(data, {"pop": pop}) == [3, 3, 4]
    assert data == [] and [len(i["v"]) for i in items] == [2, 1, 1]


@reads_proc
@unsanitized
def test_ten_thousand_evaluations_keep_memory_and_counts_flat():
    data = make_orders()
    customer = data["orders"][3]["customer"]
    expressions = [
        Expression(source)
        for source in (
            "orders.customer.name",
            "orders[id > 4].customer.tags[1].k",
            'orders.{"id": id, "name": customer.name}',
            "orders^(>customer.name).id",
            "$",
        )
    ]

    def run(n):
        for _ in range(n):
            for e in expressions:
                e.evaluate(data)

    run(500)
    gc.collect()
    refs = (sys.getrefcount(data), sys.getrefcount(customer), sys.getrefcount(customer["name"]))
    before = current_rss()
    run(10_000)
    gc.collect()
    assert (sys.getrefcount(data), sys.getrefcount(customer), sys.getrefcount(customer["name"])) == refs
    # 50,000 evaluations reaching a few dozen containers each: a leak of one record per container
    # would take tens of megabytes.
    assert current_rss() - before < 4 * 2**20


# ---- A path of names alone ---------------------------------------------------------------------------
# `evaluate(input)` of a path of plain names takes a shortcut where it can; it gives what the general
# road gives (taken here by passing bindings), or fails the same way.

SELF = make_self_dict()


@pytest.mark.parametrize(
    "source, data",
    [
        ("a", {"a": "x"}),
        ("a", {"a": 12345678}),
        ("a", {"a": 0.25}),
        ("a", {"a": 2.0}),
        ("a", {"a": -0.0}),
        ("a", {"a": 2**53 + 1}),
        ("a", {"a": 2**70}),
        ("a", {"a": None}),
        ("a", {"a": False}),
        ("a", {"a": math.nan}),
        ("a", {"a": "lone \ud800"}),
        # Long strs that are not ASCII, whose UTF-8 the general road has the interpreter make.
        ("a", {"a": "é" * 1000}),
        ("a.b", {"a": [{"b": "中" * 500}, {"b": "😀" * 300}, {"b": "\ud800" * 300}]}),
        ("a", {"a": Name("n")}),
        ("a", {"a": Color.RED}),
        ("a", {"a": [1, 2]}),
        ("a", {"a": {"b": 1}}),
        ("a", {"b": 1}),
        ("a", "text"),
        ("a", 5),
        ("a", [{"a": 1}, {"a": 2}]),
        ("a", Overridden(a=1)),
        ("a.b", {"a": {"b": "deep"}}),
        ("a.b", {"a": 1}),
        ("a.b", {"a": "s"}),
        ("a.b", {"a": [{"b": 1}]}),
        ("a.b", {"a": None}),
        ("a.b.c.d.e.f.g.h.i", {"a": {"b": {"c": {"d": {"e": {"f": {"g": {"h": {"i": "far"}}}}}}}}}),
        ("self.a", SELF),
        ("self.self.a", SELF),
        ("a", {"a": {1}}),
        ("a", {1}),
        ("a.b", {"a": {1}}),
        ("a.b", {"a": 10**400}),
        ("a", 10**400),
    ],
)
def test_a_path_of_names_alone_gives_what_the_general_road_gives(source, data):
    e = Expression(source)
    try:
        expected = e.evaluate(data, {})
    except QivraError as general:
        with pytest.raises(QivraError) as info:
            e.evaluate(data)
        assert (info.value.code, str(info.value)) == (general.code, str(general))
        return
    result = e.evaluate(data)
    assert result == expected or (result != result and expected != expected)
    assert type(result) is type(expected)


def test_a_path_of_names_alone_reads_a_value_once_and_hands_back_the_object():
    Counted.reads = 0
    assert evaluate("a.b", {"a": {"b": Counted(2**70)}}) == 7
    assert Counted.reads == 1
    text = "".join(["ob", "ject"])
    assert evaluate("a.b", {"a": {"b": text}}) is text



class SubDict(dict):
    pass


def once_general(entries):
    """A dict holding `entries` whose table once held a key of another type: a lookup in it may
    run code, so it is read whole."""
    d = {0: 0}
    del d[0]
    d.update(entries)
    return d


# A dict of many keys stored one byte a character, and `extra` after them.
def many_keys(n, **extra):
    d = {"k%d" % i: i for i in range(n)}
    d.update(extra)
    return d


# Keys with surrogate code points have no UTF-8: a lone surrogate reads as U+FFFD and a pair as
# the character it encodes, and a dict holding two keys read as one text has one member, the last
# one's value. The live input finds them under that text as a Document and the audited road do: a
# name that such keys may read as is looked up by its spellings (each character beyond U+FFFF
# itself or a pair) or by comparing the keys stored wider than a byte a character with it, and
# the dict is read whole where a lookup may run code. Each row: data, source, the result.
SURROGATE_KEYS = [
    ({"\ud800": 1}, '$lookup($, "\ufffd")', 1),
    ({"\ud800": 1}, "`\ufffd`", 1),
    ({"\ud800": 1}, "$keys($)", "\ufffd"),
    ({"\ud800": 1, "\udc00": 2}, '$lookup($, "\ufffd")', 2),
    ({"\ud800": 1, "\udc00": 2}, "$keys($)", "\ufffd"),
    ({"\ud83d\ude00": 1}, '$lookup($, "😀")', 1),
    ({"\ud83d\ude00": 1}, "`😀`", 1),
    ({"a": {"b\ud800": {"c": 3}}}, "a.`b\ufffd`.c", 3),
    ({"a": [{"b\ud800": {"c": 3}}, {"b\ufffd": {"c": 4}}]}, "a.`b\ufffd`.c", [3, 4]),
    ({"items": [{"\udfff": 1}, {"x": 2}, {"\ud83d\ude00": 3}]}, "items.`\ufffd`", 1),
    ({"items": [{"\ud83d\ude00": "s", "n": 1}]}, "items[`😀` = 's'].n", 1),
    # Misses of such names find nothing after the whole read; a key of that very text is found,
    # unless a key read as the same text comes after it.
    ({"a": 1, "\ufffd": 2}, "`\ufffd`", 2),
    ({"\ufffd": 1, "\ud800": 2}, "`\ufffd`", 2),
    ({"\ufffd": 1, "\ud800": 2}, '$lookup($, "\ufffd")', 2),
    ({"x": {"\ud800": 1, "\ufffd": 2}}, "x.`\ufffd`", 2),
    ({"items": [{"😀": 1, "\ud83d\ude00": 2, "n": 3}]}, "items[`😀` = 2].n", 3),
    ({"a": 1}, "`\ufffd`", None),
    ({"a": {"b": 1}}, "a.`😀`", None),
    # Keys stored wider than a byte a character that hold no surrogate, one of them as long as
    # the name.
    ({"中": 1, "a": 2, "é": 3}, "`\ufffd`", None),
    ({"中文": 1, "k": 2}, '$lookup($, "😀")', None),
    ({"\ud800b": 1, "中": 2}, "`\ufffda`", None),
    ({"😀": 1, "k": 2}, '$lookup($, "😀")', 1),
    # Keys of four bytes a character holding surrogates, lone or paired, and names with both kinds
    # of character; pairs in the wrong order and a high surrogate before another character are
    # lone ones.
    ({"\ud800😀": 1}, "`\ufffd😀`", 1),
    ({"\ud83d\ude00😀": 1}, "`😀😀`", 1),
    ({"\ud83d\ude00😀": 1, "😀😀": 2}, '$lookup($, "😀😀")', 2),
    ({"😀😀": 2, "😀\ud83d\ude00": 1}, '$lookup($, "😀😀")', 1),
    ({"\ude00\ud83d": 1}, "`\ufffd\ufffd`", 1),
    ({"\ude00\ud83d": 1}, "`😀`", None),
    ({"\ud83dx": 1}, "`\ufffdx`", 1),
    # Names with many characters beyond U+FFFF, looked up by comparing the keys.
    ({"\ud83d\ude00" * 5: 1, "k": 2}, "`%s`" % ("😀" * 5), 1),
    ({"😀" * 5: 1, "😀" * 4 + "\ud83d\ude00": 2}, "`%s`" % ("😀" * 5), 2),
    # Along paths and lists of dicts, on dicts too large to compare on the plan's road.
    ({"a": [{"😀": 1}, {"\ud83d\ude00": 2}, {"x": 3}]}, "a.`😀`", [1, 2]),
    ({"a": {"b": many_keys(5000, **{"\udc00": 7})}}, "a.b.`\ufffd`", 7),
    ([many_keys(5000, **{"\udc00": 7}), many_keys(10)], "$.`\ufffd`", 7),
    (many_keys(5000, **{"\ufffd": 1, "\udc00": 8}), "`\ufffd`", 8),
    # A dict subclass is read by its storage; a dict whose lookups may run code is read whole.
    (SubDict({"\ufffd": 1, "\ud800": 2}), '$lookup($, "\ufffd")', 2),
    (once_general({"\ufffd": 1, "\ud800": 2}), "`\ufffd`", 2),
    ({"x": once_general({"\ud83d\ude00": 1})}, "x.`😀`", 1),
]

SURROGATE_ROADS = {
    "evaluate": lambda e, data: e.evaluate(data),
    "evaluate, plans off": lambda e, data: plans_off(lambda: e.evaluate(data)),
    "evaluate_document": lambda e, data: e.evaluate_document(Document(data)),
    "evaluate_with_audit": lambda e, data: e.evaluate_with_audit(data, level="off")["result"],
}


def plans_off(call):
    from qivra import _qivra

    before = _qivra._use_plans(False)
    try:
        return call()
    finally:
        _qivra._use_plans(before)


@pytest.mark.parametrize("road", list(SURROGATE_ROADS))
@pytest.mark.parametrize("data, source, expected", SURROGATE_KEYS)
def test_a_key_with_surrogates_is_found_under_the_text_it_reads_as(road, data, source, expected):
    assert SURROGATE_ROADS[road](Expression(source), data) == expected


@pytest.mark.parametrize("road", list(SURROGATE_ROADS))
def test_keys_with_surrogates_changed_between_evaluations_are_found(road):
    run = SURROGATE_ROADS[road]
    d = many_keys(100)
    lone, emoji = Expression("`\ufffd`"), Expression('$lookup($, "😀")')
    steps = [
        (lambda: None, None, None),
        (lambda: d.update({"\udfff": 1, "\ud83d\ude00": 2}), 1, 2),
        (lambda: d.update({"\ufffd": 3, "😀": 4}), 3, 4),
        # A new value of an earlier key keeps its place: the later key's value stays.
        (lambda: d.update({"\ud800": 5, "\ud83d\ude00": 6}), 5, 4),
        (lambda: d.update({"\ud83d\ude00": d.pop("\ud83d\ude00") + 1}), 5, 7),
        (lambda: [d.pop(k) for k in ("\udfff", "\ud800", "\ud83d\ude00")], 3, 4),
    ]
    for change, by_lone, by_emoji in steps:
        change()
        assert (run(lone, d), run(emoji, d)) == (by_lone, by_emoji)


def read_as(key):
    """The text a key reads as: U+FFFD for each lone surrogate, the character of each pair."""
    return key.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")


def member(d, name):
    """The value of the last key of `d` that reads as `name`, as a whole read finds it."""
    found = [v for k, v in d.items() if read_as(k) == name]
    return found[-1] if found else None


def wide_dict(*keys, plain=5000):
    """A dict of `keys` (valued 1, 2, ... in order) among `plain` keys of one byte a character,
    the first key before them and the others after (5,000 of them span two chunks of a walk)."""
    d = {keys[0]: 1} if keys else {}
    d.update(many_keys(plain))
    d.update({k: i for i, k in enumerate(keys[1:], 2)})
    return d


FIVE = "😀" * 5
PAIR = "\ud83d\ude00"

# Dicts large enough that a call keeps what their walk learned, each read many times in one call
# by a name holding U+FFFD or more characters beyond U+FFFF than are looked up by their spellings,
# or by a name of a few such characters two of whose spellings are keys. Each row: the keys, in
# order, and the name.
READ_MANY_TIMES = [
    (["k\ud8007"], "k\ufffd7"),
    (["k\ufffd7", "k\udc007"], "k\ufffd7"),
    (["k\udc007", "k\ufffd7"], "k\ufffd7"),
    (["k\ud8007", "k\ufffd7", "k\udfff7"], "k\ufffd7"),
    (["k\ud8007", "k\ud8008", "k\ufffd8"], "k\ufffd7"),
    (["\ud800", "\ufffd\ufffd", "\udc00\ud800"], "\ufffd\ufffd"),
    (["k\ud8007", "中"], "k\ufffd8"),
    ([PAIR * 5, FIVE], FIVE),
    ([FIVE, "😀" * 4 + PAIR, "😀" * 3 + PAIR + "😀"], FIVE),
    ([FIVE + "\ud800", PAIR + FIVE], FIVE + "\ufffd"),
    ([PAIR * 6], FIVE),
    (["😀😀", PAIR + "😀"], "😀😀"),
    ([PAIR + "😀", "😀😀", "x\ud800"], "😀😀"),
]


@pytest.mark.parametrize("road", list(SURROGATE_ROADS))
@pytest.mark.parametrize("keys, name", READ_MANY_TIMES)
@pytest.mark.parametrize("plain", [40, 5000])
def test_a_dict_read_many_times_in_one_call_by_such_a_name_gives_the_same_member(road, keys, name, plain):
    d = wide_dict(*keys, plain=plain)
    expected = member(d, name)
    run = SURROGATE_ROADS[road]
    many = lambda one: [one] * 30 if one is not None else None  # noqa: E731
    # By $lookup and by a path, through the general reads, and over a list of the dict (a plan).
    assert run(Expression('[1..30].$lookup($$.t, "%s")' % name), {"t": d}) == many(expected)
    assert run(Expression("[1..30].($$.t.`%s`)" % name), {"t": d}) == many(expected)
    assert run(Expression("$.`%s`" % name), [d] * 30) == many(expected)


# A host function changes the dict between reads of one call; each read finds what it holds then.
# Each change keeps its size (a key moved to the end, a value replaced) or not.
HOST_CHANGES = [
    lambda d: d.update({"k\ud8007": d.pop("k\ud8007")}),
    lambda d: d.update({"k\udc007": 30}),
    lambda d: d.update({"k\ufffd7": 40}),
    lambda d: d.update({"k\udc007": d.pop("k\udc007")}),
    lambda d: d.pop("k\udc007"),
    lambda d: d.update({FIVE: 50, PAIR * 5: 60}),
    lambda d: d.update({FIVE: d.pop(FIVE)}),
    lambda d: d.pop(FIVE),
]


def dict_to_change():
    return many_keys(100, **{"k\ud8007": 1, "k\udc007": 2})


# Reads both names, as an object without the names found in nothing.
READ_BOTH = '{"lone": $lookup($$, "k\ufffd7"), "five": $lookup($$, "%s")}' % FIVE


def read_both(d):
    found = {"lone": member(d, "k\ufffd7"), "five": member(d, FIVE)}
    return {k: v for k, v in found.items() if v is not None}


def reads_around_changes():
    """What READ_BOTH gives before and after each change, as Python finds it."""
    d = dict_to_change()
    expected = []
    for change in HOST_CHANGES:
        expected.append(read_both(d))
        change(d)
        expected.append(read_both(d))
    return expected


def test_a_dict_changed_by_a_host_function_between_reads_of_one_call_is_read_as_it_is_then():
    def run(source, d, bindings):
        return Expression(source).evaluate(d, bindings)

    # Each change made by a host function called between two reads...
    d = dict_to_change()
    # (the change gives nothing: each item gives the two reads)
    source = "[0..%d].[%s, $change($), %s]" % (len(HOST_CHANGES) - 1, READ_BOTH, READ_BOTH)

    def change(i):
        HOST_CHANGES[i](d)

    got = run(source, d, {"change": change})
    assert [r for both in got for r in both] == reads_around_changes()

    # ... and between two reads made through a function that the host function was given.
    d = dict_to_change()

    def around(read):
        out = []
        for change in HOST_CHANGES:
            out.append(read())
            change(d)
            out.append(read())
        return out

    assert run("$around(function(){ %s })" % READ_BOTH, d, {"around": around}) == reads_around_changes()


def cpu(source, data):
    """The least CPU time of five evaluations of `source` over `data`."""
    import time  # noqa: PLC0415

    e = Expression(source)
    best = math.inf
    for _ in range(5):
        start = time.process_time()
        e.evaluate(data)
        best = min(best, time.process_time() - start)
    return best


@unsanitized
def test_a_name_such_keys_may_read_as_costs_far_less_than_reading_every_key():
    big = many_keys(100_000, **{"😀": 1})
    dicts = [many_keys(1000) for _ in range(100)]
    cases = [
        (big, '$lookup($, "😀")', "$count($keys($))"),
        (big, "`😀`", "$count($keys($))"),
        (big, '$lookup($, "\ufffd")', "$count($keys($))"),
        (big, "`\ufffd`", "$count($keys($))"),
        (dicts, "$.`\ufffd`", "$count($.$keys($))"),
    ]
    for data, lookup, every_key in cases:
        looked_up, read = cpu(lookup, data), cpu(every_key, data)
        assert looked_up < read / 5, (lookup, looked_up, read)


@unsanitized
def test_a_name_such_keys_may_read_as_read_many_times_costs_about_as_much_as_a_plain_name():
    # Dicts whose keys hold U+FFFD or characters beyond U+FFFF, each read 1,000 times in one call by
    # a name a walk must find, and by a plain name: the first at most three times the second plus
    # one listing of the dict's keys.
    fffd = {"t": {"k\ufffd%d" % i: i for i in range(100_000)}}
    emoji = {"t": dict({"😀%d" % i: i for i in range(100_000)}, **{"😀" * 5: 1})}
    table = {"t": {"k\ufffd%d" % i: i for i in range(2000)}, "records": list(range(50_000))}
    cases = [
        (fffd, "[1..1000].($$.t.`k\ufffd7`)", "[1..1000].($$.t.k7)"),
        (emoji, '[1..1000].$lookup($$.t, "%s")' % ("😀" * 5), '[1..1000].$lookup($$.t, "k7")'),
        (table, "records.($$.t.`k\ufffd7`)", "records.($$.t.k7)"),
    ]
    for data, name, plain in cases:
        by_name, by_plain, listed = cpu(name, data), cpu(plain, data), cpu("$count($keys(t))", data)
        assert by_name <= 3 * by_plain + listed, (name, by_name, by_plain, listed)
