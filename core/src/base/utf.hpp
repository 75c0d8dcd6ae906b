// UTF-8 texts measured in UTF-16 code units and in characters, and the UTF-16 order of texts.
//
// Expression positions count UTF-16 code units (the language's string model) while texts are
// stored as UTF-8; Python counts characters (code points). These helpers convert between the three
// without decoding into temporary buffers.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/alloc.hpp"

namespace qivra_core::utf {

inline bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// UTF-16 surrogates: a high one (U+D800..U+DBFF) followed by a low one (U+DC00..U+DFFF) stands for
// one code point beyond U+FFFF; either alone is no character.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr bool is_high_surrogate(std::uint32_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
inline constexpr bool is_low_surrogate(std::uint32_t u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }
inline constexpr bool is_surrogate(std::uint32_t u) noexcept { return u >= 0xD800 && u <= 0xDFFF; }
inline constexpr char32_t combine_surrogates(std::uint32_t high, std::uint32_t low) noexcept {
    return static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
}

// UTF-16 code units of the character whose UTF-8 lead byte is `b` (0 for a continuation byte).
inline std::size_t utf16_units_of_lead(unsigned char b) noexcept {
    if (b < 0x80) return 1;
    if (b < 0xC0) return 0;
    if (b < 0xF0) return 1;
    return 2;
}

// Moves a byte offset back to the start of the character it falls in (clamped to the text).
std::size_t floor_boundary(std::string_view text, std::size_t offset) noexcept;

// UTF-16 code units occupied by the text before `offset` (clamped, moved back to a boundary).
std::size_t utf16_position(std::string_view text, std::size_t offset) noexcept;

// The UTF-16 positions of many byte offsets of one text, as utf16_position gives them, each in
// bounded time: the count is kept at every kStride-th byte (nothing is kept for ASCII text, where a
// position is its offset). For passes that place every node of a tree.
// True when every byte of `text` is ASCII.
bool is_ascii(std::string_view text) noexcept;

class Utf16Positions {
public:
    explicit Utf16Positions(std::string_view text);
    std::size_t operator()(std::size_t offset) const noexcept;

private:
    static constexpr std::size_t kStride = 256;
    std::string_view text_;
    Vec<std::size_t> marks_;  // units before byte i * kStride; empty for ASCII text
};

// UTF-16 code units of the whole text.
inline std::size_t utf16_length(std::string_view text) noexcept { return utf16_position(text, text.size()); }

// The byte offset of a UTF-16 position, always on a character boundary; the text's length when the
// position lies beyond its end. A position inside a surrogate pair gives the character's start.
std::size_t byte_offset(std::string_view text, std::size_t utf16_pos) noexcept;

// Characters (code points) in the text before `offset` (clamped, moved back to a boundary).
std::size_t char_position(std::string_view text, std::size_t offset) noexcept;

// Characters before a UTF-16 position.
std::size_t utf16_to_chars(std::string_view text, std::size_t utf16_pos) noexcept;

// Decodes the character at `i` (which must be a boundary of valid UTF-8) and advances `i`.
char32_t decode(std::string_view text, std::size_t& i) noexcept;

// Appends the UTF-8 encoding of `c` (U+FFFD for surrogates and values beyond U+10FFFF).
void append_utf8(Text& out, char32_t c);

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid(std::string_view text) noexcept;

// Byte length of the white-space character (Unicode's White_Space property: U+0009..000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..200A, U+2028, U+2029, U+202F, U+205F, U+3000) that starts at
// `i` (< text.size()), or 0. Works on the bytes, so a malformed sequence is simply not white space.
std::size_t white_space_at(std::string_view text, std::size_t i) noexcept;

// `text` with every byte that does not begin a well-formed character replaced by U+FFFD.
Text replace_invalid(std::string_view text);

}  // namespace qivra_core::utf

namespace qivra_core::value {

// Orders two texts by their UTF-16 code units, as the language compares strings. It differs from a
// byte comparison when a character above U+FFFF meets one between U+E000 and U+FFFF.
std::strong_ordering js_string_cmp(std::string_view a, std::string_view b) noexcept;

}  // namespace qivra_core::value
