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

// Multiply-and-fold hash of a byte string; every byte and the length take part. PieceHash below
// computes the same a piece at a time.
namespace detail {
inline constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL;
inline std::uint64_t hash_start(std::size_t size, std::uint64_t seed) noexcept { return mix(seed ^ k0, size ^ k1); }
// Folds `blocks` 16-byte blocks at `p` into `h`, `p` moved past them.
inline void fold_blocks(std::uint64_t& h, const unsigned char*& p, std::size_t blocks) noexcept {
    for (; blocks != 0; --blocks, p += 16) h = mix(load64(p) ^ k1, load64(p + 8) ^ h);
}
// The blocks folded before the last 1 to 16 bytes of an `n`-byte text.
inline std::size_t block_count(std::size_t n) noexcept { return n == 0 ? 0 : (n - 1) / 16; }
// The hash from the state `h` after the blocks and the last `n` bytes (0 to 16) at `p` of a text
// of `size` bytes.
inline std::uint64_t hash_finish(std::uint64_t h, const unsigned char* p, std::size_t n, std::size_t size) noexcept {
    std::uint64_t a = 0, b = 0;
    if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
    } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
    } else if (n > 0) {
        a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1];
    }
    return mix(k2 ^ size, mix(a ^ k1, b ^ h));
}
}  // namespace detail

inline std::uint64_t hash_bytes(std::string_view s, std::uint64_t seed) noexcept {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    std::uint64_t h = detail::hash_start(s.size(), seed);
    const std::size_t blocks = detail::block_count(s.size());
    detail::fold_blocks(h, p, blocks);
    return detail::hash_finish(h, p, s.size() - 16 * blocks, s.size());
}

// hash_bytes (or hash_text) of one text, computed a piece at a time by a caller that may stop
// between pieces (a long text hashed under a time limit). The text must outlive it.
class PieceHash {
public:
    PieceHash(std::string_view text, std::uint64_t seed) noexcept
        : text_(text), p_(reinterpret_cast<const unsigned char*>(text.data())),
          h_(detail::hash_start(text.size(), seed)), blocks_(detail::block_count(text.size())) {}
    // For hash_text.
    explicit PieceHash(std::string_view text) noexcept : PieceHash(text, process_seed()) {}

    bool done() const noexcept { return blocks_ == 0; }
    // Hashes up to `bytes` more bytes (at least one block while any is left).
    void step(std::size_t bytes) noexcept {
        const std::size_t blocks = bytes / 16 < blocks_ ? (bytes < 16 ? 1 : bytes / 16) : blocks_;
        detail::fold_blocks(h_, p_, blocks);
        blocks_ -= blocks;
    }
    // Once done: hash_bytes(text, seed), and hash_text(text) for the seed of hash_text.
    std::uint64_t bytes_hash() const noexcept {
        const auto start = reinterpret_cast<const unsigned char*>(text_.data());
        return detail::hash_finish(h_, p_, text_.size() - static_cast<std::size_t>(p_ - start), text_.size());
    }
    std::uint64_t text_hash() const noexcept;

private:
    std::string_view text_;
    const unsigned char* p_;
    std::uint64_t h_;
    std::size_t blocks_;  // blocks left to fold
};

// The hash of a text as stored with shared strings and used by key tables: never 0 (0 marks "not
// computed yet"), and a constant for the empty text so the process-wide empty string can be a
// compile-time constant.
inline constexpr std::uint64_t kEmptyTextHash = 1;
inline std::uint64_t hash_text(std::string_view s) noexcept {
    if (s.empty()) return kEmptyTextHash;
    return hash_bytes(s, process_seed()) | 1;
}

inline std::uint64_t PieceHash::text_hash() const noexcept { return text_.empty() ? kEmptyTextHash : bytes_hash() | 1; }

}  // namespace qivra_core
