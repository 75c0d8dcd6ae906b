// The single-step tests of the matcher, for both reading directions: one-character instructions,
// runs of them for single-character loops, anchors, word boundaries and back-references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "indexing.hpp"
#include "insn.hpp"
#include "unicode.hpp"

namespace qivra_regex::matchers {

using insn::Insn;
using insn::Op;

inline bool is_scalar(std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// The data is a bitmap with one bit for each ASCII character: 'A' is 65, so it sits in byte 8, bit
// 1. Testing b < 128 first keeps the index within the first 16 bytes.
inline bool ascii_bit(const Insn& in, std::uint8_t b) { return b < 128 && (in.data[b >> 3] >> (b & 7)) & 1; }

// Reads the next (forward) or previous (backward) character; false at the edge of the text.
template <bool Back>
inline bool read_char(const std::uint8_t* s, std::size_t n, std::size_t& pos, std::uint32_t& c) {
    // The decoders report the character's length through len. Since decoding begins at pos, or
    // just before it, pos must lie on a character boundary.
    std::size_t len;
    if constexpr (!Back) {
        if (pos >= n) return false;
        c = indexing::decode_at(s, pos, len);
        pos += len;
    } else {
        if (pos == 0) return false;
        c = indexing::decode_before(s, pos, len);
        pos -= len;
    }
    return true;
}

// Steps by one byte, not by one character. A match on an ASCII byte leaves pos on a character
// boundary, because such a byte is a whole character in UTF-8. After a failed test pos may be
// inside a longer character.
template <bool Back>
inline bool read_byte(const std::uint8_t* s, std::size_t n, std::size_t& pos, std::uint8_t& b) {
    if constexpr (!Back) {
        if (pos >= n) return false;
        b = s[pos++];
    } else {
        if (pos == 0) return false;
        b = s[--pos];
    }
    return true;
}

// One step of an instruction that consumes one character (ByteSeq1..4 included, as loop bodies).
template <bool Back>
inline bool match_one(const insn::CompiledRegex& prog, const Insn& in, const std::uint8_t* s, std::size_t n,
                      std::size_t& pos) {
    // Most cases read before they test, so pos may have moved even when the result is false. A
    // caller that goes on after a failure must keep its own copy of pos.
    std::uint32_t c;
    std::uint8_t b;
    switch (in.op) {
    case Op::Char: return is_scalar(in.a32) && read_char<Back>(s, n, pos, c) && c == in.a32;
    case Op::CharSet:
        // All four slots are compared whatever the size of the set, so an unused slot must not
        // hold a code point outside the set.
        return read_char<Back>(s, n, pos, c) && (c == in.cp(0) || c == in.cp(1) || c == in.cp(2) || c == in.cp(3));
    case Op::ByteSet2: return read_byte<Back>(s, n, pos, b) && (b == in.data[0] || b == in.data[1]);
    case Op::ByteSet3: return read_byte<Back>(s, n, pos, b) && (b == in.data[0] || b == in.data[1] || b == in.data[2]);
    case Op::ByteSet4:
        return read_byte<Back>(s, n, pos, b) &&
               (b == in.data[0] || b == in.data[1] || b == in.data[2] || b == in.data[3]);
    case Op::AsciiBracket: return read_byte<Back>(s, n, pos, b) && ascii_bit(in, b);
    case Op::Bracket: {
        if (!read_char<Back>(s, n, pos, c)) return false;
        const auto& bc = prog.brackets[in.a32];
        // The inequality flips the answer for an inverted bracket: a member of the set gives true
        // != true, which is no match.
        return bc.cps.contains(c) != bc.invert;
    }
    case Op::MatchAny:
        if constexpr (!Back) {
            if (pos >= n) return false;
            pos += indexing::char_len(s[pos]);
        } else {
            if (pos == 0) return false;
            pos -= indexing::back_len(s, pos);
        }
        return true;
    case Op::MatchAnyExceptLineTerminator: return read_char<Back>(s, n, pos, c) && !indexing::is_line_terminator(c);
    default: {
        // The stored bytes are in text order for both directions. Going backward compares the len
        // bytes that end at pos, not the bytes in reverse. Testing the remaining room first keeps
        // memcmp inside the text.
        const unsigned len = in.seq_len();
        if constexpr (!Back) {
            if (n - pos < len || std::memcmp(s + pos, in.data.data(), len) != 0) return false;
            pos += len;
        } else {
            if (pos < len || std::memcmp(s + pos - len, in.data.data(), len) != 0) return false;
            pos -= len;
        }
        return true;
    }
    }
}

// Up to `count` matches of the body from pos, stopping at the first failure; pos moves past them.
template <bool Back>
inline void scan_one(const insn::CompiledRegex& prog, const Insn& in, const std::uint8_t* s, std::size_t n,
                     std::size_t& pos, std::uint64_t count) {
    if constexpr (!Back) {
        // The common bodies as tight byte loops.
        const std::size_t room = n - pos;
        // Each body with a loop here takes one byte per match, so a count of matches is also a
        // count of bytes. Clamping to the room left keeps the sum from overflowing: with pos 3 and
        // n 10, a count of 2 gives 5 and a huge count gives 10.
        const std::size_t lim = pos + (count < room ? static_cast<std::size_t>(count) : room);
        switch (in.op) {
        case Op::AsciiBracket:
            while (pos < lim && ascii_bit(in, s[pos])) ++pos;
            return;
        case Op::ByteSeq1:
            while (pos < lim && s[pos] == in.data[0]) ++pos;
            return;
        case Op::ByteSet2:
            while (pos < lim && (s[pos] == in.data[0] || s[pos] == in.data[1])) ++pos;
            return;
        case Op::MatchAny:
            // A character takes at least one byte, so a count no smaller than the bytes left must
            // reach the end. A smaller count has to step by whole characters in the general loop.
            if (count >= room) {
                pos = n;
                return;
            }
            break;
        default: break;
        }
    }
    for (std::uint64_t k = 0; k < count; ++k) {
        // The match runs on a copy, because a failed match_one may already have moved its
        // position.
        std::size_t p = pos;
        if (!match_one<Back>(prog, in, s, n, p)) return;
        pos = p;
    }
}

// Exactly `count` matches of the body; false when one fails.
template <bool Back>
inline bool run_one(const insn::CompiledRegex& prog, const Insn& in, const std::uint8_t* s, std::size_t n,
                    std::size_t& pos, std::uint64_t count) {
    // Here pos is passed directly, unlike in scan_one, so after a false result it is no longer
    // meaningful. A count of zero succeeds without reading.
    for (std::uint64_t k = 0; k < count; ++k)
        if (!match_one<Back>(prog, in, s, n, pos)) return false;
    return true;
}

// Needs pos > 0. U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so they can be recognised
// from their last byte back without decoding.
inline bool prev_is_line_terminator(const std::uint8_t* s, std::size_t pos) {
    const std::uint8_t b = s[pos - 1];
    if (b == '\n' || b == '\r') return true;
    return pos >= 3 && b >= 0xA8 && b <= 0xA9 && s[pos - 2] == 0x80 && s[pos - 3] == 0xE2;
}

// Needs pos < n. The room for three bytes is tested before the second and third are read.
inline bool next_is_line_terminator(const std::uint8_t* s, std::size_t n, std::size_t pos) {
    const std::uint8_t b = s[pos];
    if (b == '\n' || b == '\r') return true;
    return b == 0xE2 && n - pos >= 3 && s[pos + 1] == 0x80 && (s[pos + 2] == 0xA8 || s[pos + 2] == 0xA9);
}

// Beyond ASCII, only U+017F and U+212A can count as word characters, because simple case folding
// maps them to 's' and 'k'.
inline bool is_word(std::uint32_t c, bool unicode_icase) {
    if (c < 128) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return unicode_icase && (c == 0x17F || c == 0x212A);
}

// Both edges of the text count as non-word. In "ab", position 0 is a boundary, while an empty text
// has none.
inline bool at_word_boundary(const std::uint8_t* s, std::size_t n, std::size_t pos, bool unicode_icase) {
    std::size_t len;
    const bool before = pos > 0 && is_word(indexing::decode_before(s, pos, len), unicode_icase);
    const bool after = pos < n && is_word(indexing::decode_at(s, pos, len), unicode_icase);
    return before != after;
}

// The case mapping of a case-insensitive back-reference: simple folding with u, else uppercase;
// a mapping that is no scalar value leaves the character itself.
inline std::uint32_t backref_case(std::uint32_t c, bool unicode) {
    const std::uint32_t m = unicode ? unicode::fold(c) : unicode::uppercase(c);
    return is_scalar(m) ? m : c;
}

// The text at pos equals the captured text [start, end) case-insensitively; pos moves past it.
template <bool Back>
inline bool backref_icase(const indexing::Utf8Input& in, std::size_t start, std::size_t end, std::size_t& pos) {
    // q walks the captured text in the same direction as pos walks the subject, so a backward
    // match starts from the capture's end.
    std::size_t q = Back ? end : start;
    while (Back ? q > start : q < end) {
        std::uint32_t a, b;
        read_char<Back>(in.text, end, q, a);
        // Characters are compared one by one, so the two sides may differ in byte length: with u,
        // 'k' matches the three-byte U+212A. On failure pos stays partly advanced.
        if (!read_char<Back>(in.text, in.len, pos, b)) return false;
        if (a != b && backref_case(a, in.unicode) != backref_case(b, in.unicode)) return false;
    }
    return true;
}

template <bool Back>
inline bool backref(const indexing::Utf8Input& in, std::size_t start, std::size_t end, std::size_t& pos, bool icase) {
    if (icase) return backref_icase<Back>(in, start, end, pos);
    // The exact comparison can work on raw bytes. An empty capture has length 0, so it matches
    // anywhere and leaves pos where it was.
    const std::size_t len = end - start;
    if constexpr (!Back) {
        if (in.len - pos < len || std::memcmp(in.text + pos, in.text + start, len) != 0) return false;
        pos += len;
    } else {
        if (pos < len || std::memcmp(in.text + pos - len, in.text + start, len) != 0) return false;
        pos -= len;
    }
    return true;
}

}  // namespace qivra_regex::matchers
