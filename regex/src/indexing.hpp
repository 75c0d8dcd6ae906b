// The text a search reads: valid UTF-8, positions as byte offsets on character boundaries, and the
// decoding and stepping the matcher needs in both directions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qivra_regex::indexing {

struct Utf8Input {
    const std::uint8_t* text = nullptr;
    std::size_t len = 0;
    bool unicode = false;  // selects the case mapping of case-insensitive back-references
};

inline bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the character whose lead byte is b.
inline std::size_t char_len(std::uint8_t b) {
    if (b < 0x80) return 1;
    if ((b & 0xF0) == 0xE0) return 3;
    if (b < 0xF0) return 2;
    return 4;
}

// The character starting at pos (pos < len); its length in `n`.
inline std::uint32_t decode_at(const std::uint8_t* s, std::size_t pos, std::size_t& n) {
    const std::uint8_t b = s[pos];
    if (b < 0x80) {
        n = 1;
        return b;
    }
    if (b < 0xE0) {
        n = 2;
        return (std::uint32_t{b & 0x1Fu} << 6) | (s[pos + 1] & 0x3Fu);
    }
    if (b < 0xF0) {
        n = 3;
        return (std::uint32_t{b & 0x0Fu} << 12) | ((s[pos + 1] & 0x3Fu) << 6) | (s[pos + 2] & 0x3Fu);
    }
    n = 4;
    return (std::uint32_t{b & 0x07u} << 18) | ((s[pos + 1] & 0x3Fu) << 12) | ((s[pos + 2] & 0x3Fu) << 6) |
           (s[pos + 3] & 0x3Fu);
}

// Length of the character ending at pos (pos > 0).
inline std::size_t back_len(const std::uint8_t* s, std::size_t pos) {
    if (s[pos - 1] < 0x80) return 1;
    if (!is_continuation(s[pos - 2])) return 2;
    if (!is_continuation(s[pos - 3])) return 3;
    return 4;
}

// The character ending at pos (pos > 0); its length in `n`.
inline std::uint32_t decode_before(const std::uint8_t* s, std::size_t pos, std::size_t& n) {
    n = back_len(s, pos);
    std::size_t k;
    return decode_at(s, pos - n, k);
}

inline bool is_line_terminator(std::uint32_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }

}  // namespace qivra_regex::indexing
