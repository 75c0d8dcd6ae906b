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
// slots: an open-addressing table of slot_mask + 1 entries (a power of two, at most a quarter
// full), probed linearly from name_hash(name) & slot_mask; an entry is a name's index + 1, 0 empty.
struct NameIndex {
    const NameEntry* names;
    const std::uint16_t* by_length;
    std::size_t longest;
    const std::uint16_t* slots;
    std::uint32_t slot_mask;
};

// The length and four sampled bytes of a non-empty name, mixed: a few instructions whatever the
// length. The generator computes the same function.
inline std::uint32_t name_hash(std::string_view name) {
    const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(name[i])); };
    const std::size_t n = name.size();
    std::uint32_t x = (at(0) | at(n > 1 ? 1 : 0) << 8 | at(n / 2) << 16 | at(n - 1) << 24) ^
                      (static_cast<std::uint32_t>(n) * 0x9E3779B9u);
    x *= 0x85EBCA6Bu;
    return x ^ (x >> 15);
}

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

// Runs of FOLD_TABLE / UPPERCASE_TABLE by 128-code-point page: the last run starting at or before
// code point c lies between runs PAGES[c >> 7] and PAGES[(c >> 7) + 1]; pages from PAGE_COUNT on
// hold no mapped code point.
inline constexpr unsigned CASE_PAGE_SHIFT = 7;

// A class of code points that map to one image (the image included), ascending, 2 to 4 members.
struct CaseClass {
    std::uint32_t members[4];
    std::uint8_t size;
};
// A member of a class, with the index of its class; ascending by code point.
struct CaseClassKey {
    std::uint32_t cp;
    std::uint16_t cls;
};
// A case mapping inverted: code point `source` maps to `image`; ascending by image.
struct CasePair {
    std::uint32_t image;
    std::uint32_t source;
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
extern const std::uint8_t FOLD_PAGES[];
extern const std::uint32_t FOLD_PAGE_COUNT;
extern const std::uint8_t UPPERCASE_PAGES[];
extern const std::uint32_t UPPERCASE_PAGE_COUNT;
extern const CaseClass FOLD_CLASSES[];
extern const CaseClassKey FOLD_CLASS_KEYS[];
extern const std::uint32_t FOLD_CLASS_KEY_COUNT;
extern const CaseClass UPPERCASE_CLASSES[];
extern const CaseClassKey UPPERCASE_CLASS_KEYS[];
extern const std::uint32_t UPPERCASE_CLASS_KEY_COUNT;
extern const CasePair FOLD_BY_IMAGE[];
extern const std::uint32_t FOLD_PAIR_COUNT;

// The value of the entry named exactly `name`, if any.
std::optional<std::uint16_t> find_name(const NameIndex& index, std::string_view name);
// The same for a non-empty name whose name_hash is `hash`, or -1 (a plain int: cheaper to return).
int find_name(const NameIndex& index, std::string_view name, std::uint32_t hash);
// The number of the General_Category value (0..37) or script (0..174) named exactly `name`.
std::optional<std::uint16_t> unicode_property_value_general_category_from_str(std::string_view name);
std::optional<std::uint16_t> unicode_property_value_script_from_str(std::string_view name);

}  // namespace qivra_regex::unicodetables
