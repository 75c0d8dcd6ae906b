"""Compares number and integer pictures with what Python offers for the same texts.

    python3 bench/pictures_compare.py [--count N] [--runs R]

Each case binds N values (100k by default) as $xs and evaluates `$map($xs, function($v){ ... })`
once per run (the best of R runs, 1 by default), against a list comprehension over the same
values: format(x, ',.2f') and format(x, '.3e') for $formatNumber, format(n, ',d') for
$formatInteger, int(t.replace(',', '')) for $parseInteger, and num2words and roman.toRoman for
words and roman numerals when those packages are installed (else those rows are skipped). The
ratio is our time / the peer's (below 1: we are faster). The last row is the time per text of
reading English words with $parseInteger, which has no peer.
"""

import argparse
import random

from common import best_map, best_of
from qivra import Expression

try:
    from num2words import num2words
except ImportError:  # pragma: no cover - optional
    num2words = None
try:
    import roman
except ImportError:  # pragma: no cover - optional
    roman = None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(23)
    n, runs = args.count, args.runs
    floats = [rng.uniform(-1e6, 1e6) for _ in range(n)]
    ints = [rng.randint(0, 10**9) for _ in range(n)]
    small = [rng.randint(1, 3999) for _ in range(n)]
    grouped = [format(i, ",d") for i in ints]
    words = Expression("$map($xs, function($v){ $formatInteger($v, 'w') })").evaluate(
        None, bindings={"xs": ints})

    cases = [
        ("formatNumber '#,##0.00'", "$formatNumber($v, '#,##0.00')", floats,
         lambda: [format(x, ",.2f") for x in floats], 1.5),
        ("formatNumber '0.000e0'", "$formatNumber($v, '0.000e0')", floats,
         lambda: [format(x, ".3e") for x in floats], 1.5),
        ("formatInteger '#,##0'", "$formatInteger($v, '#,##0')", ints,
         lambda: [format(i, ",d") for i in ints], 2.0),
        ("formatInteger 'w'", "$formatInteger($v, 'w')", ints,
         (lambda: [num2words(i) for i in ints]) if num2words else None, 0.5),
        ("formatInteger 'I'", "$formatInteger($v, 'I')", small,
         (lambda: [roman.toRoman(i) for i in small]) if roman else None, 0.5),
        ("parseInteger '#,##0'", "$parseInteger($v, '#,##0')", grouped,
         lambda: [int(t.replace(",", "")) for t in grouped], 3.0),
    ]
    print(f"{'case':<26}{'ours ms':>10}{'peer ms':>10}{'ratio':>8}{'bound':>8}")
    for name, body, xs, peer, bound in cases:
        t_ours = best_map(body, xs, runs)
        if peer is None:
            print(f"{name:<26}{t_ours * 1e3:>10.1f}{'-':>10}{'-':>8}{bound:>8.1f}  (peer not installed)")
            continue
        t_peer = best_of(peer, runs, collect=True)
        print(f"{name:<26}{t_ours * 1e3:>10.1f}{t_peer * 1e3:>10.1f}{t_ours / t_peer:>8.2f}{bound:>8.1f}")
    t_words = best_map("$parseInteger($v, 'w')", words, runs)
    print(f"{'parseInteger w, per text':<26}{t_words / n * 1e6:>10.2f} µs (bound 2 µs)")


if __name__ == "__main__":
    main()
