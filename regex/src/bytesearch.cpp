// The byte scans of candidate search: SSE2 for one to three bytes, a table for a byte set, a
// rare-byte prefilter for byte strings.
#include "bytesearch.hpp"

#include <bit>
#include <cstring>
#include <emmintrin.h>

namespace qivra_regex::bytesearch {

// Byte sets that can list themselves, and forward scans that share one contract: the result is an
// index in the whole text, not relative to `from`, and n means no hit. The two- and three-byte
// searches hand their comparisons to one SSE2 loop, while the single-byte search relies on memchr.
// ByteFinder chooses its scan byte once, at construction, and find then only reads that choice,
// verifying the full needle around each hit.
std::string AsciiBitmap::debug() const {
    std::string s = "AsciiBitmap[";
    bool first = true;
    for (unsigned c = 0; c < 128;) {
        if (!contains(static_cast<std::uint8_t>(c))) {
            ++c;
            continue;
        }
        // e grows to the last member of the run that starts at c, so bits 65, 66 and 95 print as
        // "65-66 95".
        unsigned e = c;
        while (e + 1 < 128 && contains(static_cast<std::uint8_t>(e + 1))) ++e;
        if (!first) s += ' ';
        first = false;
        s += std::to_string(c);
        if (e > c) {
            s += '-';
            s += std::to_string(e);
        }
        c = e + 1;
    }
    return s + "]";
}

unsigned ByteBitmap::count() const {
    unsigned n = 0;
    for (auto w : words) n += static_cast<unsigned>(std::popcount(w));
    return n;
}

std::vector<std::uint8_t> ByteBitmap::members() const {
    std::vector<std::uint8_t> out;
    // The counter is wider than a byte: a uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (unsigned b = 0; b < 256; ++b)
        if (contains(static_cast<std::uint8_t>(b))) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

std::size_t find_byte1(const std::uint8_t* text, std::size_t n, std::size_t from, std::uint8_t a) {
    // Must come before n - from, which would wrap to a huge length if from were past n.
    if (from >= n) return n;
    const void* p = std::memchr(text + from, a, n - from);
    return p ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - text) : n;
}

namespace {

// m16 marks matching bytes with 0xFF and the others with 0; m1 must accept the same bytes, since
// it alone decides the tail of fewer than 16.
template <class Match16, class Match1>
std::size_t scan(const std::uint8_t* text, std::size_t n, std::size_t i, Match16 m16, Match1 m1) {
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m16(v)));
        // Bit k of the mask stands for byte k of the block, so the lowest set bit is the earliest
        // hit: mask 0x48 gives i + 3.
        if (mask) return i + static_cast<std::size_t>(std::countr_zero(mask));
        i += 16;
    }
    for (; i < n; ++i)
        if (m1(text[i])) return i;
    return n;
}

}  // namespace

std::size_t find_byte2(const std::uint8_t* text, std::size_t n, std::size_t from, std::uint8_t a, std::uint8_t b) {
    const __m128i va = _mm_set1_epi8(static_cast<char>(a)), vb = _mm_set1_epi8(static_cast<char>(b));
    return scan(
        text, n, from, [&](__m128i v) { return _mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)); },
        [&](std::uint8_t x) { return x == a || x == b; });
}

std::size_t find_byte3(const std::uint8_t* text, std::size_t n, std::size_t from, std::uint8_t a, std::uint8_t b,
                       std::uint8_t c) {
    const __m128i va = _mm_set1_epi8(static_cast<char>(a)), vb = _mm_set1_epi8(static_cast<char>(b)),
                  vc = _mm_set1_epi8(static_cast<char>(c));
    return scan(
        text, n, from,
        [&](__m128i v) {
            return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)), _mm_cmpeq_epi8(v, vc));
        },
        [&](std::uint8_t x) { return x == a || x == b || x == c; });
}

std::size_t find_in_bitmap(const std::uint8_t* text, std::size_t n, std::size_t from, const ByteBitmap& set) {
    for (std::size_t i = from; i < n; ++i)
        if (set.contains(text[i])) return i;
    return n;
}

namespace {

// Rough rank of how common a byte is in text (higher: more common); a prefilter picks the needle
// byte with the lowest rank.
unsigned rank(std::uint8_t b) {
    if (b == ' ') return 255;
    if (b == 'e' || b == 't' || b == 'a' || b == 'o' || b == 'i' || b == 'n') return 240;
    if (b == 's' || b == 'h' || b == 'r' || b == 'd' || b == 'l') return 220;
    if (b >= 'a' && b <= 'z') {
        if (b == 'q' || b == 'z' || b == 'x' || b == 'j') return 60;
        if (b == 'k' || b == 'v') return 100;
        return 180;
    }
    if (b == ',' || b == '.' || b == '\n') return 170;
    if (b >= 'A' && b <= 'Z') return 110;
    if (b >= '0' && b <= '9') return 90;
    // Below every ASCII rank, so a needle with a non-ASCII byte is scanned by the first such byte.
    if (b >= 0x80) return 40;
    return 50;
}

}  // namespace

ByteFinder::ByteFinder(std::vector<std::uint8_t> needle) : needle_(std::move(needle)) {
    // The strict comparison keeps the earliest byte on a tie: "quiz" ranks 60, 180, 240, 60 and
    // stays at offset 0.
    for (std::size_t i = 1; i < needle_.size(); ++i)
        if (rank(needle_[i]) < rank(needle_[rare_])) rare_ = i;
}

std::size_t ByteFinder::find(const std::uint8_t* text, std::size_t n, std::size_t from) const {
    const std::size_t m = needle_.size();
    // Rules out wrapping in n - from and in n - m below.
    if (from > n || n - from < m) return n;
    const std::uint8_t* nd = needle_.data();
    const std::uint8_t rb = nd[rare_];
    std::size_t i = from + rare_;            // the rare byte's index in the text
    // With n = 10, m = 4 and rare_ = 1 this is 7, so a start is at most 6 and memcmp stays inside
    // the text.
    const std::size_t last = n - m + rare_;  // its last possible index
    std::size_t misses = 0;
    while (i <= last) {
        const void* p = std::memchr(text + i, rb, last + 1 - i);
        if (!p) return n;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - text);
        const std::size_t start = i - rare_;
        if (std::memcmp(text + start, nd, m) == 0) return start;
        // Moves on by one byte, not by m, so overlapping candidates are still tried.
        ++i;
        // A prefilter byte that keeps hitting without a match: let memmem finish the scan.
        if (++misses > 64 && misses * 32 > i - from) {
            // i is already past the failed hit, so memmem begins one byte after the last start
            // tried; earlier starts are all ruled out.
            const void* q = memmem(text + (i - rare_), n - (i - rare_), nd, m);
            return q ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(q) - text) : n;
        }
    }
    return n;
}

}  // namespace qivra_regex::bytesearch
