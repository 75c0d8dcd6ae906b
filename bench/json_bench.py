"""Measures qivra on JSON text and on pre-converted documents.

    python3 -m pip install orjson jq && python3 bench/json_bench.py [--mb 100] [--runs 5] [--calls 8]

Three parts, over one generated order book of about `--mb` megabytes of JSON text:

1. A narrow query (`orders.total`) over the text: `Expression.evaluate_json`, which skips every
   field the query does not read, against `orjson.loads` alone, `json.loads` alone, `orjson.loads`
   followed by `Expression.evaluate`, and jq (the `jq` Python binding) on the same text. Reported
   in MB of JSON text per second; the cyclic garbage collector is off while anything is timed.
2. `evaluate_json` and `evaluate_document` from 1, 2 and 4 threads at once, each thread making
   `--calls` calls: the calls per second, and the factor over one thread. Both release the
   interpreter lock while they parse and evaluate, so the factor should approach the thread count
   on a machine with that many idle cores.
3. `evaluate_document` against a `Document` converted beforehand against `evaluate` on the same
   data as Python objects, for a few queries over a tenth of the text.

Every result is checked against the others before anything is timed. Times are the best of
`--runs` runs. orjson and jq are skipped when they are not installed.
"""

import argparse
import gc
import json
import random
import threading
import time

from common import best_of, order_head
from qivra import Document, Expression

try:
    import orjson
except ImportError:  # pragma: no cover - optional
    orjson = None
try:
    import jq
except ImportError:  # pragma: no cover - optional
    jq = None

# About the JSON text of one order made below.
ORDER_BYTES = 320


def make_document(n, seed=42):
    rng = random.Random(seed)
    orders = []
    for i in range(n):
        items = [
            {
                "sku": f"SKU-{rng.randint(1, 5000)}",
                "price": round(rng.uniform(2, 400), 2),
                "quantity": rng.randint(1, 5),
            }
            for _ in range(rng.randint(1, 4))
        ]
        order = order_head(rng, i, n)
        order["items"] = items
        order["note"] = "handle with care" if rng.random() < 0.1 else ""
        order["total"] = round(sum(it["price"] * it["quantity"] for it in items), 2)
        orders.append(order)
    return {"store": "Northwind", "currency": "EUR", "orders": orders}


def threaded(fn, threads, calls):
    """Calls per second of `threads` threads, each calling `fn` `calls` times, all started together."""
    barrier = threading.Barrier(threads + 1)

    def work():
        barrier.wait()
        for _ in range(calls):
            fn()

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    return threads * calls / (time.perf_counter() - start)


def report(name, seconds, megabytes, reference=None):
    line = f"  {name:34s} {seconds * 1000:9.1f} ms {megabytes / seconds:9.1f} MB/s"
    if reference is not None:
        line += f"   qivra {seconds / reference:6.1f}x faster"
    print(line)


def text_part(text, runs):
    megabytes = len(text.encode()) / 1e6
    query = Expression("orders.total")
    expected = [o["total"] for o in json.loads(text)["orders"]]
    assert json.loads(query.evaluate_json(text)) == expected
    candidates = [("json.loads", lambda: json.loads(text))]
    if orjson is not None:
        assert query.evaluate(orjson.loads(text)) == expected
        candidates.insert(0, ("orjson.loads", lambda: orjson.loads(text)))
        candidates.append(("orjson.loads + evaluate", lambda: query.evaluate(orjson.loads(text))))
    if jq is not None:
        program = jq.compile("[.orders[].total]")
        assert program.input_text(text).first() == expected
        candidates.append(("jq [.orders[].total]", lambda: program.input_text(text).first()))

    print(f"1. `orders.total` over {megabytes:.1f} MB of JSON text ({len(expected)} orders)")
    qivra_time = best_of(lambda: query.evaluate_json(text), runs)
    report("evaluate_json", qivra_time, megabytes)
    for name, fn in candidates:
        report(name, best_of(fn, runs), megabytes, qivra_time)


def thread_part(text, calls):
    json_query = Expression("orders.total")
    document_query = Expression("$sum(orders.items.(price * quantity))")
    # The document keeps only what the query reads, so each thread's copy stays small.
    document = Document.from_json(text, read=document_query.reads()["input"])
    expected = document_query.evaluate(json.loads(text))
    assert document_query.evaluate_document(document) == expected

    print(f"2. Calls per second from several threads (each thread makes {calls} calls)")
    for name, fn in [
        ("evaluate_json `orders.total`", lambda: json_query.evaluate_json(text)),
        ("evaluate_document `$sum(...)`", lambda: document_query.evaluate_document(document)),
    ]:
        threaded(fn, 4, 1)  # every thread's first call converts the document
        one = None
        for threads in (1, 2, 4):
            rate = threaded(fn, threads, calls)
            one = one or rate
            print(f"  {name:34s} {threads} thread{'s' if threads > 1 else ' '} {rate:9.1f}/s   x{rate / one:.2f}")


def document_part(text, runs):
    data = json.loads(text)
    megabytes = len(text.encode()) / 1e6
    document = Document(data)
    queries = [
        "orders.total",
        "orders[status = 'paid' and total > 500].id",
        "$sum(orders.items.(price * quantity))",
        "orders.{'id': id, 'city': customer.address.city}",
    ]
    print(f"3. evaluate_document on a converted Document vs evaluate on Python objects ({megabytes:.1f} MB)")
    for source in queries:
        e = Expression(source)
        assert e.evaluate_document(document) == e.evaluate(data), source
        document_time = best_of(lambda: e.evaluate_document(document), runs)
        python_time = best_of(lambda: e.evaluate(data), runs)
        print(
            f"  {source:52s} document {document_time * 1000:8.2f} ms   "
            f"Python objects {python_time * 1000:8.2f} ms   x{python_time / document_time:.2f}"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=100, help="size of the JSON text in MB")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--calls", type=int, default=8, help="calls per thread in part 2")
    args = parser.parse_args()

    text = json.dumps(make_document(max(1, int(args.mb * 1e6 / ORDER_BYTES))))
    gc.collect()
    gc.disable()
    text_part(text, args.runs)
    thread_part(text, args.calls)
    small = json.dumps(make_document(max(1, int(args.mb * 1e5 / ORDER_BYTES)), seed=7))
    document_part(small, args.runs)


if __name__ == "__main__":
    main()
