"""Expression.reads and union_reads: what expressions read of their input and bindings."""

import json

import pytest

from helpers import unsanitized
from qivra import Expression, union_reads
from test_limits_hold import run_python


def reads(source, bindings=None):
    return Expression(source).reads(bindings)


def input_of(read):
    return {"input": read, "bindings": {}}


def nested(depth, leaf):
    """A read of the field "f" beneath "f" ... `depth` names deep, ending in `leaf`."""
    read = leaf
    for _ in range(depth):
        read = {"f": read}
    return read


def chain(n):
    return ".".join(f"f{i}" for i in range(n))


def descend(read):
    """How many single-field levels the read goes down, and what it ends in."""
    depth = 0
    while isinstance(read, dict) and len(read) == 1:
        read = next(iter(read.values()))
        depth += 1
    return depth, read


# ---- reads() ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, expected",
    [
        # Paths read what they reach; the value they end in is output, so read whole.
        ("order.items[0].total", input_of({"order": {"items": {"total": True}}})),
        ("$.a", input_of({"a": True})),
        ("$$.a", input_of({"a": True})),
        ("a.b[c = 1].d", input_of({"a": {"b": {"c": True, "d": True}}})),
        # Constants read nothing: no "input" at all.
        ("1 + 2", {"bindings": {}}),
        ('[1, "x"]', {"bindings": {}}),
        ('"text" & $string(2)', {"bindings": {}}),
        # The input as a whole.
        ("$", input_of(True)),
        ("$$", input_of(True)),
        ("*", input_of(True)),
        ("**", input_of(True)),
        # Bindings by name, with the fields read of them.
        ("$x.name", {"bindings": {"x": {"name": True}}}),
        ("$y", {"bindings": {"y": True}}),
        # A variable bound to a path reads through that path.
        ("($v := a.b; $v.c)", input_of({"a": {"b": {"c": True}}})),
        # Filters: a predicate reads fields of every item; a numeric index reads the whole array.
        ("items[price > 3].sku", input_of({"items": {"price": True, "sku": True}})),
        ("$count(items[price > 3])", input_of({"items": {"price": True}})),
        ("items[0]", input_of({"items": True})),
        ("$x[0]", {"bindings": {"x": True}}),
        # Both sides of ?? and ?: may be the result.
        ("a ?? b.c", input_of({"a": True, "b": {"c": True}})),
        ("a ?: b", input_of({"a": True, "b": True})),
        # $eval may read anything.
        ('$eval("a")', {"input": True, "bindings": {}, "everyBinding": True}),
        # A lambda reads its free variables; its parameters are no bindings.
        ("function($v) { $v.x + $y }", {"bindings": {"y": True}}),
        # Rules of built-ins: $count needs the array, not its items' fields; $map with a lambda
        # literal reads what the lambda reads of each item.
        ("$count(items)", input_of({"items": {}})),
        ("$map(items, function($v) { $v.total })", input_of({"items": {"total": True}})),
        ("$sum(orders.total)", input_of({"orders": {"total": True}})),
        ("$exists(a.b)", input_of({"a": {"b": {}}})),
        # A call of a function the analysis does not know reads its context whole.
        ("$f(a)", {"input": True, "bindings": {"f": True}}),
    ],
)
def test_reads_of_expressions(source, expected):
    got = reads(source)
    assert got == expected
    assert list(got) == [k for k in ("input", "bindings", "everyBinding") if k in expected]


def test_host_functions_read_only_their_arguments():
    def f(x):
        return x

    # Given in the bindings, or registered: the call reads its argument, not its context.
    assert reads("$f(a)", {"f": f}) == {"input": {"a": True}, "bindings": {"f": True}}
    e = Expression("$g(a.b)")
    e.register_function("g", f)
    assert e.reads() == {"input": {"a": {"b": True}}, "bindings": {"g": True}}
    # A registered signature that takes the context: the context is the argument.
    e = Expression("a.$up()")
    e.register_function("up", str.upper, "<s-:s>")
    assert e.reads() == {"input": {"a": {}}, "bindings": {"up": True}}
    # A value binding is no function the analysis knows: calling it reads the context whole.
    assert reads("$f(a)", {"f": 1}) == {"input": True, "bindings": {"f": True}}
    # The input read tree of evaluate_json does not depend on the bindings of a call.
    assert Expression("$f(a)").evaluate_json('{"a": 2, "b": 3}', {"f": lambda x: x * 10}) == "20"


def drop_functions(*args):
    """A host function that gives back its arguments, leaving out the functions among them."""
    return [a for a in args if not callable(a)]


@pytest.mark.parametrize(
    "source, bindings, expected",
    [
        # A value named after a built-in is that value, read as far as its paths go.
        ("$min.x + a", {"min": {"x": 5}}, {"input": {"a": True}, "bindings": {"min": {"x": True}}}),
        # Called, it is opaque: the context is read whole.
        ("$count(items)", {"count": 3}, {"input": True, "bindings": {"count": True}}),
        # A function named after a built-in is the caller's: it reads its arguments whole.
        ("$sum($)", {"sum": lambda x: 1}, {"input": True, "bindings": {"sum": True}}),
        ('$lookup(a, "x")', {"lookup": lambda o, k: o}, {"input": {"a": True}, "bindings": {"lookup": True}}),
        (
            "$map(items, function($v) { $v.total })",
            {"map": drop_functions},
            {"input": {"items": True}, "bindings": {"map": True}},
        ),
        # "$eval" bound to a function evaluates no text, so it reads no other binding.
        ('$eval("a") & $x', {"eval": drop_functions}, {"bindings": {"eval": True, "x": True}}),
    ],
)
def test_bindings_hide_builtins_of_their_names(source, bindings, expected):
    assert reads(source, bindings) == expected
    assert reads(source) != expected
    functions = {name: f for name, f in bindings.items() if callable(f)}
    if functions and len(functions) == len(bindings):
        registered = Expression(source)
        for name, f in functions.items():
            registered.register_function(name, f)
        assert registered.reads() == expected


def test_a_name_bound_in_reach_is_the_expressions_own():
    source = "($sum := function($v) { $v.n }; $sum(a))"
    assert reads(source, {"sum": lambda x: 1}) == reads(source) == input_of({"a": True})


def test_a_name_bound_out_of_reach_is_the_callers_binding():
    # Where the expression's own binding of "$v" is not in force, evaluation finds the caller's.
    e = Expression("(($v := a); $v)")
    assert e.evaluate({"a": 1}, {"v": 7}) == 7
    assert e.reads() == {"input": True, "bindings": {"v": True}}
    e = Expression("($a := $b; $b := c; $a)")
    assert e.evaluate({"c": 1}, {"b": 5}) == 5
    assert e.reads() == {"input": True, "bindings": {"b": True}}


@pytest.mark.parametrize(
    "bindings, error, message",
    [
        ([1], TypeError, "bindings must be a dict"),
        ({1: 2}, TypeError, "the names of the bindings must be str"),
        ({"x": {1}}, TypeError, "binding x cannot be converted to JSON: Object of type set is not JSON serializable"),
    ],
)
def test_reads_converts_bindings_as_an_evaluation_does(bindings, error, message):
    with pytest.raises(error) as info:
        reads("$x", bindings)
    assert str(info.value) == message
    assert reads("$x", None) == reads("$x") == {"bindings": {"x": True}}


def test_reads_arguments():
    with pytest.raises(TypeError):
        Expression("a").reads({}, {})
    with pytest.raises(TypeError):
        Expression("a").reads(binding={})
    assert Expression("$x").reads(bindings={"x": 1}) == {"bindings": {"x": True}}


@pytest.mark.parametrize(
    "names, depth, leaf",
    [
        # The value a path ends in is output (whole); where the path stops being followed, at 100
        # names, the deepest place is read whole.
        (99, 99, {}),
        (100, 100, {}),
        (101, 100, True),
        (150, 100, True),
    ],
)
def test_paths_are_followed_at_most_100_names_deep(names, depth, leaf):
    assert descend(reads(f"$count({chain(names)})")["input"]) == (depth, leaf)


def alternatives(n):
    """An expression whose value may come from n + 1 places, of which a field is then taken."""
    source = "x"
    for i in range(n):
        source = f"(c ? a{i} : {source})"
    return f"({source}).z"


@pytest.mark.parametrize("n, whole", [(254, False), (255, False), (256, True)])
def test_more_than_256_alternatives_are_read_whole(n, whole):
    read = reads(alternatives(n))["input"]
    assert len(read) == n + 2  # a0 ... and x, and the condition c
    assert read["c"] is True
    expected = True if whole else {"z": True}
    assert read["a0"] == read[f"a{n - 1}"] == read["x"] == expected


# ---- union_reads ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "items, expected",
    [
        ([], {"bindings": {}}),
        (({"input": {"a": True}},), input_of({"a": True})),
        # Whole absorbs fields.
        ([{"input": True}, {"input": {"a": {}}}], input_of(True)),
        ([{"input": {"a": {"b": True}}}, {"input": {"a": True}}], input_of({"a": True})),
        # Fields unite name by name, recursively.
        ([{"input": {"a": {"b": True}}}, {"input": {"a": {"c": True}}}], input_of({"a": {"b": True, "c": True}})),
        ([{"input": {"a": {}}}, {"input": {"a": {"x": {"y": True}}, "b": True}}], input_of({"a": {"x": {"y": True}}, "b": True})),
        # An item that does not read the input leaves it as it is.
        ([{"bindings": {}}, {"input": {"a": True}}, {"input": None}], input_of({"a": True})),
        # Bindings are added or united; the result is sorted by name.
        (
            [{"bindings": {"y": {"p": True}}}, {"bindings": {"x": True, "y": {"q": True}}}],
            {"bindings": {"x": True, "y": {"p": True, "q": True}}},
        ),
        ([{"bindings": {}}, {"bindings": {}, "everyBinding": True}], {"bindings": {}, "everyBinding": True}),
        ([{"everyBinding": False}], {"bindings": {}}),
        # The positional form: input, bindings, everyBinding.
        ([[{"a": True}, {"x": True}, True]], {"input": {"a": True}, "bindings": {"x": True}, "everyBinding": True}),
        ([[None, {"x": True}], []], {"bindings": {"x": True}}),
    ],
)
def test_union_reads(items, expected):
    got = union_reads(items)
    assert got == expected
    assert list(got) == list(expected)
    # Uniting is order-independent.
    assert union_reads(list(reversed(items))) == expected


@pytest.mark.parametrize(
    "sources",
    [
        ["order.items[0].total", "order.id", "$x.name"],
        ["$eval('a')", "b"],
        ["a.b.c", "a", "a.b"],
        ["1", "$"],
    ],
)
def test_union_of_reads_results(sources):
    results = [Expression(s).reads() for s in sources]
    assert union_reads([results[0]]) == results[0]
    united = union_reads(results)
    assert union_reads(results[::-1]) == united
    # What one expression reads, the union reads at least.
    for r in results:
        assert union_reads([united, r]) == united
    assert ("everyBinding" in united) == any("everyBinding" in r for r in results)


@pytest.mark.parametrize("reads_arg", [{"input": True}, "abc", 1, None, {"bindings": {}}])
def test_union_reads_needs_a_list(reads_arg):
    with pytest.raises(TypeError) as info:
        union_reads(reads_arg)
    assert str(info.value) == "reads must be a list"


@pytest.mark.parametrize(
    "item, reason",
    [
        ({"inputs": True}, "unknown field `inputs`, expected one of `input`, `bindings`, `everyBinding`"),
        ({"input": False}, "invalid value: boolean `false`, expected true, or an object of the fields read"),
        ({"input": {"a": 1}}, "invalid type: integer `1`, expected true, or an object of the fields read"),
        ({"input": {"a": [True]}}, "invalid type: sequence, expected true, or an object of the fields read"),
        ({"input": "a"}, 'invalid type: string "a", expected true, or an object of the fields read'),
        ({"input": 1.5}, "invalid type: floating point `1.5`, expected true, or an object of the fields read"),
        ({"bindings": True}, "invalid type: boolean `true`, expected a map"),
        ({"bindings": {"x": None}}, "invalid type: null, expected true, or an object of the fields read"),
        ({"everyBinding": 1}, "invalid type: integer `1`, expected a boolean"),
        ([None, {}, False, 1], "invalid length 4, expected fewer elements in array"),
        ("input", 'invalid type: string "input", expected struct Reads'),
        (None, "invalid type: null, expected struct Reads"),
        ({"input": nested(101, {})}, "a read nests more than 100 field names"),
    ],
)
def test_union_reads_refuses_items_not_in_the_form(item, reason):
    with pytest.raises(ValueError) as info:
        union_reads([{"input": True}, item])
    assert str(info.value) == "invalid reads: " + reason


def test_union_reads_accepts_reads_100_names_deep():
    assert union_reads([{"input": nested(100, {})}]) == input_of(nested(100, {}))
    assert union_reads([{"input": nested(100, {})}, {"input": nested(101, True)}]) == input_of(nested(101, True))
    assert union_reads([{"input": nested(100, True)}, {"input": nested(101, True)}]) == input_of(nested(100, True))


@pytest.mark.parametrize(
    "value, error, message",
    [
        ([{1: True}], TypeError, "reads cannot be converted to JSON: keys must be str, not int"),
        ([{"input": {1}}], TypeError, "reads cannot be converted to JSON: Object of type set is not JSON serializable"),
    ],
)
def test_union_reads_conversion_errors(value, error, message):
    with pytest.raises(error) as info:
        union_reads(value)
    assert str(info.value) == message


def self_holding():
    read = {}
    read["f"] = read
    return read


@pytest.mark.parametrize(
    "reads, error, reason",
    [
        # A read set is converted no deeper than a read can lie: a read 900 names deep is refused as
        # one 101 deep, also when many fields share it.
        ([{"input": nested(900, {})}], ValueError, "a read nests more than 100 field names"),
        ([{"bindings": {"b": {"f%d" % i: nested(900, {}) for i in range(100)}}}], ValueError,
         "a read nests more than 100 field names"),
        ([{"input": nested(150, [True])}], ValueError, "a read nests more than 100 field names"),
        # What comes before it in order is refused first, whether by the form or by the conversion;
        # what comes after it is neither converted nor looked at.
        ([{"input": {"a": 1, "b": nested(900, {})}}], ValueError,
         "invalid type: integer `1`, expected true, or an object of the fields read"),
        ([[nested(900, {}), {}, False, 1]], ValueError, "invalid length 4, expected fewer elements in array"),
        ([{"input": {"a": {1}, "b": nested(900, {})}}], TypeError, "Object of type set is not JSON serializable"),
        ([{"input": nested(900, {})}, {"inputs": True}, {"input": {1}}], ValueError,
         "a read nests more than 100 field names"),
        ([{"input": self_holding()}], ValueError, "Circular reference detected"),
    ],
)
def test_union_reads_refuses_deep_reads_as_it_converts_them(reads, error, reason):
    with pytest.raises(error) as info:
        union_reads(reads)
    prefix = "invalid reads: " if error is ValueError and "Circular" not in reason else "reads cannot be converted to JSON: "
    assert str(info.value) == prefix + reason


@unsanitized
def test_a_deep_read_shared_by_many_fields_is_refused_at_once():
    # A read 900 names deep, the value of 20,000 fields at three levels: it was expanded to its full
    # depth for each field (18 million levels, 4.8 s and 1.7 GB) before its depth was refused.
    done = run_python("""
        import json, resource, time
        from qivra import Document, union_reads
        deep = {}
        for _ in range(900):
            deep = {"f": deep}
        read = {"x%d" % i: deep for i in range(10_000)}
        read["y"] = {"z%d" % i: deep for i in range(5_000)}
        read["w"] = {"v": {"u%d" % i: deep for i in range(5_000)}}
        calls = [lambda: union_reads([{"input": read}]), lambda: union_reads([{"bindings": {"b": read}}]),
                 lambda: union_reads([[read]]), lambda: Document.from_json("{}", read=read)]
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        start = time.process_time()
        messages = []
        for call in calls:
            try:
                call()
            except ValueError as e:
                messages.append(str(e))
        cpu = time.process_time() - start
        grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
        print(json.dumps({"messages": messages, "cpu": cpu, "grown": grown}))
    """)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["messages"] == ["invalid reads: a read nests more than 100 field names"] * 3 + [
        "invalid read: a read nests more than 100 field names"]
    assert out["cpu"] < 0.5
    assert out["grown"] < 100 << 20


def test_union_reads_arguments():
    assert union_reads(reads=[]) == {"bindings": {}}
    with pytest.raises(TypeError):
        union_reads()
    with pytest.raises(TypeError):
        union_reads([], [])
