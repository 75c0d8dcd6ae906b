"""Expressions with a plan (paths, filters, sorts and projections) run straight over exact dicts
and lists, and over documents and JSON input, on every entry: the input by position or keyword,
with bindings and options. Whatever a plan gives must be what the general road gives (taken here
with plans turned off), and where it cannot tell, it must step back without a trace."""

import contextlib
import gc
import json
import math
import random
import subprocess
import sys
import threading
import time

import pytest

from helpers import reads_proc, unsanitized
from qivra import Document, Expression, QivraError, _qivra


@contextlib.contextmanager
def without_plans():
    before = _qivra._use_plans(False)
    try:
        yield
    finally:
        _qivra._use_plans(before)


class SubDict(dict):
    pass


class SubList(list):
    pass


class SubStr(str):
    pass


def same(a, b):
    """Equal, with the same types all the way down (2 and 2.0 differ), NaN equal to NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def outcome(call):
    try:
        return ("value", call())
    except QivraError as e:
        return ("error", e.code, str(e))
    except Exception as e:  # noqa: BLE001 - the exact failure is what is compared
        return ("raised", type(e).__name__, str(e))


def assert_outcomes_agree(source, data, planned, general):
    assert planned[0] == general[0], (source, data, planned, general)
    if planned[0] == "value":
        assert same(planned[1], general[1]), (source, data, planned[1], general[1])
    else:
        assert planned == general, (source, data)


def roads(e, data, bindings=None):
    """Each entry that may take a plan, as (name, call)."""
    calls = [
        ("keyword", lambda: e.evaluate(input=data, bindings=bindings)),
        ("options", lambda: e.evaluate(data, bindings, timeout=10, max_array_length=10**6, max_depth=500)),
    ]
    if not bindings:
        calls.insert(0, ("positional", lambda: e.evaluate(data)))
    try:
        document = Document(data)
    except (TypeError, ValueError):
        document = None
    if document is not None:
        calls.append(("document", lambda: e.evaluate_document(document, bindings)))
    try:
        text = json.dumps(data, allow_nan=False)
    except (TypeError, ValueError):
        text = None
    if text is not None:
        calls.append(("json", lambda: e.evaluate_json(text, bindings)))
    return calls


# Comparisons made by the random tests, reported at the end of a long run.
COMPARED = [0]


def assert_roads_agree(e, data, bindings=None, context=""):
    for name, call in roads(e, data, bindings):
        planned = outcome(call)
        with without_plans():
            general = outcome(call)
        COMPARED[0] += 1
        assert_outcomes_agree(f"{e.source} ({name}{context})", data, planned, general)


def assert_same_as_general(source, data, bindings=None):
    assert_roads_agree(Expression(source), data, bindings)


def make_cycle_in_list():
    orders = [{"id": 1}]
    doc = {"orders": orders}
    orders.append(doc)
    return doc


def make_list_holding_itself():
    orders = [{"id": 1}]
    orders.append(orders)
    return {"orders": orders}


def make_order_pointing_up():
    doc = {"orders": [{"id": 2, "t": 1}, {"id": 1, "t": 0}]}
    for o in doc["orders"]:
        o["up"] = doc
    return doc


def make_map_chain(depth, back_to=None):
    """Maps nested `depth` deep under "a", "b", ...; the deepest holds {"z": 1}, or the map at
    depth `back_to` (a cycle) when that is given."""
    maps = [{} for _ in range(depth)]
    for i in range(depth - 1):
        maps[i][chr(ord("a") + i + 1)] = maps[i + 1]
    maps[-1]["z"] = 1 if back_to is None else maps[back_to]
    return {"a": maps[0]}


ORDERS = {"orders": [{"id": 1, "t": 5, "c": {"n": "x"}}, {"id": 2, "t": 3, "c": {"n": "y"}}]}

CASES = [
    # The shape of the result: a sequence collapses; a list at the last step is the general road's.
    ("orders.id", ORDERS),
    ("orders.id", {"orders": [{"id": 1}]}),
    ("orders.id", {"orders": []}),
    ("orders.id", {"orders": {"id": 7}}),
    ("orders.id", {"orders": [{"id": [6]}]}),
    ("orders.id", {"orders": [{"id": []}, {"id": 1}]}),
    ("orders.id", {"orders": [{"id": [1, 2]}, {"id": [3]}]}),
    ("orders.id", {"orders": [[{"id": 1}], {"id": 2}]}),
    ("orders.id", {"orders": [1, "s", None, True, 2.5, {"id": 3}]}),
    ("orders.id", {"orders": [{"id": None}, {"x": 1}]}),
    ("orders.c.n", ORDERS),
    ("orders.c.n", {"orders": [{"c": [{"n": 1}, {"n": 2}]}]}),
    ("orders", ORDERS),
    ("orders.c", ORDERS),
    # Values as the general road writes them.
    ("orders.v", {"orders": [{"v": 2.0}, {"v": -0.0}, {"v": 0.1}, {"v": 1e21}, {"v": 1e300}]}),
    ("orders.v", {"orders": [{"v": math.nan}, {"v": math.inf}, {"v": -math.inf}]}),
    ("orders.v", {"orders": [{"v": 2**53}, {"v": 2**53 + 1}, {"v": -(2**60)}, {"v": 2**63}, {"v": 2**70}]}),
    ("orders.v", {"orders": [{"v": "lone \ud800"}, {"v": "é😀"}]}),
    ("orders.v", {"orders": [{"v": SubStr("s")}, {"v": (1, 2)}, {"v": {1, 2}}]}),
    ("orders.v", {"orders": SubList([{"v": 1}])}),
    ("orders.v", {"orders": [SubDict(v=1)]}),
    ("orders.v", {"orders": [{"v": 1, 2: "non-str key"}]}),
    ("orders.v", SubDict(orders=[{"v": 1}])),
    ("orders.v", [{"orders": [{"v": 1}]}]),
    ("orders.v", "text"),
    # Containers that hold themselves.
    ("orders.id", make_cycle_in_list()),
    ("orders.id", make_list_holding_itself()),
    ("orders.up.orders", make_order_pointing_up()),
    ("orders^(t).up.orders", make_order_pointing_up()),
    ("orders[up.orders = 1].id", make_order_pointing_up()),
    # Long runs of maps, read one below the other: past any run length, through a map met again
    # on the way (near and far), stopping at a value without fields, a list, a missing field, or a
    # map at the last step.
    ("a.b.c.d.e.f.g.h.z", make_map_chain(8)),
    ("a.b.c.d.e.f.g.h.z.y", make_map_chain(8)),
    ("a.b.c.d.e.f.g.h.z.b.c", make_map_chain(8, back_to=0)),
    ("a.b.c.d.e.f.g.h.z.g.h.z", make_map_chain(8, back_to=6)),
    ("a.b.c.d.e.f.g.h.z.z", make_map_chain(8, back_to=7)),
    ("a.b.c.d", {"a": {"b": {"c": 5}}}),
    ("a.b.c.d", {"a": {"b": {"c": [{"d": 1}, 2, {"d": [3, 4]}, {"x": 0}]}}}),
    ("a.b.c.d", {"a": {"b": {"x": {"d": 1}}}}),
    ("a.b.c", {"a": {"b": {"c": {"d": 1}}}}),
    ("a.b.c.d.e[z = 1].z", make_map_chain(5)),
    ("orders.c.n", {"orders": [{"c": {"n": "x"}}, {"c": None}, {}, {"c": {"m": 1}}, {"c": {"n": 2}}]}),
    # Filters.
    ("orders[t > 4].id", ORDERS),
    ("orders[t > 400].id", ORDERS),
    ("orders[t >= 3 and t <= 3].id", ORDERS),
    ("orders[t = 5 or c.n = 'y'].id", ORDERS),
    ("orders[c.n != 'x'].id", ORDERS),
    ("orders[4 < t].id", ORDERS),
    ("orders[t > id].id", ORDERS),
    ("orders[t > 1].c.n", ORDERS),
    ("orders[nope > 1].id", ORDERS),
    ("orders[nope = 1].id", ORDERS),
    ("orders[nope != 1].id", ORDERS),
    ("orders[v = null].id", {"orders": [{"id": 1, "v": None}, {"id": 2, "v": 0}]}),
    ("orders[v = true].id", {"orders": [{"id": 1, "v": True}, {"id": 2, "v": 1}]}),
    ("orders[v = 1].id", {"orders": [{"id": 1, "v": 1.0}, {"id": 2, "v": True}]}),
    ("orders[v > 1].id", {"orders": [{"id": 1, "v": True}]}),
    ("orders[v > 1].id", {"orders": [{"id": 1, "v": "2"}]}),
    ("orders[v > 'a'].id", {"orders": [{"id": 1, "v": None}]}),
    ("orders[v > 'a'].id", {"orders": [{"id": 1, "v": "b"}, {"id": 2, "v": "A"}, {"id": 3, "v": "é"}]}),
    ("orders[v < '\uffff'].id", {"orders": [{"id": 1, "v": "😀"}, {"id": 2, "v": "\ue000"}]}),
    ("orders[v = [1]].id", {"orders": [{"id": 1, "v": [1]}]}),
    ("orders[v = 'x'].id", {"orders": [{"id": 1, "v": {"a": 1}}]}),
    ("orders[v.w = 1].id", {"orders": [{"id": 1, "v": [{"w": 1}]}]}),
    ("orders[v = 1].id", {"orders": [{"id": 1, "v": math.nan}, {"id": 2, "v": 1}]}),
    ("orders[t > 1 or 1 = 1].id", {"orders": [3, {"id": 1}]}),
    ("orders[t > 1][id < 2].id", ORDERS),
    # A step that finds nothing still has its filter evaluated once, against nothing: an ordering
    # with null or a boolean fails there as anywhere.
    ("c[a < true]", {}),
    ("b[null < c]", {"a": 1}),
    ("a.b[c >= false]", {"a": 5}),
    ("a.b[c > null]", {"a": [{"x": 1}]}),
    ("a.b[c = 1 or c < null]", {"a": {}}),
    ("a.b[c = 1 and c < null]", {"a": {}}),
    ("a.b[c < 1]", {"a": {}}),
    ("a.b[c < 'x']", {"a": {}}),
    ("a.b[c > 1][c < true]", {"a": {}}),
    ("a.b[c > true]", {"a": []}),
    ("orders[nope >= null].id", ORDERS),
    ("orders[nope >= null].id", {"orders": []}),
    ("orders[t > 1]", ORDERS),
    ("orders[t > 1].nope", ORDERS),
    # Sorts.
    ("orders^(t).id", ORDERS),
    ("orders^(>t).id", ORDERS),
    ("orders^(t).id", {"orders": [{"id": 1, "t": 2}, {"id": 2}, {"id": 3, "t": 1}, {"id": 4, "t": 2}]}),
    ("orders^(>t).id", {"orders": [{"id": 1, "t": 2}, {"id": 2}, {"id": 3, "t": 1}, {"id": 4, "t": 2}]}),
    ("orders^(t, >id).id", {"orders": [{"id": 1, "t": 2}, {"id": 2, "t": 1}, {"id": 3, "t": 2}]}),
    ("orders^(n).id", {"orders": [{"id": 1, "n": "b"}, {"id": 2, "n": "B"}, {"id": 3, "n": "é"}, {"id": 4, "n": "😀"}]}),
    ("orders^(n).id", {"orders": [{"id": 1, "n": "\ue000"}, {"id": 2, "n": "😀"}]}),
    ("orders^(t).id", {"orders": [{"id": 1, "t": 2}, {"id": 2, "t": "1"}]}),
    ("orders^(t).id", {"orders": [{"id": 1, "t": True}, {"id": 2, "t": 1}]}),
    ("orders^(t).id", {"orders": [{"id": 1, "t": None}]}),
    ("orders^(t).id", {"orders": [{"id": 1, "t": [1]}, {"id": 2, "t": 0}]}),
    ("orders^(t).id", {"orders": [{"id": 1, "t": -0.0}, {"id": 2, "t": 0}, {"id": 3, "t": -1}]}),
    ("orders^(t).id", {"orders": [5, {"id": 1, "t": 1}, "s"]}),
    ("orders^(t).id", {"orders": {"id": 1, "t": 1}}),
    ("orders^(c.n).id", ORDERS),
    ("orders^(t)", ORDERS),
    ("orders.t^(x)", ORDERS),
    ("orders.t^(x)", {"orders": [{"t": 1}]}),
    ("orders[t > 9]^(t).id", ORDERS),
    ("orders[t > 1]^(>t).c.n", ORDERS),
    # Projections.
    ('orders.{"id": id, "n": c.n, "t": t}', ORDERS),
    ('orders.{"id": id, "n": c.n}', {"orders": [{"id": 1}]}),
    ('orders.{"id": id, "k": "lit", "one": 1, "half": 0.5, "no": null, "yes": true}', ORDERS),
    ('orders.{"id": id}', {"orders": [{"x": 1}, {"x": 2}]}),
    ('orders.{"id": id}', {"orders": [1, 2]}),
    ('orders.{"id": id}', {"orders": [{"id": [1, 2]}]}),
    ('orders.{"id": id}', {"orders": [{"id": {"a": 1}}]}),
    ('orders.{"v": v}', {"orders": [{"v": 2.0}, {"v": math.nan}]}),
    ('orders[t > 3].{"id": id}', ORDERS),
    ('orders^(t).{"id": id, "t": t}', ORDERS),
    # Filters still run once on a field that is undefined, and their comparisons may fail there.
    ("a.b[c < true]", {"a": []}),
    ("orders[t > 1 and t < true].id", ORDERS),
    # Not the shapes of a plan at all.
    ('orders{"a": id}', ORDERS),
    ("orders[0].id", ORDERS),
    ("orders[t].id", ORDERS),
    ("orders.$sum(t)", ORDERS),
    ("$.orders.id", ORDERS),
]


@pytest.mark.parametrize("source, data", CASES)
def test_a_plan_gives_what_the_general_road_gives(source, data):
    assert_same_as_general(source, data)


def random_value(rng, depth):
    pick = rng.random()
    if depth < 3 and pick < 0.3:
        return {rng.choice("abcit"): random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}
    if depth < 3 and pick < 0.45:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return rng.choice(
        [0, 1, 2, -3, 7, 2.5, 2.0, -0.0, 1e21, 2**53 + 1, 2**64, math.nan, math.inf, "a", "B", "é", "😀", "",
         True, False, None, (1,), SubStr("a")]
    )


SCALARS = [0, 1, 2, -3, 7, 2.5, 2.0, -0.0, 2**53 + 1, "a", "B", "é", "😀", "", True, None]


def random_record(rng):
    """An order-like dict: mostly scalars, sometimes a nested dict, rarely anything odd."""
    record = {}
    for key in rng.sample("bcit", rng.randint(1, 4)):
        pick = rng.random()
        if pick < 0.2:
            record[key] = {"c": rng.choice(SCALARS), "i": rng.choice(SCALARS)}
        elif pick < 0.23:
            record[key] = random_value(rng, 2)
        else:
            record[key] = rng.choice(SCALARS)
    return record


RANDOM_QUERIES = [
    "a", "a.b", "a.b.c", "a.i", "a.b.t.c",
    "a[i > 1].b", "a[i = 'a'].c", "a[i != 2 and c < 'm'].t", "a[b > 1 or c = null].i", "a[t.i >= 0].b",
    "a^(i).b", "a^(>i, c).t", "a^(b.c).i", "a[i > 0]^(>t).c",
    'a.{"k": i, "l": b.c, "m": 1}', 'a^(i).{"k": t}', 'a[c = true].{"x": b, "y": "s"}',
    "a[i < true].b", "a.b[c >= null].t", "a[i > 1][c < 'z'].t", "a.b[t = 1 or t < false]",
    "a[i > $n].b", "a[$n <= i and c != $s].t", "a[c = $s or i < $n].i", "a^(>i)[i > $n].c",
    'a.{"k": i, "n": $n, "s": $s}', "a[b.c = $s].i", "a.b[$n > c]",
]

BINDING_VALUES = [0, 1, 2, -3, 2.5, 2**53 + 1, "a", "B", "é", "", True, False, None, [1], {"x": 1}]


def random_bindings(rng):
    choice = rng.random()
    if choice < 0.1:
        return None
    bindings = {"n": rng.choice(BINDING_VALUES), "s": rng.choice(BINDING_VALUES)}
    if choice < 0.2:
        del bindings[rng.choice(["n", "s"])]
    return bindings


def random_data(rng):
    style = rng.random()
    if style < 0.25:
        return {"a": random_value(rng, 0)}
    if style < 0.5:
        return {"a": [random_value(rng, 1) for _ in range(rng.randint(0, 6))]}
    return {"a": [random_record(rng) for _ in range(rng.randint(0, 8))]}


def compare_random(seed, documents):
    rng = random.Random(seed)
    expressions = [Expression(q) for q in RANDOM_QUERIES]
    for _ in range(documents):
        data = random_data(rng)
        bindings = random_bindings(rng)
        for e in expressions:
            assert_roads_agree(e, data, bindings, f", {bindings}")


@pytest.mark.parametrize("seed", range(40))
def test_random_documents_give_what_the_general_road_gives(seed):
    compare_random(seed, 25)


OPERATORS = ["=", "!=", "<", "<=", ">", ">="]
LITERALS = ["null", "true", "false", "1", "'a'"]
# Filters comparing a field that the items often lack with every kind of literal, on either side,
# on steps that often find nothing.
ABSENT_QUERIES = [
    f"{path}[{lhs} {op} {rhs}]{tail}"
    for path, tail in [("z", ""), ("a.z", ".i"), ("a.b", "")]
    for op in OPERATORS
    for literal in LITERALS
    for lhs, rhs in [("i", literal), (literal, "t.c")]
]


@pytest.mark.parametrize("seed", range(10))
def test_filters_on_fields_that_are_absent_give_what_the_general_road_gives(seed):
    rng = random.Random(1000 + seed)
    expressions = [Expression(q) for q in ABSENT_QUERIES]
    for _ in range(10):
        if rng.random() < 0.3:
            data = {"a": random_value(rng, 0)}
        else:
            data = {"a": [random_record(rng) for _ in range(rng.randint(0, 4))]}
        for e in expressions:
            with without_plans():
                general = outcome(lambda: e.evaluate(data))
            planned = outcome(lambda: e.evaluate(data))
            assert planned[0] == general[0], (e.source, data, planned, general)
            if planned[0] == "value":
                assert same(planned[1], general[1]), (e.source, data, planned[1], general[1])
            else:
                assert planned == general


BENCH_SHAPES = [
    "orders.customer.address.city",
    "orders[total > 10].id",
    'orders.{"id": id, "name": customer.name, "total": total}',
    "orders^(total).id",
]


def make_orders(n):
    return {
        "orders": [
            {
                "id": 1000 + i,
                "total": 0.5 + (i * 7919) % 100,
                "customer": {"name": f"name {i}", "address": {"city": f"city {i % 7}"}},
            }
            for i in range(n)
        ]
    }


def test_a_plan_hands_back_the_inputs_own_objects():
    # Ints past the small-int cache and non-integral floats come back as themselves only from a
    # plan (the general road makes them again), which shows that the plan ran.
    data = make_orders(3)
    first = data["orders"][0]
    assert Expression("orders.id").evaluate(data)[0] is first["id"]
    assert Expression("orders[total > 0].total").evaluate(data)[0] is first["total"]
    assert Expression("orders^(total).customer.name").evaluate(data)[0] is first["customer"]["name"]
    projected = Expression('orders.{"id": id, "city": customer.address.city}').evaluate(data)
    assert projected[0]["id"] is first["id"]
    assert projected[0]["city"] is first["customer"]["address"]["city"]


def test_every_entry_takes_the_plan():
    data = make_orders(3)
    first = data["orders"][0]
    e = Expression("orders[total > $min].id")
    assert e.evaluate(data, {"min": 0})[0] is first["id"]
    assert e.evaluate(input=data, bindings={"min": 0})[0] is first["id"]
    assert e.evaluate(data, {"min": 0}, timeout=10, max_result_size=10**6)[0] is first["id"]
    assert Expression("orders.id").evaluate(input=data)[0] is first["id"]
    # Registered functions bind names the plan does not read.
    registered = Expression("orders.id")
    registered.register_function("double", lambda x: 2 * x)
    assert registered.evaluate(data)[0] is first["id"]


def test_a_variable_bound_to_a_function_is_the_general_roads():
    data = make_orders(3)
    e = Expression("orders[total > $limit].id")
    e.register_function("limit", lambda: 1)
    with pytest.raises(QivraError) as info:
        e.evaluate(data)
    assert info.value.code == "T2010"
    # Unbound, `$min` is the built-in function of that name.
    with pytest.raises(QivraError) as info:
        Expression("orders[total > $min].id").evaluate(data)
    assert info.value.code == "T2010"


@pytest.mark.parametrize("source", BENCH_SHAPES)
def test_a_plan_stops_at_the_time_limit(source):
    data = make_orders(300_000)
    with pytest.raises(QivraError) as info:
        Expression(source).evaluate(data, timeout=0.000001)
    assert info.value.code == "D1012"
    document = Document(data)
    with pytest.raises(QivraError) as info:
        Expression(source).evaluate_document(document, timeout=0.000001)
    assert info.value.code == "D1012"


def test_evaluations_leave_no_references_behind():
    data = make_orders(50)
    watched = [data, data["orders"], data["orders"][3], data["orders"][3]["customer"], data["orders"][3]["total"]]
    expressions = [Expression(s) for s in BENCH_SHAPES]
    # A document on which every shape steps aside late, after reading most of it.
    late = make_orders(50)
    late["orders"][-1]["customer"]["address"]["city"] = ("tuple",)
    late["orders"][-1]["total"] = (1,)
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(200):
        for e in expressions:
            e.evaluate(data)
            outcome(lambda: e.evaluate(late))
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


def test_threads_share_one_expression_and_one_input():
    data = make_orders(2000)
    expressions = [Expression(s) for s in BENCH_SHAPES]
    with without_plans():
        expected = [e.evaluate(data) for e in expressions]
    failures = []

    def work():
        for _ in range(20):
            for e, want in zip(expressions, expected):
                if not same(e.evaluate(data), want):
                    failures.append(e.source)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def heavy_filters():
    """A plan whose every item takes many comparisons: sixty filters of 241 comparisons each."""
    chain = " and ".join(["b >= 0"] * 15 + ["b < 0"])
    predicate = " or ".join([chain] * 15) + " or b >= 0"
    return Expression("a" + ("[" + predicate + "]") * 60 + ".b"), {"a": [{"b": i} for i in range(300)]}


def wide_objects():
    """A plan whose every item makes an object of a thousand entries."""
    keys = ", ".join(f'"k{i}": b' for i in range(1000))
    return Expression("a.{" + keys + "}"), {"a": [{"b": i} for i in range(2000)]}


def stopped_roads(e, data):
    text = json.dumps(data)
    document = Document(data)
    return [
        ("positional", lambda timeout: e.evaluate(data, timeout=timeout)),
        ("keyword", lambda timeout: e.evaluate(input=data, bindings={"x": 1}, timeout=timeout)),
        ("json", lambda timeout: e.evaluate_json(text, timeout=timeout)),
        ("document", lambda timeout: e.evaluate_document(document, timeout=timeout)),
    ]


@pytest.mark.parametrize("make", [heavy_filters, wide_objects])
def test_a_plan_stops_at_the_time_limit_inside_its_items(make):
    # The work of one item (the comparisons of its filters, the entries of its object) counts
    # towards the poll, so a list of a few hundred items still stops at the limit. The limit is a
    # tenth of the whole run measured here; stopping must come long before the run would end.
    e, data = make()
    for name, call in stopped_roads(e, data):
        started = time.process_time()
        call(None)
        whole = time.process_time() - started
        assert e.evaluate(data) is not None
        started = time.process_time()
        with pytest.raises(QivraError) as info:
            call(whole / 10)
        spent = time.process_time() - started
        assert info.value.code == "D1012", name
        assert spent < whole / 2, (name, spent, whole)


MEMORY_ERROR_IN_A_PLAN = """
import gc, resource, sys
from qivra import Expression
marker = float("1.25")
data = {"a": [{"b": marker} for _ in range(1_200_000)]}
e = Expression("a.b")
assert e.evaluate({"a": [{"b": marker}] * 3}) == [1.25] * 3
before = sys.getrefcount(marker)

def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + 4 * 2**20, hard))
try:
    e.evaluate(data)
    raised = False
except MemoryError:
    raised = True
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
gc.collect()
print(raised, sys.getrefcount(marker) - before)
# The next runs on this thread work as before.
assert e.evaluate({"a": [{"b": marker}] * 3}) == [1.25] * 3
assert sys.getrefcount(marker) == before
"""


@reads_proc
@unsanitized
def test_a_plan_that_runs_out_of_memory_lets_go_of_everything():
    # The parts of a result outgrow the address space: MemoryError, every reference the plan took
    # given back, and the interpreter ends normally.
    done = subprocess.run([sys.executable, "-c", MEMORY_ERROR_IN_A_PLAN], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    raised, leaked = done.stdout.split()
    assert leaked == "0"
    assert raised == "True"


LONG_TEXT_BINDING = """
import json, time
from qivra import Expression
s = "a" * (200 << 20)
data = {"orders": [{"id": i, "name": "n%d" % i} for i in range(3)]}

def least(work):
    best = None
    for _ in range(3):
        cpu = time.process_time()
        work()
        cpu = time.process_time() - cpu
        best = cpu if best is None else min(best, cpu)
    return best

reads = Expression("orders[name = $s].id")
ignores = Expression("orders[name = 'x'].id")
assert reads.evaluate(data, {"s": "n1"}) == 1
print(json.dumps({
    "reads": least(lambda: reads.evaluate(data, {"s": s}, timeout=10)),
    "ignores": least(lambda: ignores.evaluate(data, {"s": s}, timeout=10)),
    "copy": least(lambda: bytearray(s.encode())) / 2,
}))
"""


@unsanitized
def test_a_plan_reads_a_text_binding_where_it_is():
    # A plan compares with a long text binding without copying it: the call costs what the same
    # call costs with a plan that does not read the binding (both convert the bindings), far less
    # than one copy of the text (measured in the same run: encoded, then copied).
    done = subprocess.run([sys.executable, "-c", LONG_TEXT_BINDING], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    cpu = json.loads(done.stdout)
    assert cpu["reads"] - cpu["ignores"] < cpu["copy"] / 2, cpu


class Collider:
    """A dict key whose hash is that of "total": every lookup of "total" in a dict holding it asks
    its __eq__, which counts the lookups. (Once or twice a lookup, as the probes of the dict's
    table fall for the hash seed of the run.)"""

    lookups = 0

    def __hash__(self):
        return hash("total")

    def __eq__(self, other):
        Collider.lookups += 1
        return False


@pytest.mark.parametrize("road", ["positional", "keyword", "bindings", "options"])
def test_a_plan_that_steps_back_runs_no_code_of_the_input(road):
    # Looking "total" up in an order holding a Collider runs the Collider's __eq__: the plan steps
    # back before such a lookup (it runs no code of the input's, which could run for any time), and
    # the general road makes it, reading the clock after it. So the key's __eq__ runs as often with
    # plans as without: once per order, whatever the road and however often a plan were tried.
    orders = [{Collider(): 0, "total": i, "id": i} for i in range(100)]
    orders.append([{"id": -1, "total": 20}])
    data = {"orders": orders}
    e = Expression("orders[total > 10].id")
    call = {
        "positional": lambda: e.evaluate(data),
        "keyword": lambda: e.evaluate(input=data),
        "bindings": lambda: e.evaluate(data, {"x": 1}),
        "options": lambda: e.evaluate(data, timeout=10),
    }[road]
    Collider.lookups = 0
    orders[0]["total"]
    per_lookup = Collider.lookups
    Collider.lookups = 0
    planned = call()
    with_plan = Collider.lookups
    with without_plans():
        Collider.lookups = 0
        general = call()
    assert planned == general
    assert with_plan == Collider.lookups == 100 * per_lookup
