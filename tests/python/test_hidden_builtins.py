"""A name bound for an evaluation (a value or a Python function, given with the call or registered)
hides the built-in function of that name. Every road that knows what a built-in reads or does must
then treat a call of that name as a call of what it is bound to: evaluate (by position and with
bindings), evaluate_json (which parses only what the expression reads), evaluate_document (also
parsed with what reads() says), evaluate_with_audit, and reads() itself."""

import json

import pytest

from qivra import Document, Expression

DATA = {
    "a": {"x": 1, "y": [2, {"z": 3}]},
    "items": [{"total": 4, "n": 5, "tag": "p"}, {"total": 6, "n": 0}],
    "s": "text",
    "u": 7,
}
TEXT = json.dumps(DATA)
A = DATA["a"]
ITEMS = DATA["items"]


def given(*args):
    """A host function that gives back what it is given, leaving out the functions."""
    return [a for a in args if not callable(a)]


def shown(*args):
    """A host function that shows what it is given as JSON text (the functions left out): any part
    of an argument left out of the input shows in its result."""
    return json.dumps(given(*args), sort_keys=True)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def split(bindings):
    """The functions of `bindings`, and its other values."""
    functions = {name: f for name, f in bindings.items() if callable(f)}
    return functions, {name: v for name, v in bindings.items() if name not in functions}


def cut(e, bindings=None):
    """The input parsed with what reads() says the evaluation reads of it."""
    return Document.from_json(TEXT, read=e.reads(bindings).get("input", {}))


def roads(e, bindings):
    """The result of every entry for one call, by the name of the road."""
    out = {
        "evaluate": e.evaluate(DATA, bindings),
        "evaluate_json": e.evaluate_json(TEXT, bindings),
        "document": e.evaluate_document(Document(DATA), bindings),
        "document from JSON": e.evaluate_document(Document.from_json(TEXT), bindings),
        "document cut by reads()": e.evaluate_document(cut(e, bindings), bindings),
        "evaluate_with_audit": e.evaluate_with_audit(DATA, bindings)["result"],
    }
    if not bindings:
        out["evaluate by position"] = e.evaluate(DATA)
    return out


@pytest.mark.parametrize(
    "source, bindings, expected",
    [
        # Functions receive their arguments whole, where the built-in would read a part.
        ('$lookup(a, "x")', {"lookup": given}, [A, "x"]),
        ('$lookup(a, "x")', {"lookup": lambda o, k: o}, A),
        ('a ~> $lookup("x")', {"lookup": lambda o, k: o}, A),
        ("$keys(a)", {"keys": shown}, shown(A)),
        ("$keys(a).x", {"keys": given}, 1),
        ("$count(items)", {"count": shown}, shown(ITEMS)),
        ("items[$count($) > 2].total", {"count": lambda o: len(o)}, 4),
        ("$exists(a.y)", {"exists": lambda v: v}, A["y"]),
        ("[$count(items), $exists(a.y)]", {"count": given, "exists": given}, [ITEMS, A["y"]]),
        ("$string(a.y)", {"string": shown}, shown(A["y"])),
        ("$each(a, function($v, $k) { $k })", {"each": shown}, shown(A)),
        ("$sort(items, function($l, $r) { $l.n > $r.n })", {"sort": shown}, shown(ITEMS)),
        ("$sort(items, function($l, $r) { $l.n > $r.n }).tag", {"sort": given}, "p"),
        ("$filter(items, function($v) { $v.n > 1 })", {"filter": shown}, shown(ITEMS)),
        ("$filter(items, function($v) { $v.n > 1 }).total", {"filter": given}, [4, 6]),
        ("$map(items, function($v) { $v.total })", {"map": given}, [ITEMS]),
        ("$sum($)", {"sum": given}, [DATA]),
        ("a ~> $single()", {"single": given}, [A]),
        ("$single(items).n", {"single": given}, [5, 0]),
        ("s.$uppercase()", {"uppercase": given}, []),
        ('$merge([a, {"k": $count(items)}])', {"count": given}, {**A, "k": [ITEMS]}),
        # Passed as a function value, or reached by text that $eval compiles.
        ("$map([a], $keys)", {"keys": shown}, shown(A)),
        ("$eval(\"$lookup(a, 'x')\")", {"lookup": lambda o, k: o}, A),
        # $eval itself, bound to a function, compiles no text.
        ('$eval("a")', {"eval": given}, ["a"]),
        # Values of built-ins' names: read as far as their paths go, and run by plans as values.
        ("$min.x + u", {"min": {"x": 5}}, 12),
        ("$string & s", {"string": "s="}, "s=text"),
        ("[$count, $sum(items.total)]", {"count": [1, 2]}, [1, 2, 10]),
        ("items[n > $count].tag", {"count": 1}, "p"),
    ],
)
def test_every_road_finds_the_binding(source, bindings, expected):
    e = Expression(source)
    found = roads(e, bindings)
    found["evaluate_json"] = json.loads(found["evaluate_json"] or "null")
    assert {road: r for road, r in found.items() if r != expected} == {}
    # reads() names every binding the evaluation reads, or says that it may read any.
    read = e.reads(bindings)
    assert read.get("everyBinding") or set(bindings) <= set(read["bindings"]), read
    # Registered under those names instead: evaluations without any bindings, by position too.
    functions, values = split(bindings)
    if functions:
        registered = Expression(source)
        for name, f in functions.items():
            registered.register_function(name, f)
        found = roads(registered, values)
        found["evaluate_json"] = json.loads(found["evaluate_json"] or "null")
        assert {road: r for road, r in found.items() if r != expected} == {}
        assert registered.reads(values) == read


# A registered function whose signature takes the context receives it whole, where the built-in of
# its name reads a part of it or none.
@pytest.mark.parametrize(
    "source, name, signature, expected",
    [
        ("a.$keys()", "keys", "<o-:s>", shown(A)),
        ("a.$type()", "type", "<x-:s>", shown(A)),
        ("items.$count()", "count", "<o-:s>", [shown(item) for item in ITEMS]),
        ("a.y.$exists()", "exists", "<x-:s>", [shown(2), shown({"z": 3})]),
    ],
)
def test_registered_signatures_that_take_the_context(source, name, signature, expected):
    e = Expression(source)
    e.register_function(name, shown, signature)
    found = roads(e, None)
    found["evaluate_json"] = json.loads(found["evaluate_json"] or "null")
    assert {road: r for road, r in found.items() if r != expected} == {}
    assert name in e.reads()["bindings"]
