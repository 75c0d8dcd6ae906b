// Layout of the generated Unicode 17.0 tables (unicode_tables.cpp); read through unicode.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "codepointset.hpp"

namespace qivra_regex::unicodetables {

// A range table: `count` pairs of RANGES from `start`, or `count` sequences of a string list.
struct TableRef {
    std::uint32_t start;
    std::uint16_t count;
};

// One accepted property or value name and the number of what it names.
struct NameEntry {
    std::string_view name;
    std::uint16_t value;
};

// Names sorted by (length, bytes); the names of length n are names[by_length[n] .. by_length[n+1]).
struct NameIndex {
    const NameEntry* names;
    const std::uint16_t* by_length;
    std::size_t longest;
};

// One string of a string property: `length` code points of EMOJI_CODE_POINTS from `offset`.
struct Sequence {
    std::uint32_t offset;
    std::uint32_t length;
};

// A run of a case mapping, 8 bytes. word0: first code point (bits 31..12) and the number of code
// points in the run minus one (bits 11..0). word1: a signed 28-bit delta (bits 31..4, read by an
// arithmetic shift) and a mask (bits 3..0). Code point c of the run maps to c + delta when
// ((c - first) & mask) == 0 and to itself otherwise.
struct CaseTableEntry {
    std::uint32_t word0;
    std::uint32_t word1;

    constexpr std::uint32_t first() const { return word0 >> 12; }
    constexpr std::uint32_t last() const { return first() + (word0 & 0xFFF); }
    constexpr std::int32_t delta() const { return static_cast<std::int32_t>(word1) >> 4; }
    constexpr std::uint32_t mask() const { return word1 & 0xF; }
};

inline constexpr std::size_t BINARY_PROPERTY_COUNT = 53;
inline constexpr std::size_t CATEGORY_COUNT = 38;
inline constexpr std::size_t SCRIPT_COUNT = 175;
inline constexpr std::size_t STRING_PROPERTY_COUNT = 7;  // the six lists, then RGI_Emoji
inline constexpr std::size_t FOLD_ENTRY_COUNT = 208;
inline constexpr std::size_t UPPERCASE_ENTRY_COUNT = 202;
inline constexpr std::size_t EMOJI_SEQUENCE_COUNT = 3953;

// Numbers of a few binary properties in BINARY_TABLES (the order of the accepted-name list).
inline constexpr std::size_t BINARY_ID_CONTINUE = 31;
inline constexpr std::size_t BINARY_ID_START = 32;

extern const codepointset::Interval RANGES[];
extern const TableRef BINARY_TABLES[BINARY_PROPERTY_COUNT];
extern const TableRef CATEGORY_TABLES[CATEGORY_COUNT];
extern const TableRef SCRIPT_TABLES[SCRIPT_COUNT];
extern const TableRef SCRIPT_EXTENSION_TABLES[SCRIPT_COUNT];
extern const NameIndex BINARY_INDEX;
extern const NameIndex CATEGORY_INDEX;
extern const NameIndex SCRIPT_INDEX;
extern const NameIndex STRING_INDEX;
extern const std::uint32_t EMOJI_CODE_POINTS[];
extern const Sequence EMOJI_SEQUENCES[EMOJI_SEQUENCE_COUNT];
extern const TableRef STRING_TABLES[STRING_PROPERTY_COUNT];
extern const CaseTableEntry FOLD_TABLE[FOLD_ENTRY_COUNT];
extern const CaseTableEntry UPPERCASE_TABLE[UPPERCASE_ENTRY_COUNT];

// The value of the entry named exactly `name`, if any.
std::optional<std::uint16_t> find_name(const NameIndex& index, std::string_view name);
// The number of the General_Category value (0..37) or script (0..174) named exactly `name`.
std::optional<std::uint16_t> unicode_property_value_general_category_from_str(std::string_view name);
std::optional<std::uint16_t> unicode_property_value_script_from_str(std::string_view name);

}  // namespace qivra_regex::unicodetables
