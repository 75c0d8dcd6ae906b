#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into a folder, one subfolder per target:
  json/        the JSON conformance files and every input of the case tables
  expression/  every case of the tables as its expression, a NUL byte and its input's JSON text;
               and long texts (see LONG_BYTES): flat lists of every kind, long strings, names,
               chains, documentation comments, texts for $eval, pictures and regular expressions
  regex/       a flags byte and a pattern: the regular-expression literals of the case tables
               and a few patterns of each construct, under no flags, u and v
Usage: seeds.py OUT_DIR"""

import hashlib
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

PATTERNS = [
    r"(?:(?<a>x)|y)\k<a>", r"[\q{abc|d}--[a-c]&&b]", r"(?<=a(?=b))c+?", r"[^\d-z\p{L}]",
    r"a{2,3}|b*|(c)\1", r"[[a-z]--[aeiou]]", r"(?i-s:a.)$", r"\u{10FFFF}[\uD83D\uDE00-\u{1F64F}]",
    r"(?<n>a)|(?<n>b)", r"^\s*(\w+)@(\w+)\.com$", r"\p{sc=Grek}+\P{Lu}", r"[\p{RGI_Emoji}--\q{x}]",
]
FLAGS = [0, 8, 16, 1 | 8]

# The size of the long expression seeds: long enough that a pass over the text that is not linear
# in it runs past the fuzzer's per-input bound, short enough to run in a second or two in the
# sanitizers' build (scripts/fuzz's -max_len lets the fuzzer grow them further).
LONG_BYTES = 100_000
# Pictures and the texts read by them, as long as the expression seeds' lists: picture analysis
# is linear too.
PICTURE_BYTES = 50_000


def flat(opening, item, separator, closing, size=LONG_BYTES):
    """A flat list of item(0), item(1), ... of about `size` bytes."""
    parts, length, i = [], len(opening) + len(closing), 0
    while length < size:
        parts.append(item(i))
        length += len(parts[-1]) + len(separator)
        i += 1
    return opening + separator.join(parts) + closing


def long_expressions():
    """(expression, input) pairs of long texts."""
    lists = [
        flat("[", lambda i: str(i % 10), ",", "]"),
        flat("{", lambda i: f'"k{i}": {i}', ",", "}"),
        flat("(", lambda i: f"$v{i % 50} := a{i}", ";", ")"),
        flat("$sum(", lambda i: "1", ",", ")"),
        flat("a^(", lambda i: f"<k{i}", ",", ")"),
        flat("a{", lambda i: f'"g{i}": b{i}', ",", "}"),
        flat("[", lambda i: f"a.k{-i % 997}[b{i}]", ",", "]"),
        flat("[", lambda i: f"function($x){{$x.k{i}}}", ",", "]"),
        flat("[", lambda i: f"x{i} ? y : z", ",", "]"),
        flat("[", lambda i: f'/** @label "l{i}" */ {i}', ",", "]"),
        flat("[", lambda i: '"é中😀\\n"', ",", "]", LONG_BYTES // 2),
        flat("a.[", lambda i: "%.c", ",", "]"),
        flat("$count(", lambda i: "?", ",", ")"),
        '"' + "ab\\u00e9" * (LONG_BYTES // 8) + '"',
        "`" + "x" * LONG_BYTES + "`",
        # The parser's nesting limit keeps chains and nesting to 1000 levels.
        "+".join(["1"] * 999),
        "a" + ".b" * 998,
        "$" + " ~> $string" * 998,
        "(" * 999 + "1" + ")" * 999,
        "/*" + " " * LONG_BYTES + "*/ 1",
    ]
    out = [(text, {"a": [{"b": 1, "c": [1, 2]}], "x0": True}) for text in lists]
    # Texts compiled during the evaluation.
    out += [("$eval(t)", {"t": text}) for text in lists[:4]]
    picture = "#," * (PICTURE_BYTES // 2) + "0"
    out += [
        ("$formatNumber(1234.5, p)", {"p": picture}),
        ("$formatNumber(-1234.5, p)", {"p": "#,##0.00;" + picture}),
        ("$formatNumber(1234.5, p)", {"p": "0." + "#" * PICTURE_BYTES}),
        ("$formatInteger(123, p)", {"p": picture}),
        ("$parseInteger(s, p)", {"s": "1" * PICTURE_BYTES, "p": "#" * PICTURE_BYTES}),
        ("$fromMillis(0, p)", {"p": "[Y]-" * (PICTURE_BYTES // 4)}),
        ("$toMillis(s, p)", {"s": "1" * PICTURE_BYTES, "p": "x" * PICTURE_BYTES}),
    ]
    subject = "ab" * 2000
    out += [
        ("$match(s, /" + "|".join(f"x{i}" for i in range(LONG_BYTES // 8)) + "/)", {"s": subject}),
        ("$replace(s, /[" + "a-z0-9" * (LONG_BYTES // 64) + "]+/, 'x')", {"s": subject}),
        ("$contains(s, /" + "(?:ab)?" * (LONG_BYTES // 64) + "c/)", {"s": subject}),
        ("$split(s, /" + "a" * (LONG_BYTES // 8) + "/)", {"s": subject}),
    ]
    return out


def write(folder, data):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def main(out):
    out = Path(out)
    conformance = ROOT / "tests/data/json-conformance/test_parsing"
    for f in sorted(conformance.glob("*.json")):
        write(out / "json", f.read_bytes())

    patterns = set(PATTERNS)
    literal = re.compile(r"/((?:[^/\\\n]|\\.)+)/[a-z]*")
    for table in sorted((ROOT / "tests/cases").glob("*.json")):
        for case in json.loads(table.read_text(encoding="utf-8")):
            expr = case.get("expr")
            if not isinstance(expr, str):
                continue
            data = expr.encode("utf-8", "surrogatepass")
            if "input" in case:
                text = json.dumps(case["input"], ensure_ascii=False).encode("utf-8", "surrogatepass")
                write(out / "json", text)
                data += b"\0" + text
            write(out / "expression", data)
            if re.search(r"\$(match|replace|contains|split)\b", expr):
                patterns.update(m.group(1) for m in literal.finditer(expr))
    for p in sorted(patterns):
        for flags in FLAGS:
            write(out / "regex", bytes([flags]) + p.encode("utf-8", "surrogatepass"))

    for expr, document in long_expressions():
        write(out / "expression", expr.encode("utf-8") + b"\0" + json.dumps(document, ensure_ascii=False).encode("utf-8"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
