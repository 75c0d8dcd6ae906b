#!/usr/bin/env python3
"""Writes regex/src/unicode_tables.cpp from the Unicode 17.0 data extracts.

Usage: gen_unicode_tables.py UNICODE_DATA_DIR [OUTPUT]

The output is committed; this script is run by hand when the Unicode version changes, never by the
build. Every table it writes is a constant-initialised array, so nothing runs at load time.
"""
import collections
import os
import sys

# Binary properties the engine accepts, long name first and its alias after.
BINARY = [
    ("ASCII",), ("ASCII_Hex_Digit", "AHex"), ("Alphabetic", "Alpha"), ("Any",), ("Assigned",),
    ("Bidi_Control", "Bidi_C"), ("Bidi_Mirrored", "Bidi_M"), ("Case_Ignorable", "CI"), ("Cased",),
    ("Changes_When_Casefolded", "CWCF"), ("Changes_When_Casemapped", "CWCM"),
    ("Changes_When_Lowercased", "CWL"), ("Changes_When_NFKC_Casefolded", "CWKCF"),
    ("Changes_When_Titlecased", "CWT"), ("Changes_When_Uppercased", "CWU"), ("Dash",),
    ("Default_Ignorable_Code_Point", "DI"), ("Deprecated", "Dep"), ("Diacritic", "Dia"), ("Emoji",),
    ("Emoji_Component", "EComp"), ("Emoji_Modifier", "EMod"), ("Emoji_Modifier_Base", "EBase"),
    ("Emoji_Presentation", "EPres"), ("Extended_Pictographic", "ExtPict"), ("Extender", "Ext"),
    ("Grapheme_Base", "Gr_Base"), ("Grapheme_Extend", "Gr_Ext"), ("Hex_Digit", "Hex"),
    ("IDS_Binary_Operator", "IDSB"), ("IDS_Trinary_Operator", "IDST"), ("ID_Continue", "IDC"),
    ("ID_Start", "IDS"), ("Ideographic", "Ideo"), ("Join_Control", "Join_C"),
    ("Logical_Order_Exception", "LOE"), ("Lowercase", "Lower"), ("Math",),
    ("Noncharacter_Code_Point", "NChar"), ("Pattern_Syntax", "Pat_Syn"),
    ("Pattern_White_Space", "Pat_WS"), ("Quotation_Mark", "QMark"), ("Radical",),
    ("Regional_Indicator", "RI"), ("Sentence_Terminal", "STerm"), ("Soft_Dotted", "SD"),
    ("Terminal_Punctuation", "Term"), ("Unified_Ideograph", "UIdeo"), ("Uppercase", "Upper"),
    ("Variation_Selector", "VS"), ("White_Space", "space"), ("XID_Continue", "XIDC"),
    ("XID_Start", "XIDS"),
]

# General_Category values, numbered in this order.
CATEGORIES = [
    ("Close_Punctuation", "Pe"), ("Connector_Punctuation", "Pc"), ("Control", "Cc", "cntrl"),
    ("Currency_Symbol", "Sc"), ("Dash_Punctuation", "Pd"), ("Decimal_Number", "Nd", "digit"),
    ("Enclosing_Mark", "Me"), ("Final_Punctuation", "Pf"), ("Format", "Cf"),
    ("Initial_Punctuation", "Pi"), ("Letter_Number", "Nl"), ("Line_Separator", "Zl"),
    ("Lowercase_Letter", "Ll"), ("Math_Symbol", "Sm"), ("Modifier_Letter", "Lm"),
    ("Modifier_Symbol", "Sk"), ("Nonspacing_Mark", "Mn"), ("Open_Punctuation", "Ps"),
    ("Other_Letter", "Lo"), ("Other_Number", "No"), ("Other_Punctuation", "Po"),
    ("Other_Symbol", "So"), ("Paragraph_Separator", "Zp"), ("Private_Use", "Co"),
    ("Space_Separator", "Zs"), ("Spacing_Mark", "Mc"), ("Surrogate", "Cs"),
    ("Titlecase_Letter", "Lt"), ("Unassigned", "Cn"), ("Uppercase_Letter", "Lu"),
    ("Cased_Letter", "LC"), ("Other", "C"), ("Letter", "L"), ("Mark", "M", "Combining_Mark"),
    ("Number", "N"), ("Punctuation", "P", "punct"), ("Symbol", "S"), ("Separator", "Z"),
]

# Script values in the order of their four-letter codes; long name first, then its other names.
SCRIPTS_TEXT = """
Adlam Adlm|Caucasian_Albanian Aghb|Ahom|Arabic Arab|Imperial_Aramaic Armi|Armenian Armn|Avestan Avst|
Balinese Bali|Bamum Bamu|Bassa_Vah Bass|Batak Batk|Bengali Beng|Beria_Erfe Berf|Bhaiksuki Bhks|
Bopomofo Bopo|Brahmi Brah|Braille Brai|Buginese Bugi|Buhid Buhd|Chakma Cakm|Canadian_Aboriginal Cans|
Carian Cari|Cham|Cherokee Cher|Chorasmian Chrs|Coptic Copt Qaac|Cypro_Minoan Cpmn|Cypriot Cprt|
Cyrillic Cyrl|Devanagari Deva|Dives_Akuru Diak|Dogra Dogr|Deseret Dsrt|Duployan Dupl|
Egyptian_Hieroglyphs Egyp|Elbasan Elba|Elymaic Elym|Ethiopic Ethi|Garay Gara|Georgian Geor|
Glagolitic Glag|Gunjala_Gondi Gong|Masaram_Gondi Gonm|Gothic Goth|Grantha Gran|Greek Grek|
Gujarati Gujr|Gurung_Khema Gukh|Gurmukhi Guru|Hangul Hang|Han Hani|Hanunoo Hano|Hatran Hatr|
Hebrew Hebr|Hiragana Hira|Anatolian_Hieroglyphs Hluw|Pahawh_Hmong Hmng|Nyiakeng_Puachue_Hmong Hmnp|
Old_Hungarian Hung|Old_Italic Ital|Javanese Java|Kayah_Li Kali|Katakana Kana|Kawi|Kharoshthi Khar|
Khmer Khmr|Khojki Khoj|Khitan_Small_Script Kits|Kannada Knda|Kirat_Rai Krai|Kaithi Kthi|
Tai_Tham Lana|Lao Laoo|Latin Latn|Lepcha Lepc|Limbu Limb|Linear_A Lina|Linear_B Linb|Lisu|
Lycian Lyci|Lydian Lydi|Mahajani Mahj|Makasar Maka|Mandaic Mand|Manichaean Mani|Marchen Marc|
Medefaidrin Medf|Mende_Kikakui Mend|Meroitic_Cursive Merc|Meroitic_Hieroglyphs Mero|Malayalam Mlym|
Modi|Mongolian Mong|Mro Mroo|Meetei_Mayek Mtei|Multani Mult|Myanmar Mymr|Nag_Mundari Nagm|
Nandinagari Nand|Old_North_Arabian Narb|Nabataean Nbat|Newa|Nko Nkoo|Nushu Nshu|Ogham Ogam|
Ol_Chiki Olck|Ol_Onal Onao|Old_Turkic Orkh|Oriya Orya|Osage Osge|Osmanya Osma|Old_Uyghur Ougr|
Palmyrene Palm|Pau_Cin_Hau Pauc|Old_Permic Perm|Phags_Pa Phag|Inscriptional_Pahlavi Phli|
Psalter_Pahlavi Phlp|Phoenician Phnx|Miao Plrd|Inscriptional_Parthian Prti|Rejang Rjng|
Hanifi_Rohingya Rohg|Runic Runr|Samaritan Samr|Old_South_Arabian Sarb|Saurashtra Saur|
SignWriting Sgnw|Shavian Shaw|Sharada Shrd|Siddham Sidd|Sidetic Sidt|Khudawadi Sind|Sinhala Sinh|
Sogdian Sogd|Old_Sogdian Sogo|Sora_Sompeng Sora|Soyombo Soyo|Sundanese Sund|Sunuwar Sunu|
Syloti_Nagri Sylo|Syriac Syrc|Tagbanwa Tagb|Takri Takr|Tai_Le Tale|New_Tai_Lue Talu|Tamil Taml|
Tangut Tang|Tai_Viet Tavt|Tai_Yo Tayo|Telugu Telu|Tifinagh Tfng|Tagalog Tglg|Thaana Thaa|Thai|
Tibetan Tibt|Tirhuta Tirh|Tangsa Tnsa|Todhri Todr|Tolong_Siki Tols|Toto|Tulu_Tigalari Tutg|
Ugaritic Ugar|Vai Vaii|Vithkuqi Vith|Warang_Citi Wara|Wancho Wcho|Old_Persian Xpeo|Cuneiform Xsux|
Yezidi Yezi|Yi Yiii|Zanabazar_Square Zanb|Inherited Zinh Qaai|Common Zyyy|Unknown Zzzz
"""
SCRIPTS = [tuple(s.split()) for s in SCRIPTS_TEXT.replace("\n", "").split("|")]

STRING_PROPERTIES = [
    "Basic_Emoji", "Emoji_Keycap_Sequence", "RGI_Emoji_Flag_Sequence",
    "RGI_Emoji_Modifier_Sequence", "RGI_Emoji_Tag_Sequence", "RGI_Emoji_ZWJ_Sequence",
]

LICENSE = """\
// Unicode 17.0.0 tables of the regex engine: property ranges, emoji sequences and case mappings.
//
// Generated by regex/tools/gen_unicode_tables.py from the Unicode Character Database 17.0.0 and the
// Emoji 17.0 sequence data. Do not edit by hand.
//
// UNICODE LICENSE V3
//
// COPYRIGHT AND PERMISSION NOTICE
//
// Copyright © 1991-2025 Unicode, Inc.
//
// NOTICE TO USER: Carefully read the following legal agreement. BY DOWNLOADING, INSTALLING,
// COPYING OR OTHERWISE USING DATA FILES, AND/OR SOFTWARE, YOU UNEQUIVOCALLY ACCEPT, AND AGREE TO
// BE BOUND BY, ALL OF THE TERMS AND CONDITIONS OF THIS AGREEMENT. IF YOU DO NOT AGREE, DO NOT
// DOWNLOAD, INSTALL, COPY, DISTRIBUTE OR USE THE DATA FILES OR SOFTWARE.
//
// Permission is hereby granted, free of charge, to any person obtaining a copy of data files and
// any associated documentation (the "Data Files") or software and any associated documentation
// (the "Software") to deal in the Data Files or Software without restriction, including without
// limitation the rights to use, copy, modify, merge, publish, distribute, and/or sell copies of
// the Data Files or Software, and to permit persons to whom the Data Files or Software are
// furnished to do so, provided that either (a) this copyright and permission notice appear with
// all copies of the Data Files or Software, or (b) this copyright and permission notice appear in
// associated Documentation.
//
// THE DATA FILES AND SOFTWARE ARE PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
// IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A
// PARTICULAR PURPOSE AND NONINFRINGEMENT OF THIRD PARTY RIGHTS. IN NO EVENT SHALL THE COPYRIGHT
// HOLDER OR HOLDERS INCLUDED IN THIS NOTICE BE LIABLE FOR ANY CLAIM, OR ANY SPECIAL INDIRECT OR
// CONSEQUENTIAL DAMAGES, OR ANY DAMAGES WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS,
// WHETHER IN AN ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF OR IN
// CONNECTION WITH THE USE OR PERFORMANCE OF THE DATA FILES OR SOFTWARE.
//
// Except as contained in this notice, the name of a copyright holder shall not be used in
// advertising or otherwise to promote the sale, use or other dealings in these Data Files or
// Software without prior written authorization of the copyright holder.
"""


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, rest = line.split(";", 1)
                yield name.strip(), rest.strip()


def load_ranges(path):
    tables = collections.defaultdict(list)
    for name, rest in read_lines(path):
        first, _, last = rest.partition("..")
        tables[name].append((int(first, 16), int(last or first, 16)))
    return {name: normalize(ranges) for name, ranges in tables.items()}


def normalize(ranges):
    out = []
    for first, last in sorted(ranges):
        if out and first <= out[-1][1] + 1:
            out[-1] = (out[-1][0], max(out[-1][1], last))
        else:
            out.append((first, last))
    return out


def load_mapping(*paths):
    mapping = {}
    for path in paths:
        for code, target in read_lines(path):
            mapping[int(code, 16)] = int(target, 16)
    return mapping


def compress_case(mapping):
    """Packs a code point mapping into entries (first, count - 1, delta, mask)."""
    cps = sorted(mapping)
    entries = []
    i = 0
    while i < len(cps):
        first = cps[i]
        delta = mapping[first] - first
        best = (1, 0)
        for mask in (0, 1, 3):
            step = mask + 1
            n = 1
            while (n * step) < 4096 and mapping.get(first + n * step) is not None \
                    and mapping[first + n * step] - (first + n * step) == delta \
                    and all((first + (n - 1) * step + k) not in mapping for k in range(1, step)):
                n += 1
            if n > best[0]:
                best = (n, mask)
        n, mask = best
        count = (n - 1) * (mask + 1) + 1
        entries.append((first, count - 1, delta, mask))
        i += n
    # Check the packing against the mapping it stands for.
    covered = {}
    for first, extra, delta, mask in entries:
        assert first < 0x100000 and extra < 4096 and -(1 << 27) <= delta < (1 << 27)
        for x in range(first, first + extra + 1):
            if (x - first) & mask == 0:
                covered[x] = x + delta
            else:
                assert x not in mapping
    assert covered == mapping
    return entries


def check_idempotent(mapping):
    for c, t in mapping.items():
        assert mapping.get(t, t) == t, hex(c)


def emit_ranges(out, name, ranges):
    out.append(f"constexpr codepointset::Interval {name}[] = {{")
    row = []
    for first, last in ranges:
        row.append(f"{{0x{first:X}, 0x{last:X}}}")
        if len(row) == 6:
            out.append("    " + ", ".join(row) + ",")
            row = []
    if row:
        out.append("    " + ", ".join(row) + ",")
    out.append("};")


def name_hash(name):
    """The hash of unicodetables::name_hash: the length and four sampled bytes, mixed (32 bits)."""
    b = name.encode("ascii")
    n = len(b)
    x = (b[0] | (b[min(1, n - 1)] << 8) | (b[n // 2] << 16) | (b[n - 1] << 24)) ^ ((n * 0x9E3779B9) & 0xFFFFFFFF)
    x = (x * 0x85EBCA6B) & 0xFFFFFFFF
    return x ^ (x >> 15)


def emit_names(out, prefix, names):
    """Writes names sorted by (length, bytes), the index of the first name of each length, and an
    open-addressing hash table of the names (slots hold index + 1, 0 is empty; linear probing)."""
    names = sorted(names, key=lambda nv: (len(nv[0]), nv[0]))
    assert len({n for n, _ in names}) == len(names)
    longest = max(len(n) for n, _ in names)
    out.append(f"constexpr NameEntry {prefix}_NAMES[] = {{")
    for name, value in names:
        out.append(f'    {{"{name}", {value}}},')
    out.append("};")
    starts = []
    k = 0
    for length in range(longest + 2):
        while k < len(names) and len(names[k][0]) < length:
            k += 1
        starts.append(k)
    out.append(f"constexpr std::uint16_t {prefix}_BY_LENGTH[] = {{{', '.join(map(str, starts))}}};")
    size = 8
    while size < 4 * len(names):
        size *= 2
    slots = [0] * size
    for k, (name, _) in enumerate(names):
        i = name_hash(name) & (size - 1)
        while slots[i]:
            i = (i + 1) & (size - 1)
        slots[i] = k + 1
    out.append(f"constexpr std::uint16_t {prefix}_SLOTS[] = {{")
    for i in range(0, size, 24):
        out.append("    " + ", ".join(map(str, slots[i:i + 24])) + ",")
    out.append("};")
    out.append(f"const NameIndex {prefix}_INDEX = {{{prefix}_NAMES, {prefix}_BY_LENGTH, {longest}, {prefix}_SLOTS, {size - 1}}};")


PAGE_SHIFT = 7


def case_pages(out, prefix, entries):
    """For each 128-code-point page up to the last mapped code point, the entries that can hold its members:
    from the last entry starting at or before the page to the last one starting inside it."""
    pages = (max(e[0] + e[1] for e in entries) >> PAGE_SHIFT) + 1
    bounds = []
    for p in range(pages + 1):
        start = p << PAGE_SHIFT
        k = max([i for i, e in enumerate(entries) if e[0] <= start] or [0])
        bounds.append(k)
    assert all(b < 256 for b in bounds)
    out.append(f"constexpr std::uint8_t {prefix}_PAGES[] = {{{', '.join(map(str, bounds))}}};")
    out.append(f"constexpr std::uint32_t {prefix}_PAGE_COUNT = {pages};")


def case_classes(out, prefix, mapping):
    """Every code point of a class of more than one member under the mapping, and its class."""
    classes = collections.defaultdict(set)
    for c, t in mapping.items():
        classes[t].update((c, t))
    ordered = sorted(sorted(m) for m in classes.values())
    keys = sorted((c, i) for i, m in enumerate(ordered) for c in m)
    assert all(len(m) <= 4 for m in ordered) and len(ordered) < 65536
    out.append(f"constexpr CaseClass {prefix}_CLASSES[] = {{")
    for m in ordered:
        members = ", ".join(f"0x{c:X}" for c in m + [0] * (4 - len(m)))
        out.append(f"    {{{{{members}}}, {len(m)}}},")
    out.append("};")
    out.append(f"constexpr CaseClassKey {prefix}_CLASS_KEYS[] = {{")
    for i in range(0, len(keys), 6):
        out.append("    " + ", ".join(f"{{0x{c:X}, {k}}}" for c, k in keys[i:i + 6]) + ",")
    out.append("};")
    out.append(f"constexpr std::uint32_t {prefix}_CLASS_KEY_COUNT = {len(keys)};")


def case_pairs(out, prefix, mapping):
    """The mapping inverted: (image, code point) pairs ascending by image."""
    pairs = sorted((t, c) for c, t in mapping.items())
    out.append(f"constexpr CasePair {prefix}_BY_IMAGE[] = {{")
    for i in range(0, len(pairs), 6):
        out.append("    " + ", ".join(f"{{0x{t:X}, 0x{c:X}}}" for t, c in pairs[i:i + 6]) + ",")
    out.append("};")
    out.append(f"constexpr std::uint32_t {prefix}_PAIR_COUNT = {len(pairs)};")


def main():
    data = sys.argv[1]
    target = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src", "unicode_tables.cpp")

    binary = load_ranges(os.path.join(data, "binary-properties.txt"))
    categories = load_ranges(os.path.join(data, "general-categories.txt"))
    scripts = load_ranges(os.path.join(data, "scripts.txt"))
    extensions = load_ranges(os.path.join(data, "script-extensions.txt"))

    codes = [names[1] if len(names) > 1 else names[0] for names in SCRIPTS]
    assert codes[:-3] == sorted(codes[:-3]) and codes[-3:] == ["Zinh", "Zyyy", "Zzzz"]
    assert len(SCRIPTS) == 175 and set(n[0] for n in SCRIPTS) == set(scripts) == set(extensions)
    assert len(CATEGORIES) == 38 and set(c[0] for c in CATEGORIES) == set(categories)
    assert len(BINARY) == 53 and all(b[0] in binary for b in BINARY)

    # All range tables share one array; a table is its start and its number of pairs.
    ranges = []
    def add_table(rs):
        start = len(ranges)
        ranges.extend(rs)
        assert len(rs) < 65536
        return (start, len(rs))
    binary_refs = [add_table(binary[b[0]]) for b in BINARY]
    category_refs = [add_table(categories[c[0]]) for c in CATEGORIES]
    script_refs = [add_table(scripts[s[0]]) for s in SCRIPTS]
    extension_refs = []
    own = 0
    for s, ref in zip(SCRIPTS, script_refs):
        if extensions[s[0]] == scripts[s[0]]:
            extension_refs.append(ref)
        else:
            extension_refs.append(add_table(extensions[s[0]]))
            own += 1

    # Emoji sequences: one array of code points, one of (offset, length) per string.
    lists = collections.defaultdict(list)
    for name, rest in read_lines(os.path.join(data, "emoji-sequences.txt")):
        lists[name].append(tuple(int(x, 16) for x in rest.split()))
    assert list(lists) == STRING_PROPERTIES
    sequences = []
    string_refs = []
    for name in STRING_PROPERTIES:
        seqs = lists[name]
        assert len(set(seqs)) == len(seqs)
        members, seen = set(seqs), set()
        for s in seqs:  # a prefix of a string always comes before it
            assert all(s[:k] not in members or s[:k] in seen for k in range(1, len(s))), (name, s)
            seen.add(s)
        string_refs.append((len(sequences), len(seqs)))
        sequences.extend(seqs)
    string_refs.append((0, len(sequences)))  # RGI_Emoji: every list, in this order
    flat = []
    sequence_refs = []
    for s in sequences:
        sequence_refs.append((len(flat), len(s)))
        flat.extend(s)

    fold = load_mapping(os.path.join(data, "case-folding-common.txt"),
                        os.path.join(data, "case-folding-simple.txt"))
    upper = load_mapping(os.path.join(data, "simple-uppercase.txt"))
    check_idempotent(fold)
    check_idempotent(upper)
    fold_entries = compress_case(fold)
    upper_entries = compress_case(upper)

    out = [LICENSE, '#include "unicode_tables.hpp"', "", "namespace qivra_regex::unicodetables {", ""]
    out.append(f"// {len(ranges)} pairs: {sum(r[1] for r in binary_refs)} binary, "
               f"{sum(r[1] for r in category_refs)} category, {sum(r[1] for r in script_refs)} script, "
               f"{sum(extension_refs[i][1] for i in range(175) if extension_refs[i] != script_refs[i])}"
               f" in {own} own Script_Extensions tables.")
    emit_ranges(out, "RANGES", ranges)
    out.append("")
    def refs(name, rs):
        out.append(f"constexpr TableRef {name}[] = {{")
        for i in range(0, len(rs), 6):
            out.append("    " + ", ".join(f"{{{a}, {b}}}" for a, b in rs[i:i + 6]) + ",")
        out.append("};")
    refs("BINARY_TABLES", binary_refs)
    refs("CATEGORY_TABLES", category_refs)
    refs("SCRIPT_TABLES", script_refs)
    refs("SCRIPT_EXTENSION_TABLES", extension_refs)
    out.append("")
    emit_names(out, "BINARY", [(n, i) for i, b in enumerate(BINARY) for n in b])
    emit_names(out, "CATEGORY", [(n, i) for i, c in enumerate(CATEGORIES) for n in c])
    emit_names(out, "SCRIPT", [(n, i) for i, s in enumerate(SCRIPTS) for n in s])
    emit_names(out, "STRING", [(n, i) for i, n in enumerate(STRING_PROPERTIES + ["RGI_Emoji"])])
    out.append("")
    out.append(f"constexpr std::uint32_t EMOJI_CODE_POINTS[] = {{")
    for i in range(0, len(flat), 8):
        out.append("    " + ", ".join(f"0x{c:X}" for c in flat[i:i + 8]) + ",")
    out.append("};")
    out.append("constexpr Sequence EMOJI_SEQUENCES[] = {")
    for i in range(0, len(sequence_refs), 8):
        out.append("    " + ", ".join(f"{{{a}, {b}}}" for a, b in sequence_refs[i:i + 8]) + ",")
    out.append("};")
    refs("STRING_TABLES", string_refs)
    out.append("")
    def case_table(name, entries):
        out.append(f"constexpr CaseTableEntry {name}[] = {{")
        for first, extra, delta, mask in entries:
            w0 = (first << 12) | extra
            w1 = ((delta & 0xFFFFFFF) << 4) | mask
            out.append(f"    {{0x{w0:08X}, 0x{w1:08X}}},  // {first:04X}+{extra} {delta:+d} /{mask}")
        out.append("};")
    case_table("FOLD_TABLE", fold_entries)
    case_table("UPPERCASE_TABLE", upper_entries)
    out.append("")
    case_pages(out, "FOLD", fold_entries)
    case_pages(out, "UPPERCASE", upper_entries)
    out.append("")
    case_classes(out, "FOLD", fold)
    case_classes(out, "UPPERCASE", upper)
    out.append("")
    case_pairs(out, "FOLD", fold)
    out.append("")
    out.append("}  // namespace qivra_regex::unicodetables")
    out.append("")

    # The sizes the header declares.
    sizes = {
        "RANGE_COUNT": len(ranges), "EMOJI_CODE_POINT_COUNT": len(flat),
        "EMOJI_SEQUENCE_COUNT": len(sequences), "FOLD_ENTRY_COUNT": len(fold_entries),
        "UPPERCASE_ENTRY_COUNT": len(upper_entries),
    }
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    for k, v in sizes.items():
        print(f"{k} = {v}")
    print("own scx tables", own, "fold mapped", len(fold), "upper mapped", len(upper))


if __name__ == "__main__":
    main()
