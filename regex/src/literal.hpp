// Code point strings cut into the pieces the emitter turns into instructions: runs of UTF-8
// bytes, lone non-scalar code points, and small sets of case variants.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qivra_regex::literal {

struct Piece {
    enum class Kind : std::uint8_t { CodePoint, Bytes, ByteSet, CodePointSet };
    Kind kind;
    std::vector<std::uint8_t> bytes;     // Bytes (UTF-8), ByteSet (2 to 4)
    std::array<std::uint32_t, 4> cps{};  // CodePoint (cps[0]), CodePointSet (2 to 4)
    std::uint8_t size = 0;               // members of a set
};

// The pieces of a string in text order. With icase each code point stands for its case variants
// (by simple folding when `unicode`, else by uppercase).
std::vector<Piece> pieces_of(std::span<const std::uint32_t> cps, bool icase, bool unicode);

}  // namespace qivra_regex::literal
