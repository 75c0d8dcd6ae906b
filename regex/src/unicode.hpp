// Unicode property lookup by name, simple case mappings and case closure of code point sets.
//
// Everything here reads the static Unicode 17.0 tables; nothing is built or allocated, except the
// sets that add_icase_code_points returns.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "codepointset.hpp"
#include "unicode_tables.hpp"

namespace qivra_regex::unicode {

// The name space of a lookup: the key of \p{key=value}, or Lone for \p{name}.
enum class PropertyKind : std::uint8_t { GeneralCategory, Script, ScriptExtensions, Lone };

// What a property name resolves to. CodePoints: `code_points` is a range table in set form, to be
// copied with CodePointSet::from_sorted. Sequences: `sequences` is a string list (properties of
// strings, v mode only), read with sequence_code_points.
struct PropertyLookup {
    enum class Kind : std::uint8_t { NotFound, CodePoints, Sequences };
    Kind kind = Kind::NotFound;
    std::span<const codepointset::Interval> code_points;
    std::span<const unicodetables::Sequence> sequences;
};

// Resolves a property name, compared byte for byte (no loose matching). Lone names are binary
// properties, then (only when unicode_sets) properties of strings, then General_Category values;
// a script name alone is not found.
PropertyLookup unicode_property_from_str(std::string_view name, PropertyKind kind, bool unicode_sets);

inline std::span<const std::uint32_t> sequence_code_points(const unicodetables::Sequence& s) {
    return {unicodetables::EMOJI_CODE_POINTS + s.offset, s.length};
}

// Simple case folding (statuses C and S) and simple uppercase mapping of one code point.
std::uint32_t fold(std::uint32_t c);
std::uint32_t uppercase(std::uint32_t c);

// The case variants of one code point: 1 to 4 code points, ascending, without duplicates.
struct CaseVariants {
    std::array<std::uint32_t, 4> cps{};
    std::uint8_t size = 0;

    std::span<const std::uint32_t> view() const& { return {cps.data(), size}; }
    void view() const&& = delete;  // the span would outlive the array
};

// Without icase, {c}. With icase, c's class under `fold` (unicode) or `uppercase` (not unicode): c,
// its image and every code point with the same image.
CaseVariants expand_code_point(std::uint32_t c, bool icase, bool unicode);

// The set closed under simple case folding: the union of the fold classes that meet it. Always
// folds, whatever the pattern's u flag.
codepointset::CodePointSet add_icase_code_points(codepointset::CodePointSet set);

// Group names: ID_Start and ID_Continue of Unicode 17.0.
bool is_id_start(std::uint32_t c);
bool is_id_continue(std::uint32_t c);

}  // namespace qivra_regex::unicode
