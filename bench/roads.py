"""The roads a call may take, each against what it should cost: the general road against
hand-written Python, a call with `timeout=` against the same call without, and a plan that steps
back (plans on) against the general road alone (plans off).

    python3 bench/roads.py [--sizes 10000,200000] [--plan-sizes 10000,200000,1000000] [--quick]
                           [--against DIR ...]

Measure the build users install, the Release wheel (`pip install .`, or `scripts/wheel` and pip):
the first lines name the module measured and its build type (`scripts/test` installs a
RelWithDebInfo build). With `--against DIR` (a folder holding another build of the package, such
as an unpacked wheel of an earlier commit), every figure is also measured with that build, in its
own process on the same data, and printed beside this one's. Times are the best of several runs.

- "sum": `$sum(orders.total)` over orders with nested customers and items, which has no plan
  (the general road over live dicts), against `sum(o["total"] for o in orders)`; "sum, wide" the
  same over orders with more fields each.
- "arith" and "filter": a query with arithmetic (no plan) and one with a plan, each with
  `timeout=10` against the same call without it.
- "back": `orders[total > 10].id` over orders whose last item is a list, so that the plan reads
  every order and then steps back; by position, by keyword and through a Document, with plans
  on against plans off.
- "plan": compare.py's queries, which run as plans (a deep path, a filter, a projection, a sort),
  against the hand-written Python of each, and with `timeout=10` against the same call without.
- "live str": `$map([1..100000], function($i){ $exists(s) })` over `{"s": "a" * (128 << 20)}`,
  live against the same over a Document: a str of live input is converted once, not at every read.
  Called with `timeout=5`, so that a build that converts it at every read stops (marked "stopped")
  rather than running for minutes.
- "refs": `$count(items.s)` and `Document(data)` over 10,000 items that all hold one str of 64 KB,
  against the same with a str of one character: a str referred to many times is converted once.
- "strs": strs that pass through a call, each against hand-written Python that does the same:
  `$sum([1..n].$length($h($)))` with a host function that makes a new str of 100 KB (400 calls)
  or of 300 characters (100,000 calls), and `$count(items.s)` and `items.s` over 200,000 items
  that each hold a str of their own.
- "again": `$count(items.s)` evaluated again on the same live data, whose strs are not ASCII (50 of
  2M "é", 50 of 2M "中", 100,000 of 300 "é"), against the same with ASCII strs of as many characters:
  the UTF-8 that the interpreter keeps in a str once it has made it is copied, not made anew.
- "convert": the conversions of Python data, over the orders of "sum": `Document(data)`, the data
  as a binding (`$exists($d)`) and as a host function's result (`$exists($f())`), each against
  `json.dumps(data)`, which walks the same objects; the same data's JSON text read by
  `Document.from_json` against `json.loads`, and read and written back by `Expression("$")
  .evaluate_json` against `json.dumps(json.loads(text))`.
- "trivial": `Expression("1").evaluate()` with `timeout=10` against the same call without it.
"""

import argparse
import json
import random
import time

from common import best_within, figures_of_other_builds


def orders(n, wide=False, seed=7):
    rnd = random.Random(seed)
    out = []
    for i in range(n):
        order = {
            "id": f"o{i}",
            "total": round(rnd.uniform(1, 900), 2),
            "status": rnd.choice(["new", "paid"]),
            "customer": {"name": f"C{i}", "address": {"city": rnd.choice(["York", "Bath", "Ely"])}},
            "items": [
                {"sku": "S%05d" % rnd.randrange(10**4), "qty": rnd.randrange(1, 9), "price": round(rnd.uniform(1, 200), 2)}
                for _ in range(rnd.randrange(1, 6))
            ],
        }
        if wide:
            order["email"] = f"c{i}@example.org"
            order["customer"]["address"]["street"] = f"{i % 300} High Street"
            order["note"] = "leave at the door" if i % 3 else ""
        out.append(order)
    return {"orders": out}


def bounded(fn, budget, limit):
    """The least time of fn over repeated calls (as best_within), or of its one call when that
    one ran past `limit` seconds; and the code of the error it raised (None when it returned)."""
    import qivra  # noqa: PLC0415

    def call():
        try:
            fn()
        except qivra.QivraError as e:
            return e.code
        return None

    start = time.perf_counter()
    code = call()
    elapsed = time.perf_counter() - start
    if elapsed > limit or code is not None:
        return elapsed, code
    return best_within(call, budget), None


def measure(sizes, plan_sizes, budget):
    """Each figure's name and seconds."""
    import qivra  # noqa: PLC0415 - imported from the build this process was started with
    from compare import QUERIES, as_list, make_document  # noqa: PLC0415 - likewise
    from qivra import Document, Expression, _qivra

    figures = {}
    total = Expression("$sum(orders.total)")
    for n in sizes:
        for label, wide in (("sum", False), ("sum, wide", True)):
            data = orders(n, wide)
            expected = sum(o["total"] for o in data["orders"])
            assert abs(total.evaluate(input=data) - expected) < 1e-6 * max(1.0, expected)
            figures[f"{label} {n}: qivra"] = best_within(lambda: total.evaluate(input=data), budget)
            figures[f"{label} {n}: python"] = best_within(lambda: sum(o["total"] for o in data["orders"]), budget)
    for n in sizes:
        data = {"orders": [{"id": i, "total": i % 50, "q": i % 7} for i in range(n)]}
        for label, source in (("arith", "orders[total > 10 and q < 5].(total * q + 1)"), ("filter", "orders[total > 10].id")):
            e = Expression(source)
            assert e.evaluate(input=data) == e.evaluate(input=data, timeout=10)
            figures[f"{label} {n}: plain"] = best_within(lambda: e.evaluate(input=data), budget)
            figures[f"{label} {n}: timeout"] = best_within(lambda: e.evaluate(input=data, timeout=10), budget)
    for n in sizes:
        data = {"orders": [{"id": i, "total": i % 50} for i in range(n)]}
        data["orders"].append([{"id": -1, "total": 20}])
        document = Document(data)
        e = Expression("orders[total > 10].id")
        calls = {
            "position": lambda: e.evaluate(data),
            "keyword": lambda: e.evaluate(input=data),
            "document": lambda: e.evaluate_document(document),
        }
        for road, call in calls.items():
            planned = call()
            if hasattr(_qivra, "_use_plans"):
                before = _qivra._use_plans(False)
                try:
                    assert call() == planned
                    figures[f"back {n}: {road}, plans off"] = best_within(call, budget)
                finally:
                    _qivra._use_plans(before)
            else:  # a build from before plans: the general road alone, either way
                figures[f"back {n}: {road}, plans off"] = best_within(call, budget)
            figures[f"back {n}: {road}, plans on"] = best_within(call, budget)
    for n in plan_sizes:
        data = make_document(n)
        for name, query in QUERIES.items():
            e, python = Expression(query[0]), query[1]
            assert as_list(e.evaluate(data)) == python(data) == as_list(e.evaluate(data, timeout=10))
            figures[f"plan {name} {n}: qivra"] = best_within(lambda: e.evaluate(data), budget)
            figures[f"plan {name} {n}: python"] = best_within(lambda: python(data), budget)
            figures[f"plan {name} {n}: timeout"] = best_within(lambda: e.evaluate(data, timeout=10), budget)
        del data
    live = {"s": "a" * (128 << 20)}
    document = Document(live)
    e = Expression("$map([1..100000], function($i){ $exists(s) })")
    figures["live str: live"], figures["live str: live stopped"] = bounded(
        lambda: e.evaluate(live, timeout=5), budget, 1.0)
    figures["live str: document"], _ = bounded(lambda: e.evaluate_document(document, timeout=5), budget, 1.0)
    del live, document
    count = Expression("$count(items.s)")
    for label, text in (("long", "r" * (64 << 10)), ("short", "r")):
        data = {"items": [{"s": text} for _ in range(10000)]}
        figures[f"refs count: {label}"], figures[f"refs count: {label} stopped"] = bounded(
            lambda: count.evaluate(data, timeout=60), budget, 1.0)
        figures[f"refs Document: {label}"] = best_within(lambda: Document(data), budget)
    lengths = Expression("$sum([1..$n].$length($h($)))")
    for label, n, size in (("host long", 400, 100_000), ("host short", 100_000, 300)):

        def make(i, size=size):
            return "x" * size + str(i)

        assert lengths.evaluate(None, {"n": n, "h": make}) == sum(len(make(i)) for i in range(1, n + 1))
        figures[f"strs {label}: qivra"] = best_within(lambda: lengths.evaluate(None, {"n": n, "h": make}), budget)
        figures[f"strs {label}: python"] = best_within(lambda: sum(len(make(i)) for i in range(1, n + 1)), budget)
    data = {"items": [{"s": "item %d" % i, "n": i} for i in range(200_000)]}
    for label, source, python in (
        ("count", "$count(items.s)", lambda: len([o["s"] for o in data["items"]])),
        ("list", "items.s", lambda: [o["s"] for o in data["items"]]),
    ):
        e = Expression(source)
        assert e.evaluate(data) == python()
        figures[f"strs {label}: qivra"] = best_within(lambda: e.evaluate(data), budget)
        figures[f"strs {label}: python"] = best_within(python, budget)
    del data
    for label, char, length, n in (("2M é", "é", 2_000_000, 50), ("2M 中", "中", 2_000_000, 50),
                                   ("300 é", "é", 300, 100_000)):
        for kind, c in (("non-ASCII", char), ("ASCII", "a")):
            data = {"items": [{"s": c * (length - 1) + chr(65 + i % 26)} for i in range(n)]}
            assert count.evaluate(data) == n  # the first call, which has the interpreter make the UTF-8
            figures[f"again {label}: {kind}"] = best_within(lambda: count.evaluate(data), budget)
            del data
    exists_binding, exists_result = Expression("$exists($d)"), Expression("$exists($f())")
    whole = Expression("$")
    for n in sizes:
        data = orders(n)
        figures[f"convert {n}: json.dumps"] = best_within(lambda: json.dumps(data), budget)
        figures[f"convert {n}: Document"] = best_within(lambda: Document(data), budget)
        figures[f"convert {n}: binding"] = best_within(lambda: exists_binding.evaluate(None, {"d": data}), budget)
        figures[f"convert {n}: host result"] = best_within(
            lambda: exists_result.evaluate(None, {"f": lambda: data}), budget)
        text = json.dumps(data)
        figures[f"convert {n}: json.loads"] = best_within(lambda: json.loads(text), budget)
        figures[f"convert {n}: from_json"] = best_within(lambda: Document.from_json(text), budget)
        figures[f"convert {n}: loads and dumps"] = best_within(lambda: json.dumps(json.loads(text)), budget)
        figures[f"convert {n}: JSON text"] = best_within(lambda: whole.evaluate_json(text), budget)
    one = Expression("1")

    def thousand(call):
        for _ in range(1000):
            call()

    # A call is too short to time alone: a thousand at a time.
    figures["trivial: plain"] = best_within(lambda: thousand(lambda: one.evaluate()), budget) / 1000
    figures["trivial: timeout"] = best_within(lambda: thousand(lambda: one.evaluate(timeout=10)), budget) / 1000
    figures["build"] = f"{qivra.__file__} ({getattr(_qivra, '_build_type', 'build type not recorded')})"
    return figures


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.3f} us"
    return f"{seconds * 1e3:8.2f} ms" if seconds < 1 else f"{seconds:8.2f} s "


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,200000")
    parser.add_argument("--plan-sizes", default="10000,200000,1000000")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--against", action="append", default=[], metavar="DIR")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    plan_sizes = [int(s) for s in args.plan_sizes.split(",")]
    budget = 0.3 if args.quick else 1.5
    if args.child:
        print(json.dumps(measure(sizes, plan_sizes, budget)))
        return
    builds = [("this", measure(sizes, plan_sizes, budget))]
    builds += figures_of_other_builds(__file__, args.against,
                                      ["--sizes", args.sizes, "--plan-sizes", args.plan_sizes] +
                                      (["--quick"] if args.quick else []))
    for name, figures in builds:
        print(f"{name}: {figures.pop('build')}")
    print()
    # Each row: a figure and the figure it is compared with, for each build, and their ratio.
    rows = []
    for n in sizes:
        rows += [(f"sum {n}", "qivra", "python"), (f"sum, wide {n}", "qivra", "python")]
    for n in sizes:
        rows += [(f"arith {n}", "timeout", "plain"), (f"filter {n}", "timeout", "plain")]
    for n in sizes:
        rows += [(f"back {n}", f"{road}, plans on", f"{road}, plans off") for road in ("position", "keyword", "document")]
    for n in plan_sizes:
        rows += [(f"plan {name} {n}", "qivra", "python") for name in ("filter", "deep path", "projection", "sort")]
        rows += [(f"plan {name} {n}", "timeout", "qivra") for name in ("filter", "deep path", "projection", "sort")]
    rows += [("live str", "live", "document"), ("refs count", "long", "short"), ("refs Document", "long", "short")]
    rows += [(f"strs {name}", "qivra", "python") for name in ("host long", "host short", "count", "list")]
    rows += [(f"again {label}", "non-ASCII", "ASCII") for label in ("2M é", "2M 中", "300 é")]
    for n in sizes:
        rows += [(f"convert {n}", road, "json.dumps") for road in ("Document", "binding", "host result")]
        rows += [(f"convert {n}", "from_json", "json.loads"), (f"convert {n}", "JSON text", "loads and dumps")]
    rows += [("trivial", "timeout", "plain")]
    labels = [f"{name}: {a} / {b}" for name, a, b in rows]
    width = max(map(len, labels))
    print(f"{'':<{width}}" + "".join(f"  {name[-30:]:>30}" for name, _ in builds))
    for label, (name, a, b) in zip(labels, rows):
        line = f"{label:<{width}}"
        for _, figures in builds:
            x, y = figures[f"{name}: {a}"], figures[f"{name}: {b}"]
            stopped = figures.get(f"{name}: {a} stopped")
            line += f"  {fmt(x)} /{fmt(y)} {x / y:5.2f}x" + (f" (stopped: {stopped})" if stopped else "")
        print(line, flush=True)


if __name__ == "__main__":
    main()
