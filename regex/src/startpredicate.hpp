// Start-of-match prediction: what the first byte of every match must be, derived once from the
// optimized IR, and the candidate search that skips positions where no match can begin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bytesearch.hpp"
#include "codepointset.hpp"
#include "flags.hpp"
#include "ir.hpp"

namespace qivra_regex::startpredicate {

// The predicate as derived from the IR.
struct AbstractStartPredicate {
    enum class Kind : std::uint8_t { Arbitrary, Sequence, Set };
    Kind kind = Kind::Arbitrary;
    std::vector<std::uint8_t> sequence;  // Sequence: every match begins with these bytes
    bytesearch::ByteBitmap set;          // Set: holds the first byte of every match
};

// The predicate stored in a compiled program.
struct StartPredicate {
    enum class Kind : std::uint8_t { Arbitrary, Byte1, Byte2, Byte3, ByteString, ByteBitmap, StartAnchored };
    Kind kind = Kind::Arbitrary;
    std::array<std::uint8_t, 3> bytes{};  // Byte1..Byte3, ascending
    bytesearch::ByteFinder finder;        // ByteString
    bytesearch::ByteBitmap bitmap;        // ByteBitmap

    // "Arbitrary", "Byte1(97)", "Byte3(97, 120, 121)", "ByteString(97, 98)", "ByteBitmap(48-57 ...)",
    // "StartAnchored".
    std::string debug() const;
};

// True when every match of the node must begin at the start of the text. Iterative.
bool is_start_anchored(const ir::Node& node);
// The derivation; nothing when the node matches without consuming (what follows decides).
std::optional<AbstractStartPredicate> compute_start_predicate(const ir::Node& node);
// The first UTF-8 bytes of the members of a set (a superset is allowed, never a subset).
bytesearch::ByteBitmap cps_to_first_byte_bitmap(const codepointset::CodePointSet& set);
// The stored predicate of an optimized tree.
StartPredicate choose(const ir::Node& root, const flags::Flags& flags);

// The first candidate position at or after `pos` (a character boundary), or nothing.
inline std::optional<std::size_t> find_candidate(const StartPredicate& sp, const std::uint8_t* text, std::size_t n,
                                                 std::size_t pos) {
    std::size_t r;
    switch (sp.kind) {
    case StartPredicate::Kind::Arbitrary:
    case StartPredicate::Kind::StartAnchored: return pos;
    case StartPredicate::Kind::Byte1: r = bytesearch::find_byte1(text, n, pos, sp.bytes[0]); break;
    case StartPredicate::Kind::Byte2: r = bytesearch::find_byte2(text, n, pos, sp.bytes[0], sp.bytes[1]); break;
    case StartPredicate::Kind::Byte3:
        r = bytesearch::find_byte3(text, n, pos, sp.bytes[0], sp.bytes[1], sp.bytes[2]);
        break;
    case StartPredicate::Kind::ByteString: r = sp.finder.find(text, n, pos); break;
    default: r = bytesearch::find_in_bitmap(text, n, pos, sp.bitmap); break;
    }
    if (r >= n) return std::nullopt;
    return r;
}

}  // namespace qivra_regex::startpredicate
