"""Measures Expression.evaluate_with_audit against a plain evaluation of the same query.

    python3 bench/audit_bench.py

10,000 orders (about 1.5 MB of JSON), «orders[total > 100 and status = "open"].id». The reference P
is `evaluate` plus `json.dumps(input, separators=(",", ":"))` in the same run (an audited
evaluation converts its input whole and hashes its JSON text); each level's time is printed as a
multiple of P, against the bounds 1.5 ("off"), 2.5 ("decisions") and 4 ("full"). A second line
compares, at "full", an array constructor of 10,000 string literals "é" with the same of "e": the
spans of non-ASCII text are rewritten to characters in one pass, within 1.5 times the ASCII time.
"""

import json
import random

from common import best_within
from qivra import Expression

BOUNDS = {"off": 1.5, "decisions": 2.5, "full": 4.0}


def orders(n, seed=7):
    rng = random.Random(seed)
    return {"orders": [{"id": i, "customer": f"customer-{rng.randrange(1000)}",
                        "status": rng.choice(["open", "closed", "held"]),
                        "total": round(rng.uniform(1, 500), 2),
                        "lines": [{"sku": f"sku-{rng.randrange(100)}", "qty": rng.randrange(1, 5)},
                                  {"sku": f"sku-{rng.randrange(100)}", "qty": rng.randrange(1, 5)}]}
                       for i in range(n)]}


def main():
    data = orders(10_000)
    print(f"input: {len(json.dumps(data, separators=(',', ':'))) / 1e6:.2f} MB of JSON")
    e = Expression('orders[total > 100 and status = "open"].id')

    def plain():
        e.evaluate(data)
        json.dumps(data, separators=(",", ":"))

    p = best_within(plain, 2.0)
    print(f"P (evaluate + json.dumps): {p * 1e3:.2f} ms")
    for level, bound in BOUNDS.items():
        t = best_within(lambda: e.evaluate_with_audit(data, level=level), 2.0)
        print(f"{level:>9}: {t * 1e3:8.2f} ms = {t / p:.2f} P (bound {bound} P)")

    wide = Expression("[" + ",".join(['"é"'] * 10_000) + "]")
    narrow = Expression("[" + ",".join(['"e"'] * 10_000) + "]")
    tw = best_within(lambda: wide.evaluate_with_audit(level="full"), 1.0)
    tn = best_within(lambda: narrow.evaluate_with_audit(level="full"), 1.0)
    print(f"10,000 literals at full: 'é' {tw * 1e3:.2f} ms, 'e' {tn * 1e3:.2f} ms, ratio {tw / tn:.2f} (bound 1.5)")


if __name__ == "__main__":
    main()
