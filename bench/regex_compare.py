"""Compares the regex engine with Python's re (and the regex module when installed).

    python3 bench/regex_compare.py [path/to/regex_engine_bench] [--passes N]

Runs the C++ bench binary (found under build/ when no path is given), which searches 10 MB of
generated prose with each case's pattern and reports its times; the same text (written by the
binary) is searched here with re.finditer, and the match counts must agree. Compiling is compared
with re.compile after re.purge(). Ratios are their time / ours (above 1: the engine is faster).
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile
import time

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


def best(passes, f):
    b = float("inf")
    for _ in range(passes):
        t0 = time.perf_counter()
        f()
        b = min(b, time.perf_counter() - t0)
    return b


def py_flags(mod, letters):
    f = 0
    if "i" in letters:
        f |= mod.IGNORECASE
    if "m" in letters:
        f |= mod.MULTILINE
    if "s" in letters:
        f |= mod.DOTALL
    return f


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--passes", type=int, default=3)
    args = ap.parse_args()
    binary = args.binary or find_binary()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "prose.txt")
        out = subprocess.run([binary, "--dump", path, str(args.passes)], check=True, capture_output=True,
                             text=True).stdout
        with open(path, encoding="utf-8") as f:
            prose = f.read()
    subjects = {"prose": prose, "x20": "x" * 20}
    mods = [("re", re)] + ([("regex", regex_module)] if regex_module else [])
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

                t = best(args.passes, run)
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
                t = best(args.passes, lambda: [comp() for _ in range(rounds)]) / rounds
                row += f"{t * 1e6:>10.2f}us{t / ours:>12.2f}"
            print(row)
        elif parts[0] == "hooked":
            _, name, plain, hooked = parts
            print(f"hook never stopping, {name}: plain {float(plain) * 1e3:.2f} ms, hooked "
                  f"{float(hooked) * 1e3:.2f} ms ({(float(hooked) / float(plain) - 1) * 100:+.1f} %)")


if __name__ == "__main__":
    main()
