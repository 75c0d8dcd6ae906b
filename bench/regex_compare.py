"""Compares the regex engine with Python's re (and the regex module when installed).

    python3 bench/regex_compare.py [path/to/regex_engine_bench] [--passes N] [--road-only]

Runs the C++ bench binary (found under build/ when no path is given), which searches 10 MB of
generated prose with each case's pattern and reports its times; the same text (written by the
binary) is searched here with re.finditer, and the match counts must agree. Compiling is compared
with re.compile after re.purge(). Ratios are their time / ours (above 1: the engine is faster).

Then, when the qivra package is installed, the road through Expression.evaluate (the subject
bound as $s, so each call also hands the text over): one search through 1 MB of the prose for a
word found only at its end, against re.search; one small search (/a/("xa")) per call; every
match of \d+ in 1 MB walked by "next" in a tail-recursive lambda, against re.findall, and on
half the text to show it linear; and the first and the walk again with timeout=60, against no
timeout. With --road-only the engine cases are not run.
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

from common import best_of

try:
    import regex as regex_module
except ImportError:  # pragma: no cover - optional
    regex_module = None


def find_binary():
    here = os.path.dirname(os.path.abspath(__file__))
    hits = sorted(glob.glob(os.path.join(here, "..", "build", "*", "bench", "regex_engine_bench")),
                  key=os.path.getmtime, reverse=True)
    if not hits:
        sys.exit("regex_engine_bench not found under build/; pass its path")
    return hits[0]



def py_flags(mod, letters):
    f = 0
    if "i" in letters:
        f |= mod.IGNORECASE
    if "m" in letters:
        f |= mod.MULTILINE
    if "s" in letters:
        f |= mod.DOTALL
    return f


# The walk of every match by "next": a tail call per match, so it runs in constant stack.
WALK = "($walk := function($m, $n){ $m ? $walk($m.next(), $n + 1) : $n }; $walk(/\\d+/($s), 0))"


def evaluate_road(prose, passes, mods):
    """The road through Expression.evaluate against re (and regex): prints one line per case."""
    try:
        from qivra import Expression
    except ImportError:
        print("road through evaluate: the qivra package is not installed")
        return
    mb = 1_000_000
    # The word only at the end, so every search reads the whole megabyte.
    tail = prose[:mb].replace("Holmes", "Holmez")[: mb - 6] + "Holmes"
    text = prose[:mb]
    print(f"{'road through evaluate':<22}{'ours ms':>10}" + "".join(f"{n + ' ms':>12}{n + ' ratio':>12}" for n, _ in mods))

    def row(name, ours, theirs):
        line = f"{name:<22}{ours * 1e3:>10.3f}"
        for t in theirs:
            line += f"{t * 1e3:>12.3f}{t / ours:>12.2f}"
        print(line)

    find = Expression("/Holmes/($s).start")
    assert find.evaluate(bindings={"s": tail}) == mb - 6
    ours = best_of(lambda: find.evaluate(bindings={"s": tail}), passes * 5)
    ours_timeout = best_of(lambda: find.evaluate(bindings={"s": tail}, timeout=60), passes * 5)
    row("one search, 1 MB", ours, [best_of(lambda m=m: m.search("Holmes", tail), passes * 5) for _, m in mods])

    walk = Expression(WALK)
    n = walk.evaluate(bindings={"s": text})
    assert n == len(re.findall(r"\d+", text)), n
    ours_walk = best_of(lambda: walk.evaluate(bindings={"s": text}), passes)
    walk_timeout = best_of(lambda: walk.evaluate(bindings={"s": text}, timeout=60), passes)
    row(f"next walk, {n} matches", ours_walk, [best_of(lambda m=m: m.findall(r"\d+", text), passes) for _, m in mods])
    half = text[: mb // 2]
    ours_half = best_of(lambda: walk.evaluate(bindings={"s": half}), passes)
    print(f"next walk over 0.5 MB: {ours_half * 1e3:.3f} ms; 1 MB / 0.5 MB = {ours_walk / ours_half:.2f}")

    small = Expression('/a/("xa")')
    calls = 100_000
    per_call = best_of(lambda: [small.evaluate() for _ in range(calls)], passes) / calls
    print(f"/a/(\"xa\") per call: {per_call * 1e6:.2f} us")
    print(f"timeout=60 / none: one search {ours_timeout / ours:.3f}, next walk {walk_timeout / ours_walk:.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--passes", type=int, default=3)
    ap.add_argument("--road-only", action="store_true")
    args = ap.parse_args()
    binary = args.binary or find_binary()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "prose.txt")
        # The binary writes the prose (and runs its cases, not shown with --road-only).
        out = subprocess.run([binary, "--dump", path, str(args.passes)], check=True, capture_output=True,
                             text=True).stdout
        with open(path, encoding="utf-8") as f:
            prose = f.read()
    mods = [("re", re)] + ([("regex", regex_module)] if regex_module else [])
    if args.road_only:
        evaluate_road(prose, args.passes, mods)
        return
    subjects = {"prose": prose, "x20": "x" * 20}
    print(f"{'case':<22}{'ours ms':>10}" + "".join(f"{name + ' ms':>12}{name + ' ratio':>12}" for name, _ in mods))
    patterns = []
    for line in out.splitlines():
        parts = line.split("\t")
        if parts[0] == "case":
            _, name, pattern, flags, subject, count, secs = parts
            patterns.append((pattern, flags))
            ours = float(secs)
            row = f"{name:<22}{ours * 1e3:>10.2f}"
            for mname, mod in mods:
                rx = mod.compile(pattern, py_flags(mod, flags))
                text = subjects[subject]
                n = 0

                def run():
                    nonlocal n
                    n = sum(1 for _ in rx.finditer(text))

                t = best_of(run, args.passes)
                if n != int(count):
                    print(f"  ({mname} found {n} matches, the engine {count})")
                row += f"{t * 1e3:>12.2f}{t / ours:>12.2f}"
            print(row)
        elif parts[0] == "compile":
            ours = float(parts[1])
            row = f"{'compiling (all)':<22}{ours * 1e6:>8.2f}us"
            for mname, mod in mods:
                def comp():
                    for p, fl in patterns:
                        mod.purge()
                        mod.compile(p, py_flags(mod, fl))

                rounds = 50
                t = best_of(lambda: [comp() for _ in range(rounds)], args.passes) / rounds
                row += f"{t * 1e6:>10.2f}us{t / ours:>12.2f}"
            print(row)
        elif parts[0] == "hooked":
            _, name, plain, hooked = parts
            print(f"hook never stopping, {name}: plain {float(plain) * 1e3:.2f} ms, hooked "
                  f"{float(hooked) * 1e3:.2f} ms ({(float(hooked) / float(plain) - 1) * 100:+.1f} %)")
    evaluate_road(prose, args.passes, mods)


if __name__ == "__main__":
    main()
