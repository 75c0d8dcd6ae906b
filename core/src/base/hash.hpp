// The fast non-cryptographic hash of keys and texts, seeded once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qivra_core {

// A random seed drawn from the kernel on first use. Hash tables keyed by input data mix it in so
// that colliding keys cannot be prepared in advance.
std::uint64_t process_seed() noexcept;

// A fresh random 64-bit number (for per-table seeds).
std::uint64_t random_seed() noexcept;

namespace detail {
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
    __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}
inline std::uint64_t load64(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint64_t load32(const unsigned char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
}  // namespace detail

// Multiply-and-fold hash of a byte string; every byte and the length take part.
inline std::uint64_t hash_bytes(std::string_view s, std::uint64_t seed) noexcept {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL;
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    std::uint64_t h = detail::mix(seed ^ k0, n ^ k1);
    while (n > 16) {
        h = detail::mix(detail::load64(p) ^ k1, detail::load64(p + 8) ^ h);
        p += 16;
        n -= 16;
    }
    std::uint64_t a = 0, b = 0;
    if (n >= 8) {
        a = detail::load64(p);
        b = detail::load64(p + n - 8);
    } else if (n >= 4) {
        a = detail::load32(p);
        b = detail::load32(p + n - 4);
    } else if (n > 0) {
        a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1];
    }
    return detail::mix(k2 ^ s.size(), detail::mix(a ^ k1, b ^ h));
}

// The hash of a text as stored with shared strings and used by key tables: never 0 (0 marks "not
// computed yet"), and a constant for the empty text so the process-wide empty string can be a
// compile-time constant.
inline constexpr std::uint64_t kEmptyTextHash = 1;
inline std::uint64_t hash_text(std::string_view s) noexcept {
    if (s.empty()) return kEmptyTextHash;
    return hash_bytes(s, process_seed()) | 1;
}

}  // namespace qivra_core
