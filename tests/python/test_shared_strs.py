"""A str that came from Python goes back as that very object wherever Python values are handed
back: the result of every entry, the arguments of a Python function at any depth, the result of a
`Function`, an error's value; and so does a dict key, or a key made of such a str. A str held in
many places of what is handed back is then one object, so the memory follows the size of the input,
not the number of places. A str of a subclass, or one with lone surrogates, is converted: it comes
back as a str of the converted text."""

import sys
import time

import pytest

import qivra
from helpers import unsanitized
from test_limits_hold import run_python

PRELUDE = """
import qivra
E = qivra.Expression

def received(e, data, bindings=(), entry="evaluate"):
    # What the Python function $h receives.
    got = []
    getattr(e, entry)(data, {**dict(bindings), "h": got.append})
    return got[0]

def called(e, data, use):
    # What `use` gives for the Function that the Python function $h receives.
    got = []
    e.evaluate(data, {"h": lambda f: got.append(use(f))})
    return got[0]

def keys_of(dicts):
    # The keys of all the dicts, in order.
    return [k for d in dicts for k in d]

def error_value(e, data):
    try:
        e.evaluate(data)
    except qivra.QivraError as error:
        return [error.value]
"""

# Each road hands back the str `s` 250 times (the error's value once). The memory of the last ones is
# their conversion inward, not their way out: they are checked for the objects alone.
ROADS = {
    "evaluate": "E('[1..250].$$.s').evaluate({'s': s})",
    "evaluate, keywords and options": "E('[1..250].$$.s').evaluate(input={'s': s}, bindings={}, timeout=60)",
    "bindings": "E('[1..250].$s').evaluate(None, {'s': s})",
    "bindings, one unread value": "E('$d').evaluate(None, {'d': [s] * 250})",
    "bindings, a plan": "[o['v'] for o in E('items.{\"v\": $s}').evaluate({'items': [{}] * 250}, {'s': s})]",
    "document": "E('[1..250].$$.s').evaluate_document(qivra.Document({'s': s}))",
    "document, bindings, a plan":
        "[o['v'] for o in E('items.{\"v\": $s}').evaluate_document(qivra.Document({'items': [{}] * 250}), {'s': s})]",
    "document, bindings": "E('[1..250].$s').evaluate_document(qivra.Document(None), {'s': s})",
    "audit": "E('[1..250].$$.s').evaluate_with_audit({'s': s})['result']",
    "audit, bindings": "E('[1..250].$s').evaluate_with_audit(None, {'s': s})['result']",
    "host arguments, in an array": "received(E('$h([1..250].$$.s)'), {'s': s})",
    "host arguments, in an object":
        "[o['b'] for o in received(E('$h({\"a\": [1..250].{\"b\": $$.s}})'), {'s': s})['a']]",
    "host arguments, from bindings": "received(E('$h([1..250].$s)'), None, {'s': s})",
    "host arguments, evaluate_json": "received(E('$h([1..250].$s)'), None, {'s': s}, 'evaluate_json')",
    "host arguments, evaluate_document":
        "received(E('$h([1..250].$$.s)'), qivra.Document({'s': s}), (), 'evaluate_document')",
    "Function result": "called(E('$h(function(){ [1..250].$$.s })'), {'s': s}, lambda f: f())",
    "Function argument": "called(E('$h(function($x){ [1..250].($x) })'), None, lambda f: f(s))",
    "host result": "E('[1..250].$h()').evaluate(None, {'h': lambda: s})",
    "host result, also a binding": "E('$append($s, [1..249].$h($s))').evaluate(None, {'s': s, 'h': lambda x: s})",
    "error value": "error_value(E('$number(s)'), {'s': s})",
}
OBJECTS_ONLY = {"error value"}

# Each road hands back dicts whose key is the str `s` 250 times, as the list of those keys: keys of
# Python dicts, and keys that an object constructor makes of a str.
KEY_ROADS = {
    "evaluate": "keys_of(E('[1..250].$$.d').evaluate({'d': {s: 1}}))",
    "evaluate, constructed": "keys_of(E('[1..250].{$$.s: 1}').evaluate({'s': s}))",
    "evaluate, $keys": "E('[1..250].$keys($$.d)').evaluate({'d': {s: 1}})",
    "bindings": "keys_of(E('[1..250].$d').evaluate(None, {'d': {s: 1}}))",
    "bindings, constructed": "keys_of(E('[1..250].{$s: 1}').evaluate(None, {'s': s}))",
    "document": "keys_of(E('[1..250].$$.d').evaluate_document(qivra.Document({'d': {s: 1}})))",
    "document, constructed": "keys_of(E('[1..250].{$$.s: 1}').evaluate_document(qivra.Document({'s': s})))",
    "audit": "keys_of(E('[1..250].$$.d').evaluate_with_audit({'d': {s: 1}})['result'])",
    "host arguments": "keys_of(received(E('$h([1..250].$$.d)'), {'d': {s: 1}}))",
    "host arguments, constructed": "keys_of(received(E('$h([1..250].{$$.s: 1})'), {'s': s}))",
    "host arguments, evaluate_json": "keys_of(received(E('$h([1..250].$d)'), None, {'d': {s: 1}}, 'evaluate_json'))",
    "host arguments, evaluate_document":
        "keys_of(received(E('$h([1..250].$$.d)'), qivra.Document({'d': {s: 1}}), (), 'evaluate_document'))",
    "Function result": "keys_of(called(E('$h(function(){ [1..250].$$.d })'), {'d': {s: 1}}, lambda f: f()))",
    "Function argument": "keys_of(called(E('$h(function($x){ [1..250].($x) })'), None, lambda f: f({s: 1})))",
    "host result": "keys_of(E('[1..250].$h()').evaluate(None, {'h': lambda: {s: 1}}))",
    "error value": "keys_of(error_value(E('$$ + 1'), [{s: i} for i in range(250)])[0])",
}

MEMORY = PRELUDE + """
import resource
s = "\\u00e9" * 500_000  # 1 MB of UTF-8, 0.5 MB as a str
s.encode()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = {road}
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print("GROWN", grown * 1024, len(out), sum(x is s for x in out))
"""


@unsanitized
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ru_maxrss in kilobytes")
@pytest.mark.parametrize("road", [r for r in ROADS if r not in OBJECTS_ONLY] + [f"key, {r}" for r in KEY_ROADS])
def test_a_str_handed_back_many_times_costs_its_size_once(road):
    code = KEY_ROADS[road.removeprefix("key, ")] if road.startswith("key, ") else ROADS[road]
    done = run_python(MEMORY.replace("{road}", code))
    assert done.returncode == 0, done.stderr
    grown, count, same = (int(n) for n in done.stdout.split()[1:])
    assert (count, same) == (250, 250)
    # 250 copies took 125 MB as strs (and as much again or more on the way); the str itself 1.5 MB.
    assert grown < 32 << 20, grown


# A long str that is not ASCII read from the live input, handed back twice: its UTF-8 is made once, by
# the call, and not also kept in the str (as the interpreter keeps the UTF-8 it is asked for).
ONE_COPY = """
import resource, qivra
s = "\u00e9" * 25_000_000  # 50 MB of UTF-8, 25 MB as a str
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = qivra.Expression({expression!r}).evaluate({input})
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print("GROWN", grown * 1024, sum(x is s for x in out))
"""


@unsanitized
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ru_maxrss in kilobytes")
@pytest.mark.parametrize("expression, input", [("[$, $]", "s"), ("[s, $$.s]", "{'s': s}")],
                         ids=["the input", "in a dict"])
def test_a_long_str_of_the_live_input_is_encoded_once(expression, input):
    done = run_python(ONE_COPY.format(expression=expression, input=input))
    assert done.returncode == 0, done.stderr
    grown, same = (int(n) for n in done.stdout.split()[1:])
    assert same == 2
    # One copy of its UTF-8 is 50 MB; the str's own UTF-8 made another 50 MB.
    assert grown < 75 << 20, grown


# The same live strs evaluated again: their UTF-8, which the interpreter keeps in a str once it has
# made it (the first call has it made, for a str of a few million characters), is copied rather than
# encoded anew. Compared in CPU time, best of several calls, with ASCII strs of as many bytes in the
# same run: encoded anew, they took 3 to 6 times as long. Rows: the character, how many strs of how
# many of them, and whether the test has the interpreter make the UTF-8 first (a str longer than the
# call has it make).
AGAIN = {
    "two bytes": ("\u00e9", 20, 2_000_000, False),
    "three bytes": ("\u4e2d", 20, 2_000_000, False),
    "kept by the interpreter already": ("\u00e9", 10, 4_500_000, True),
}


def keep_utf8(s):
    import ctypes  # noqa: PLC0415

    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
    as_utf8.restype, as_utf8.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_void_p]
    assert as_utf8(s, None)


@unsanitized
@pytest.mark.parametrize("row", list(AGAIN))
def test_live_strs_evaluated_again_copy_the_utf8_the_interpreter_keeps(row):
    char, count, length, keep = AGAIN[row]
    e = qivra.Expression("$count(items.s)")

    def cpu(data):
        assert e.evaluate(data) == count
        best = float("inf")
        for _ in range(5):
            start = time.process_time()
            e.evaluate(data)
            best = min(best, time.process_time() - start)
        return best

    width = len(char.encode())
    texts = [char * (length - 1) + chr(65 + i % 26) for i in range(count)]
    if keep:
        for t in texts:
            keep_utf8(t)
    wide = cpu({"items": [{"s": t} for t in texts]})
    del texts
    ascii = cpu({"items": [{"s": "a" * (width * (length - 1)) + chr(65 + i % 26)} for i in range(count)]})
    assert wide < 2 * ascii + 0.005, (wide, ascii)


def roads_over(subject, roads=ROADS):
    """What every road of `roads` hands back for the str `subject` (values made of it, or keys)."""
    scope = {"s": subject}
    exec(PRELUDE, scope)
    return {road: eval(code, scope) for road, code in roads.items()}


def test_every_road_hands_back_the_str_itself():
    s = "é" * 1000
    for road, out in roads_over(s).items():
        assert len(out) == (1 if road == "error value" else 250), road
        assert all(x is s for x in out), road


class Sub(str):
    pass


@pytest.mark.parametrize("subject, text", [
    (Sub("s" * 1000), "s" * 1000),
    ("\ud800" + "a" * 1000, "\ufffd" + "a" * 1000),
    (Sub("\udfff" + "b" * 1000), "\ufffd" + "b" * 1000),
], ids=["subclass", "lone surrogate", "both"])
def test_a_converted_str_comes_back_as_its_text(subject, text):
    for road, out in roads_over(subject).items():
        assert out == [text] * len(out), road
        assert all(type(x) is str and x is not subject for x in out), road


def test_short_strs_come_back_equal():
    # Short strs of the live input come back as themselves; through JSON values they are copies,
    # as cheap as a look-up would be.
    s = "short"
    out = roads_over(s)
    assert all(x is s for x in out["evaluate"])
    for road, got in out.items():
        assert got == [s] * len(got), road



# The places where a short str of evaluate's live input goes out as a JSON value, over
# data = {"v": [s], "w": s, "d": {k: s}, "items": [...]}: each road gives what came back, and the
# objects it must be.
LIVE_SHORT_ROADS = {
    "host arguments, in an array": ("received(E('$h(v)'), data)", "[s]"),
    "host arguments, in an object": ("[received(E('$h({\"x\": w})'), data)['x']]", "[s]"),
    "host arguments, a live dict": ("[*received(E('$h(d)'), data).items()][0]", "(k, s)"),
    "host arguments, a key made of it": ("[*received(E('$h({w: 1})'), data)]", "[s]"),
    "host arguments, 250 times": ("received(E('$h([1..250].$$.w)'), data)", "[s] * 250"),
    "host arguments, many strs": ("received(E('$h(items)'), data)", "items"),
    "host arguments, one call each":
        ("(lambda got: E('items.$h([$])').evaluate(data, {'h': lambda x: got.extend(x)}) or got)([])", "items"),
    "Function result": ("[called(E('$h(function(){ w })'), data, lambda f: f())]", "[s]"),
    "Function result, a live dict": ("[*called(E('$h(function(){ d })'), data, lambda f: f()).items()][0]", "(k, s)"),
    "error value": ("error_value(E('$number(w)'), data)", "[s]"),
    "error value, a live dict": ("[*error_value(E('$$.d + 1'), data)[0].items()][0]", "(k, s)"),
}


@pytest.mark.parametrize("text, key", [("abc", "key"), ("\u00e9t\u00e9", "cl\u00e9"), ("a" * 100, "k" * 100)],
                         ids=["ASCII", "not ASCII", "100 characters"])
@pytest.mark.parametrize("road", list(LIVE_SHORT_ROADS))
def test_short_strs_of_the_live_input_come_back_as_themselves(road, text, key):
    # Strs made at run time, so that no equal constant stands in for them.
    scope = {"s": "".join([text[:1], text[1:]]), "k": "".join([key[:1], key[1:]])}
    scope["items"] = ["%s%d" % (text, i) for i in range(3000)]
    scope["data"] = {"v": [scope["s"]], "w": scope["s"], "d": {scope["k"]: scope["s"]}, "items": scope["items"]}
    exec(PRELUDE, scope)
    code, expected = LIVE_SHORT_ROADS[road]
    got, want = list(eval(code, scope)), list(eval(expected, scope))
    assert got == want
    assert all(x is y for x, y in zip(got, want)), road


def test_every_road_hands_back_the_key_itself():
    s = "é" * 1000
    for road, keys in roads_over(s, KEY_ROADS).items():
        assert len(keys) == 250, road
        assert all(k is s for k in keys), road


def test_short_keys_of_the_live_input_come_back_as_themselves():
    s = "short key"
    for road, keys in roads_over(s, KEY_ROADS).items():
        assert keys == [s] * 250, road
        if road.startswith("evaluate"):
            assert all(k is s for k in keys), road


@pytest.mark.parametrize("subject, text", [
    (Sub("k" * 1000), "k" * 1000),
    ("\ud800" + "k" * 1000, "\ufffd" + "k" * 1000),
], ids=["subclass", "lone surrogate"])
def test_a_converted_key_comes_back_as_its_text(subject, text):
    for road, keys in roads_over(subject, KEY_ROADS).items():
        assert keys == [text] * 250, road
        assert all(type(k) is str and k is not subject for k in keys), road
