// Full Unicode case mappings (one code point to one or more) and the two properties of the
// final-sigma rule, read from the generated tables of case_tables.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qivra_core::casing {

// A mapping in two stages: PAGES[c >> 7] picks a block of 128 entries; entry c & 127 of that block
// is 0 (the code point maps to itself) or i, TEXTS[i] holding the UTF-8 image as
// (offset in BYTES << 8 | byte length). No code point at or above 0x20000 maps.
struct CaseMap {
    const std::uint8_t* pages;
    const std::uint16_t* blocks;
    const std::uint32_t* texts;
    const char* bytes;

    static constexpr std::uint32_t kLimit = 0x20000;

    // The UTF-8 image of `c`, or an empty view when `c` maps to itself.
    std::string_view map(char32_t c) const noexcept {
        if (c >= kLimit) return {};
        const std::uint16_t i = blocks[(static_cast<std::uint32_t>(pages[c >> 7]) << 7) | (c & 127)];
        if (i == 0) return {};
        const std::uint32_t t = texts[i];
        return {bytes + (t >> 8), t & 0xFF};
    }
};

struct CodePointRange {
    std::uint32_t first;
    std::uint32_t last;
};

extern const CaseMap UPPER_MAP;  // SpecialCasing unconditional, else simple uppercase
extern const CaseMap LOWER_MAP;  // SpecialCasing unconditional, else simple lowercase
extern const std::span<const CodePointRange> CASED;
extern const std::span<const CodePointRange> CASE_IGNORABLE;

// Membership in an ascending list of disjoint ranges.
inline bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) noexcept {
    std::size_t lo = 0, hi = ranges.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (ranges[mid].last < c) lo = mid + 1;
        else hi = mid;
    }
    return lo < ranges.size() && ranges[lo].first <= c;
}

}  // namespace qivra_core::casing
