// UTF-8 positions and the UTF-16 order of texts.
#include "base/utf.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace qivra_core::utf {

// Moves an offset inside a character back to that character's first byte; an offset at or past the
// end gives the text's size, so the result never exceeds the size. In "aé" (61 C3 A9), offset 2
// lands on A9 and becomes 1.
std::size_t floor_boundary(std::string_view text, std::size_t offset) noexcept {
    if (offset >= text.size()) return text.size();
    while (offset > 0 && is_continuation(static_cast<unsigned char>(text[offset]))) --offset;
    return offset;
}

// The sum runs over all bytes before the boundary, so it needs continuation bytes to count 0
// units. For "a😀b", offset 5 gives 1 + 2 = 3, while offset 3, inside the pair's four bytes, falls
// back to byte 1 and gives 1.
std::size_t utf16_position(std::string_view text, std::size_t offset) noexcept {
    std::size_t n = floor_boundary(text, offset);
    std::size_t units = 0;
    for (std::size_t i = 0; i < n; ++i) units += utf16_units_of_lead(static_cast<unsigned char>(text[i]));
    return units;
}

bool is_ascii(std::string_view text) noexcept {
    // Eight bytes at a time: a text of hundreds of megabytes is passed in a few milliseconds.
    std::size_t i = 0;
    std::uint64_t high = 0;
    for (; text.size() - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        // The high bits are gathered and tested once after the loops, so a non-ASCII text is also
        // read to its end.
        high |= w;
    }
    // The last up to seven bytes go into the lowest byte of the word, whose top bit the mask also
    // covers.
    for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

Utf16Positions::Utf16Positions(std::string_view text) : text_(text) {
    // Leaving the marks empty records that the text is ASCII, where byte and UTF-16 positions are
    // equal.
    if (is_ascii(text)) return;
    marks_.reserve(text.size() / kStride + 1);
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Mark k holds the units before byte k * kStride. That byte may lie inside a character:
        // its lead was then counted before the mark, and the lookup goes on from the same running
        // sum.
        if (i % kStride == 0) marks_.push_back(units);
        units += utf16_units_of_lead(static_cast<unsigned char>(text[i]));
    }
    // An offset equal to the size is a legal lookup. With a size of 2 * kStride the loop stores
    // marks 0 and 1 only, yet that lookup reads mark 2.
    if (text.size() % kStride == 0) marks_.push_back(units);  // the block that starts at the end
}

std::size_t Utf16Positions::operator()(std::size_t offset) const noexcept {
    const std::size_t n = floor_boundary(text_, offset);
    if (marks_.empty()) return n;
    const std::size_t block = n / kStride;
    // Starting from the mark leaves fewer than kStride bytes to count, however long the text is.
    std::size_t units = marks_[block];
    for (std::size_t i = block * kStride; i < n; ++i)
        units += utf16_units_of_lead(static_cast<unsigned char>(text_[i]));
    return units;
}

// Walks whole characters until the next one would pass the position. In "a😀b", position 3 gives
// byte 5, and position 2, between the surrogates, gives byte 1, the start of the pair. A position
// past the end gives the text's size.
std::size_t byte_offset(std::string_view text, std::size_t utf16_pos) noexcept {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        std::size_t w = utf16_units_of_lead(b);
        if (units + w > utf16_pos) return i;  // the position is here or inside this pair
        units += w;
        ++i;
        while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
    }
    return text.size();
}

std::size_t char_position(std::string_view text, std::size_t offset) noexcept {
    std::size_t n = floor_boundary(text, offset);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < n; ++i) chars += !is_continuation(static_cast<unsigned char>(text[i]));
    return chars;
}

// A position inside a surrogate pair counts only the characters before the pair, because
// byte_offset returns the pair's first byte.
std::size_t utf16_to_chars(std::string_view text, std::size_t utf16_pos) noexcept {
    return char_position(text, byte_offset(text, utf16_pos));
}

// Needs `i` below the size and on a lead byte. The lead alone selects the length and nothing is
// validated: bytes past the end read as 0, and `i` may then end beyond the size, so callers test
// for the end with >=.
char32_t decode(std::string_view text, std::size_t& i) noexcept {
    auto byte = [&](std::size_t k) -> char32_t {
        return k < text.size() ? static_cast<unsigned char>(text[k]) & 0x3F : 0;
    };
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    if (b < 0xE0) {
        char32_t c = (char32_t{b & 0x1Fu} << 6) | byte(i + 1);
        i += 2;
        return c;
    }
    if (b < 0xF0) {
        // For E2 82 AC this is 0x2000 | 0x80 | 0x2C = U+20AC.
        char32_t c = (char32_t{b & 0x0Fu} << 12) | (byte(i + 1) << 6) | byte(i + 2);
        i += 3;
        return c;
    }
    char32_t c = (char32_t{b & 0x07u} << 18) | (byte(i + 1) << 12) | (byte(i + 2) << 6) | byte(i + 3);
    i += 4;
    return c;
}

void append_utf8(Text& out, char32_t c) {
    // Done before the length is chosen, so no surrogate or value above U+10FFFF gets encoded.
    if (is_surrogate(c) || c > 0x10FFFF) c = kReplacementCharacter;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool valid(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Skip ASCII eight bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            // `i` is at a character start here, and eight ASCII bytes end at another one, so the
            // skip cannot land inside a character.
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 are left out because they could only encode values below 0x80, which take one
        // byte.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // E0 9F BF would be U+07FF, which fits two bytes, and ED A0 80 would be U+D800;
            // narrowing the second byte's range excludes both.
            if (b == 0xE0) lo = 0xA0;       // overlong
            else if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;       // overlong
            else if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
        } else {
            return false;
        }
        // Must come before the reads of the following bytes, which would otherwise run past a
        // character cut off at the end.
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (!is_continuation(p[i + k])) return false;
        i += len;
    }
    return true;
}

// Returns the byte length of the white space character at `i`, or 0 when there is none. `i` must
// be below the size.
std::size_t white_space_at(std::string_view text, std::size_t i) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const std::size_t left = text.size() - i;
    const unsigned char c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && left >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (left < 3) return 0;
    const unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if (c == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;  // U+1680
    if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
    if (c != 0xE2) return 0;
    // The range U+2000 to U+200A has no lower test on the third byte, so it relies on valid text,
    // where that byte is at least 0x80.
    if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
        return 3;                            // U+2000..200A, 2028, 2029, 202F
    if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    return 0;
}

Text replace_invalid(std::string_view text) {
    Text out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // This is only a candidate length; valid() then applies the stricter second-byte ranges.
        const std::size_t len = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
        if (len != 0 && i + len <= text.size() && valid(text.substr(i, len))) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            append_utf8(out, kReplacementCharacter);
            // Advancing one byte gives each rejected byte its own replacement and lets a good
            // character right after it survive: E2 82 41 becomes two replacements and "A".
            ++i;
        }
    }
    return out;
}

}  // namespace qivra_core::utf

namespace qivra_core::value {

namespace {

// The next UTF-16 code unit of a UTF-8 text; `pending_low` carries the low surrogate of a pair.
inline std::uint16_t next_unit(std::string_view s, std::size_t& i, std::uint16_t& pending_low) noexcept {
    // 0 can mean "none pending" because a low surrogate is at least 0xDC00. `i` is already past
    // the character while its low half waits.
    if (pending_low) {
        std::uint16_t u = pending_low;
        pending_low = 0;
        return u;
    }
    char32_t c = utf::decode(s, i);
    if (c < 0x10000) return static_cast<std::uint16_t>(c);
    // U+1F600 leaves 0xF600: the high half is 0xD800 + 0x3D = 0xD83D and the low half 0xDC00 +
    // 0x200 = 0xDE00.
    c -= 0x10000;
    pending_low = static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF));
    return static_cast<std::uint16_t>(0xD800 + (c >> 10));
}

// The length of the longest common prefix of `a` and `b`: blocks that agree are passed by the
// library's comparison, the block that differs eight bytes at a time.
std::size_t common_prefix(std::string_view a, std::string_view b) noexcept {
    constexpr std::size_t kBlock = 256;
    const std::size_t limit = a.size() < b.size() ? a.size() : b.size();
    const char* x = a.data();
    const char* y = b.data();
    std::size_t i = 0;
    while (limit - i >= kBlock && std::memcmp(x + i, y + i, kBlock) == 0) i += kBlock;
    for (; limit - i >= 8; i += 8) {
        std::uint64_t u, v;
        std::memcpy(&u, x + i, 8);
        std::memcpy(&v, y + i, 8);
        if (u != v) {
            // The first differing byte is the lowest one in memory order.
            const int bit =
                std::endian::native == std::endian::little ? std::countr_zero(u ^ v) : std::countl_zero(u ^ v);
            // On a little-endian machine a first difference in byte 2 puts the lowest set bit at
            // 16 to 23, and the division gives 2.
            return i + static_cast<std::size_t>(bit / 8);
        }
    }
    while (i < limit && x[i] == y[i]) ++i;
    return i;
}

}  // namespace

// Byte order would differ from UTF-16 order above the surrogates: U+FF61 (EF BD A1) precedes
// U+1F600 (F0 9F 98 80) in bytes, but its unit 0xFF61 is greater than 0xD83D.
std::strong_ordering js_string_cmp(std::string_view a, std::string_view b) noexcept {
    // Up to the first differing byte the code units agree, so start there; back up to the start
    // of the character that holds it.
    const std::size_t common = common_prefix(a, b);
    // One text is a prefix of the other, so the shorter is less and equal sizes mean equal texts.
    if (common == a.size() || common == b.size()) return a.size() <=> b.size();
    // One index serves both texts because their bytes before `common` are the same. For C3 A9
    // against C3 A8, `common` is 1 and decoding starts at 0.
    std::size_t i = utf::floor_boundary(a, common), j = i;
    std::uint16_t low_a = 0, low_b = 0;
    while (true) {
        // A text has not ended while a low surrogate is pending. U+1F600 and U+1F601 share 0xD83D,
        // and only their low halves, 0xDE00 and 0xDE01, decide.
        bool end_a = i >= a.size() && !low_a, end_b = j >= b.size() && !low_b;
        if (end_a || end_b)
            return end_a && end_b ? std::strong_ordering::equal
                   : end_a        ? std::strong_ordering::less
                                  : std::strong_ordering::greater;
        std::uint16_t ua = next_unit(a, i, low_a), ub = next_unit(b, j, low_b);
        if (ua != ub) return ua <=> ub;
    }
}

}  // namespace qivra_core::value
