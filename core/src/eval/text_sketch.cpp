/*
 * Answers how often a text was asked for and whether it was pushed out, from its 64-bit hash
 * alone. Both classes remix the hash, derive four positions in a flat array of words and combine
 * what stands there: the least of four counters, or four bits that must all be set. Until make
 * sizes the arrays, adding does nothing and a query gives 0 or false.
 */
#include "eval/text_sketch.hpp"

#include <algorithm>

namespace qivra_core::eval {

namespace {

// Spreads the bits of a text's hash over all 64 (its lowest bit is always 1).
std::uint64_t mix(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// The four counters of a text: in one block of 8 words, counter i in word 2i or 2i + 1.
struct Counters {
    std::size_t word[4];
    unsigned shift[4];
    Counters(std::uint64_t hash, std::size_t words) noexcept {
        const std::uint64_t h = mix(hash);
        // Needs at least 8 words, or the modulo divides by zero. If bit 10 is set and bits 24 to
        // 27 hold 3, counter 2 is at block + 5, shifted by 12.
        const std::size_t block = static_cast<std::size_t>(h >> 40) % (words / 8) * 8;
        for (unsigned i = 0; i < 4; ++i) {
            word[i] = block + 2 * i + ((h >> (8 + i)) & 1);
            shift[i] = static_cast<unsigned>((h >> (16 + 4 * i)) & 15) * 4;
        }
    }
};

unsigned counter(const Vec<std::uint64_t>& words, const Counters& c, unsigned i) noexcept {
    return static_cast<unsigned>(words[c.word[i]] >> c.shift[i]) & 15;
}

unsigned least(const Vec<std::uint64_t>& words, const Counters& c) noexcept {
    unsigned least = 15;
    for (unsigned i = 0; i < 4; ++i) least = std::min(least, counter(words, c, i));
    return least;
}

}  // namespace

void FrequencySketch::make() { words_.assign(kWords, 0); }

unsigned FrequencySketch::estimate(std::uint64_t hash) const noexcept {
    return made() ? least(words_, Counters(hash, words_.size())) : 0;
}

void FrequencySketch::add(std::uint64_t hash, std::size_t period) noexcept {
    if (!made()) return;
    const Counters c(hash, words_.size());
    // At 15 one more would carry into the neighbouring counter. Counters 3, 5, 3, 7 become 4, 5,
    // 4, 7.
    if (const unsigned figure = least(words_, c); figure < 15)
        for (unsigned i = 0; i < 4; ++i)
            if (counter(words_, c, i) == figure) words_[c.word[i]] += std::uint64_t{1} << c.shift[i];
    if (++added_ < period) return;
    // The mask clears the bit each counter drops into the one below: 0x53 becomes 0x21.
    for (std::uint64_t& w : words_) w = (w >> 1) & 0x7777777777777777ULL;
    // With a steady period of 1,024, the next halving comes 512 texts later.
    added_ /= 2;
}

void RecentTexts::make() {
    filling_.assign(kBits / 64, 0);
    filled_.assign(kBits / 64, 0);
}

void RecentTexts::bits_of(std::uint64_t hash, std::size_t (&bits)[4]) noexcept {
    // h1 + i * h2: two hashes stand for four.
    const std::uint64_t h = mix(hash);
    const std::uint64_t h1 = h & 0xffffffffULL;
    // An odd step keeps the four bits distinct, as kBits is a power of two.
    const std::uint64_t h2 = (h >> 32) | 1;
    for (std::uint64_t i = 0; i < 4; ++i) bits[i] = static_cast<std::size_t>((h1 + i * h2) % kBits);
}

bool RecentTexts::has(const Vec<std::uint64_t>& filter, const std::size_t (&bits)[4]) noexcept {
    for (const std::size_t b : bits)
        if (!((filter[b / 64] >> (b % 64)) & 1)) return false;
    return true;
}

bool RecentTexts::contains(std::uint64_t hash) const noexcept {
    if (!made()) return false;
    std::size_t bits[4];
    bits_of(hash, bits);
    // Each filter is tested alone: bits split between the two are no match.
    return has(filling_, bits) || has(filled_, bits);
}

void RecentTexts::add(std::uint64_t hash) noexcept {
    if (!made()) return;
    if (added_ == kTextsEach) {
        // The swap reuses the older filter's storage, forgetting its texts.
        filling_.swap(filled_);
        std::fill(filling_.begin(), filling_.end(), 0);
        added_ = 0;
    }
    std::size_t bits[4];
    bits_of(hash, bits);
    for (const std::size_t b : bits) filling_[b / 64] |= std::uint64_t{1} << (b % 64);
    ++added_;
}

}  // namespace qivra_core::eval
