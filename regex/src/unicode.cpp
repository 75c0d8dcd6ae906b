// Property name lookup, case mappings and case closure over the static Unicode tables.
#include "unicode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

namespace qivra_regex::unicodetables {

std::optional<std::uint16_t> find_name(const NameIndex& index, std::string_view name) {
    if (name.empty()) return std::nullopt;
    const int v = find_name(index, name, name_hash(name));
    if (v < 0) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

namespace {

// find_name, inlined into the lookups; names are short, so a plain loop beats a call to memcmp.
[[gnu::always_inline]] inline int probe(const NameIndex& index, std::string_view name, std::uint32_t hash) {
    const std::size_t n = name.size();
    if (n > index.longest) return -1;
    for (std::uint32_t i = hash & index.slot_mask;; i = (i + 1) & index.slot_mask) {
        const std::uint16_t e = index.slots[i];
        if (e == 0) return -1;
        const NameEntry& entry = index.names[e - 1];
        if (entry.name.size() != n) continue;
        std::size_t k = 0;
        while (k < n && entry.name[k] == name[k]) ++k;
        if (k == n) return entry.value;
    }
}

}  // namespace

int find_name(const NameIndex& index, std::string_view name, std::uint32_t hash) { return probe(index, name, hash); }

std::optional<std::uint16_t> unicode_property_value_general_category_from_str(std::string_view name) {
    return find_name(CATEGORY_INDEX, name);
}

std::optional<std::uint16_t> unicode_property_value_script_from_str(std::string_view name) {
    return find_name(SCRIPT_INDEX, name);
}

}  // namespace qivra_regex::unicodetables

namespace qivra_regex::unicode {

namespace ut = unicodetables;
using codepointset::CodePointSet;
using codepointset::Interval;

namespace {

PropertyLookup code_points(const ut::TableRef& t) {
    PropertyLookup r;
    r.kind = PropertyLookup::Kind::CodePoints;
    r.code_points = {ut::RANGES + t.start, t.count};
    return r;
}

// The run holding c, if any: the page index narrows the search to a few runs.
const ut::CaseTableEntry* entry_for(const ut::CaseTableEntry* table, const std::uint8_t* pages,
                                    std::uint32_t page_count, std::uint32_t c) {
    const std::uint32_t page = c >> ut::CASE_PAGE_SHIFT;
    if (page >= page_count) return nullptr;
    const ut::CaseTableEntry* lo = table + pages[page];
    std::size_t n = static_cast<std::size_t>(pages[page + 1] - pages[page]) + 1;
    if (lo->first() > c) return nullptr;
    while (n > 1) {  // last run with first <= c
        const std::size_t half = n / 2;
        lo = lo[half].first() <= c ? lo + half : lo;
        n -= half;
    }
    return lo;
}

std::uint32_t map_case(const ut::CaseTableEntry* table, const std::uint8_t* pages, std::uint32_t page_count,
                       std::uint32_t c) {
    const ut::CaseTableEntry* e = entry_for(table, pages, page_count, c);
    if (!e) return c;
    const std::uint32_t off = c - e->first();
    if (off > (e->word0 & 0xFFF) || (off & e->mask()) != 0) return c;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(c) + e->delta());
}

}  // namespace

PropertyLookup unicode_property_from_str(std::string_view name, PropertyKind kind, bool unicode_sets) {
    if (name.empty()) return {};
    const std::uint32_t h = ut::name_hash(name);  // one hash for every table tried
    switch (kind) {
    case PropertyKind::GeneralCategory:
        if (const int v = ut::probe(ut::CATEGORY_INDEX, name, h); v >= 0) return code_points(ut::CATEGORY_TABLES[v]);
        return {};
    case PropertyKind::Script:
        if (const int v = ut::probe(ut::SCRIPT_INDEX, name, h); v >= 0) return code_points(ut::SCRIPT_TABLES[v]);
        return {};
    case PropertyKind::ScriptExtensions:
        if (const int v = ut::probe(ut::SCRIPT_INDEX, name, h); v >= 0)
            return code_points(ut::SCRIPT_EXTENSION_TABLES[v]);
        return {};
    case PropertyKind::Lone: break;
    }
    if (const int v = ut::probe(ut::BINARY_INDEX, name, h); v >= 0) return code_points(ut::BINARY_TABLES[v]);
    if (unicode_sets) {
        if (const int v = ut::probe(ut::STRING_INDEX, name, h); v >= 0) {
            const ut::TableRef& t = ut::STRING_TABLES[v];
            PropertyLookup r;
            r.kind = PropertyLookup::Kind::Sequences;
            r.sequences = {ut::EMOJI_SEQUENCES + t.start, t.count};
            return r;
        }
    }
    if (const int v = ut::probe(ut::CATEGORY_INDEX, name, h); v >= 0) return code_points(ut::CATEGORY_TABLES[v]);
    return {};
}

std::uint32_t fold(std::uint32_t c) { return map_case(ut::FOLD_TABLE, ut::FOLD_PAGES, ut::FOLD_PAGE_COUNT, c); }
std::uint32_t uppercase(std::uint32_t c) {
    return map_case(ut::UPPERCASE_TABLE, ut::UPPERCASE_PAGES, ut::UPPERCASE_PAGE_COUNT, c);
}

CaseVariants expand_code_point(std::uint32_t c, bool icase, bool unicode) {
    // The classes are listed by the generator: c, its image, and every code point with that image.
    CaseVariants out;
    out.cps[0] = c;
    out.size = 1;
    if (!icase) return out;
    const ut::CaseClassKey* keys = unicode ? ut::FOLD_CLASS_KEYS : ut::UPPERCASE_CLASS_KEYS;
    const std::uint32_t count = unicode ? ut::FOLD_CLASS_KEY_COUNT : ut::UPPERCASE_CLASS_KEY_COUNT;
    const ut::CaseClassKey* it =
        std::lower_bound(keys, keys + count, c, [](const ut::CaseClassKey& k, std::uint32_t v) { return k.cp < v; });
    if (it == keys + count || it->cp != c) return out;
    const ut::CaseClass& cls = (unicode ? ut::FOLD_CLASSES : ut::UPPERCASE_CLASSES)[it->cls];
    out.size = cls.size;
    std::copy(cls.members, cls.members + cls.size, out.cps.begin());
    return out;
}

namespace {

// 128-bit maps of ASCII code points.
using AsciiMap = std::array<std::uint64_t, 2>;
// The first member (clear: non-member) at or after `from`, or 128.
std::uint32_t next_in(const AsciiMap& m, std::uint32_t from, bool clear) {
    while (from < 128) {
        const std::uint64_t word = (clear ? ~m[from >> 6] : m[from >> 6]) >> (from & 63);
        if (word) return from + static_cast<std::uint32_t>(std::countr_zero(word));
        from = (from | 63) + 1;
    }
    return 128;
}

// add_icase_code_points of a set of ASCII code points, without sorting or allocating. An ASCII
// code point folds onto an ASCII one, so the folds of the members are found among the pairs
// whose image is ASCII (the first ones by image), and so are all code points folding onto them.
// Nothing when those pairs are unexpectedly many.
std::optional<CodePointSet> add_icase_ascii(const CodePointSet& set) {
    constexpr std::size_t MAX_PAIRS = 64;
    const ut::CasePair* const pairs = ut::FOLD_BY_IMAGE;
    const ut::CasePair* const ascii_end = std::lower_bound(
        pairs, pairs + ut::FOLD_PAIR_COUNT, 0x80u, [](const ut::CasePair& p, std::uint32_t v) { return p.image < v; });
    if (ascii_end - pairs > static_cast<std::ptrdiff_t>(MAX_PAIRS)) return std::nullopt;
    AsciiMap in{};
    for (const Interval& iv : set.intervals()) {
        for (std::uint32_t w = iv.first >> 6; w <= iv.last >> 6; ++w) {
            const std::uint32_t lo = w == iv.first >> 6 ? iv.first & 63 : 0;
            const std::uint32_t hi = w == iv.last >> 6 ? iv.last & 63 : 63;
            in[w] |= (~std::uint64_t{0} >> (63 - hi)) & (~std::uint64_t{0} << lo);
        }
    }
    // Without branches on membership (mispredicted half the time) and with the maps held in
    // registers (a word chosen by index would go through memory on every step).
    auto bit_of = [](std::uint64_t lo, std::uint64_t hi, std::uint32_t c) -> std::uint64_t {
        return ((c >> 6 ? hi : lo) >> (c & 63)) & 1;
    };
    auto set_bit = [](std::uint64_t& lo, std::uint64_t& hi, std::uint32_t c, std::uint64_t on) {
        const std::uint64_t b = on << (c & 63), high = std::uint64_t{0} - (c >> 6);
        hi |= b & high;
        lo |= b & ~high;
    };
    std::uint64_t f_lo = in[0], f_hi = in[1];  // the members and their images
    for (const ut::CasePair* p = pairs; p != ascii_end; ++p) {
        const bool ascii = p->source < 0x80;
        set_bit(f_lo, f_hi, p->image, ascii & bit_of(in[0], in[1], ascii ? p->source : 0));
    }
    std::uint64_t o_lo = f_lo, o_hi = f_hi;  // and everything folding onto those
    std::uint32_t beyond[MAX_PAIRS];         // members above ASCII
    std::size_t n_beyond = 0;
    for (const ut::CasePair* p = pairs; p != ascii_end; ++p) {
        const std::uint64_t hit = bit_of(f_lo, f_hi, p->image);
        const bool ascii = p->source < 0x80;
        set_bit(o_lo, o_hi, ascii ? p->source : 0, hit & ascii);
        beyond[n_beyond] = p->source;
        n_beyond += hit & !ascii;
    }
    const AsciiMap out{o_lo, o_hi};
    std::sort(beyond, beyond + n_beyond);
    Interval ivs[64 + MAX_PAIRS];
    std::size_t n = 0;
    auto append = [&](std::uint32_t first, std::uint32_t last) {
        if (n > 0 && first <= ivs[n - 1].last + 1) ivs[n - 1].last = std::max(ivs[n - 1].last, last);
        else ivs[n++] = {first, last};
    };
    for (std::uint32_t c = next_in(out, 0, false); c < 128;) {
        const std::uint32_t end = next_in(out, c, true);
        append(c, end - 1);
        c = next_in(out, end, false);
    }
    for (std::size_t i = 0; i < n_beyond; ++i) append(beyond[i], beyond[i]);
    return CodePointSet::from_sorted({ivs, n});
}

}  // namespace

CodePointSet add_icase_code_points(CodePointSet set) {
    if (set.empty()) return set;
    if (set.intervals().back().last < 0x80)
        if (std::optional<CodePointSet> closed = add_icase_ascii(set)) return std::move(*closed);
    const std::span<const ut::CaseTableEntry> table(ut::FOLD_TABLE);
    // Forward: the fold of every member; a run without a mask folds a range onto a range.
    std::vector<Interval> more;
    for (const Interval& iv : set.intervals()) {
        auto it = std::upper_bound(table.begin(), table.end(), iv.first,
                                   [](std::uint32_t v, const ut::CaseTableEntry& e) { return v < e.first(); });
        if (it != table.begin()) --it;
        for (; it != table.end() && it->first() <= iv.last; ++it) {
            const std::uint32_t lo = std::max(iv.first, it->first()), hi = std::min(iv.last, it->last());
            if (lo > hi) continue;
            const std::int32_t delta = it->delta();
            auto shifted = [delta](std::uint32_t x) {
                return static_cast<std::uint32_t>(static_cast<std::int32_t>(x) + delta);
            };
            if (it->mask() == 0) {
                more.push_back({shifted(lo), shifted(hi)});
                continue;
            }
            const std::uint32_t step = it->mask() + 1;
            for (std::uint32_t x = it->first() + (lo - it->first() + step - 1) / step * step; x <= hi; x += step)
                more.push_back({shifted(x), shifted(x)});
        }
    }
    set.add_many(std::move(more));
    // Backward: every code point whose fold is a member, from the mapping inverted.
    const ut::CasePair* pairs = ut::FOLD_BY_IMAGE;
    const ut::CasePair* end = pairs + ut::FOLD_PAIR_COUNT;
    std::vector<Interval> sources;
    for (const Interval& iv : set.intervals()) {
        const ut::CasePair* p = std::lower_bound(pairs, end, iv.first,
                                                 [](const ut::CasePair& cp, std::uint32_t v) { return cp.image < v; });
        for (; p != end && p->image <= iv.last; ++p)
            if (!set.contains(p->source)) sources.push_back({p->source, p->source});
        pairs = p;
    }
    set.add_many(std::move(sources));
    return set;
}

namespace {

bool in_table(const ut::TableRef& t, std::uint32_t c) {
    auto first = ut::RANGES + t.start, last = first + t.count;
    auto it = std::upper_bound(first, last, c, [](std::uint32_t v, const Interval& iv) { return v < iv.first; });
    return it != first && c <= (it - 1)->last;
}

}  // namespace

bool is_id_start(std::uint32_t c) { return in_table(ut::BINARY_TABLES[ut::BINARY_ID_START], c); }
bool is_id_continue(std::uint32_t c) { return in_table(ut::BINARY_TABLES[ut::BINARY_ID_CONTINUE], c); }

}  // namespace qivra_regex::unicode
