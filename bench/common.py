"""What the Python benchmarks share: the generated orders and best-of-N timing.

The scripts run as `python3 bench/<name>.py`, which puts this folder on the import path.
"""

import gc
import json
import os
import subprocess
import sys
import time

from qivra import Expression

CITIES = ["Lyon", "Porto", "Turin", "Graz", "Ghent", "Malmö", "Kraków", "Bilbao", "Cork", "Tartu"]
STATUSES = ["pending", "paid", "shipped", "delivered", "returned"]


def order_head(rng, i, n):
    """The id, status and customer of order `i` of `n`, drawn from `rng` (a random.Random); each
    benchmark adds its own items and totals after them."""
    return {
        "id": f"A-{i:07d}",
        "status": rng.choice(STATUSES),
        "customer": {
            "name": f"Customer {rng.randint(1, n)}",
            "tier": "gold" if rng.random() < 0.2 else "standard",
            "address": {"city": rng.choice(CITIES), "zip": f"{rng.randint(10000, 99999)}"},
        },
    }


def best_of(fn, runs, collect=False):
    """The least time in seconds of `runs` calls of fn, with a garbage collection before each
    call when `collect` is set."""
    times = []
    for _ in range(runs):
        if collect:
            gc.collect()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def best_map(body, xs, runs):
    """The least time of `runs` evaluations of `$map($xs, function($v){ body })` over xs, with a
    garbage collection before each."""
    expression = Expression("$map($xs, function($v){ " + body + " })")
    return best_of(lambda: expression.evaluate(None, bindings={"xs": xs}), runs, collect=True)


def best_within(fn, budget):
    """The least time in seconds of one call of fn over repeated calls, spending about `budget`
    seconds (at least 3 calls, at most 10000)."""
    gc.collect()
    runs, best, spent = 0, float("inf"), 0.0
    while runs < 3 or spent < budget:
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        spent += elapsed
        runs += 1
        if runs >= 10000:
            break
    return best


def figures_of_other_builds(script, others, child_args):
    """Runs `script` again with `--child` and `child_args` once for each folder of `others` (each
    holding another build of the package, which it imports first), every run in its own process,
    and returns [(folder, figures)] from the JSON line each run prints last."""
    here = os.path.dirname(os.path.abspath(__file__))
    builds = []
    for other in others:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(other), here]))
        command = [sys.executable, os.path.abspath(script), "--child", *child_args]
        done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
        builds.append((other, json.loads(done.stdout.splitlines()[-1])))
    return builds
