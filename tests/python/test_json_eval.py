"""Expression.evaluate_json: JSON text in, JSON text out, with the interpreter lock released."""

import json
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from helpers import nested_arrays, run_threads
from qivra import Document, Expression, QivraError

ORDERS = {
    "store": "Ñorthwind ☃",
    "orders": [
        {
            "id": 1,
            "total": 10.5,
            "items": [{"sku": "a", "qty": 2, "price": 1.25}, {"sku": "b", "qty": 1, "price": 8}],
            "tags": ["x", "y"],
            "ship": None,
        },
        {"id": 2, "total": 3, "items": [], "tags": [], "ship": {"city": "Graz"}},
    ],
    "flags": {"a": True, "b": False},
}

POSITION = re.compile(r" at line \d+ column \d+$")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# ---- Results ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source",
    [
        "orders.total",
        "$sum(orders.total)",
        "orders[total > 5].id",
        'orders.{"id": id, "n": $count(items)}',
        "$",
        "$$",
        "store",
        "orders.ship",
        "orders.ship.city",
        "flags",
        "orders^(>total).id",
        'orders#$i.{"i": $i, "id": id}',
        "$string(orders[0])",
        "orders.items.price",
        "orders[0].items[-1]",
        "$map(orders, function($o) { $o.total * 2 })",
        "orders{$string(id): total}",
        "orders.tags",
        "[1..5]",
        '"a\\"b\\n"',
        "1 / 3",
        "orders[0].ship",
    ],
)
def test_result_is_the_compact_json_of_evaluate(source):
    e = Expression(source)
    text = json.dumps(ORDERS)
    expected = e.evaluate(json.loads(text))
    got = e.evaluate_json(text)
    assert got == (None if expected is None and got is None else compact(expected))
    # Whitespace in the input changes nothing.
    assert e.evaluate_json(json.dumps(ORDERS, indent=2) + "\n\r\t ") == got


@pytest.mark.parametrize(
    "source, input, expected",
    [
        ("1 + 1", None, "2"),
        ("null", None, "null"),
        ("null", "{}", "null"),
        ("a", '{"a": null}', "null"),
        ("nothing", "{}", None),
        ("$", None, None),
        ('"x"', None, '"x"'),
        ("a", '{"a": "é😀\\u0041"}', '"é😀A"'),
        ("[a, b]", '{"a": 1.0, "b": -0.0}', "[1,0]"),
        ("$", "[1.5e-7, 1e21, 123456789012345678901234567890]", "[1.5e-7,1e+21,1.2345678901234568e+29]"),
        # An array input is evaluated as a one-item sequence; $$ is the array itself.
        ("a", '[{"a": 1}, {"a": 2}]', "[1,2]"),
        ("$[0]", '[{"a": 1}, {"a": 2}]', '{"a":1}'),
        ("$$[1].a", '[{"a": 1}, {"a": 2}]', "2"),
        ("$", "[1, 2]", "[1,2]"),
        ("a[0]", '{"a": [7, 8]}', "7"),
    ],
)
def test_results(source, input, expected):
    assert Expression(source).evaluate_json(input) == expected


def test_no_input_and_none_are_the_same():
    e = Expression("[$, 1 + 2]")
    assert e.evaluate_json() == e.evaluate_json(None) == e.evaluate_json(input=None) == "[3]"


def test_bindings_and_options():
    e = Expression("a + $x")
    assert e.evaluate_json('{"a": 1}', {"x": 2}) == "3"
    assert e.evaluate_json(input='{"a": 1}', bindings={"x": 5}) == "6"
    # A binding named "$" has no effect.
    assert Expression("$").evaluate_json('{"a": 1}', {"$": 5}) == '{"a":1}'
    assert Expression("$.a").evaluate_json(None, {"$": {"a": 1}}) is None
    assert Expression("$random()").evaluate_json(seed=7) == Expression("$random()").evaluate_json(seed=7)
    with pytest.raises(QivraError) as info:
        Expression("$").evaluate_json('{"a": "' + "x" * 100 + '"}', max_result_size=50)
    assert info.value.code == "U1001"
    assert str(info.value) == "The result would exceed the size limit of 50 bytes"
    with pytest.raises(QivraError) as info:
        Expression("$big").evaluate_json(None, {"big": "x" * 100}, max_result_size=50)
    assert info.value.code == "U1001"
    assert Expression("$big").evaluate_json(None, {"big": "x" * 10}, max_result_size=50) == '"' + "x" * 10 + '"'
    with pytest.raises(ValueError, match="must not be negative"):
        Expression("1").evaluate_json(max_depth=-1)


def test_timeout_does_not_count_the_parse():
    # A limit a third of what one whole call takes here, parse included: the parse alone outlasts
    # it, and the evaluation of "a" after it takes microseconds.
    text = json.dumps({"a": 1, "rest": [{"k": i, "v": "x" * 50} for i in range(1_000_000)]})
    start = time.perf_counter()
    assert Expression("a").evaluate_json(text) == "1"
    limit = max((time.perf_counter() - start) / 3, 0.005)
    assert Expression("a").evaluate_json(text, timeout=limit) == "1"
    with pytest.raises(QivraError) as info:
        Expression("$count([1..10000000][$ % 2 = 0])").evaluate_json("{}", timeout=0.005)
    assert info.value.code == "D1012"


def test_evaluation_errors():
    with pytest.raises(QivraError) as info:
        Expression('a + "x"').evaluate_json('{"a": 1}')
    assert (info.value.code, info.value.token) == ("T2002", "+")


def test_host_functions_run_attached():
    calls = []

    def f(x):
        calls.append(threading.current_thread())
        return [x, x * 2]

    assert Expression("$f(a)").evaluate_json('{"a": 3}', {"f": f}) == "[3,6]"
    assert Expression("$f(2)").evaluate_json(None, {"f": f}) == "[2,4]"
    assert calls == [threading.current_thread()] * 2

    error = KeyError("mine")

    def fail():
        raise error

    for input in ['{"a": 1}', None]:
        with pytest.raises(KeyError) as info:
            Expression("$fail()").evaluate_json(input, {"fail": fail})
        assert info.value is error


def test_bindings_that_hide_builtins_receive_what_they_are_given():
    text = '{"a": {"x": 1, "y": [2, {"z": 3}]}, "b": 4}'
    e = Expression('$lookup(a, "x")')
    whole = '{"x":1,"y":[2,{"z":3}]}'
    # The built-in reads one field; a function of the same name receives the whole object, and so
    # does one registered under that name. Calls without it keep the expression's own cut.
    for _ in range(2):
        assert e.evaluate_json(text, {"lookup": lambda o, k: o}) == whole
        assert e.evaluate_json(text) == "1"
    registered = Expression('$lookup(a, "x")')
    registered.register_function("lookup", lambda o, k: o)
    assert registered.evaluate_json(text) == whole
    assert Expression("$sum($)").evaluate_json(text, {"sum": lambda x: x}) == json.dumps(
        json.loads(text), separators=(",", ":")
    )
    # A value of a built-in's name is the value.
    assert Expression("$min.x + b").evaluate_json(text, {"min": {"x": 5}}) == "9"
    assert Expression("$string & b").evaluate_json(text, {"string": "b="}) == '"b=4"'


# ---- Arguments and invalid text -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((b"{}",), {}, TypeError, "argument 'input': 'bytes' object cannot be converted to 'str'"),
        (({},), {}, TypeError, "argument 'input': 'dict' object cannot be converted to 'str'"),
        (("{}", [1]), {}, TypeError, "bindings must be a dict"),
        (("{}", None, 1), {}, TypeError, "Expression.evaluate_json() takes from 0 to 2 positional arguments but 3 were given"),
        (("{}",), {"level": 1}, TypeError, "Expression.evaluate_json() got an unexpected keyword argument 'level'"),
        (("{}",), {"input": "{}"}, TypeError, "Expression.evaluate_json() got multiple values for argument 'input'"),
        (("{}",), {"timeout": -1}, ValueError, "timeout must be a non-negative number of seconds"),
    ],
)
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        Expression("1").evaluate_json(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "source, text",
    [
        ("a", "[1, 2"),
        ("a", '{"a": 1'),
        ("a", ""),
        ("a", " \n\t"),
        ("a", '{"a": 1} x'),
        ("a", '{"a": 1}{}'),
        ("a", '{"a": 1}\f'),
        ("a", "{'a': 1}"),
        ("a", '{"a": 01}'),
        ("a", '{"a": 1,}'),
        ("a", '"\\x"'),
        ("a", "NaN"),
        # Broken inside fields the expression never reads: checked all the same.
        ("a", '{"a": 1, "b": [1, 2,]}'),
        ("a", '{"a": 1, "b": {"c": tru}}'),
        ("a", '{"b": "unterminated, "a": 1}'),
        ("1", '{"b": [1 2]}'),
        ("a", '{"a": 1, "b": ' + nested_arrays(1000, "x") + "}"),
    ],
)
def test_invalid_json_text(source, text):
    calls = []
    with pytest.raises(ValueError) as info:
        Expression(source).evaluate_json(text, {"f": lambda: calls.append(1)})
    message = str(info.value)
    assert message.startswith("input is not valid JSON: ")
    assert POSITION.search(message), message
    assert calls == []


def test_error_position_is_the_line_and_column():
    with pytest.raises(ValueError) as info:
        Expression("a").evaluate_json('{\n  "a": 1,\n  "b": [1, 2,]\n}')
    assert str(info.value).endswith(" at line 3 column 14")


@pytest.mark.parametrize(
    "source, text, expected",
    [
        # Kept arrays and objects nest at most 127 levels.
        ("$", nested_arrays(127), nested_arrays(127)),
        ("$", nested_arrays(128), None),
        ("a", '{"a": ' + nested_arrays(126) + "}", nested_arrays(126)),
        ("a", '{"a": ' + nested_arrays(127) + "}", None),
        ("$count(a)", '{"a": ' + nested_arrays(127) + "}", None),
        # Skipped values nest at any depth.
        ("a", '{"a": 1, "b": ' + nested_arrays(1000) + "}", "1"),
        ("a", '{"b": ' + '{"c": ' * 1000 + "1" + "}" * 1000 + ', "a": 1}', "1"),
        ("1", '{"b": ' + nested_arrays(100_000) + "}", "1"),
    ],
)
def test_nesting_limits(source, text, expected):
    e = Expression(source)
    if expected is not None:
        assert e.evaluate_json(text) == expected
    else:
        with pytest.raises(ValueError) as info:
            e.evaluate_json(text)
        assert str(info.value).startswith("input is not valid JSON: recursion limit exceeded at line 1 column ")


def test_many_threads_evaluate_one_expression():
    e = Expression('{"id": id, "sum": $sum(items.v)}')
    failures = []

    def work(t):
        for j in range(200):
            n = t * 1000 + j
            text = json.dumps({"id": n, "items": [{"v": k, "skip": [k] * 3} for k in range(n % 7)], "x": {}})
            got = e.evaluate_json(text)
            if got != compact(e.evaluate(json.loads(text))):
                failures.append((t, j, got))
                return

    run_threads(8, work)
    assert failures == []


# ---- The interpreter lock --------------------------------------------------------------------------------


SLOW = Expression("$count($filter([1..1000000], function($v) { $v % 7 = 0 }))")


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: SLOW.evaluate_json("{}"), id="evaluate_json"),
        pytest.param(lambda: SLOW.evaluate_json(None), id="evaluate_json without input"),
        pytest.param(lambda: SLOW.evaluate_document(Document({})), id="evaluate_document"),
    ],
)
def test_other_threads_run_during_the_evaluation(call):
    count = 0
    stop = False

    def counter():
        nonlocal count
        while not stop:
            count += 1

    thread = threading.Thread(target=counter)
    thread.start()
    try:
        while count == 0:
            time.sleep(0.001)
        # The counter's pace when it has the interpreter to itself.
        first = count
        time.sleep(0.05)
        rate = (count - first) / 0.05

        before = count
        start = time.perf_counter()
        assert str(call()) == "142857"
        elapsed = time.perf_counter() - start
        advanced = count - before
    finally:
        stop = True
        thread.join()
    # Holding the lock, the call would let the counter run for one switch interval at most.
    assert elapsed > 0.05
    assert advanced > 0.25 * rate * elapsed, (advanced, rate, elapsed)


def test_host_functions_of_detached_evaluations_while_other_threads_run():
    # A host function attaches again while other Python threads hold the interpreter.
    script = textwrap.dedent(
        """
        import threading
        from qivra import Document, Expression

        stop = False

        def busy():
            while not stop:
                [str(i) for i in range(50)]

        thread = threading.Thread(target=busy)
        thread.start()
        try:
            e = Expression("$count($map([1..2000], $f))")
            document = Document({})
            f = {"f": lambda v: [v, str(v), {"k": v}]}
            for _ in range(3):
                assert e.evaluate_json("{}", f) == "2000"
                assert e.evaluate_document(document, f) == 2000
        finally:
            stop = True
            thread.join()
        print("done")
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert (run.returncode, run.stdout) == (0, "done\n"), run.stderr[-2000:]
