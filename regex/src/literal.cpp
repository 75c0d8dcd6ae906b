// Cutting code point strings into literal pieces.
#include "literal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "unicode.hpp"
#include "utf8.hpp"

namespace qivra_regex::literal {

// Plain code points gather in the last Bytes piece, so "ab" gives one piece with two bytes. A lone
// non-scalar or a variant set ends that run, and the next plain code point opens a new one. An
// empty string gives no pieces.
std::vector<Piece> pieces_of(std::span<const std::uint32_t> cps, bool icase, bool unicode_flag) {
    std::vector<Piece> out;
    for (std::uint32_t c : cps) {
        const unicode::CaseVariants v = unicode::expand_code_point(c, icase, unicode_flag);
        // The loops below copy v.size values into Piece::cps, which has four slots, so a larger
        // size must not get past here.
        if (v.size == 0 || v.size > 4) {
            std::fprintf(stderr, "qivra_regex: %s\n",
                         v.size == 0 ? "Char should always unfold to at least itself"
                                     : "Unicode case fold exceeded maximum expansion");
            std::abort();
        }
        if (v.size == 1) {
            const std::uint32_t x = v.cps[0];
            if ((x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
                Piece p{Piece::Kind::CodePoint, {}, {x, 0, 0, 0}, 1};
                out.push_back(std::move(p));
                continue;
            }
            std::string utf8;
            append_utf8(utf8, x);
            if (out.empty() || out.back().kind != Piece::Kind::Bytes)
                out.push_back(Piece{Piece::Kind::Bytes, {}, {}, 0});
            out.back().bytes.insert(out.back().bytes.end(), utf8.begin(), utf8.end());
            continue;
        }
        // One variant of 128 or more turns the whole set into a CodePointSet, because a ByteSet
        // member is compared with a single byte of text.
        bool ascii = true;
        for (unsigned i = 0; i < v.size; ++i) ascii &= v.cps[i] < 128;
        Piece p{ascii ? Piece::Kind::ByteSet : Piece::Kind::CodePointSet, {}, {}, v.size};
        for (unsigned i = 0; i < v.size; ++i) {
            if (ascii) p.bytes.push_back(static_cast<std::uint8_t>(v.cps[i]));
            p.cps[i] = v.cps[i];
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace qivra_regex::literal
