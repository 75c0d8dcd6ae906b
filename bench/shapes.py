"""Common shapes whose time and peak memory must not grow from one build to the next, each against
an earlier build, side by side in one run.

    python3 bench/shapes.py --against DIR [--rows 1,2,...] [--runs N] [--quick]

Measure the build users install, the Release wheel (`pip install .`, or `scripts/wheel` and pip):
the first lines name the module measured and its build type. `--against DIR` names a folder holding
another build of the package (such as an unpacked wheel of an earlier commit), imported first.

Every shape runs in fresh processes, the two builds alternating (this, other, this, other, ...),
`--runs` of each (3; 1 with `--quick`, which also repeats the short shapes less). In each process
the data is made, then the evaluation is measured alone: its CPU time (user + sys) and its peak
memory growth, the high-water mark of the process's resident memory after the evaluation minus
before it (the mark is set back to the resident memory once the data is made, through
/proc/self/clear_refs, so that what making the data took and gave back is not counted). Short
shapes are evaluated a few times in the process: the CPU time is the least of them, the memory that
of the first. Each figure printed is the least over the runs. A ratio is this build's figure over
the other's (above 1: this build costs more), marked "!" where it is beyond the shape's bound; a
memory growth under 1 MiB counts as 1 MiB in a ratio, so that two builds that keep nothing compare
as equal. The lookups of row 7 are also bounded by a share of another shape's time in the same
build, printed on the line below each.

The rows:
1. The smallest calls: `$length(a)` over `{"a": "abc"}`, and `orders.{"id": id, "n": $count(items)}`
   over three orders (the README's shape), 100,000 calls each.
2. Host results that values keep: 300,000 new strs of 600 characters of which 593 are "é", or of
   300 ASCII characters, from `$count([1..300000].$h($))`, through `evaluate`, `evaluate_json` and
   `evaluate_document`; and 300 results of 1,000 new keys of 1 KB each.
3. Long non-ASCII strs of live input copied into new objects, `items.{'l': long}`: 20,000 strs of
   3,000 "é", 200,000 of 300 CJK characters, 200,000 of 300 emoji; and the "é" data evaluated a
   second time in the same process (the second call measured).
4. Many distinct short strs of live input: a filter over 2,000,000 distinct strs; 200,000 records
   read as JSON lines (each with key strs of its own) through `$keys`, `$.*` and `$each`; records
   whose keys are made by f-strings; records whose keys are shared (dict literals).
5. A binding or a call per item: a binding, a bound function, `$map` with a lambda, `$reduce`, a
   tail loop of 1,000,000, fib(25), two bindings per item, 1,000,000 identity host calls.
6. `$eval` of a rule table over 100,000 items: 100 rules and 1,000 rules in turn, 33 texts of 300
   terms in turn (3,300 items), a new text at every step (1,000,000 steps); and tables just past
   what the cache holds: 8,000 small texts in turn over 100,000 items, `$count($.$eval($, 7))` over
   the texts themselves, and 55, 100 and 1,000 texts of 300 terms in turn (3,300 items; 10,000 for
   the 1,000 texts).
7. A name that may read as a surrogate key: `$lookup($, "😀")` and `$lookup($, "\\ufffd")` on a
   dict of 100,000 one-byte keys and the key, and `` $.`\\ufffd` `` over 1,000 dicts of 1,000 keys,
   each bounded by a tenth of `$count($keys($))` over the same data in the same build. Names a
   walk must find, read many times in one call: `` $$.t.`k\\ufffd7` `` for each of 50,000 records
   from a table of 2,000 keys holding U+FFFD; the same name 1,000 times from a dict of 100,000 such
   keys; `$lookup($$.t, "😀😀😀😀😀")` 1,000 times from a dict of 100,000 keys holding emoji. Each is
   bounded by the work printed above it in the same build: a plain name read as many times, three
   times over, and the dict's keys listed once.
8. The general road over live input, whose speed once moved with where unrelated code landed in the
   module: the README's filter `orders[total > 100].id` over 100,000 and 1,000,000 orders with str
   ids, `orders[total > 10 and q < 5].(total * q + 1)` over 200,000, and `$sum(orders.(total * q))`
   over 20,000 orders, 50 calls.
9. Closures that outlive their scope, and cycles of closures freed as an evaluation runs: a list of
   closures built by `$reduce`, objects holding a closure made by `$map`, 300,000 closures made by
   a function and applied, 20 closures an item of which one is kept, a closure of an array argument,
   `$append` of a closure at each of 2,000 steps, a recursion of 4,000 levels each keeping a closure;
   and loops of 1,000,000 steps each leaving a cycle behind (through a nested block's scope, an
   object, an inner call's scope), beside the same loop binding no function.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import time
from dataclasses import dataclass

from common import CITIES, STATUSES

MIB = 1 << 20


# The shapes. Each `make` returns the work to measure, with its data made; run in the child process,
# where the package imported is the build being measured.


def calls(text, data, n):
    from qivra import Expression  # noqa: PLC0415 - the build this process was started with

    e = Expression(text)

    def work():
        for _ in range(n):
            result = e.evaluate(data)
        return result

    return work


def evaluation(text, data=None, bindings=None, road="evaluate"):
    from qivra import Document, Expression  # noqa: PLC0415

    e = Expression(text)
    if road == "evaluate_json":
        return lambda: e.evaluate_json(None if data is None else json.dumps(data), bindings)
    if road == "evaluate_document":
        document = Document(data)
        return lambda: e.evaluate_document(document, bindings)
    return lambda: e.evaluate(data, bindings)


def accented(i):
    return "%07d" % i + "é" * 593


def ascii_text(i):
    return "%07d" % i + "a" * 293


def kilobyte_keys(i):
    return {"%07d%04d" % (i, j) + "k" * 1013: j for j in range(1000)}


def host_strs(h, road):
    return lambda: evaluation("$count([1..300000].$h($))", None, {"h": h}, road)


def long_strs(char, count, length):
    return lambda: evaluation("items.{'l': long}", {"items": [{"long": char * length + str(i)} for i in range(count)]})


def record(i):
    return {
        "id": i,
        "name": "n%d" % i,
        "qty": i % 7,
        "price": round(i * 0.37, 2),
        "status": STATUSES[i % len(STATUSES)],
        "city": CITIES[i % len(CITIES)],
        "sku": "S%05d" % (i % 10000),
        "paid": i % 3 == 0,
    }


def json_lines(n=200_000):
    return [json.loads(json.dumps(record(i))) for i in range(n)]


def fstring_keys(n=200_000):
    # f"{a}{b}" joins two pieces into a new str each time: no two records share a key object.
    return [{f"{k[0]}{k[1:]}": v for k, v in record(i).items()} for i in range(n)]


def shared_keys(n=200_000):
    return [record(i) for i in range(n)]


def identity(x):
    return x


def rules(count, n=100_000):
    return {"items": [{"r": "a > %d ? 1 : 0" % (j % count), "a": j} for j in range(n)]}


def long_rules(texts=33, terms=300, n=3_300):
    fields = {"a%d" % f: f for f in range(10)}
    # The last term tells the texts apart.
    table = [" + ".join("a%d" % ((k + t) % 10) for k in range(terms)) + " + %d" % t for t in range(texts)]
    return {"items": [dict(fields, r=table[j % texts]) for j in range(n)]}


def small_rules(count, n=100_000):
    return ["$ * 2 + %d" % (j % count) for j in range(n)]


def one_byte_keys_and_emoji():
    d = {"k%d" % i: i for i in range(100_000)}
    d["😀"] = 1
    return d


def dicts_of_keys():
    return [{"k%d" % i: i for i in range(1000)} for _ in range(1000)]


def fffd_table():
    return {"t": {"k\ufffd%d" % i: i for i in range(2000)}, "records": list(range(50_000))}


def fffd_dict():
    return {"t": {"k\ufffd%d" % i: i for i in range(100_000)}}


def emoji_dict():
    t = {"😀%d" % i: i for i in range(100_000)}
    t["😀" * 5] = 1
    return {"t": t}


def plain_reads_and_keys(plain, make):
    """The bound of a name read many times: `plain` three times over, and the keys of t once."""
    from qivra import Expression  # noqa: PLC0415

    data, reads, keys = make(), Expression(plain), Expression("$count($keys(t))")
    return lambda: [reads.evaluate(data) for _ in range(3)] + [keys.evaluate(data)]
def live_orders(n):
    return {"orders": [{"id": "A-%d" % i, "total": (i * 37) % 200 + 0.5, "q": i % 10} for i in range(n)]}


@dataclass
class Shape:
    key: str
    row: int
    label: str
    make: object  # () -> work, the work () -> result
    time_bound: float | None
    memory_bound: float | None
    repeat: int = 1  # evaluations in a process (the CPU time is the least of them)
    warm: bool = False  # one evaluation before the measured one
    reference: str | None = None  # a shape whose time in the same build bounds this one's
    share: float = 0.0  # the bound: this shape's time over the reference's


SHAPES = [
    Shape("length", 1, '$length(a) of {"a": "abc"}, 100,000 calls',
          lambda: calls("$length(a)", {"a": "abc"}, 100_000), 1.1, 1.1, 5),
    Shape("orders", 1, 'orders.{"id": id, "n": $count(items)}, 100,000 calls',
          lambda: calls('orders.{"id": id, "n": $count(items)}', {"orders": [
              {"id": "A-1", "total": 120.5, "items": ["tent", "lamp"]},
              {"id": "A-2", "total": 35, "items": ["socks"]},
              {"id": "A-3", "total": 64.9, "items": ["stove", "pan", "mug"]}]}, 100_000), 1.1, 1.1, 5),
    Shape("host-accented", 2, "$h: 300,000 strs, 7 digits and 593 'é'", host_strs(accented, "evaluate"), 1.25, 1.5),
    Shape("host-ascii", 2, "$h: 300,000 strs, 300 ASCII", host_strs(ascii_text, "evaluate"), 1.25, 1.25),
    Shape("host-accented-json", 2, "  the same 'é', evaluate_json", host_strs(accented, "evaluate_json"), 1.25, 1.5),
    Shape("host-ascii-json", 2, "  the same ASCII, evaluate_json", host_strs(ascii_text, "evaluate_json"), 1.25, 1.25),
    Shape("host-accented-document", 2, "  the same 'é', evaluate_document",
          host_strs(accented, "evaluate_document"), 1.25, 1.5),
    Shape("host-ascii-document", 2, "  the same ASCII, evaluate_document",
          host_strs(ascii_text, "evaluate_document"), 1.25, 1.25),
    Shape("host-keys", 2, "$h: 300 x 1,000 new 1 KB keys kept",
          lambda: evaluation("$count([1..300].$h($))", None, {"h": kilobyte_keys}), 1.25, 1.25),
    Shape("live-accented", 3, "items.{'l': long}: 20,000 x 3,000 'é'", long_strs("é", 20_000, 3000), None, 1.1),
    Shape("live-cjk", 3, "  200,000 x 300 CJK", long_strs("中", 200_000, 300), None, 1.1),
    Shape("live-emoji", 3, "  200,000 x 300 emoji", long_strs("😀", 200_000, 300), None, 1.1),
    Shape("live-accented-again", 3, "  20,000 x 3,000 'é', the second call", long_strs("é", 20_000, 3000), None, 1.1,
          5, warm=True),
    Shape("distinct", 4, '$count($[$ = "x"]): 2,000,000 distinct strs',
          lambda: evaluation('$count($[$ = "x"])', ["s%d" % i for i in range(2_000_000)]), 1.1, 1.1),
    Shape("lines-keys", 4, "JSON lines, 200,000 records: $keys",
          lambda: evaluation("$count($keys($))", json_lines()), 1.1, 1.1),
    Shape("lines-values", 4, "  the same, $.*", lambda: evaluation("$count($.*)", json_lines()), 1.1, 1.1),
    Shape("lines-each", 4, "  the same, $each",
          lambda: evaluation("$count($.$each(function($v, $k){ $k }))", json_lines()), 1.1, 1.1),
    Shape("fstring-keys", 4, "  f-string keys, $keys",
          lambda: evaluation("$count($keys($))", fstring_keys()), 1.1, 1.1),
    Shape("shared-keys", 4, "  keys shared across records, $keys",
          lambda: evaluation("$count($keys($))", shared_keys()), 1.1, 1.1),
    Shape("bind", 5, "[1..300000].($a := $; $a)", lambda: evaluation("$count([1..300000].($a := $; $a))"), 1.1, 1.1, 5),
    Shape("call", 5, "$f($) over [1..300000]",
          lambda: evaluation("($f := function($x){ $x }; $count([1..300000].$f($)))"), 1.1, 1.1, 5),
    Shape("map", 5, "$map with a lambda, 300,000",
          lambda: evaluation("$count($map([1..300000], function($v){ $v + 1 }))"), 1.1, 1.1, 5),
    Shape("reduce", 5, "$reduce, 300,000",
          lambda: evaluation("$reduce([1..300000], function($a, $v){ $a + $v })"), 1.1, 1.1, 5),
    Shape("tail", 5, "a tail loop of 1,000,000", lambda: evaluation(
        "($loop := function($n, $acc){ $n = 0 ? $acc : $loop($n - 1, $acc + 1) }; $loop(1000000, 0))"), 1.1, 1.1, 5),
    Shape("fib", 5, "fib(25)", lambda: evaluation(
        "($fib := function($n){ $n < 2 ? $n : $fib($n - 1) + $fib($n - 2) }; $fib(25))"), 1.1, 1.1, 5),
    Shape("two-bindings", 5, "$sum([1..300000].($x := $; $y := $x * 2; $y + 1))",
          lambda: evaluation("$sum([1..300000].($x := $; $y := $x * 2; $y + 1))"), 1.1, 1.1, 5),
    Shape("host-identity", 5, "1,000,000 identity host calls",
          lambda: evaluation("$count([1..1000000].$h($))", None, {"h": identity}), 1.1, 1.1, 5),
    Shape("rules-100", 6, "$eval: 100 rules in turn, 100,000 items",
          lambda: evaluation("$sum(items.$eval(r, $))", rules(100)), 1.25, 1.25),
    Shape("rules-1000", 6, "  1,000 rules in turn",
          lambda: evaluation("$sum(items.$eval(r, $))", rules(1000)), 1.25, 1.25),
    Shape("rules-long", 6, "  33 texts of 300 terms in turn, 3,300 items",
          lambda: evaluation("$sum(items.$eval(r, $))", long_rules()), 1.25, 1.25),
    Shape("rules-new", 6, "  a new text at every step, 1,000,000 steps",
          lambda: evaluation("$sum([1..1000000].$eval($string($) & ' + 1'))"), 1.25, 1.25),
    Shape("rules-8000", 6, "  8,000 small texts in turn, 100,000 items",
          lambda: evaluation("$count($.$eval($, 7))", small_rules(8000)), 1.25, 1.25),
    Shape("rules-long-55", 6, "  55 texts of 300 terms in turn, 3,300 items",
          lambda: evaluation("$sum(items.$eval(r, $))", long_rules(55)), 1.25, 1.25),
    Shape("rules-long-100", 6, "  100 texts of 300 terms in turn, 3,300 items",
          lambda: evaluation("$sum(items.$eval(r, $))", long_rules(100)), 1.25, 1.25),
    Shape("rules-long-1000", 6, "  1,000 texts of 300 terms in turn, 10,000 items",
          lambda: evaluation("$sum(items.$eval(r, $))", long_rules(1000, n=10_000)), None, None),
    Shape("keys-100k", 7, "$count($keys($)), 100,000 keys and '😀', 10 calls",
          lambda: calls("$count($keys($))", one_byte_keys_and_emoji(), 10), None, None, 5),
    Shape("lookup-emoji", 7, '  $lookup($, "😀") on the same, 10 calls',
          lambda: calls('$lookup($, "😀")', one_byte_keys_and_emoji(), 10), None, None, 5,
          reference="keys-100k", share=0.1),
    Shape("lookup-fffd-100k", 7, '  $lookup($, "\\ufffd") on the same, 10 calls',
          lambda: calls('$lookup($, "\ufffd")', one_byte_keys_and_emoji(), 10), None, None, 5,
          reference="keys-100k", share=0.1),
    Shape("keys-dicts", 7, "$count($keys($)), 1,000 dicts of 1,000 keys",
          lambda: evaluation("$count($keys($))", dicts_of_keys()), None, None, 3),
    Shape("lookup-fffd", 7, "  $.`\\ufffd` on the same",
          lambda: evaluation("$.`\ufffd`", dicts_of_keys()), None, None, 3, reference="keys-dicts", share=0.1),
    Shape("table-plain", 7, "records.($$.t.k7) x3 and $keys(t), 2,000 keys",
          lambda: plain_reads_and_keys("$count(records.($$.t.k7))", fffd_table), None, None, 3),
    Shape("table-fffd", 7, "  records.($$.t.`k\\ufffd7`), 50,000 records",
          lambda: evaluation("$count(records.($$.t.`k\ufffd7`))", fffd_table()), None, None, 3,
          reference="table-plain", share=1.0),
    Shape("dict-plain", 7, "[1..1000].($$.t.k7) x3 and $keys(t), 100,000 keys",
          lambda: plain_reads_and_keys("$count([1..1000].($$.t.k7))", fffd_dict), None, None, 3),
    Shape("dict-fffd", 7, "  [1..1000].($$.t.`k\\ufffd7`)",
          lambda: evaluation("$count([1..1000].($$.t.`k\ufffd7`))", fffd_dict()), None, None, 3,
          reference="dict-plain", share=1.0),
    Shape("emoji-plain", 7, '[1..1000].$lookup($$.t, "k7") x3 and $keys(t)',
          lambda: plain_reads_and_keys('$count([1..1000].$lookup($$.t, "k7"))', emoji_dict), None, None, 3),
    Shape("emoji-five", 7, '  [1..1000].$lookup($$.t, "😀😀😀😀😀")',
          lambda: evaluation('$count([1..1000].$lookup($$.t, "%s"))' % ("😀" * 5), emoji_dict()), None, None, 3,
          reference="emoji-plain", share=1.0),
    *[Shape(key, 9, label, (lambda text=text: evaluation(text)), 1.05, 1.1, 3) for key, label, text in [
        ("reduce-closures", "$reduce to [function(){ $acc }], 300,000",
         "($c := $reduce([1..300000], function($acc, $v){ [function(){ $acc }] }, []); $count($c))"),
        ("map-getters", "$map to {'id', 'get': function}, 300,000",
         "$count($map([1..300000].{'id': $}, function($it){ {'id': $it.id, 'get': function(){ $it.id }} }))"),
        ("made-applied", "300,000 closures made by $mk and applied",
         "($mk := function($o){ function($y){ $o.a + $y } }; $fs := [1..300000].$mk({'a': $}); "
         "$sum($map($fs, function($f){ $f(1) })))"),
        ("twenty-kept-one", "[1..20].function(){$} an item, one kept, 100,000",
         "$count([1..100000].($a := [1..20].function(){$}; $a[0]))"),
        ("array-argument", "$mk([1,2,3]) 200,000 times",
         "($mk := function($a){ function(){ $a } }; $count([1..200000].( $mk([1,2,3]) )))"),
        ("append-closures", "$append of a closure, 2,000 steps",
         "($c := $reduce([1..2000], function($acc, $i){ $append($acc, function(){ $i }) }, []); $count($c))"),
        ("recursion-closures", "a recursion of 4,000 levels keeping closures",
         "($r := function($n, $acc){ $n = 0 ? $acc : ($x := $n; $r($n - 1, [$acc, function(){$x}])) }; "
         "$count($r(4000, [])))"),
    ]],
    *[Shape(key, 9, label, (lambda text=text: evaluation(text)), 1.1, 1.1, 1) for key, label, text in [
        ("loop-no-function", "[1..1000000].($a := $; $a)", "$sum([1..1000000].($a := $; $a))"),
        ("loop-block-function", "  a block's function through a closure of the loop's scope",
         "$sum([1..1000000].($h := ( $sq := function($x){ $x * $x }; $sq ); $g := function(){ $h(2) }; $g()))"),
        ("loop-object-function", "  an object holding a block's function",
         "$sum([1..1000000].($o := ( $sq := function($x){ $x * $x }; {'sq': $sq} ); $o.sq(2)))"),
        ("loop-call-function", "  a function bound in an inner call's scope",
         "$sum($map([1..1000000], function($i){ ($mk := function(){ ($g := function(){ $g }; $g) }; "
         "$h := $mk(); 1) }))"),
    ]],
    Shape("filter-100k", 8, "orders[total > 100].id, 100,000 orders, str ids",
          lambda: evaluation("orders[total > 100].id", live_orders(100_000)), 1.05, 1.1, 5),
    Shape("filter-1m", 8, "  the same, 1,000,000 orders",
          lambda: evaluation("orders[total > 100].id", live_orders(1_000_000)), 1.05, 1.1, 3),
    Shape("filter-and", 8, "orders[total > 10 and q < 5].(total * q + 1), 200,000",
          lambda: evaluation("orders[total > 10 and q < 5].(total * q + 1)", live_orders(200_000)), 1.05, 1.1, 5),
    Shape("sum-calls", 8, "$sum(orders.(total * q)), 20,000 orders, 50 calls",
          lambda: calls("$sum(orders.(total * q))", live_orders(20_000), 50), 1.05, 1.1, 3),
]


# The child: one shape, one build, one fresh process.


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    """Sets the high-water mark of resident memory back to what is resident now; False where the
    system does not allow it (the mark then still holds the peak of making the data)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def summary(result):
    if result is None or isinstance(result, (bool, int, float)):
        return result
    if isinstance(result, str):
        return result if len(result) <= 40 else f"str of {len(result)}"
    return f"{type(result).__name__} of {len(result)}"


def measure(shape, repeat):
    import qivra  # noqa: PLC0415
    from qivra import _qivra  # noqa: PLC0415

    work = shape.make()
    if shape.warm:
        work()
    gc.collect()
    gc.disable()
    exact = reset_peak()
    before = status("VmHWM")
    start = time.process_time()
    result = work()
    best = time.process_time() - start
    growth = status("VmHWM") - before
    answer = summary(result)
    del result
    for _ in range(repeat - 1):
        start = time.process_time()
        work()
        best = min(best, time.process_time() - start)
    return {
        "cpu": best,
        "growth": growth,
        "exact": exact,
        "answer": answer,
        "module": qivra.__file__,
        "build": getattr(_qivra, "_build_type", "build type not recorded"),
    }


# The parent: runs the children, alternating the builds, and prints the table.


def child(env, *args):
    here = os.path.abspath(__file__)
    done = subprocess.run([sys.executable, here, "--child", *args], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        lines = (done.stderr or done.stdout).strip().splitlines()
        return {"error": lines[-1] if lines else f"exit code {done.returncode}"}
    return json.loads(done.stdout.splitlines()[-1])


def environments(against):
    here = os.path.dirname(os.path.abspath(__file__))
    builds = [("this", dict(os.environ))]
    if against:
        builds.append(("other", dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(against), here]))))
    return builds


def ratio(a, b):
    return a / b if b > 0 else float("inf")


def cell_ratio(value, bound):
    text = f"{value:.2f}" if value < 1000 else f"{value:.3g}"
    return f"{text:>10}" + (" !" if bound is not None and value > bound else "  ")


def fmt_time(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:10.1f} ms"
    return f"{seconds * 1e6:10.1f} µs"


def fmt_memory(size):
    return f"{size / MIB:+9.1f} MB"


def fmt_bound(bound):
    return f"{bound:5.2f}" if bound is not None else "    -"


def best(results):
    good = [r for r in results if "error" not in r]
    if not good:
        return None
    return {
        "cpu": min(r["cpu"] for r in good),
        "growth": min(r["growth"] for r in good),
        "exact": all(r["exact"] for r in good),
        "answer": good[0]["answer"],
    }


def print_header(names):
    line = f"{'row':<4}{'shape':<52}"
    for name in names:
        line += f"{name + ' CPU':>14}"
    if len(names) > 1:
        line += f"{'ratio':>10}  {'bound':>6}"
    for name in names:
        line += f"{name + ' memory':>14}"
    if len(names) > 1:
        line += f"{'ratio':>10}  {'bound':>6}"
    print(line)


def print_row(shape, figures, names, measured):
    line = f"{shape.row:<4}{shape.label:<52}"
    if any(figures[n] is None for n in names):
        for n in names:
            if figures[n] is None:
                print(line + f"{n} failed: {measured[n][-1]['error']}")
        return
    cpu = [figures[n]["cpu"] for n in names]
    growth = [figures[n]["growth"] for n in names]
    line += "".join(f"{fmt_time(c):>14}" for c in cpu)
    if len(names) > 1:
        line += cell_ratio(ratio(cpu[0], cpu[1]), shape.time_bound) + f"{fmt_bound(shape.time_bound):>6}"
    line += "".join(f"{fmt_memory(g):>14}" for g in growth)
    if len(names) > 1:
        floored = ratio(max(growth[0], MIB), max(growth[1], MIB))
        line += cell_ratio(floored, shape.memory_bound) + f"{fmt_bound(shape.memory_bound):>6}"
    print(line, flush=True)
    answers = {n: figures[n]["answer"] for n in names}
    if len(set(map(json.dumps, answers.values()))) > 1:
        print(f"    answers differ: {answers}")
    if not all(figures[n]["exact"] for n in names):
        print("    the peak could not be set back after the data was made: memory growth is a lower bound")


def print_share(shape, figures, reference, names):
    parts = []
    for n in names:
        if figures[n] is None or reference[n] is None:
            continue
        share = ratio(figures[n]["cpu"], reference[n]["cpu"])
        parts.append(f"{n} {share:.4f}" + (" !" if share > shape.share else ""))
    print(f"    time of the shape above over that of {shape.reference}: " + ", ".join(parts) +
          f" (bound {shape.share})", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", metavar="DIR", help="a folder holding another build of the package")
    parser.add_argument("--rows", help="the rows to run, as 1,3,5 (all by default)")
    parser.add_argument("--runs", type=int, help="processes of each build for each shape (3; 1 with --quick)")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        if args.child[0] == "describe":
            import qivra  # noqa: PLC0415
            from qivra import _qivra  # noqa: PLC0415

            build = getattr(_qivra, "_build_type", "build type not recorded")
            print(json.dumps({"module": qivra.__file__, "build": build}))
            return
        shape = next(s for s in SHAPES if s.key == args.child[0])
        print(json.dumps(measure(shape, int(args.child[1]))))
        return

    rows = {int(r) for r in args.rows.split(",")} if args.rows else None
    shapes = [s for s in SHAPES if rows is None or s.row in rows]
    runs = args.runs or (1 if args.quick else 3)
    builds = environments(args.against)
    names = [name for name, _ in builds]
    for name, env in builds:
        described = child(env, "describe")
        if "error" in described:
            sys.exit(f"{name}: the package could not be imported: {described['error']}")
        print(f"{name}: {described['module']} ({described['build']})")
        if name == "other" and not described["module"].startswith(os.path.abspath(args.against) + os.sep):
            sys.exit(f"other: the package was not imported from {args.against}")
    print(f"\nCPU time of the evaluation and peak memory growth over it, least of {runs} "
          f"fresh process{'es' if runs > 1 else ''} of each build, alternating; ratio: "
          f"{' / '.join(names)}\n")
    print_header(names)
    done = {}
    for shape in shapes:
        repeat = max(1, shape.repeat // 2) if args.quick else shape.repeat
        measured = {name: [] for name in names}
        for _ in range(runs):
            for name, env in builds:
                measured[name].append(child(env, shape.key, str(repeat)))
        figures = {name: best(measured[name]) for name in names}
        done[shape.key] = figures
        print_row(shape, figures, names, measured)
        if shape.reference in done:
            print_share(shape, figures, done[shape.reference], names)


if __name__ == "__main__":
    main()
