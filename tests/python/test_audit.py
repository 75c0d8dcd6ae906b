"""Expression.evaluate_with_audit: the dict it returns, the audit record, the explanation and its
text, spans in characters, the refusal of bad arguments, and agreement with evaluate on every case
table at each level."""

import gc
import json
import re
import sys
import threading

import pytest

from qivra import Document, Expression, QivraError

from helpers import peak_and_outcome, reads_proc, unsanitized
from test_cases import keywords_of, load_cases

NOW = 1700000000000
CHECK = "\u2714"
CROSS = "\u2718"
DOT = "\u2022"


def audit(expr, input=None, **kw):
    kw.setdefault("now", NOW)
    return Expression(expr).evaluate_with_audit(input, **kw)


def walk(node):
    yield node
    for child in node.get("children", []):
        yield from walk(child)


def test_comparison_dict_record_and_text():
    out = audit("a = 1", {"a": 1})
    assert list(out) == ["result", "error", "audit", "explanation", "explanation_text"]
    assert out["result"] is True and out["error"] is None
    record = out["audit"]
    assert list(record) == ["header", "root", "nodeCount", "truncated"]
    header = record["header"]
    assert isinstance(header.pop("durationMs"), float)
    assert header == {
        "engine": "qivra-core 0.19.0",
        "expressionHash": "38c2b90a1ce5cbd0",
        "inputHash": "9c3e82dd6fcae8b1",
        "timestamp": "2023-11-14T22:13:20.000Z",
        "level": "decisions",
        "result": True,
    }
    assert record["root"] == {
        "node": 0, "kind": "binary", "op": "=", "span": {"start": 0, "end": 5}, "source": "a = 1",
        "output": True, "outcome": "true", "operands": [1, 1],
    }
    assert record["nodeCount"] == 1 and record["truncated"] is False
    assert out["explanation"] == {
        "result": "true", "lines": [{"depth": 0, "passed": True, "text": "a = 1 → true (1 = 1)", "node": 0}]
    }
    assert out["explanation_text"] == f"result: true\n{CHECK} a = 1 → true (1 = 1)\n"


@pytest.mark.parametrize("expr, input, key, want", [
    ("a", None, "inputHash", "cbf29ce484222325"),
    ("items[price > 10]", None, "expressionHash", "0af058bbd31a1013"),
    ("a", {"a": 1.0}, "inputHash", "9c3e82dd6fcae8b1"),
    ("a", {"a": 1e21}, "inputHash", "751117602f107e3e"),
])
def test_hashes(expr, input, key, want):
    assert audit(expr, input)["audit"]["header"][key] == want


def test_timestamp_and_clock():
    assert audit("1", now=253402300800000)["audit"]["header"]["timestamp"] == "10000-01-01T00:00:00.000Z"
    out = Expression("$millis()").evaluate_with_audit()
    assert out["error"] is None
    header = out["audit"]["header"]
    assert audit("1", now=out["result"])["audit"]["header"]["timestamp"] == header["timestamp"]
    # The record's timestamp is the text $fromMillis writes.
    assert audit("1", now=-1)["audit"]["header"]["timestamp"] == Expression("$fromMillis(-1)").evaluate()


def test_annotation_label_message_and_id():
    expr = '/** @label "cheap" @message "too cheap" @id "c1" */ price > 10'
    low = audit(expr, {"price": 5})
    assert low["audit"]["root"]["span"] == {"start": 52, "end": 62}
    assert low["audit"]["root"]["checkId"] == "c1"
    assert low["explanation_text"] == f"result: false\n{CROSS} cheap — price > 10 → false (5 > 10)\n    too cheap\n"
    high = audit(expr, {"price": 15})
    assert "message" not in high["explanation"]["lines"][0]
    missing = audit("x = 1", {})
    assert missing["audit"]["root"]["operands"] == [None, 1]
    assert missing["explanation"]["lines"][0]["text"] == "x = 1 → false (undefined = 1)"


def test_and_or_in_and_short_circuit():
    both = audit("a > 1 and b > 1", {"a": 5, "b": 0})
    assert [c["node"] for c in both["audit"]["root"]["children"]] == [1, 5]
    assert [(l["text"], l["node"]) for l in both["explanation"]["lines"]] == [("b > 1 → false (0 > 1)", 5)]
    member = audit('"a" in ["a"]')
    assert member["audit"]["root"]["operands"] == ["a", ["a"]]
    assert member["explanation"]["lines"][0]["text"] == '"a" in ["a"] → true ("a" in ["a"])'
    skipped = audit("true or x")
    root = skipped["audit"]["root"]
    assert root["shortCircuited"] is True
    assert [(c["node"], c["kind"]) for c in root["children"]] == [(1, "value")]
    assert skipped["explanation"]["lines"] == []


def test_filter_records():
    items = {"items": [{"price": 5}, {"price": 7}, {"price": 15}]}
    out = audit("items[price > 10]", items)
    root = out["audit"]["root"]
    assert not any(2 <= n["node"] <= 5 for n in walk(root))
    assert root["filters"] == [
        {"node": 2, "source": "price > 10", "tested": 3, "passed": 1, "rejected": [{"price": 5}, {"price": 7}]}
    ]
    assert out["explanation"]["lines"] == [{
        "depth": 0, "passed": None, "node": 2,
        "text": '[price > 10]: 1 of 3 items passed; rejected: {"price":5}, {"price":7}',
    }]
    full = audit("items[price > 10]", items, level="full")
    assert sum(n["node"] == 2 for n in walk(full["audit"]["root"])) == 3


def test_branches_bindings_and_number_texts():
    none = audit("false ? 1")
    assert none["audit"]["root"]["branch"] == "none"
    assert none["result"] is None and none["error"] is None
    assert none["explanation_text"] == f"result: undefined\n{DOT} false ? 1 → undefined [no branch]\n"
    bind = audit("$x := 5")
    assert bind["audit"]["root"]["binding"] == "$x"
    assert bind["explanation"]["lines"][0]["text"] == "$x := 5 = 5"
    assert audit("$x := 1e16")["explanation"]["lines"][0]["text"].endswith("= 1e16")
    assert audit("$x := 9007199254740992")["explanation"]["lines"][0]["text"].endswith("= 9007199254740992.0")


def test_errors_are_reported_not_raised():
    out = audit('1 + (2 + "x")')
    assert out["result"] is None
    err = out["error"]
    assert list(err) == ["code", "message", "position", "start", "end", "token", "value"]
    assert err["code"] == "T2002"
    assert out["audit"]["header"]["error"] == {"code": err["code"], "message": err["message"]}
    assert out["explanation"]["result"] == f"error T2002: {err['message']}"
    big = audit("[1, 2, 3]", max_result_size=6)
    assert big["error"]["code"] == "U1001"
    assert big["error"]["message"] == "The result would exceed the size limit of 6 bytes"
    assert big["audit"]["root"]["outcome"] == "value"
    # Positions count characters.
    wide = audit('"é" & (1 + "x")')
    assert wide["error"]["start"] == 7


def test_host_exception_is_reported():
    def f():
        raise KeyError("k")

    out = audit("$f()", None, bindings={"f": f})
    assert out["error"]["code"] == "KeyError"
    assert out["audit"]["header"]["error"] == {"code": "KeyError", "message": "'k'"}


@pytest.mark.parametrize("kind", [MemoryError, KeyError, type("Custom", (Exception,), {})])
def test_every_exception_is_reported(kind):
    def f():
        raise kind("m")

    out = audit("1 + $f()", None, bindings={"f": f})
    assert out["error"]["code"] == kind.__name__
    assert out["audit"]["root"]["outcome"] == "error"


class Halt(BaseException):
    pass


ENTRIES = {
    "evaluate_with_audit": lambda e, b: e.evaluate_with_audit(None, b),
    "evaluate": lambda e, b: e.evaluate({"a": 1}, b),
    "evaluate_json": lambda e, b: e.evaluate_json('{"a": 1}', b),
    "evaluate_document": lambda e, b: e.evaluate_document(Document({"a": 1}), b),
}


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, GeneratorExit, Halt])
def test_interrupts_from_host_functions_pass_through(kind):
    """An exception that is not an Exception (an interrupt, an exit) is no evaluation error: every
    entry raises it as the object the host function raised, also when it comes through a function
    value called back by another host function, and nothing keeps a reference to it."""
    stop = kind("stop")

    def f():
        raise stop

    def outer(fn):
        try:
            return fn(1)
        except Exception:  # noqa: BLE001 - an interrupt is not one
            return "caught"

    bindings = {"f": f, "outer": outer}
    refs = sys.getrefcount(stop)
    for expr in ["$f()", "1 + $f()", "$outer(function($x){ $f() })"]:
        for name, run in ENTRIES.items():
            try:
                run(Expression(expr), bindings)
            except BaseException as caught:  # noqa: BLE001 - checked below
                assert caught is stop, (expr, name)
                caught.__traceback__ = None
                caught.__context__ = None
            else:
                pytest.fail(f"{name} of {expr} did not raise")
            gc.collect()
            assert sys.getrefcount(stop) == refs, (expr, name)


def test_levels_and_node_limit():
    off = audit("a = 1", {"a": 1}, level="off")
    assert off["explanation_text"] == "result: true\n"
    assert "root" not in off["audit"] and off["audit"]["nodeCount"] == 0
    assert off["audit"]["header"]["level"] == "off"
    lone = audit("a = 1", {"a": 1}, level="full", limits={"max_nodes": 0})
    assert "children" not in lone["audit"]["root"] and lone["audit"]["nodeCount"] == 1
    cut = audit("a.b = 1", {"a": {"b": 1}}, level="full", limits={"max_nodes": 3})
    assert [c["node"] for c in cut["audit"]["root"]["children"]] == [2, 3]
    assert cut["audit"]["nodeCount"] == 3 and cut["audit"]["truncated"] is True
    assert audit("1", level=None)["audit"]["header"]["level"] == "decisions"


def test_capture_and_snippets():
    out = audit("$", list(range(12)))
    assert out["audit"]["header"]["result"] == [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, "… 2 more"]
    assert out["result"] == list(range(12))
    assert out["explanation"]["result"] == '[0,1,2,3,4,5,6,7,8,9,"… 2 more"]'
    s = audit("s", {"s": "é" * 201}, level="full")
    assert s["audit"]["root"]["output"] == "é" * 200 + "…"
    assert audit("price > 10", {"price": 1}, limits={"max_source": 5})["audit"]["root"]["source"] == "price…"
    assert audit("$a  +\n/* note */ $b", level="full")["audit"]["root"]["source"] == "$a + $b"
    assert audit("[1,2,3]", limits={"max_items": 0})["audit"]["header"]["result"] == ["… 3 more"]
    huge_key = "k" * (10 << 20)
    keyed = audit("$", {huge_key: 1, huge_key + "x": 2}, level="full")
    assert keyed["audit"]["root"]["output"] == {"k" * 200 + "…": 1}


def test_spans_in_characters():
    root = audit('"é" = a', {"a": "é"}, level="full")["audit"]["root"]
    assert root["span"] == {"start": 0, "end": 7}
    assert [n["span"] for n in walk(root) if n["node"] == 2] == [{"start": 6, "end": 7}]


# Texts enough to push earlier ones out of the cache of compiled texts (some 12 MB of trees).
PUSH_OUT = '$count([1..5000].$eval($string($) & "+1"))'

EVALUATED_TEXTS = [
    # A lambda made by $eval, applied after $eval returned.
    ('$eval("function($x){ $x + 1 }")(1)', "full",
     [("binary", 14, 20, "$x + 1", "value"), ("variable", 14, 16, "$x", "value"), ("number", 32, 33, "1", "value")]),
    # An error raised inside it.
    ('$eval("function($x){ $x + 1 }")("s")', "decisions", [("binary", 14, 20, "$x + 1", "error")]),
    # A nested $eval.
    ("$eval(\"$eval('function($v){ $v * 2 }')\")(3)", "full",
     [("lambda", 0, 22, "function($v){ $v * 2 }", "value"), ("binary", 14, 20, "$v * 2", "value")]),
    # A lambda of the audited expression called from an evaluated text.
    ('($f := function($x){ $x * 2 }; $eval("$f(21)"))', "full",
     [("function", 0, 6, "$f(21)", "value"), ("binary", 21, 27, "$x * 2", "value")]),
    # A partial application, `~>` and composition.
    ('($p := $eval("function($a, $b){ $a - $b }")(?, 1); $p(5))', "full", [("binary", 18, 25, "$a - $b", "value")]),
    ('($inc := $eval("function($n){ $n + 1 }"); $times := $eval("function($n){ $n * 10 }");'
     " [2 ~> $inc ~> $times, ($inc ~> $times)(3)])", "full",
     [("binary", 14, 20, "$n + 1", "value"), ("binary", 14, 21, "$n * 10", "value")]),
    # Spans count the characters of the node's own text, also while $eval runs it.
    ('"ééééé" & $eval("\\"ü\\" & \'x\'")', "full",
     [("binary", 0, 9, '"ü" & \'x\'', "value"), ("string", 0, 3, '"ü"', "value"), ("string", 6, 9, "'x'", "value")]),
    # A higher-order built-in calling a lambda made by $eval.
    ('"ééééé" & $map(["x"], $eval("function($s){ \\"ü\\" & $s }"))', "full",
     [("string", 0, 7, '"ééééé"', "value"), ("binary", 14, 22, '"ü" & $s', "value"),
      ("string", 14, 17, '"ü"', "value"), ("variable", 20, 22, "$s", "value")]),
    # A lambda made by $eval, applied after thousands of other texts pushed its tree out of the
    # cache of compiled texts.
    (f'($f := $eval("function($x){{ $x > 1 }}"); {PUSH_OUT} * 0 + $count([$f(2), $f(0)]))', "decisions",
     [("binary", 14, 20, "$x > 1", "true"), ("binary", 14, 20, "$x > 1", "false")]),
    # A condition that hands on a tail call stays open while the call pushes its tree out, and the
    # function that holds it is gone by then.
    (f'($h := function($k){{ {PUSH_OUT} }}; $f := function($n){{ $eval("function($k){{ $k > 0 ? $h($k) : 0 }}")($n) }};'
     " $f(1))", "decisions",
     [("condition", 14, 33, "$k > 0 ? $h($k) : 0", "value"), ("binary", 14, 20, "$k > 0", "true")]),
]


def texts_within(expr):
    """The expression and the texts of the string literals in it, in them, and so on."""
    texts, todo = [], [expr]
    while todo:
        text = todo.pop()
        texts.append(text)
        todo += [json.loads(t) for t in re.findall(r'"(?:[^"\\]|\\.)*"', text)]
        todo += re.findall(r"'([^'\\]*)'", text)
    return texts


@pytest.mark.parametrize("expr, level, want", EVALUATED_TEXTS)
def test_nodes_of_evaluated_texts_keep_their_text(expr, level, want):
    nodes = [(n["kind"], n["span"]["start"], n["span"]["end"], n["source"], n["outcome"])
             for n in walk(audit(expr, level=level)["audit"]["root"])]
    assert [w for w in want if w not in nodes] == []
    # Every snippet is the text at its span in the expression or in one of the texts it evaluates.
    texts = texts_within(expr)
    for kind, start, end, source, _ in nodes:
        assert source in {" ".join(t[start:end].split()) for t in texts}, (kind, start, end, source)


def test_filters_of_evaluated_texts_keep_their_text():
    root = audit('$eval("function($a){ $a[$ > 1] }")([1, 2, 3])')["audit"]["root"]
    inner = {"node": 2, "source": "$ > 1", "tested": 3, "passed": 2, "rejected": [1]}
    assert [(n["source"], n["span"], n.get("filters")) for n in walk(root) if "filters" in n] == [
        ("$a[$ > 1]", {"start": 14, "end": 23}, [inner])]
    # Predicates of two texts with one node number: a node that takes both records keeps them apart.
    both = audit('v[$ > 0].$eval("function($a){ $a[$ > 1] }")([1, 2, 3])', {"v": [1, 0]}, limits={"max_nodes": 1})
    assert both["audit"]["truncated"] is True
    assert both["audit"]["root"]["filters"] == [
        {"node": 2, "source": "$ > 0", "tested": 2, "passed": 1, "rejected": [0]}, inner]
    # One text compiled twice, its first tree pushed out of the cache between: one record.
    twice = audit(f'$sum([1, 2].($r := $eval("[1, 2, 3][$ > 1]"); {PUSH_OUT} * 0 + $count($r)))',
                  limits={"max_nodes": 1})
    assert twice["audit"]["root"]["filters"] == [
        {"node": 4, "source": "$ > 1", "tested": 6, "passed": 4, "rejected": [1, 1]}]


def test_deep_recursion_at_full_on_a_small_stack():
    out = {}

    def run():
        out["r"] = audit("($f := function($n) { $n > 0 ? 1 + $f($n - 1) : 0 }; $f(15000))",
                         level="full", max_depth=100000)

    threading.stack_size(256 * 1024)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(0)
    assert out["r"]["result"] == 15000
    assert out["r"]["audit"]["nodeCount"] == 10000


def test_tail_calls_appear_as_their_calls():
    out = audit('$map(["a","b"], function($v){ $v = "b" ? $uppercase($v) : $v })', level="full")
    assert out["explanation_text"] == (
        'result: ["a","B"]\n'
        f'{DOT} $v = "b" ? $uppercase($v) : $v \u2192 "a" [else]\n'
        f'  {CROSS} $v = "b" \u2192 false ("a" = "b")\n'
        f'{DOT} $v = "b" ? $uppercase($v) : $v \u2192 "B" [then]\n'
        f'  {CHECK} $v = "b" \u2192 true ("b" = "b")\n'
    )
    then = out["audit"]["root"]["children"][4]
    call = then["children"][1]
    assert (then["output"], call["op"], call["output"]) == ("B", "$uppercase", "B")
    assert [c["source"] for c in call["children"]] == ["$uppercase", "$v"]

    out = audit('$map([1,2], function($v){ $v > 1 ? $error("x") : $v })', level="decisions")
    fail = {"code": "D3137", "message": "x"}
    root = out["audit"]["root"]
    chain = [root, root["children"][1], root["children"][1]["children"][1]]
    assert [(n["kind"], n.get("op"), n["outcome"], n.get("error")) for n in chain] == [
        ("function", "$map", "error", fail), ("condition", None, "error", fail), ("function", "$error", "error", fail)]
    assert out["explanation_text"].splitlines()[-3:] == [
        f'  {DOT} $v > 1 ? $error("x") : $v \u2192 error D3137: x [then]',
        f'    {CHECK} $v > 1 \u2192 true (2 > 1)',
        f'    {DOT} $error("x") \u2192 error D3137: x',
    ]


@pytest.mark.parametrize("expr, want", [
    ("(function($x){ $x ? $string($x) : 0 })(5)", "5"),
    ("(function($x){ $x ? 0 : $string($x) })(false)", "false"),
    ("(function($x){ ($y := $x; $string($y)) })(5)", "5"),
    ("(function($x){ $x ?? $string(1) })()", "1"),
    ("(function($x){ $x ?: $string(2) })(0)", "2"),
    ("(function($x){ $x > 1 ? ($x > 2 ? $string(3) : $string(2)) : $string(1) })(3)", "3"),
    ("($f := function($n, $acc){ $n = 0 ? $acc : $f($n - 1, $acc & $n) }; $f(3, ''))", "321"),
    ("(function($x){ $x ? $error('no') : 1 })(true)", None),
])
@pytest.mark.parametrize("level", ["decisions", "full"])
def test_nodes_that_hand_on_a_tail_call_take_its_outcome(expr, want, level):
    out = audit(expr, level=level)
    assert out["result"] == want
    nodes = list(walk(out["audit"]["root"]))
    # The conditions and the blocks inside the lambdas.
    handing = [n for n in nodes if n["kind"] in ("condition", "block") and "function" not in n["source"]]
    assert handing or (level == "decisions" and "?" not in expr)  # blocks are kept at "full"
    for n in handing:
        if want is None:
            assert (n["outcome"], n["error"]["message"]) == ("error", "no")
        else:
            assert n["output"] == want
    assert not [n for n in nodes if n["kind"] in ("condition", "function") and n.get("output") == "<function>"]


def test_deep_tail_recursion():
    expr = "($f := function($n) { $n = 0 ? %s : $f($n - 1) }; $f(%d))"
    out = {}

    def run():
        out["plain"] = audit(expr % ("0", 100000))
        out["failed"] = audit(expr % ("$error('x')", 100000), level="full")
        out["kept"] = audit(expr % ("0", 1000), limits={"max_nodes": 10**6})

    threading.stack_size(256 * 1024)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(0)
    assert out["plain"]["result"] == 0 and out["plain"]["audit"]["truncated"] is True
    assert out["failed"]["error"]["code"] == "D3137"
    assert out["failed"]["audit"]["root"]["outcome"] == "error"
    # With room for every node, the conditions nest, each with the value of the last call.
    node, conditions = out["kept"]["audit"]["root"], []
    while node:
        if node["kind"] == "condition":
            conditions.append(node)
        node = next((c for c in node.get("children", []) if c["kind"] == "condition"), None)
    assert len(conditions) == 1001
    assert {(n["output"], n["branch"]) for n in conditions[:-1]} == {(0, "else")}
    assert conditions[-1]["branch"] == "then"
    depths = [line["depth"] for line in out["kept"]["explanation"]["lines"] if line["text"].endswith("]")]
    assert depths == list(range(1001))


DOWN = '($f := function($n){ $n = 0 ? "done" : $f($n - 1) }; $f(%d))'


# Chains of tail calls far longer than the record holds: one that keeps a comparison at each call,
# so that max_nodes is spent on the way down; one that keeps nothing on the way down, so that only
# the nodes it holds open could grow; one whose calls all fail, so that each of those is wanted.
@reads_proc
@unsanitized
@pytest.mark.parametrize("expr, level, limits", [
    (DOWN, "off", None),
    (DOWN, "decisions", None),
    (DOWN, "full", None),
    ('($f := function($n){ $n ? $f($n - 1) : "done" }; $f(%d))', "decisions", {"max_nodes": 1000}),
    ('($f := function($n){ $n = 0 ? $error("x") : $f($n - 1) }; $f(%d))', "full", {"max_nodes": 1000}),
])
def test_memory_of_a_long_chain_of_tail_calls_is_flat(expr, level, limits):
    # The peak resident memory of a fresh process (which sees the allocations of the C++ core too)
    # after 10^5 and after 10^6 calls. Both peaks were once the same, then the open nodes cost some
    # 1 KB a call (1.1 GB for 10^6) and even at level "off" 24 bytes a call (17 MB more). The peak
    # is VmHWM: ru_maxrss would count the memory of this process, which the child began as a copy of.
    def run(calls):
        return peak_and_outcome(f"""
            import qivra
            out = qivra.Expression({expr % calls!r}).evaluate_with_audit(None, level={level!r}, limits={limits!r})
            record = out["audit"]
            outcome = [out["result"], (out["error"] or {{}}).get("code"), record["nodeCount"], record["truncated"]]
        """)

    (fewer, shorter), (more, longer) = run(10**5), run(10**6)
    assert shorter == longer
    assert longer[2] == (0 if level == "off" else limits["max_nodes"] if limits else 10000)
    assert more < fewer + 10 * 2**20


EVAL_LOOP = '($loop := function($i, $acc){ $i = 0 ? $acc : $loop($i - 1, $acc + $eval($string($i))) }; $loop(%d, 0))'


# A new text for $eval at every call of a loop: the trees of texts that no kept record names go as
# they would unaudited. They were once all kept to the end, some 700 bytes a call.
@reads_proc
@unsanitized
@pytest.mark.parametrize("level, limits", [("decisions", {"max_nodes": 10}), ("full", {"max_nodes": 10}),
                                           ("decisions", None)])
def test_memory_of_an_audit_of_many_evaluated_texts_is_flat(level, limits):
    def run(calls):
        return peak_and_outcome(f"""
            import qivra
            out = qivra.Expression({EVAL_LOOP % calls!r}).evaluate_with_audit(None, level={level!r}, limits={limits!r})
            outcome = [out["result"], out["audit"]["nodeCount"], out["audit"]["truncated"]]
        """)

    (fewer, shorter), (more, longer) = run(30_000), run(300_000)
    assert shorter == [30_000 * 30_001 // 2, (limits or {}).get("max_nodes", 10000), True]
    assert longer == [300_000 * 300_001 // 2, (limits or {}).get("max_nodes", 10000), True]
    assert more < fewer + 10 * 2**20


def test_chains_longer_than_the_record_keep_their_first_calls():
    # Nothing is kept on the way down. By the 6th call, 2 * max_nodes nodes are held open, and
    # nothing of the later calls is kept: the record nests the conditions of the first 6 calls that
    # max_nodes leaves room for (all took the "then" branch), each with the last call's value.
    out = audit('($f := function($n){ $n ? $f($n - 1) : "done" }; $f(20))', limits={"max_nodes": 6})
    assert out["audit"]["truncated"] is True and out["audit"]["nodeCount"] == 6
    conditions = [n for n in walk(out["audit"]["root"]) if n["kind"] == "condition"]
    assert [(n["output"], n["branch"]) for n in conditions] == [("done", "then")] * 4
    assert [line["depth"] for line in out["explanation"]["lines"]] == [0, 0, 1, 2, 3]


@pytest.mark.parametrize("kw, exc, message", [
    ({"input": {1}, "level": "Full"}, TypeError,
     "the input cannot be converted to JSON: Object of type set is not JSON serializable"),
    ({"level": "Full"}, ValueError, 'level must be "off", "decisions" or "full"'),
    ({"limits": {"foo": -1}}, ValueError, "limit foo must not be negative"),
    ({"limits": {"max_nodes": 2**64}}, ValueError, "limit max_nodes must not be negative"),
    ({"limits": {"max_items": True}}, TypeError, "limit max_items must be an int"),
    ({"limits": {"max_items": 1.0}}, TypeError, "limit max_items must be an int"),
    ({"limits": {1: 1}}, TypeError, "the names of the limits must be str"),
    ({"limits": {"foo": 1}}, ValueError, "unknown capture limit 'foo'"),
])
def test_bad_arguments(kw, exc, message):
    with pytest.raises(exc) as info:
        Expression("a").evaluate_with_audit(**kw)
    assert str(info.value) == message


@pytest.mark.parametrize("kw", [{"level": 1}, {"limits": [1]}])
def test_argument_types_name_the_argument(kw):
    with pytest.raises(TypeError, match=next(iter(kw))):
        Expression("a").evaluate_with_audit(**kw)


def test_extreme_limits():
    most = {name: 2**64 - 1 for name in
            ("max_items", "max_string", "max_depth", "max_rejected", "max_nodes", "max_source")}
    assert audit("[1,2,3]", limits=most)["result"] == [1, 2, 3]
    zero = {name: 0 for name in most}
    out = audit("items[price > 1]", {"items": [{"price": 1}]}, level="full", limits=zero)
    assert out["result"] is None and out["audit"]["nodeCount"] == 1


def test_memory_is_flat_over_many_calls():
    import tracemalloc
    e = Expression("items[price > 10].price")
    data = {"items": [{"price": p} for p in range(20)]}
    for _ in range(50):
        e.evaluate_with_audit(data, level="full")
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(500):
        e.evaluate_with_audit(data, level="full")
    gc.collect()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    assert after - before < 100_000


CASES = [c for c in load_cases() if not c.marks]


@pytest.mark.parametrize("level", ["off", "decisions", "full"])
def test_every_case_audited_gives_the_plain_result(level):
    for param in CASES:
        case = param.values[0]
        args = {"bindings": case.get("bindings")}
        if "input" in case:
            args["input"] = case["input"]
        args.update(keywords_of(case.get("options", {})))
        try:
            e = Expression(case["expr"])
        except QivraError:
            continue
        out = e.evaluate_with_audit(level=level, **args)
        try:
            plain = e.evaluate(**args)
        except QivraError as err:
            assert out["error"] is not None and out["error"]["code"] == err.code, case["expr"]
            assert out["error"]["message"] == str(err), case["expr"]
            continue
        assert out["error"] is None, (case["expr"], out["error"])
        assert json.dumps(out["result"]) == json.dumps(plain), case["expr"]
