"""Compares qivra's `evaluate` on live Python data with hand-written Python, jmespath and jq.

    python3 -m pip install jmespath jq && python3 bench/compare.py [--sizes 100,10000,1000000] [--quick]

Each tool runs the same four queries over the same generated order documents (a deep field path,
a filter with a comparison, a projection into new objects, a sort), and a trivial lookup on a small
dict measures the cost of one call. The column "doc" is qivra's `evaluate_document` on the same data
converted once beforehand into a `Document` (the conversion is not timed). The last columns time
the same query spelled otherwise against the plain positional call `evaluate(data)`: the input by
keyword, with `timeout=10`, with a binding in place of its literal (the filter), and through the
Document. Every result is checked against the hand-written Python one before anything is timed.
Times are the best of several runs; ratios compare with qivra (above 1: qivra is faster). jmespath
and jq are skipped when they are not installed.

Measure the build users install, the Release wheel (`pip install .`, or `scripts/wheel` and pip;
`scripts/test` installs a RelWithDebInfo build): the first line names the module measured and its
build type.
"""

import argparse
import gc
import random
import sys

import qivra
from common import best_within, order_head
from qivra import Document, Expression, _qivra

try:
    import jmespath
except ImportError:  # pragma: no cover - optional
    jmespath = None
try:
    import jq
except ImportError:  # pragma: no cover - optional
    jq = None

def make_document(n, seed=42):
    rng = random.Random(seed)
    orders = []
    for i in range(n):
        quantity = rng.randint(1, 5)
        price = round(rng.uniform(2, 400), 2)
        order = order_head(rng, i, n)
        order["item"] = {"sku": f"SKU-{rng.randint(1, 5000)}", "price": price, "quantity": quantity}
        order["total"] = round(price * quantity, 2)
        orders.append(order)
    return {"store": "Northwind", "orders": orders}


def as_list(value):
    """qivra gives a lone match as the value itself; the other tools always give a list."""
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


# name: (qivra, python, jmespath, jq[, (qivra with a binding in place of its literal, bindings)])
QUERIES = {
    "deep path": (
        "orders.customer.address.city",
        lambda d: [o["customer"]["address"]["city"] for o in d["orders"]],
        "orders[].customer.address.city",
        "[.orders[].customer.address.city]",
    ),
    "filter": (
        "orders[total > 1000].id",
        lambda d: [o["id"] for o in d["orders"] if o["total"] > 1000],
        "orders[?total > `1000`].id",
        "[.orders[] | select(.total > 1000) | .id]",
        ("orders[total > $min].id", {"min": 1000}),
    ),
    "projection": (
        'orders.{"id": id, "name": customer.name, "city": customer.address.city, "total": total}',
        lambda d: [
            {"id": o["id"], "name": o["customer"]["name"], "city": o["customer"]["address"]["city"], "total": o["total"]}
            for o in d["orders"]
        ],
        "orders[].{id: id, name: customer.name, city: customer.address.city, total: total}",
        "[.orders[] | {id, name: .customer.name, city: .customer.address.city, total}]",
    ),
    # Every tool sorts stably, so orders of equal total keep their document order.
    "sort": (
        "orders^(total).id",
        lambda d: [o["id"] for o in sorted(d["orders"], key=lambda o: o["total"])],
        "sort_by(orders, &total)[].id",
        "[.orders | sort_by(.total)[] | .id]",
    ),
}


def best_per_call(fn, calls, budget):
    """The best mean time of one call over batches of `calls` calls."""
    def batch():
        for _ in range(calls):
            fn()

    return best_within(batch, budget) / calls


def tools_for(query, doc, document):
    source, python, jmes, jq_program = query[:4]
    expression = Expression(source)
    tools = {
        "qivra": lambda: as_list(expression.evaluate(doc)),
        "python": lambda: python(doc),
        "doc": lambda: as_list(expression.evaluate_document(document)),
        "keyword": lambda: as_list(expression.evaluate(input=doc)),
        "timeout": lambda: as_list(expression.evaluate(doc, timeout=10)),
    }
    if len(query) > 4:
        bound_source, bindings = query[4]
        bound = Expression(bound_source)
        tools["bound"] = lambda: as_list(bound.evaluate(doc, bindings))
    if jmespath is not None:
        compiled = jmespath.compile(jmes)
        tools["jmespath"] = lambda: compiled.search(doc)
    if jq is not None:
        program = jq.compile(jq_program)
        tools["jq"] = lambda: program.input_value(doc).first()
    return tools


def check(name, tools):
    expected = tools["python"]()
    for tool, fn in tools.items():
        got = fn()
        if got != expected:
            sys.exit(f"{tool} gives a different result for {name!r}: {str(got)[:200]} ...")


def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.2f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds:8.2f} s "


def fmt_ratio(a, b):
    return "-" if a is None or b is None else f"{a / b:6.2f}x"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100,10000,1000000", help="numbers of orders, comma-separated")
    parser.add_argument("--quick", action="store_true", help="spend less time per measurement")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    budget = 0.2 if args.quick else 1.0
    build = getattr(_qivra, "_build_type", "build type not recorded")
    print(f"qivra {qivra.__version__}: {qivra.__file__} ({build})")
    if build != "Release":
        print("note: not the Release build that users install; its figures may differ")
    print()

    others = (["jmespath"] if jmespath else []) + (["jq"] if jq else [])
    # The same query spelled otherwise: the input by keyword, a timeout, a binding in place of the
    # literal, a Document; each against the plain positional call.
    spellings = ["keyword", "timeout", "bound", "doc"]
    tool_names = ["qivra", "python", "doc"] + others
    header = f"{'orders':>8}  {'query':<11}" + "".join(f"{t:>12}" for t in tool_names)
    header += f"  {'qivra/python':>12}  {'doc/python':>10}" + "".join(f"  {t + '/qivra':>14}" for t in others)
    header += "".join(f"  {t + '/qivra':>13}" for t in spellings)
    print(header)
    print("-" * len(header))

    for n in sizes:
        doc = make_document(n)
        document = Document(doc)
        for name, query in QUERIES.items():
            tools = tools_for(query, doc, document)
            check(name, tools)
            times = {t: best_within(fn, budget) for t, fn in tools.items()}
            line = f"{n:>8}  {name:<11}" + "".join(f"{fmt_time(times.get(t)):>12}" for t in tool_names)
            line += f"  {fmt_ratio(times['qivra'], times['python']):>12}"
            line += f"  {fmt_ratio(times['doc'], times['python']):>10}"
            line += "".join(f"  {fmt_ratio(times.get(t), times['qivra']):>14}" for t in others)
            line += "".join(f"  {fmt_ratio(times.get(t), times['qivra']):>13}" for t in spellings)
            print(line, flush=True)
        del doc, document
        gc.collect()

    # The cost of one call: a trivial lookup on a small dict.
    small = {"a": 1, "b": 2}
    trivial = Expression("a")
    small_document = Document(small)
    calls = {
        "qivra": lambda: trivial.evaluate(small),
        "python": lambda: small["a"],
        "doc": lambda: trivial.evaluate_document(small_document),
    }
    if jmespath is not None:
        compiled = jmespath.compile("a")
        calls["jmespath"] = lambda: compiled.search(small)
    if jq is not None:
        program = jq.compile(".a")
        calls["jq"] = lambda: program.input_value(small).first()
    per_call = {t: best_per_call(fn, 1000, budget) for t, fn in calls.items()}
    print()
    print("one call of `a` on a two-key dict: " + ", ".join(f"{t} {fmt_time(s).strip()}" for t, s in per_call.items()))


if __name__ == "__main__":
    main()
