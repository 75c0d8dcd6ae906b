// Byte-level search: the small byte sets the instructions carry as operands, and the scans the
// match iteration uses to find candidate start positions (one to three bytes, a 256-bit set, a
// byte string).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qivra_regex::bytesearch {

// A set of N bytes (N = 2, 3 or 4), in the order they were given.
template <std::size_t N>
struct ByteArraySet {
    std::array<std::uint8_t, N> bytes{};
    bool contains(std::uint8_t b) const {
        bool r = false;
        for (std::uint8_t x : bytes) r |= x == b;
        return r;
    }
    // "ByteArraySet([10, 13])"
    std::string debug() const {
        std::string s = "ByteArraySet([";
        for (std::size_t i = 0; i < N; ++i) {
            if (i) s += ", ";
            s += std::to_string(bytes[i]);
        }
        return s + "])";
    }
};

// One bit per ASCII code point: c is bit c % 8 of byte c / 8.
struct AsciiBitmap {
    std::array<std::uint8_t, 16> bits{};
    void set(std::uint8_t c) { bits[c >> 3] |= static_cast<std::uint8_t>(1u << (c & 7)); }
    bool contains(std::uint8_t c) const { return c < 128 && (bits[c >> 3] >> (c & 7)) & 1; }
    // "AsciiBitmap[48-57 65-90 95 97-122]"
    std::string debug() const;
};

// A set of byte values.
struct ByteBitmap {
    std::array<std::uint64_t, 4> words{};
    void set(std::uint8_t b) { words[b >> 6] |= std::uint64_t{1} << (b & 63); }
    void set_range(unsigned lo, unsigned hi) {
        for (unsigned b = lo; b <= hi && b < 256; ++b) set(static_cast<std::uint8_t>(b));
    }
    bool contains(std::uint8_t b) const { return (words[b >> 6] >> (b & 63)) & 1; }
    unsigned count() const;
    void add_all(const ByteBitmap& o) {
        for (int i = 0; i < 4; ++i) words[i] |= o.words[i];
    }
    std::vector<std::uint8_t> members() const;
    friend bool operator==(const ByteBitmap&, const ByteBitmap&) = default;
};

// First index at or after `from` in text[0, n) holding one of the bytes, or n.
std::size_t find_byte1(const std::uint8_t* text, std::size_t n, std::size_t from, std::uint8_t a);
std::size_t find_byte2(const std::uint8_t* text, std::size_t n, std::size_t from, std::uint8_t a, std::uint8_t b);
std::size_t find_byte3(const std::uint8_t* text, std::size_t n, std::size_t from, std::uint8_t a, std::uint8_t b,
                       std::uint8_t c);
std::size_t find_in_bitmap(const std::uint8_t* text, std::size_t n, std::size_t from, const ByteBitmap& set);

// A substring finder built once for a needle of two or more bytes: a scan for the needle's rarest
// byte (by the frequencies of typical text), each hit verified, with a fall back to the C library's
// memmem when hits keep failing.
class ByteFinder {
public:
    ByteFinder() = default;
    explicit ByteFinder(std::vector<std::uint8_t> needle);
    const std::vector<std::uint8_t>& needle() const { return needle_; }
    // First index at or after `from` where the needle begins, or n.
    std::size_t find(const std::uint8_t* text, std::size_t n, std::size_t from) const;

private:
    std::vector<std::uint8_t> needle_;
    std::size_t rare_ = 0;  // offset of the byte scanned for
};

}  // namespace qivra_regex::bytesearch
