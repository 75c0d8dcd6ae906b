// Seeds for the hash tables.
#include "base/hash.hpp"

#include <atomic>
#include <chrono>
#include <sys/random.h>

namespace qivra_core {

std::uint64_t random_seed() noexcept {
    std::uint64_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        // No entropy yet (very early boot): fall back to the clock and a counter.
        static std::atomic<std::uint64_t> counter{0};
        auto t = std::chrono::steady_clock::now().time_since_epoch().count();
        v = detail::mix(static_cast<std::uint64_t>(t) ^ 0x9e3779b97f4a7c15ULL,
                        counter.fetch_add(1, std::memory_order_relaxed) + 0x632be59bd9b4e019ULL);
    }
    return v;
}

std::uint64_t process_seed() noexcept {
    static const std::uint64_t seed = random_seed();
    return seed;
}

}  // namespace qivra_core
