"""Compares the date/time built-ins with Python's datetime on the same instants.

    python3 bench/datetime_bench.py [--count N] [--runs R]

Each case binds N instants (100k by default, milliseconds in the years 1900 to 2100) or their
texts as $xs and evaluates `$map($xs, function($v){ ... })` once per run (the best of R runs, 1 by
default), against a list comprehension over the same values with the datetime module:

- $fromMillis($v) against fromtimestamp(x / 1000, timezone.utc).isoformat(timespec="milliseconds");
- $fromMillis($v, '[FNn], [D1o] [MNn] [Y0001] [h]:[m01] [P]') against strftime("%A, %d %B %Y
  %I:%M %p") of datetimes made beforehand (the conversion from milliseconds is not timed on
  that side; Python has no ordinal day, so its text says "23" where ours says "23rd");
- $toMillis($v) of ISO 8601 texts against fromisoformat(t).timestamp();
- $toMillis($v, '[Y0001]-[M01]-[D01] [H01]:[m01]:[s01]') against strptime(t, "%Y-%m-%d %H:%M:%S")
  (which makes a naive datetime and no number).

The ratio is our time / the peer's (below 1: we are faster); the bound is the ratio to stay under.
"""

import argparse
import random
from datetime import datetime, timezone

from common import best_map, best_of
from qivra import Expression

NAMES = "[FNn], [D1o] [MNn] [Y0001] [h]:[m01] [P]"
FIXED = "[Y0001]-[M01]-[D01] [H01]:[m01]:[s01]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(24)
    n, runs = args.count, args.runs
    millis = [rng.randint(-2208988800000, 4102444799999) for _ in range(n)]
    moments = [datetime.fromtimestamp(x / 1000, timezone.utc) for x in millis]
    iso = Expression("$map($xs, function($v){ $fromMillis($v) })").evaluate(None, bindings={"xs": millis})
    fixed = [m.strftime("%Y-%m-%d %H:%M:%S") for m in moments]

    # Both sides read the same texts back to the same instants.
    assert Expression("$map($xs, function($v){ $toMillis($v) })").evaluate(None, bindings={"xs": iso}) == millis
    assert [round(datetime.fromisoformat(t).timestamp() * 1000) for t in iso[:1000]] == millis[:1000]

    cases = [
        ("fromMillis default", "$fromMillis($v)", millis,
         lambda: [datetime.fromtimestamp(x / 1000, timezone.utc).isoformat(timespec="milliseconds") for x in millis],
         0.5),
        ("fromMillis names", f"$fromMillis($v, '{NAMES}')", millis,
         lambda: [m.strftime("%A, %d %B %Y %I:%M %p") for m in moments], 0.5),
        ("toMillis ISO 8601", "$toMillis($v)", iso,
         lambda: [datetime.fromisoformat(t).timestamp() for t in iso], 2.0),
        ("toMillis by picture", f"$toMillis($v, '{FIXED}')", fixed,
         lambda: [datetime.strptime(t, "%Y-%m-%d %H:%M:%S") for t in fixed], 0.5),
    ]
    print(f"{'case':<22}{'ours ms':>10}{'peer ms':>10}{'ratio':>8}{'bound':>8}")
    for name, body, xs, peer, bound in cases:
        t_ours = best_map(body, xs, runs)
        t_peer = best_of(peer, runs, collect=True)
        print(f"{name:<22}{t_ours * 1e3:>10.1f}{t_peer * 1e3:>10.1f}{t_ours / t_peer:>8.2f}{bound:>8.1f}")


if __name__ == "__main__":
    main()
