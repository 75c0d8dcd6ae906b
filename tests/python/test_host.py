"""Python functions called by expressions: registration, bindings, calls, kept exceptions, Function."""

import asyncio
import functools
import gc
import inspect
import sys
import threading
import traceback
import warnings
import weakref

import pytest

from helpers import run_threads
from qivra import Expression, Function, QivraError


def evaluate(source, input=None, **bindings):
    return Expression(source).evaluate(input, bindings)


def arity_of(fn):
    return fn.arity


# ---- Registration -----------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["f", "$f", "$$f", "$$$f"])
def test_registered_name_loses_every_leading_dollar(name):
    e = Expression("$f(1, 2)")
    e.register_function(name, lambda a, b: a + b)
    assert e.evaluate() == 3


def test_registration_by_keyword_and_in_every_evaluation():
    e = Expression("$f($)")
    e.register_function(name="f", implementation=lambda x: x * 2, signature=None)
    assert [e.evaluate(i) for i in range(3)] == [0, 2, 4]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("f", 5), {}, "implementation must be callable"),
        (("f", None), {}, "implementation must be callable"),
        (("f", "len"), {}, "implementation must be callable"),
        ((5, len), {}, "argument 'name': 'int' object cannot be converted to 'str'"),
        (("f", len, 5), {}, "argument 'signature': 'int' object cannot be converted to 'str'"),
        (("f", len, b"<n>"), {}, "argument 'signature': 'bytes' object cannot be converted to 'str'"),
        (("f",), {}, "Expression.register_function() missing required argument 'implementation' (pos 2)"),
        ((), {"implementation": len}, "Expression.register_function() missing required argument 'name' (pos 1)"),
        (("f", len, None, 1), {}, "Expression.register_function() takes from 0 to 3 positional arguments but 4 were given"),
        (("f", len), {"sig": "<n>"}, "Expression.register_function() got an unexpected keyword argument 'sig'"),
    ],
)
def test_register_function_argument_errors(args, kwargs, message):
    e = Expression("$f(1)")
    with pytest.raises(TypeError) as info:
        e.register_function(*args, **kwargs)
    assert str(info.value) == message
    # Nothing was registered.
    with pytest.raises(QivraError) as info:
        e.evaluate()
    assert info.value.code == "T1006"


@pytest.mark.parametrize(
    "signature, code, message, value",
    [
        ("<n<n>>", "S0401", "Type parameters can only be applied to functions and arrays", "n"),
        ("<(sa<n>)>", "S0402", "Choice groups containing parameterized types are not supported", "sa<n>"),
    ],
)
def test_bad_signature_raises_and_keeps_the_earlier_registration(signature, code, message, value):
    e = Expression("$f(2)")
    e.register_function("f", lambda x: x + 1)
    with pytest.raises(QivraError) as info:
        e.register_function("f", lambda x: x * 100, signature)
    err = info.value
    assert (err.code, str(err), err.value) == (code, message, value)
    assert (err.position, err.start, err.end, err.token) == (None, None, None, None)
    assert e.evaluate() == 3


def test_signature_checks_arguments_and_can_take_the_context():
    e = Expression("$f(1, 'a')")
    e.register_function("f", lambda a, b: 0, "<nn:n>")
    with pytest.raises(QivraError) as info:
        e.evaluate()
    assert (info.value.code, str(info.value)) == ("T0410", 'Argument 2 of function "f" does not match function signature')
    e = Expression("[1, 2, 3].$f()")
    e.register_function("f", lambda x: x * 10, "<n-:n>")
    assert e.evaluate() == [10, 20, 30]


@pytest.mark.parametrize("signature", ["<x-:n>", "<a-:n>", "<j-:j>"])
@pytest.mark.parametrize(
    "source, data, expected",
    [
        # At the top of an evaluation over an array: the array, as `$` names it, not its wrapper.
        ("$h()", [1, 2], [[1, 2]]),
        ("$h($)", [1, 2], [[1, 2]]),
        ("($h())", [1, 2], [[1, 2]]),
        ("$h()", [[1]], [[[1]]]),
        ("$h()", [], [[]]),
        # Inside a path the context is the path's item, arrays and all.
        ("a.$h()", {"a": [[1, 2], [3]]}, [[1, 2], [3]]),
        ("$.$h()", [[1, 2], [3]], [[1, 2], [3]]),
    ],
)
def test_context_argument_is_what_dollar_names(source, data, expected, signature):
    seen = []
    e = Expression(source)
    e.register_function("h", lambda v: seen.append(v) or 0, signature)
    e.evaluate(data)
    assert seen == expected


@pytest.mark.parametrize(
    "source, data, expected",
    [
        ("$h()", {"a": 1}, [{"a": 1}]),
        ("$h()", 5, [5]),
        ("$h()", [7], [[7]]),
        ("a.$h()", {"a": [1, 2]}, [1, 2]),
        ("a.$h()", {"a": [{"b": 1}]}, [{"b": 1}]),
    ],
)
def test_context_argument_of_any_value(source, data, expected):
    seen = []
    e = Expression(source)
    e.register_function("h", lambda v: seen.append(v) or 0, "<j-:n>")
    e.evaluate(data)
    assert seen == expected


def test_built_ins_taking_the_context_are_unchanged():
    assert Expression("$string()").evaluate([1, 2]) == "[1,2]"
    assert Expression("$string()").evaluate([1, 2], {}) == "[1,2]"


def test_registering_again_keeps_the_later_implementation():
    e = Expression("$f()")
    e.register_function("f", lambda: "first")
    e.register_function("$f", lambda: "second")
    assert e.evaluate() == "second"
    e.register_function("g", lambda: "other")
    assert e.evaluate() == "second"


def test_running_evaluation_keeps_the_functions_it_started_with():
    e = Expression("[$f(), $swap(), $f()]")
    e.register_function("f", lambda: "old")
    e.register_function("swap", lambda: e.register_function("f", lambda: "new"))
    assert e.evaluate() == ["old", "old"]
    assert e.evaluate() == ["new", "new"]


# ---- Bindings and registered functions ---------------------------------------------------------------


@pytest.mark.parametrize(
    "bindings, expected",
    [
        (None, "registered"),
        ({}, "registered"),
        ({"f": lambda: "bound"}, "bound"),
        ({"f": 5}, "the value 5"),
        ({"g": 5}, "registered"),
    ],
)
def test_bindings_take_precedence_over_registered_functions(bindings, expected):
    e = Expression('$f = 5 ? "the value 5" : $f()')
    e.register_function("f", lambda: "registered")
    assert e.evaluate(None, bindings) == expected
    # Only for that evaluation.
    assert e.evaluate() == "registered"


def test_function_bound_as_dollar_is_ignored():
    assert Expression("$").evaluate(5, {"$": lambda: 1}) == 5
    assert Expression("$$").evaluate([1], {"$": lambda: 1}) == [1]


def test_callables_in_bindings_are_measured_at_every_evaluation():
    e = Expression("$ar($f)")
    assert e.evaluate(None, {"ar": arity_of, "f": lambda a: 0}) == 1
    assert e.evaluate(None, {"ar": arity_of, "f": lambda a, b, c: 0}) == 3


# ---- Arguments and results ------------------------------------------------------------------------


def test_arguments_arrive_as_python_values():
    seen = []
    result = evaluate(
        '$f(1, $nothing, "x", [1.5, {"b": null}], true, 2.0, -3)',
        f=lambda *args: seen.append(args),
    )
    assert result is None
    assert seen == [(1, None, "x", [1.5, {"b": None}], True, 2, -3)]
    assert [type(v) for v in seen[0]] == [int, type(None), str, list, bool, int, int]


def test_functions_inside_arguments_arrive_as_json_has_them():
    # Only a function given as an argument itself becomes a Function: inside an array it is null,
    # inside an object its member is left out.
    seen = []
    evaluate('$f([$uppercase, 1], {"g": function($x){ $x }, "n": 2}, $uppercase)', f=lambda *args: seen.append(args))
    (array, obj, fn), = seen
    assert (array, obj, type(fn)) == ([None, 1], {"n": 2}, Function)


@pytest.mark.parametrize(
    "result, expected",
    [
        (None, {}),
        ((1, "a"), {"r": [1, "a"]}),
        ({"a": (1, (2,))}, {"r": {"a": [1, [2]]}}),
        (True, {"r": True}),
        (2**70, {"r": 2**70 * 1.0}),
        (float("nan"), {"r": None}),
        ("é😀", {"r": "é😀"}),
    ],
)
def test_results_convert_to_json_and_none_is_undefined(result, expected):
    assert evaluate('{"r": $f()}', f=lambda: result) == expected


def circular():
    d = {}
    d["self"] = d
    return d


@pytest.mark.parametrize(
    "make, error, reason",
    [
        (lambda: {1}, TypeError, "Object of type set is not JSON serializable"),
        (lambda: {"a": [object()]}, TypeError, "Object of type object is not JSON serializable"),
        (lambda: {1: 2}, TypeError, "keys must be str, not int"),
        (circular, ValueError, "Circular reference detected"),
    ],
)
def test_results_that_cannot_be_converted(make, error, reason):
    with pytest.raises(error) as info:
        evaluate("1 + $f()", f=make)
    assert str(info.value) == "the result of $f cannot be converted to JSON: " + reason
    assert (info.value.position, info.value.token) == (7, "f")


def test_coroutine_is_closed_and_refused():
    closed = []

    async def later(x):
        try:
            await asyncio.sleep(0)
        finally:
            closed.append(x)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(QivraError) as info:
            evaluate("$later(1)", later=later)
        gc.collect()
    assert [str(w.message) for w in caught] == []
    err = info.value
    assert (err.code, err.token) == ("U1002", "later")
    assert str(err) == "The function $later returned a promise: asynchronous functions are not supported"
    # A coroutine closed before it started runs no code.
    assert closed == []


def test_other_awaitables_are_refused_and_closed_when_they_can_be():
    class Awaitable:
        closed = False

        def __await__(self):
            yield

        def close(self):
            Awaitable.closed = True
            raise RuntimeError("ignored")

    class Bare:
        def __await__(self):
            yield

    for obj in (Awaitable(), Bare()):
        with pytest.raises(QivraError) as info:
            evaluate("$f()", f=lambda: obj)
        assert info.value.code == "U1002"
    assert Awaitable.closed


# ---- Arity ---------------------------------------------------------------------------------------------


class Callable:
    def __call__(self, a, b):
        return 0


class Methods:
    def method(self, a, b=1):
        return 0

    def all_defaults(self=None, a=1):
        return 0

    def star(*args):
        return 0

    @classmethod
    def of_class(cls, a, b):
        return 0


class NoSignature:
    __signature__ = 5

    def __call__(self, a):
        return 0


def positional_only(a, b, /, c):
    return 0


def wrapping(*args):
    return 0


def signed(*args):
    return 0


def too_many_defaults(a, b):
    return 0


# What inspect reads before the code: the function wrapped, a signature of the function's own.
wrapping = functools.wraps(lambda a, b, c, d: 0)(wrapping)
signed.__signature__ = inspect.signature(lambda a, b: 0)
too_many_defaults.__defaults__ = (1, 2, 3)


def with_defaults_and_star(a, b, c=1, *args):
    return 0


def keyword_only(a, *, k):
    return 0


def star_only(*args, **kwargs):
    return 0


@pytest.mark.parametrize(
    "function, arity",
    [
        (lambda: 0, 0),
        (lambda a, b: 0, 2),
        (with_defaults_and_star, 2),
        (lambda a, b=1, *args: 0, 1),
        (star_only, 0),
        (keyword_only, 1),
        (positional_only, 3),
        (Methods().method, 1),
        (Methods().all_defaults, 0),
        (Methods().star, 0),
        (Methods.of_class, 2),
        (wrapping, 4),
        (signed, 2),
        (too_many_defaults, 1),
        (Callable(), 2),
        (functools.partial(lambda a, b, c: 0, 1), 2),
        (len, 1),
        (max, 0),
        (NoSignature(), 0),
    ],
)
def test_arity_of_python_callables(function, arity):
    assert evaluate("$ar($f)", ar=arity_of, f=function) == arity


@pytest.mark.parametrize(
    "signature, arity",
    [(None, 3), ("<nn:n>", 2), ("<n-n?:n>", 2), ("<s-:s>", 1), ("<a<n>>", 1)],
)
def test_arity_of_registered_functions(signature, arity):
    e = Expression("$ar($f)")
    e.register_function("f", lambda a, b, c: 0, signature)
    assert e.evaluate(None, {"ar": arity_of}) == arity


@pytest.mark.parametrize(
    "argument, arity",
    [
        ("function($a, $b) { 1 }", 2),
        ("$substring", 3),
        ("$substring(?, 1)", 1),
        ("$string ~> $uppercase", 1),
        ("|a|{}|", 1),
    ],
)
def test_arity_of_expression_functions(argument, arity):
    assert evaluate(f"$ar({argument})", ar=arity_of) == arity


# ---- Exceptions -------------------------------------------------------------------------------------------


def raise_it(exc):
    def host(*args):
        raise exc

    return host


def test_raised_exception_reaches_the_caller_as_the_same_object():
    exc = KeyError("missing")
    with pytest.raises(KeyError) as info:
        evaluate("$bad(1)", bad=raise_it(exc))
    assert info.value is exc
    assert (exc.position, exc.token) == (5, "bad")
    frames = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
    assert "host" in frames


def test_position_counts_characters():
    positions = []
    for prefix, suffix in [("", ""), ('"😀é" & ', ""), ("(\n\t", ")")]:
        with pytest.raises(ZeroDivisionError) as info:
            evaluate(prefix + "$bad()" + suffix, bad=lambda: 1 / 0)
        positions.append(info.value.position - len(prefix))
    assert positions == [5, 5, 5]


def test_position_and_token_already_set_are_kept():
    exc = ValueError("x")
    exc.position = "mine"
    exc.token = None
    with pytest.raises(ValueError) as info:
        evaluate("$bad()", bad=raise_it(exc))
    assert info.value is exc
    assert (exc.position, exc.token) == ("mine", None)


def test_exception_that_refuses_attributes_still_reaches_the_caller():
    class Sealed(Exception):
        def __setattr__(self, name, value):
            raise AttributeError(name)

    exc = Sealed("s")
    with pytest.raises(Sealed) as info:
        evaluate("$bad()", bad=raise_it(exc))
    assert info.value is exc
    assert not hasattr(exc, "position")


def test_nested_evaluation_error_is_raised_unchanged():
    inner = Expression('1 + "a"')
    with pytest.raises(QivraError) as alone:
        inner.evaluate()
    attributes = lambda e: (e.code, str(e), e.position, e.start, e.end, e.token, e.value)  # noqa: E731
    caught = []

    def host():
        try:
            inner.evaluate()
        except QivraError as e:
            caught.append(e)
            raise

    with pytest.raises(QivraError) as info:
        evaluate('"😀😀" & $host()', host=host)
    err = info.value
    assert err is caught[0]
    assert attributes(err) == attributes(alone.value)


def test_exception_caught_inside_the_host_function_does_not_fail_the_evaluation():
    def host(fn):
        try:
            fn()
        except ValueError:
            return "recovered"

    assert evaluate("$host(function() { $bad() })", host=host, bad=raise_it(ValueError("v"))) == "recovered"


# ---- Function ----------------------------------------------------------------------------------------------


def test_function_is_called_with_positional_arguments():
    seen = []

    def retry(fn, times):
        seen.append((type(fn), repr(fn), fn.arity))
        return [fn(i, "x") for i in range(times)]

    assert evaluate('$retry(function($i, $s) { $s & $i }, 3)', retry=retry) == ["x0", "x1", "x2"]
    assert seen == [(Function, "<qivra.Function of arity 2>", 2)]


@pytest.mark.parametrize(
    "body, args, expected",
    [
        ("$x", ({"a": [1, (2, 3)]},), {"a": [1, [2, 3]]}),
        ("$exists($x)", (None,), False),
        ("$exists($x)", (len,), False),
        ("$exists($x)", (0,), True),
        ("$x", (), None),
        ("[$x, $y]", (1, 2, 3), [1, 2]),
        ("$x.missing", ({},), None),
        ("$", (1,), None),
    ],
)
def test_function_arguments_and_results(body, args, expected):
    assert evaluate(f"$call(function($x, $y) {{ {body} }})", call=lambda fn: [fn(*args)]) == [expected]


def test_function_refuses_keyword_arguments():
    with pytest.raises(TypeError, match="keyword"):
        evaluate("$call(function($x) { $x })", call=lambda fn: fn(x=1))


@pytest.mark.parametrize(
    "args, error, message",
    [
        (({1},), TypeError, "argument 1 of the function cannot be converted to JSON: Object of type set is not JSON serializable"),
        ((1, {2: 3}), TypeError, "argument 2 of the function cannot be converted to JSON: keys must be str, not int"),
        ((circular(),), ValueError, "argument 1 of the function cannot be converted to JSON: Circular reference detected"),
    ],
)
def test_function_arguments_that_cannot_be_converted(args, error, message):
    applied = []

    def call(fn):
        with pytest.raises(error) as info:
            fn(*args)
        assert str(info.value) == message
        return "ok"

    assert evaluate("$call(function($a, $b) { $track() })", call=call, track=lambda: applied.append(1)) == "ok"
    assert applied == []


def test_function_kept_after_its_call_raises_u1005():
    kept = []
    evaluate("$keep(function() { 1 })", keep=lambda fn: kept.append(fn))
    fn = kept[0]
    assert (repr(fn), fn.arity) == ("<qivra.Function of arity 0>", 0)
    with pytest.raises(QivraError) as info:
        fn()
    err = info.value
    assert (err.code, err.token, err.position, err.value) == ("U1005", "keep", None, None)
    assert str(err) == "A function passed to $keep was called after $keep returned"


def test_function_of_an_earlier_call_stays_invalid_in_a_later_call():
    kept = []
    outcomes = []

    def keep(fn):
        if kept:
            with pytest.raises(QivraError) as info:
                kept[0]()
            outcomes.append(info.value.code)
            outcomes.append(fn())
        kept.append(fn)

    evaluate("[$keep(function() { 1 }), $keep(function() { 2 })]", keep=keep)
    assert outcomes == ["U1005", 2]


def test_function_called_from_another_thread_raises_u1005():
    errors = []

    def host(fn):
        def other():
            try:
                fn(1)
            except QivraError as e:
                errors.append((e.code, str(e)))

        t = threading.Thread(target=other)
        t.start()
        t.join()
        return fn(1)

    assert evaluate("$host(function($x) { $x + 1 })", host=host) == 2
    assert errors == [("U1005", "A function passed to $host was called after $host returned")]


def test_function_error_has_its_position_in_characters_and_passes_through():
    caught = []

    def host(fn):
        try:
            fn(1)
        except QivraError as e:
            caught.append(e)
            raise

    source = '"😀" & $host(function($x) { $x & ("a" + 1) })'
    with pytest.raises(QivraError) as info:
        evaluate(source, host=host)
    err = info.value
    assert err is caught[0]
    # Characters: the emoji counts once (twice in UTF-16, four times in UTF-8).
    assert (err.code, err.position, err.start, err.end) == ("T2001", 38, 33, 40)
    assert source[err.start : err.end] == '"a" + 1'


def test_exception_of_a_nested_host_function_comes_back_through_the_function():
    exc = ValueError("inner")
    caught = []

    def outer(fn):
        try:
            fn()
        except ValueError as e:
            caught.append(e)
            raise

    with pytest.raises(ValueError) as info:
        evaluate("$outer(function() { $inner() })", outer=outer, inner=raise_it(exc))
    assert caught == [exc]
    assert info.value is exc
    assert exc.token == "inner"


def test_function_of_an_outer_call_while_the_evaluation_is_busy():
    saved = []
    seen = []

    def outer(fn):
        saved.append(fn)
        return fn()

    def inner(own):
        # Its own function works; the outer call's function is being applied right now.
        seen.append(own())
        try:
            saved[0]()
        except QivraError as e:
            seen.append((e.code, str(e)))
        return "inner"

    assert evaluate("$outer(function() { $inner(function() { 7 }) })", outer=outer, inner=inner) == "inner"
    assert seen == [7, ("U1001", "A host function called a function it received while the evaluation was busy")]


# ---- Threads and memory -----------------------------------------------------------------------------------


def test_host_functions_in_many_threads():
    e = Expression("$map($, function($v) { $twice($v, function($x) { $x + 1 }) })")
    e.register_function("twice", lambda v, fn: fn(fn(v)))
    failures = []

    def work(t):
        for j in range(200):
            data = list(range(t * 1000 + j, t * 1000 + j + 5))
            result = e.evaluate(data)
            if result != [v + 2 for v in data]:
                failures.append((t, j, result))

    run_threads(6, work, together=True)
    assert failures == []


def test_registration_racing_the_garbage_collector():
    stop = threading.Event()

    def collect():
        while not stop.is_set():
            gc.collect()

    collector = threading.Thread(target=collect)
    collector.start()
    try:
        for i in range(300):
            e = Expression("$f($g())")
            e.register_function("g", lambda: i)
            e.register_function("f", lambda x, e=e: x)  # a cycle through the registry
            e.register_function("f", lambda x, e=e: x + 1)
            assert e.evaluate() == i + 1
    finally:
        stop.set()
        collector.join()


def test_expression_referenced_by_its_registered_function_is_collected():
    class Marker:
        pass

    def make():
        marker = Marker()
        e = Expression("$f()")
        e.register_function("f", lambda: (e, marker) and 1)
        assert e.evaluate() == 1
        return weakref.ref(marker)

    alive = make()
    gc.collect()
    assert alive() is None


def test_kept_exceptions_are_released_with_the_evaluation():
    class Failure(Exception):
        pass

    def host():
        raise Failure()

    refs = []
    for _ in range(3):
        try:
            evaluate("$host()", host=host)
        except Failure as e:
            refs.append(weakref.ref(e))
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_host_calls_hold_no_references_after_the_evaluation():
    result = {"shared": [1, 2]}
    kept = []

    def host(fn, value):
        kept.append(fn.arity)
        return result if value else None

    e = Expression("$map([0, 1, 2], function($v) { $host(function() { $v }, $v) })")
    e.register_function("host", host)
    e.evaluate()
    before = (sys.getrefcount(host), sys.getrefcount(result))
    for _ in range(200):
        assert e.evaluate() == [{"shared": [1, 2]}] * 2
    gc.collect()
    assert (sys.getrefcount(host), sys.getrefcount(result)) == before
    assert not [o for o in gc.get_objects() if type(o) is Function]
