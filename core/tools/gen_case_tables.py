#!/usr/bin/env python3
"""Writes core/src/functions/case_tables.cpp: the full case mappings of $uppercase and $lowercase
and the Cased and Case_Ignorable properties of the final-sigma rule.

Usage: gen_case_tables.py UNICODE17_DIR [UCD15_DIR] [TARGET]
  UNICODE17_DIR: the Unicode 17.0 extracts (simple-uppercase.txt, binary-properties.txt);
  UCD15_DIR: a Unicode Character Database 15.0 (UnicodeData.txt, SpecialCasing.txt), by default
  Debian's unicode-data package at /usr/share/unicode.

Uppercase: SpecialCasing's unconditional entries, else the 17.0 simple uppercase mapping.
Lowercase: SpecialCasing's unconditional entries, else the 15.0 simple lowercase mapping, else (for
letters cased since 15.0) the inverse of their 17.0 uppercase pair. Fails when a 17.0
Changes_When_Lowercased / Changes_When_Uppercased code point is left without a mapping.
"""
import os
import sys

BLOCK_SHIFT = 7
LIMIT = 0x20000  # no code point at or above maps


def lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [p.strip() for p in line.split(";")]


def properties(path, wanted):
    out = {w: [] for w in wanted}
    for name, rng in lines(path):
        if name in out:
            a, _, b = rng.partition("..")
            out[name].append((int(a, 16), int(b or a, 16)))
    for name in out:
        out[name].sort()
    return out


def members(ranges):
    s = set()
    for a, b in ranges:
        s.update(range(a, b + 1))
    return s


def build(data17, ucd15):
    upper17 = {int(a, 16): int(b, 16) for a, b in lines(os.path.join(data17, "simple-uppercase.txt"))}
    lower15 = {}
    for f in lines(os.path.join(ucd15, "UnicodeData.txt")):
        if f[13]:
            lower15[int(f[0], 16)] = int(f[13], 16)
    special_lower, special_upper = {}, {}
    for f in lines(os.path.join(ucd15, "SpecialCasing.txt")):
        if len(f) > 4 and f[4]:
            continue  # conditional
        cp = int(f[0], 16)
        lo = [int(x, 16) for x in f[1].split()]
        up = [int(x, 16) for x in f[3].split()]
        if lo != [cp]:
            special_lower[cp] = lo
        if up != [cp]:
            special_upper[cp] = up
    props = properties(os.path.join(data17, "binary-properties.txt"),
                       ["Cased", "Case_Ignorable", "Changes_When_Lowercased", "Changes_When_Uppercased"])

    upper = {cp: [u] for cp, u in upper17.items()}
    upper.update(special_upper)
    lower = {cp: [l] for cp, l in lower15.items()}
    inverse = {}
    for l, u in upper17.items():
        inverse.setdefault(u, []).append(l)
    added = 0
    for cp in sorted(members(props["Changes_When_Lowercased"])):
        if cp in lower or cp in special_lower:
            continue
        pair = [l for l in inverse.get(cp, []) if l not in lower15.values()]
        if len(pair) != 1:
            sys.exit("no lowercase mapping for U+%04X" % cp)
        lower[cp] = pair
        added += 1
    lower.update(special_lower)
    for cp in members(props["Changes_When_Uppercased"]):
        if cp not in upper:
            sys.exit("no uppercase mapping for U+%04X" % cp)
    for m in (upper, lower):
        for cp in m:
            assert cp < LIMIT
    return upper, lower, props, added


def emit_mapping(out, name, mapping):
    cps = sorted(mapping)
    blob = bytearray()
    texts = [0]  # entry 0: no mapping
    for cp in cps:
        b = "".join(map(chr, mapping[cp])).encode("utf-8")
        assert len(b) < 256
        texts.append(len(blob) << 8 | len(b))
        blob += b
    index = {cp: i + 1 for i, cp in enumerate(cps)}
    blocks, stage1, seen = [], [], {}
    for page in range(LIMIT >> BLOCK_SHIFT):
        block = tuple(index.get((page << BLOCK_SHIFT) + i, 0) for i in range(1 << BLOCK_SHIFT))
        if block not in seen:
            seen[block] = len(blocks)
            blocks.append(block)
        stage1.append(seen[block])
    assert len(blocks) < 256
    out.append("const std::uint8_t %s_PAGES[] = {%s};" % (name, ", ".join(map(str, stage1))))
    out.append("const std::uint16_t %s_BLOCKS[] = {" % name)
    for block in blocks:
        out.append("    " + ", ".join(map(str, block)) + ",")
    out.append("};")
    out.append("const std::uint32_t %s_TEXTS[] = {%s};" % (name, ", ".join(map(str, texts))))
    out.append("const char %s_BYTES[] = \"%s\";" % (name, "".join("\\x%02x" % c for c in blob)))
    out.append("")
    out.append("const CaseMap %s_MAP{%s_PAGES, %s_BLOCKS, %s_TEXTS, %s_BYTES};" % ((name,) * 5))
    out.append("")


def emit_ranges(out, name, ranges):
    merged = []
    for a, b in ranges:
        if merged and a <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(b, merged[-1][1]))
        else:
            merged.append((a, b))
    out.append("const CodePointRange %s_RANGES[] = {" % name)
    for a, b in merged:
        out.append("    {0x%04X, 0x%04X}," % (a, b))
    out.append("};")
    out.append("const std::span<const CodePointRange> %s{%s_RANGES};" % (name, name))
    out.append("")


def main():
    data17 = sys.argv[1]
    ucd15 = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/unicode"
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[3] if len(sys.argv) > 3 else os.path.join(here, "..", "src", "functions", "case_tables.cpp")
    upper, lower, props, added = build(data17, ucd15)
    out = [
        "// Generated by core/tools/gen_case_tables.py from the Unicode Character Database (17.0 uppercase and",
        "// properties, 15.0 lowercase and SpecialCasing; Unicode, Inc.; Unicode License v3,",
        "// https://www.unicode.org/license.txt). Do not edit.",
        "#include \"functions/case_tables.hpp\"",
        "",
        "namespace qivra_core::casing {",
        "",
    ]
    emit_mapping(out, "UPPER", upper)
    emit_mapping(out, "LOWER", lower)
    emit_ranges(out, "CASED", props["Cased"])
    emit_ranges(out, "CASE_IGNORABLE", props["Case_Ignorable"])
    out.append("}  // namespace qivra_core::casing")
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    print("upper", len(upper), "lower", len(lower), "lowered by inverse", added)


if __name__ == "__main__":
    main()
