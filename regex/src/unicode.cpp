// Property name lookup, case mappings and case closure over the static Unicode tables.
#include "unicode.hpp"

#include <algorithm>
#include <cstring>

namespace qivra_regex::unicodetables {

std::optional<std::uint16_t> find_name(const NameIndex& index, std::string_view name) {
    // Dispatch on the length, then binary search the names of that length.
    if (name.size() > index.longest) return std::nullopt;
    const NameEntry* lo = index.names + index.by_length[name.size()];
    const NameEntry* hi = index.names + index.by_length[name.size() + 1];
    const std::size_t n = name.size();
    while (lo < hi) {
        const NameEntry* mid = lo + (hi - lo) / 2;
        int cmp = std::memcmp(mid->name.data(), name.data(), n);
        if (cmp == 0) return mid->value;
        if (cmp < 0) lo = mid + 1; else hi = mid;
    }
    return std::nullopt;
}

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

// Last entry whose first code point is <= c, by a fixed number of probes; null when none.
template <std::size_t N>
const ut::CaseTableEntry* entry_for(const ut::CaseTableEntry (&table)[N], std::uint32_t c) {
    // Every run starts below 0x100000 and ends far below it, so larger code points map to
    // themselves; comparing whole words (first << 12 | count) against (c << 12 | 0xFFF) then tests
    // first <= c without unpacking.
    if (c >= 0x100000) return nullptr;
    const std::uint32_t key = (c << 12) | 0xFFF;
    if (table[0].word0 > key) return nullptr;
    const ut::CaseTableEntry* base = table;
    std::size_t n = N;
    while (n > 1) {
        std::size_t half = n / 2;
        base = base[half].word0 <= key ? base + half : base;
        n -= half;
    }
    return base;
}

template <std::size_t N>
std::uint32_t map_case(const ut::CaseTableEntry (&table)[N], std::uint32_t c) {
    const ut::CaseTableEntry* e = entry_for(table, c);
    if (!e) return c;
    const std::uint32_t off = c - e->first();
    if (off > (e->word0 & 0xFFF) || (off & e->mask()) != 0) return c;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(c) + e->delta());
}

}  // namespace

PropertyLookup unicode_property_from_str(std::string_view name, PropertyKind kind, bool unicode_sets) {
    switch (kind) {
    case PropertyKind::GeneralCategory:
        if (auto v = ut::find_name(ut::CATEGORY_INDEX, name)) return code_points(ut::CATEGORY_TABLES[*v]);
        return {};
    case PropertyKind::Script:
        if (auto v = ut::find_name(ut::SCRIPT_INDEX, name)) return code_points(ut::SCRIPT_TABLES[*v]);
        return {};
    case PropertyKind::ScriptExtensions:
        if (auto v = ut::find_name(ut::SCRIPT_INDEX, name))
            return code_points(ut::SCRIPT_EXTENSION_TABLES[*v]);
        return {};
    case PropertyKind::Lone:
        break;
    }
    if (auto v = ut::find_name(ut::BINARY_INDEX, name)) return code_points(ut::BINARY_TABLES[*v]);
    if (unicode_sets) {
        if (auto v = ut::find_name(ut::STRING_INDEX, name)) {
            const ut::TableRef& t = ut::STRING_TABLES[*v];
            PropertyLookup r;
            r.kind = PropertyLookup::Kind::Sequences;
            r.sequences = {ut::EMOJI_SEQUENCES + t.start, t.count};
            return r;
        }
    }
    if (auto v = ut::find_name(ut::CATEGORY_INDEX, name)) return code_points(ut::CATEGORY_TABLES[*v]);
    return {};
}

std::uint32_t fold(std::uint32_t c) { return map_case(ut::FOLD_TABLE, c); }
std::uint32_t uppercase(std::uint32_t c) { return map_case(ut::UPPERCASE_TABLE, c); }

CaseVariants expand_code_point(std::uint32_t c, bool icase, bool unicode) {
    CaseVariants out;
    out.cps[out.size++] = c;
    if (!icase) return out;
    std::span<const ut::CaseTableEntry> table =
        unicode ? std::span<const ut::CaseTableEntry>(ut::FOLD_TABLE) : ut::UPPERCASE_TABLE;
    const std::uint32_t t = unicode ? fold(c) : uppercase(c);
    auto push = [&](std::uint32_t x) {
        for (std::uint8_t i = 0; i < out.size; ++i)
            if (out.cps[i] == x) return;
        // The Unicode data never gives a class of more than four; extra members cannot occur.
        if (out.size < out.cps.size()) out.cps[out.size++] = x;
    };
    push(t);
    // Every x whose image is t: t lies in the entry's image and x = t - delta is a mapped member.
    for (const ut::CaseTableEntry& e : table) {
        const std::int64_t x = static_cast<std::int64_t>(t) - e.delta();
        if (x < e.first() || x > e.last()) continue;
        if (((static_cast<std::uint32_t>(x) - e.first()) & e.mask()) == 0)
            push(static_cast<std::uint32_t>(x));
    }
    // Insertion sort of at most four.
    for (std::uint8_t i = 1; i < out.size; ++i)
        for (std::uint8_t j = i; j > 0 && out.cps[j - 1] > out.cps[j]; --j) std::swap(out.cps[j - 1], out.cps[j]);
    return out;
}

CodePointSet add_icase_code_points(CodePointSet set) {
    const std::span<const ut::CaseTableEntry> table(ut::FOLD_TABLE);
    // Forward: the fold of every member.
    CodePointSet folded = set;
    for (const Interval& iv : set.intervals()) {
        auto it = std::upper_bound(table.begin(), table.end(), iv.first,
                                   [](std::uint32_t v, const ut::CaseTableEntry& e) { return v < e.first(); });
        if (it != table.begin()) --it;
        for (; it != table.end() && it->first() <= iv.last; ++it) {
            const std::uint32_t lo = std::max(iv.first, it->first()), hi = std::min(iv.last, it->last());
            if (lo > hi) continue;
            const std::uint32_t step = it->mask() + 1;
            // First x >= lo with (x - first) a multiple of step.
            std::uint32_t x = it->first() + (lo - it->first() + step - 1) / step * step;
            for (; x <= hi; x += step)
                folded.add_one(static_cast<std::uint32_t>(static_cast<std::int32_t>(x) + it->delta()));
        }
    }
    // Backward: every code point whose fold is a member of `folded`. Per entry, only the members
    // of `folded` inside the entry's image are visited.
    CodePointSet result = folded;
    const std::span<const Interval> fi = folded.intervals();
    for (const ut::CaseTableEntry& e : table) {
        const std::int64_t delta = e.delta();
        const std::int64_t img_lo = e.first() + delta, img_hi = e.last() + delta;
        auto it = std::partition_point(fi.begin(), fi.end(),
                                       [&](const Interval& iv) { return iv.last < img_lo; });
        const std::uint32_t step = e.mask() + 1;
        for (; it != fi.end() && it->first <= img_hi; ++it) {
            const std::int64_t lo = std::max<std::int64_t>(it->first, img_lo) - delta;
            const std::int64_t hi = std::min<std::int64_t>(it->last, img_hi) - delta;
            std::int64_t x = e.first() + (lo - e.first() + step - 1) / step * step;
            for (; x <= hi; x += step) result.add_one(static_cast<std::uint32_t>(x));
        }
    }
    return result;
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
