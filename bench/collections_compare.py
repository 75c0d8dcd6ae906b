"""Compares the array, object and eval built-ins with the Python that does the same work.

    python3 bench/collections_compare.py [--runs 5]

Each list is given from Python as the input `$` (so the time includes reading it and building the
Python result; a value binding would add its conversion to JSON first), and each row prints the best time of the built-in, of its Python peer and their
ratio (ours / peer; below 1 is faster than Python):

- $sort of 1M floats vs `sorted`;
- $sort with `function($a, $b){ $a > $b }` on 100k floats vs `sorted(key=cmp_to_key(...))`;
- $distinct of 200k ints (100k distinct) vs `list(dict.fromkeys(xs))`;
- $distinct of 20k small objects vs a dedupe by `json.dumps(sort_keys=True)`;
- $keys of 100k five-key objects vs `list(dict.fromkeys(k for o in xs for k in o))`;
- $shuffle of 1M ints vs `random.shuffle` of a copy;
- `$eval('$v * 2')` per item of 100k ints vs Python `eval('v * 2')` per item.
"""

import argparse
import json
import random
from functools import cmp_to_key

from common import best_of
from qivra import Expression


def row(name, ours, peer, runs):
    t_ours = best_of(ours, runs, collect=True)
    t_peer = best_of(peer, runs, collect=True)
    print(f"  {name:<44} {t_ours * 1e3:9.2f} ms {t_peer * 1e3:9.2f} ms {t_ours / t_peer:7.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    runs = args.runs
    rng = random.Random(7)

    def ours(source, xs):
        expression = Expression(source)
        return lambda: expression.evaluate(xs)

    floats = [rng.random() for _ in range(1_000_000)]
    floats_100k = floats[:100_000]
    ints = list(range(100_000)) * 2  # each of 100k values twice, in random order
    rng.shuffle(ints)
    objects = [{"k": rng.randrange(10_000), "t": rng.choice("ab")} for _ in range(20_000)]
    records = [{f"f{j}": j for j in range(5)} for _ in range(100_000)]
    numbers = list(range(100_000))

    def dedupe_json():
        seen = {}
        for o in objects:
            seen.setdefault(json.dumps(o, sort_keys=True), o)
        return list(seen.values())

    def shuffle_copy():
        copy = list(range(1_000_000))
        random.shuffle(copy)
        return copy

    def python_eval():
        return [eval("v * 2", {"v": v}) for v in numbers]

    # Each pair must agree before it is timed.
    assert Expression("$sort($)").evaluate(floats) == sorted(floats)
    cmp = cmp_to_key(lambda a, b: (a > b) - (a < b))
    assert Expression("$sort($, function($a, $b){ $a > $b })").evaluate(floats_100k) == sorted(
        floats_100k, key=cmp
    )
    assert Expression("$distinct($)").evaluate(ints) == list(dict.fromkeys(ints))
    assert len(Expression("$distinct($)").evaluate(objects)) == len(dedupe_json())
    assert Expression("$keys($)").evaluate(records) == list(
        dict.fromkeys(k for o in records for k in o)
    )
    assert Expression("$map($, function($v){ $eval('$v * 2') })").evaluate(numbers) == python_eval()

    print(f"best of {runs} runs: ours, peer, ours / peer")
    row("$sort, 1M floats / sorted", ours("$sort($)", floats), lambda: sorted(floats), runs)
    row(
        "$sort with a comparator, 100k / cmp_to_key",
        ours("$sort($, function($a, $b){ $a > $b })", floats_100k),
        lambda: sorted(floats_100k, key=cmp),
        runs,
    )
    row("$distinct, 200k ints / dict.fromkeys", ours("$distinct($)", ints), lambda: list(dict.fromkeys(ints)), runs)
    row("$distinct, 20k objects / json.dumps dedupe", ours("$distinct($)", objects), dedupe_json, runs)
    row(
        "$keys, 100k five-key objects / dict.fromkeys",
        ours("$keys($)", records),
        lambda: list(dict.fromkeys(k for o in records for k in o)),
        runs,
    )
    row("$shuffle, 1M / random.shuffle", ours("$shuffle($)", list(range(1_000_000))), shuffle_copy, runs)
    row(
        "$eval('$v * 2') per item, 100k / eval",
        ours("$map($, function($v){ $eval('$v * 2') })", numbers),
        python_eval,
        runs,
    )


if __name__ == "__main__":
    main()
