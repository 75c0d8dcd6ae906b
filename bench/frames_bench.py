"""Bindings and $eval in loops: what one evaluation pays for the frames its bindings make and for
the texts it compiles.

    python3 bench/frames_bench.py [--steps 200000] [--quick] [--against DIR ...]

Measure the build users install, the Release wheel (`pip install .`, or `scripts/wheel` and pip):
the first lines name the module measured and its build type. With `--against DIR` (a folder
holding another build of the package, such as an unpacked wheel of an earlier commit), every case
is also measured with that build, in its own process, and printed beside this one's with the
ratio (above 1: this build is faster). Times are the best of several runs.

- "focus": a focus binding of an object at every step (a frame each).
- "block": a block binding an array at every step (a scope each).
- "calls": a function applied to an array at every step (a call's scope each).
- "self": a function bound in the scope it closes over, made and applied at every step.
- "tail": a tail-recursive function that binds an array at every call.
- "eval same": the same text evaluated at every step (compiled once).
- "eval constant": the same, a text with a constant part.
- "eval cycle": 20 texts in turn.
- "eval new": a new text at every step (each compiled).
- "eval function": a function made by the same text at every step, applied.
"""

import argparse
import json

import qivra
from common import best_within, figures_of_other_builds
from qivra import Expression, _qivra

CASES = {
    "focus": ("$count(l@$v.$v.a)", lambda n: {"l": [{"a": i} for i in range(n)]}),
    "block": ("$sum([1..{n}].($a := [$, 1]; $a[0]))", None),
    "calls": ("($f := function($a){ $a[0] }; $sum([1..{n}].$f([$])))", None),
    "self": ("$sum([1..{n}].(($f := function($a){ $a[0] }; $f([$]))))", None),
    "tail": ("($f := function($n, $a){ $n = 0 ? $a[0] : $f($n - 1, [$n]) }; $f({n}, [0]))", None),
    "eval same": ("$sum([1..{n}].$eval('$ * 2'))", None),
    "eval constant": ("$sum([1..{n}].$eval('[10, 20, 30][1] + $'))", None),
    "eval cycle": ("$sum([1..{n}].$eval($string($ % 20) & ' + 1'))", None),
    "eval new": ("$sum([1..{n}].$eval($string($) & ' + 1'))", None),
    "eval function": ("$sum([1..{n}].$eval('function($x){ $x + 1 }')($))", None),
}


def measure(steps, budget):
    figures = {}
    for name, (text, make) in CASES.items():
        n = steps // 10 if name.startswith("eval new") else steps
        expression = Expression(text.replace("{n}", str(n)))
        data = make(n) if make else None
        figures[name] = best_within(lambda: expression.evaluate(data), budget)
    figures["build"] = f"{qivra.__file__} ({getattr(_qivra, '_build_type', 'build type not recorded')})"
    return figures


def fmt(seconds):
    return f"{seconds * 1e3:9.2f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=200000)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--against", action="append", default=[], metavar="DIR")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    budget = 0.3 if args.quick else 2.0
    if args.child:
        print(json.dumps(measure(args.steps, budget)))
        return
    builds = [("this", measure(args.steps, budget))]
    builds += figures_of_other_builds(__file__, args.against,
                                      ["--steps", str(args.steps)] + (["--quick"] if args.quick else []))
    for name, figures in builds:
        print(f"{name}: {figures.pop('build')}")
    print(f"\n{args.steps} steps (eval new: {args.steps // 10})")
    print(f"{'':<14}" + "".join(f"  {name[-24:]:>24}" for name, _ in builds) +
          ("  ratio" if len(builds) > 1 else ""))
    for case in CASES:
        line = f"{case:<14}" + "".join(f"  {fmt(figures[case]):>24}" for _, figures in builds)
        if len(builds) > 1:
            line += "  " + "  ".join(f"{figures[case] / builds[0][1][case]:5.2f}" for _, figures in builds[1:])
        print(line)


if __name__ == "__main__":
    main()
