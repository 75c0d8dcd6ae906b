"""Compares the string built-ins with Python's own string operations.

    python3 bench/strings_compare.py [--passes N]

$s is bound to 1 MB of generated ASCII prose with dates (and, for case mapping, a variant mixing
Latin, Greek and Cyrillic words); each case evaluates one built-in over it and times the same work
done by Python: str.upper/lower, str.replace, str.split, re.sub, base64 and urllib.parse. Ratios
are ours / Python's (below 1: qivra is faster); each time includes handing $s over once. The last
line replaces every run of digits in 4 MB and in 1 MB and shows the ratio of the two (linear: 4).
"""

import argparse
import base64
import random
import re
import urllib.parse

from common import best_of
from qivra import Expression

WORDS = ("the quick brown fox jumps over lazy dog while seven ancient rivers carry "
         "silver boats past quiet harbours on").split()
MIXED = WORDS + ("Straße Ärger Ελλάδα ΟΔΟΣ καλημέρα Москва Привет учебник").split()


def prose(size, words, seed=7):
    rng = random.Random(seed)
    out, n = [], 0
    while n < size:
        w = rng.choice(words) if rng.random() > 0.1 else "%04d-%02d-%02d" % (
            rng.randint(1900, 2099), rng.randint(1, 12), rng.randint(1, 28))
        out.append(w)
        n += len(w.encode()) + 1
    return " ".join(out)



def case(name, expr, s, python, passes):
    e = Expression(expr)
    ours = best_of(lambda: e.evaluate(None, bindings={"s": s}), passes)
    theirs = best_of(lambda: python(s), passes)
    print("%-44s ours %8.2f ms  python %8.2f ms  ratio %5.2f" % (name, ours * 1e3, theirs * 1e3, ours / theirs))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--passes", type=int, default=1)
    passes = ap.parse_args().passes
    ascii_text = prose(1 << 20, WORDS)
    mixed = prose(1 << 20, MIXED)
    b64 = base64.b64encode(ascii_text.encode("latin-1")).decode()
    quoted = urllib.parse.quote(mixed, safe="-_.!~*'()")
    case("$uppercase ASCII", "$uppercase($s)", ascii_text, str.upper, passes)
    case("$lowercase ASCII", "$lowercase($s)", ascii_text, str.lower, passes)
    case("$uppercase mixed", "$uppercase($s)", mixed, str.upper, passes)
    case("$lowercase mixed", "$lowercase($s)", mixed, str.lower, passes)
    case("$replace($s, 'fox', 'cat')", "$replace($s, 'fox', 'cat')", ascii_text,
         lambda s: s.replace("fox", "cat"), passes)
    case("$split($s, ' ')", "$split($s, ' ')", ascii_text, lambda s: s.split(" "), passes)
    case("$replace($s, /\\d+/, '#')", "$replace($s, /\\d+/, '#')", ascii_text,
         lambda s: re.sub(r"\d+", "#", s), passes)
    case("$base64encode", "$base64encode($s)", ascii_text,
         lambda s: base64.b64encode(s.encode("latin-1")).decode(), passes)
    case("$base64decode", "$base64decode($s)", b64,
         lambda s: base64.b64decode(s).decode("latin-1"), passes)
    case("$encodeUrlComponent mixed", "$encodeUrlComponent($s)", mixed,
         lambda s: urllib.parse.quote(s, safe="-_.!~*'()"), passes)
    case("$decodeUrlComponent mixed", "$decodeUrlComponent($s)", quoted, urllib.parse.unquote, passes)

    e = Expression("$replace($s, /\\d+/, '#')")
    big = prose(4 << 20, WORDS)
    one = big[: 1 << 20]
    t4 = best_of(lambda: e.evaluate(None, bindings={"s": big}), passes)
    t1 = best_of(lambda: e.evaluate(None, bindings={"s": one}), passes)
    print("regex replacements: 4 MB %.1f ms, 1 MB %.1f ms, ratio %.2f (%d and %d matches)" % (
        t4 * 1e3, t1 * 1e3, t4 / t1, len(re.findall(r"\d+", big)), len(re.findall(r"\d+", one))))


if __name__ == "__main__":
    main()
