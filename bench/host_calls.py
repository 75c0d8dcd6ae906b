"""Measures the cost of calling a Python function from an expression.

    python3 bench/host_calls.py [--items 100000] [--runs 7]

`$map` over N integers calls a trivial Python function (`lambda x: x`) once per item. The same map
with a lambda written in the expression language gives the cost of everything but the host call,
and a plain Python loop calling the same lambda gives the cost of the Python call itself; what is
left is the overhead of crossing from an evaluation into Python and back (converting the argument
and the result, marking the call, attaching). Times are the best of several runs, per item.
"""

import argparse

from common import best_of
from qivra import Expression


def best(fn, runs):
    """The least time in nanoseconds of `runs` calls, each after a garbage collection."""
    return best_of(fn, runs, collect=True) * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    n, runs = args.items, args.runs

    items = list(range(n))
    identity = lambda x: x  # noqa: E731
    host = Expression("$map($, $f)")
    host.register_function("f", identity)
    native = Expression("$map($, function($x) { $x })")
    assert host.evaluate(items) == items == native.evaluate(items)

    def python_loop():
        f = identity
        for x in items:
            f(x)

    with_host = best(lambda: host.evaluate(items), runs) / n
    in_language = best(lambda: native.evaluate(items), runs) / n
    python_call = best(python_loop, runs) / n
    overhead = with_host - in_language - python_call
    print(f"items: {n}, best of {runs} runs, per item")
    print(f"  $map with a Python function      {with_host:8.1f} ns")
    print(f"  $map with an expression lambda   {in_language:8.1f} ns")
    print(f"  Python loop calling the lambda   {python_call:8.1f} ns")
    print(f"  host call overhead               {overhead:8.1f} ns")


if __name__ == "__main__":
    main()
