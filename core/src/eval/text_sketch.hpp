// What the cache of $eval texts (text_cache.hpp) knows of texts beyond the trees it holds, in a few
// bits a text and a fixed room whatever the number of texts: how often each was asked for lately,
// and whether it was pushed out lately. Both may err on the side of more (two texts share bits),
// never of less.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/alloc.hpp"

namespace qivra_core::eval {

// How often each text was asked for lately: four counters of 4 bits a text, in one block of 64
// bytes, each counting up to 15; a text's figure is the least of its four. Counters are only raised
// where they are that least (another text that shares one then raises it less). Once as many texts
// were counted as `period` says, every counter is halved: what was asked for long ago counts less
// than what is asked for now.
class FrequencySketch {
public:
    bool made() const noexcept { return !words_.empty(); }
    void make();
    // The figure of a text by its hash (0 before make).
    unsigned estimate(std::uint64_t hash) const noexcept;
    // Counts the text once; halves every counter once `period` texts were counted since the last.
    void add(std::uint64_t hash, std::size_t period) noexcept;

private:
    static constexpr std::size_t kWords = 4096;  // 65,536 counters in 32 KiB
    Vec<std::uint64_t> words_;
    std::size_t added_ = 0;  // since the counters were last halved
};

// The texts pushed out lately, as the four bits a text sets in a Bloom filter of 2^19 bits: the
// filter being filled and the one filled before it, 16,384 texts each, so that a text pushed out
// is known again for the next 16,384 to 32,768 texts pushed out. Of the texts that were not, about
// one in 4,000 reads as one (one in 2,500 at most, as the filter being filled becomes full).
class RecentTexts {
public:
    bool made() const noexcept { return !filling_.empty(); }
    void make();
    bool contains(std::uint64_t hash) const noexcept;
    void add(std::uint64_t hash) noexcept;

private:
    static constexpr std::size_t kBits = std::size_t{1} << 19;
    static constexpr std::size_t kTextsEach = 16384;
    static void bits_of(std::uint64_t hash, std::size_t (&bits)[4]) noexcept;
    static bool has(const Vec<std::uint64_t>& filter, const std::size_t (&bits)[4]) noexcept;
    Vec<std::uint64_t> filling_;
    Vec<std::uint64_t> filled_;
    std::size_t added_ = 0;  // to the one being filled
};

}  // namespace qivra_core::eval
