#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into a folder, one subfolder per target:
  json/        the JSON conformance files and every input of the case tables
  expression/  every case of the tables as its expression, a NUL byte and its input's JSON text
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


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
