"""An audit costs what its record shows, not that times the nodes that quote it: a node's snippet
reads its span only as far as the snippet goes (900 nested spans over 2 MB of blanks once cost
900 times 2 MB), and an annotation that stands once in the expression is one text, and one str,
in every record and line that quotes it (100 records of a node with two 1 MB tags once held 100
copies of each, several times over). Both ran on for seconds past `timeout=0.05`.

The large cases run in a fresh interpreter, whose peak memory and CPU time are its own."""

import json

import pytest

import qivra
from helpers import SANITIZED, unsanitized
from test_limits_hold import run_python

# CPU seconds an audit may end past its limit: the promise is 0.15 s.
LATE = 5.0 if SANITIZED else 0.2

CHILD = """
import json, resource, sys, time
import qivra

MB = 1 << 20
if {case!r} == "nested":
    e = qivra.Expression("(" * 900 + "1" + " " * (2 * MB) + ")" * 900)
    level = "full"
else:
    e = qivra.Expression('[1..100].(/** @label "%s" @message "%s" */ $ > 1000)' % ("L" * MB, "M" * MB))
    level = "decisions"

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

def run(timeout):
    start = time.process_time()
    out = e.evaluate_with_audit(None, level=level, timeout=timeout)
    return time.process_time() - start, out

# Without a limit: the CPU time, how far the peak memory grew, and the strs the result holds,
# each once (a str that several places hold counts once).
before = peak()
cpu, out = run(None)
grown = peak() - before
strs, todo = {{}}, [out]
while todo:
    v = todo.pop()
    if isinstance(v, str):
        strs[id(v)] = v
    elif isinstance(v, (dict, list)):
        todo.extend(v.values() if isinstance(v, dict) else v)
held = sum(sys.getsizeof(s) for s in strs.values())
shared = None
if level == "decisions":
    compared = [block["children"][0] for block in out["audit"]["root"]["children"]]
    messages = {{id(n["message"]) for n in compared}} | {{id(line["message"])
                 for line in out["explanation"]["lines"] if "message" in line}}
    shared = {{"labels": len({{id(n["label"]) for n in compared}}), "messages": len(messages),
              "records": len(compared)}}
del out, strs

late, timed = run(0.05)
print(json.dumps({{"cpu": cpu, "grown": grown, "held": held, "shared": shared,
                  "late": late - 0.05, "code": (timed["error"] or {{}}).get("code")}}))
"""


def measure(case):
    done = run_python(CHILD.format(case=case))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@unsanitized
@pytest.mark.parametrize("case", ["nested", "annotated"])
def test_an_audit_costs_what_its_record_shows(case):
    m = measure(case)
    # Ended near its limit, in time or by it.
    assert m["code"] in (None, "D1012")
    assert m["late"] < LATE, m
    # The peak grew by the strs of the result (the explanation's line texts and its text form; the
    # annotations once), not by a copy for every record.
    assert m["grown"] < 1.25 * m["held"] + (64 << 20), m
    if case == "nested":
        # 901 nodes of snippets of 200 characters at most: the spans were not each read whole.
        assert m["cpu"] < 0.5, m
    else:
        # 100 records, each the same label and message str, also in the explanation's lines.
        assert m["shared"] == {"labels": 1, "messages": 1, "records": 100}, m


@unsanitized
def test_a_limit_that_passes_as_nodes_close_ends_the_record():
    # 900 nested nodes close one after another once the string inside is made, with no step of
    # the evaluation between them; with snippets as long as their spans allow, each is 1 MB (900
    # MB in all), and the limit passes while they are made.
    done = run_python("""
        import json, time
        import qivra
        e = qivra.Expression("(" * 900 + '"' + "a" * (1 << 20) + '"' + ")" * 900)
        start = time.process_time()
        out = e.evaluate_with_audit(None, level="full", limits={"max_source": 10**9, "max_string": 10}, timeout=0.05)
        print(json.dumps({"late": time.process_time() - start - 0.05, "code": out["error"]["code"],
                          "root": "root" in out["audit"], "truncated": out["audit"]["truncated"]}))
    """)
    assert done.returncode == 0, done.stderr
    m = json.loads(done.stdout)
    assert m["late"] < LATE, m
    assert m == {**m, "code": "D1012", "root": False, "truncated": True}


def test_records_and_explanation_as_before():
    # Snippets without comments and with runs of blanks folded, an annotated node run for each
    # item, a labelled filter: what the record and the explanation show.
    e = qivra.Expression('items[/** @label "big" */ price >  /* limit */\n  10]'
                         '.(/** @label "named" @message "no name" */ name = "b")')
    items = [{"price": 5, "name": "a"}, {"price": 20, "name": "b"}, {"price": 30, "name": "c"}]
    out = e.evaluate_with_audit({"items": items})
    root = out["audit"]["root"]
    assert root["source"] == 'items[ price > 10].( name = "b")'
    assert root["filters"] == [{"node": 2, "source": "price > 10", "label": "big", "tested": 3, "passed": 2,
                                "rejected": [items[0]]}]
    block = {"node": 6, "kind": "block", "span": {"start": 53, "end": 106}, "source": '( name = "b")'}
    compared = {"node": 7, "kind": "binary", "op": "=", "span": {"start": 95, "end": 105}, "source": 'name = "b"',
                "label": "named", "message": "no name"}
    assert root["children"] == [
        {**block, "output": True, "outcome": "true", "children": [
            {**compared, "output": True, "outcome": "true", "operands": ["b", "b"]}]},
        {**block, "output": False, "outcome": "false", "children": [
            {**compared, "output": False, "outcome": "false", "operands": ["c", "b"]}]},
    ]
    assert out["explanation"] == {"result": "[true,false]", "lines": [
        {"depth": 0, "passed": True, "text": 'named — name = "b" → true ("b" = "b")', "node": 7},
        {"depth": 0, "passed": False, "text": 'named — name = "b" → false ("c" = "b")', "message": "no name",
         "node": 7},
        {"depth": 0, "passed": None, "text": 'big — [price > 10]: 2 of 3 items passed; rejected: '
                                             '{"price":5,"name":"a"}', "node": 2},
    ]}
    assert out["explanation_text"] == (
        'result: [true,false]\n'
        '✔ named — name = "b" → true ("b" = "b")\n'
        '✘ named — name = "b" → false ("c" = "b")\n'
        '    no name\n'
        '• big — [price > 10]: 2 of 3 items passed; rejected: {"price":5,"name":"a"}\n')


def text_form(explanation):
    """The text form of an explanation, as its definition reads."""
    marks = {True: "✔", False: "✘", None: "•"}
    out = "result: " + explanation["result"] + "\n"
    for line in explanation["lines"]:
        indent = "  " * line["depth"]
        out += indent + marks[line["passed"]] + " " + line["text"] + "\n"
        if "message" in line:
            out += indent + "    " + line["message"] + "\n"
    return out


@pytest.mark.parametrize("expression, data", [
    # Nested lines, messages, characters beyond Latin-1 and beyond the BMP in labels and values.
    ('/** @label "ä𝄞" @message "м😀" */ (a > 1 and /** @label "b" @message "β" */ b = "𝄞")',
     {"a": 0, "b": "𝄞"}),
    ('($f := function($n){ /** @label "n" @message "😀" */ $n > 0 ? $f($n - 1) : "é" }; $f(5))', None),
    ("items[price > 1].name", {"items": [{"price": 2, "name": "ü"}, {"price": 0, "name": "x"}]}),
    ("1", None),
    ("$error('ö')", None),
])
def test_the_text_form_is_the_explanation_written_out(expression, data):
    for level in ("off", "decisions", "full"):
        out = qivra.Expression(expression).evaluate_with_audit(data, level=level)
        assert out["explanation_text"] == text_form(out["explanation"])
