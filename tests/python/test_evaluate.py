"""Expression.evaluate: arguments, options, bindings, results and their limits, threads."""

import datetime
import gc
import json
import math
import sys

import pytest

from helpers import current_rss, nested_lists, reads_proc, run_threads, unsanitized
from qivra import Document, Expression, QivraError


def evaluate(source, *args, **kwargs):
    return Expression(source).evaluate(*args, **kwargs)


def raises_qivra(code, message, source, *args, **kwargs):
    with pytest.raises(QivraError) as info:
        evaluate(source, *args, **kwargs)
    assert (info.value.code, str(info.value)) == (code, message)
    return info.value


# ---- Arguments ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (({"a": 1}, {"x": 2}), {}),
        (({"a": 1},), {"bindings": {"x": 2}}),
        ((), {"input": {"a": 1}, "bindings": {"x": 2}}),
        ((), {"bindings": {"x": 2}, "input": {"a": 1}}),
    ],
)
def test_input_and_bindings_by_position_or_keyword(args, kwargs):
    assert Expression("a + $x").evaluate(*args, **kwargs) == 3


def test_none_counts_as_absent():
    e = Expression("[$, $x]")
    # No input is undefined, not null: the array constructor leaves it out.
    assert e.evaluate() == []
    assert e.evaluate(None, None) == []
    assert e.evaluate(input=None, bindings=None, timeout=None, max_depth=None, now=None, seed=None) == []
    assert Expression("$").evaluate() is None


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, None, 5), {}, "Expression.evaluate() takes from 0 to 2 positional arguments but 3 were given"),
        ((1,), {"input": 2}, "Expression.evaluate() got multiple values for argument 'input'"),
        ((1, {}), {"bindings": {}}, "Expression.evaluate() got multiple values for argument 'bindings'"),
        ((), {"inputs": 1}, "Expression.evaluate() got an unexpected keyword argument 'inputs'"),
        ((), {"level": "off"}, "Expression.evaluate() got an unexpected keyword argument 'level'"),
    ],
)
def test_argument_errors_name_the_method(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Expression("1").evaluate(*args, **kwargs)
    assert str(info.value) == message


def test_evaluation_errors_are_qivra_errors_with_character_positions():
    message = 'The left side of the "+" operator must evaluate to a number'
    wide = raises_qivra("T2001", message, '"é😀" + 1')
    narrow = raises_qivra("T2001", message, '"ab" + 1')
    assert wide.token == narrow.token == "+"
    assert (wide.position, wide.start, wide.end) == (narrow.position, narrow.start, narrow.end)
    assert narrow.position is not None


# ---- Results --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, expected",
    [
        ("1", 1),
        ("1.5", 1.5),
        ("-1.5", -1.5),
        ("-0", 0),
        ("3.0", 3),
        ("1e20", 10**20),
        ("-1e20", -(10**20)),
        ("1e21", 1e21),
        ("9007199254740993", 9007199254740992),
        ("18446744073709551616", 2**64),
        ("true", True),
        ("null", None),
        ('"text ✓"', "text ✓"),
        ("[]", []),
        ("{}", {}),
        ('[1, "a", [true, null], {"b": 2.5}]', [1, "a", [True, None], {"b": 2.5}]),
    ],
)
def test_result_values(source, expected):
    result = evaluate(source)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        (2**63, 2**63),
        (-(2**63), -(2**63)),
        (2**64, 2**64),
        (10**20, 10**20),
        (10**21, 1e21),
        (2**53 + 1, 2**53),
        (3.0, 3),
        (-0.0, 0),
        (0.1, 0.1),
    ],
)
def test_input_numbers_come_back_by_the_same_rule(value, expected):
    result = evaluate("$", value)
    assert result == expected
    assert type(result) is type(expected)


def test_undefined_and_function_results_are_none():
    assert evaluate("nothing", {"a": 1}) is None
    assert evaluate("function($x) { $x }") is None
    # Functions are null as array items and left out as object members, like undefined members.
    assert evaluate("[1, function($x) { $x }]") == [1, None]
    assert evaluate('{"f": function($x) { $x }, "a": $.x, "b": 1}', {}) == {"b": 1}


@pytest.mark.parametrize(
    "source, data",
    [
        # Keys written in the expression, ASCII or not.
        ('[{"name": 1, "price": 2}, {"name": 3, "price": 4}]', None),
        ('$.{"ключ": $, "price": 1}', [1, 2]),
    ],
)
def test_result_dicts_share_their_key_strings_within_one_result(source, data):
    e = Expression(source)
    first = e.evaluate(data)
    keys = [list(d) for d in first]
    assert len(keys) == 2 and len(keys[0]) == 2
    assert keys[0][0] == keys[1][0] and keys[0][0] is keys[1][0]
    assert keys[0][1] is keys[1][1]
    # A new call makes new strings.
    assert list(e.evaluate(data)[0])[0] is not keys[0][0]


def test_result_keys_made_of_input_strs_are_those_strs():
    # Keys of the input's dicts, whether the dicts share their key objects or not.
    shared = [{"name": 1, "price": 2}, {"name": 3, "price": 4}]
    apart = [{"na" + "me": 1}, {"".join(["n", "ame"]): 2}]
    for data in (shared, apart):
        result = Expression("$").evaluate(data)
        for got, given in zip(result, data):
            assert [k for k in got] == [k for k in given]
            assert all(a is b for a, b in zip(got, given))
    # Keys computed from strs of the input, equal but separate objects: each is its own str.
    data = [{"k": "na" + "me", "v": 1}, {"k": "".join(["n", "ame"]), "v": 2}]
    result = Expression('$.{k: v, "price": 0}').evaluate(data)
    assert [next(iter(d)) for d in result] == ["name", "name"]
    assert next(iter(result[0])) is data[0]["k"] and next(iter(result[1])) is data[1]["k"]
    assert list(result[0])[1] is list(result[1])[1]


def test_keys_of_the_input_made_values_are_strs_of_the_input():
    # Records whose equal keys are objects of their own (as json.loads makes them): a key taken out
    # of its dict comes back as a key str of the input with its text.
    data = [json.loads('{"name": %d, "price": 2}' % i) for i in range(3)]
    given = {id(k) for d in data for k in d}
    for source in ("$keys($)", "$.$keys($)", "$.$each(function($v, $k){ $k })", "$.$spread($).$keys($)"):
        got = Expression(source).evaluate(data)
        assert sorted(set(got)) == ["name", "price"], source
        assert all(id(k) in given for k in got), source


def test_result_of_the_input_is_a_new_structure():
    data = {"a": [1, {"b": "c"}], "d": ("e",)}
    result = evaluate("$", data)
    assert result == {"a": [1, {"b": "c"}], "d": ["e"]}
    assert result is not data and result["a"] is not data["a"]


# ---- Result limits --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, limit, fits",
    [
        ("[1, 2, 3]", 7, True),
        ("[1, 2, 3]", 6, False),
        ('{"ab": "cd"}', 11, True),
        ('{"ab": "cd"}', 10, False),
        ('"x"', 3, True),
        ('"x"', 2, False),
        # Numbers count by the length of their text, whatever its layout.
        ("123.45", 6, True),
        ("123.45", 5, False),
        ("-0.000125", 9, True),
        ("-0.000125", 8, False),
        ("0.1 + 0.2", 19, True),
        ("0.1 + 0.2", 18, False),
        ("1.5e-7", 6, True),
        ("1.5e-7", 5, False),
    ],
)
def test_max_result_size(source, limit, fits):
    if fits:
        assert evaluate(source, max_result_size=limit) is not None
    else:
        raises_qivra("U1001", f"The result would exceed the size limit of {limit} bytes", source, max_result_size=limit)


def depth(value):
    levels = 0
    while isinstance(value, list):
        assert len(value) <= 1
        levels += 1
        value = value[0] if value else None
    return levels


def test_results_nested_more_than_1000_levels_fail():
    assert depth(evaluate("$", nested_lists(1000))) == 1000
    raises_qivra("U1001", "A value is nested more than 1000 levels deep", "$", nested_lists(1001))


# ---- Options --------------------------------------------------------------------------------------

LIMITS = ["max_depth", "max_string_length", "max_array_length", "max_result_size", "seed"]


class Stamp:
    def __init__(self, result):
        self.result = result

    def timestamp(self):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


@pytest.mark.parametrize("name", LIMITS)
@pytest.mark.parametrize(
    "value, error, suffix",
    [
        (True, TypeError, " must be an int"),
        (1.0, TypeError, " must be an int"),
        ("1", TypeError, " must be an int"),
        (-1, ValueError, " must not be negative"),
        (2**64, ValueError, " must not be negative"),
        (-(2**70), ValueError, " must not be negative"),
    ],
)
def test_int_option_errors(name, value, error, suffix):
    with pytest.raises(error) as info:
        evaluate("1", **{name: value})
    assert type(info.value) is error
    assert str(info.value) == name + suffix


class Count(int):
    pass


@pytest.mark.parametrize("name", LIMITS)
@pytest.mark.parametrize("value", [1, 2**64 - 1, Count(7)])
def test_int_options_accept_the_unsigned_64_bit_range(name, value):
    assert evaluate("1", **{name: value}) == 1


def test_zero_limits_are_limits():
    assert evaluate("1", seed=0, max_string_length=0, max_array_length=0) == 1
    raises_qivra("U1001", "The result would exceed the size limit of 0 bytes", "1", max_result_size=0)


TIMEOUT_TYPE = "timeout must be a number of seconds"
TIMEOUT_VALUE = "timeout must be a non-negative number of seconds"
NOW = "now must be milliseconds since the epoch, a datetime or an ISO 8601 timestamp"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"timeout": True}, TypeError, TIMEOUT_TYPE),
        ({"timeout": "1"}, TypeError, TIMEOUT_TYPE),
        ({"timeout": 10**400}, TypeError, TIMEOUT_TYPE),
        ({"timeout": -1}, ValueError, TIMEOUT_VALUE),
        ({"timeout": -1e-300}, ValueError, TIMEOUT_VALUE),
        ({"timeout": math.inf}, ValueError, TIMEOUT_VALUE),
        ({"timeout": math.nan}, ValueError, TIMEOUT_VALUE),
        ({"timeout": 2.0**64}, ValueError, TIMEOUT_VALUE),
        ({"timeout": 2**64}, ValueError, TIMEOUT_VALUE),
        ({"now": math.nan}, ValueError, NOW),
        ({"now": math.inf}, ValueError, NOW),
        ({"now": 9e15}, ValueError, NOW),
        ({"now": -9e15}, ValueError, NOW),
        ({"now": "yesterday"}, ValueError, NOW),
        ({"now": True}, TypeError, NOW),
        ({"now": object()}, TypeError, NOW),
        ({"now": 10**400}, TypeError, NOW),
        ({"now": Stamp(1e13)}, ValueError, NOW),
        # Failures of the timestamp method, and of its result's float conversion, pass unchanged.
        ({"now": Stamp(KeyError("boom"))}, KeyError, "'boom'"),
        ({"now": Stamp("12")}, TypeError, "must be real number, not str"),
        # The first failing option wins, in the order timeout, limits, seed, now.
        ({"now": object(), "seed": -1, "timeout": "x"}, TypeError, TIMEOUT_TYPE),
        ({"seed": True, "max_depth": -1}, ValueError, "max_depth must not be negative"),
        ({"max_result_size": 1.5, "max_array_length": True}, TypeError, "max_array_length must be an int"),
        ({"now": object(), "seed": -1}, ValueError, "seed must not be negative"),
    ],
)
def test_option_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        evaluate("1", **kwargs)
    assert type(info.value) is error
    assert str(info.value) == message


def test_bindings_are_checked_before_options():
    with pytest.raises(TypeError, match="^bindings must be a dict$"):
        evaluate("1", None, [("x", 1)], timeout="x")


def test_now_given_as_text_must_be_encodable():
    with pytest.raises(UnicodeEncodeError):
        evaluate("1", now="2024-01-01T00:00:00\ud800")


@pytest.mark.parametrize(
    "now",
    [
        0,
        -1,
        8.999999999e15,
        1700000000000.5,
        datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone.utc),
        Stamp(1700000000),
    ],
)
def test_accepted_now_values(now):
    assert evaluate("1", now=now) == 1


@pytest.mark.parametrize(
    "now, millis",
    [
        (1234, 1234),
        (2.5, 3),
        (-2.5, -3),
        (datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone.utc), 1714521600000),
        ("2024-05-01T00:00:00Z", 1714521600000),
    ],
)
def test_now_is_the_time_of_the_evaluation(now, millis):
    assert evaluate("$millis()", now=now) == millis
    e = Expression("[$millis(), $toMillis($now())]")
    assert e.evaluate_json("null", now=now) == f"[{millis},{millis}]"
    assert e.evaluate_document(Document({}), now=now) == [millis, millis]


@pytest.mark.parametrize("now", ["2021-02-31", "2024-13-01", "2024-01-01T24:30:00", "2024-05-01T00:00:00z", ""])
def test_now_as_text_must_be_an_instant(now):
    with pytest.raises(ValueError) as info:
        evaluate("1", now=now)
    assert str(info.value) == NOW


@pytest.mark.parametrize(
    "timeout",
    [
        0.1,
        1,
        2**40,
        2**63,
    ],
)
def test_a_generous_timeout_lets_the_evaluation_finish(timeout):
    assert evaluate("[1..1000].($ * 2)", timeout=timeout)[-1] == 2000


@pytest.mark.parametrize(
    "timeout, millis",
    [
        (0, 0),
        (2**-32, 0),
        # The fraction is rounded to the nearest nanosecond, carrying into the milliseconds.
        (0.0009999999999, 1),
        (0.0025, 2),
    ],
)
def test_an_exceeded_timeout_fails_with_its_milliseconds(timeout, millis):
    raises_qivra(
        "D1012",
        f"Evaluation timeout after {millis} milliseconds. Check for infinite loop",
        "([1..1000000].($ * 2))[-1]",
        timeout=timeout,
    )


def test_the_seed_makes_random_numbers_repeatable():
    e = Expression("[$random(), $random()]")
    first = e.evaluate(seed=7)
    assert e.evaluate(seed=7) == first
    assert first[0] != first[1]
    assert e.evaluate(seed=8) != first


def test_other_limits_reach_the_evaluator():
    raises_qivra("U1001", "An array would exceed the size limit of 10 items", "[1..100]", max_array_length=10)
    raises_qivra("U1001", "A string would exceed the size limit of 2 bytes", '"ab" & "c"', max_string_length=2)
    raises_qivra(
        "D1011",
        "Stack overflow. Check for non-terminating recursive function.  Consider rewriting as tail-recursive",
        "($f := function($n) { $n = 0 ? 0 : 1 + $f($n - 1) }; $f(100))",
        max_depth=10,
    )


# ---- Value bindings -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ((1, (2, "b")), [1, [2, "b"]]),
        ({"k": [1.5, None, True]}, {"k": [1.5, None, True]}),
        (float("inf"), None),
        (2**63, 2**63),
        ("a\ud800b", "a\ufffdb"),
        ("\ud83d\ude00", "😀"),
    ],
)
def test_binding_values(value, expected):
    assert evaluate("$x", None, {"x": value}) == expected


def test_binding_names_are_taken_as_given():
    assert evaluate("$a", None, {"a": 1, "$b": 2}) == 1
    assert evaluate("$lone", None, {"lone": "x", "lone\ud800": "y"}) == "x"
    # A binding named "$" cannot hide the input.
    assert evaluate("$", 5, {"$": 6}) == 5
    assert evaluate("$$", 5, {"$": 6}) == 5


@pytest.mark.parametrize("entry", ["evaluate", "evaluate_json", "evaluate_document", "evaluate_with_audit"])
def test_binding_names_and_the_string_limit(entry):
    # A name is read as a value is: within the string limit in bytes (here 600), tested by its
    # characters before it is read, then by its bytes. Long names (from 256 characters) are read
    # another way than short ones; a value may be a function.
    call = {
        "evaluate": lambda e, b, **o: e.evaluate(None, b, **o),
        "evaluate_json": lambda e, b, **o: json.loads(e.evaluate_json("null", b, **o)),
        "evaluate_document": lambda e, b, **o: e.evaluate_document(Document(None), b, **o),
        "evaluate_with_audit": lambda e, b, **o: raised_or_result(e.evaluate_with_audit(None, b, level="off", **o)),
    }[entry]
    for name in ("é" * 300, "n" * 600, "ab😀"):
        assert call(Expression(f"${name}"), {name: 1}, max_string_length=600) == 1
        assert call(Expression(f"${name}()"), {name: lambda: 2}, max_string_length=600) == 2
    assert call(Expression("$é"), {"é": 3, "x" * 300 + "\ud800": 4}) == 3
    # Among many (looked up by their hashes), a name longer than a piece of its conversion.
    big, many = "b" * 200_000 + "é", {f"v{i}": i for i in range(20)}
    assert call(Expression(f"${big} + $v7"), {**many, big: 5}) == 12
    assert call(Expression(f"${big}() + $v7"), {**many, big: lambda: 6}) == 13
    for name in ("😀" * 151, "é" * 301, "n" * 601, "é" * 100 + "x" * 401):
        for value in (1, lambda: 1):
            with pytest.raises(QivraError) as info:
                call(Expression("1"), {"a": 1, name: value}, max_string_length=600)
            assert (info.value.code, str(info.value)) == ("U1001", "A string would exceed the size limit of 600 bytes")


def raised_or_result(audited):
    if audited["error"]:
        error = QivraError(audited["error"]["message"])
        error.code = audited["error"]["code"]
        raise error
    return audited["result"]


def test_dict_subclass_bindings():
    class Bindings(dict):
        def items(self):
            raise AssertionError("items")

    assert evaluate("$x + $y", None, Bindings(x=1, y=2)) == 3


@pytest.mark.parametrize("bindings", [[("x", 1)], "x", 1, (("x", 1),)])
def test_bindings_must_be_a_dict(bindings):
    with pytest.raises(TypeError) as info:
        evaluate("1", None, bindings)
    assert str(info.value) == "bindings must be a dict"


@pytest.mark.parametrize("name", [1, b"x", None, ("x",)])
def test_binding_names_must_be_str(name):
    with pytest.raises(TypeError) as info:
        evaluate("1", None, {"ok": 1, name: 2})
    assert str(info.value) == "the names of the bindings must be str"


def test_unconvertible_binding_values_name_the_binding():
    circular = []
    circular.append(circular)
    cases = [
        ({"x": 1, "bad": {1}}, TypeError, "binding bad cannot be converted to JSON: Object of type set is not JSON serializable"),
        ({"k\ud800": {1: 2}}, TypeError, "binding k\ufffd cannot be converted to JSON: keys must be str, not int"),
        ({"c": circular}, ValueError, "binding c cannot be converted to JSON: Circular reference detected"),
        ({"d": nested_lists(1001)}, ValueError, "binding d cannot be converted to JSON: it is nested more than 1000 levels deep"),
    ]
    for bindings, error, message in cases:
        with pytest.raises(error) as info:
            evaluate("1", None, bindings)
        assert str(info.value) == message


# ---- Threads and memory ---------------------------------------------------------------------------


def test_one_expression_evaluated_by_many_threads():
    e = Expression('{"id": id, "big": items[v > 2].v, "names": items.{"n": name}}')
    failures = []

    def work(t):
        for j in range(500):
            base = t * 1000 + j
            data = {"id": base, "items": [{"v": k, "name": f"n{base}-{k}"} for k in range(5)]}
            expected = {
                "id": base,
                "big": [3, 4],
                "names": [{"n": f"n{base}-{k}"} for k in range(5)],
            }
            try:
                got = e.evaluate(data, {"unused": [base]})
            except Exception as exc:  # reported below
                failures.append(repr(exc))
                return
            if got != expected:
                failures.append((t, j, got))
                return

    run_threads(8, work, together=True)
    assert failures == []


@reads_proc
@unsanitized
def test_repeated_evaluations_keep_memory_flat():
    # Distinct keys on every level: a leaked level or key table would hold all of them.
    data = {f"key{i}": {f"inner{i}": [i, {"deep": str(i)}]} for i in range(2000)}
    inner = data["key7"]
    key = next(iter(inner))
    e = Expression("$")
    refs = (sys.getrefcount(data), sys.getrefcount(inner), sys.getrefcount(key))

    def run(n):
        for _ in range(n):
            assert len(e.evaluate(data)) == 2000
            with pytest.raises(QivraError):
                e.evaluate({"ok": data, "bad": {1}})

    run(50)
    gc.collect()
    before = current_rss()
    run(300)
    gc.collect()
    grown = current_rss() - before
    assert (sys.getrefcount(data), sys.getrefcount(inner), sys.getrefcount(key)) == refs
    # 300 runs of several thousand containers each: a leak of a level per container or of the
    # key strings would take hundreds of megabytes.
    assert grown < 20 * 2**20
