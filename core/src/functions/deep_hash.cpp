// The hash of values that agrees with deep equality.
#include "functions/deep_hash.hpp"

#include <bit>
#include <cmath>

#include "base/hash.hpp"

namespace qivra_core::functions {

namespace {

using value::Kind;
using value::Value;

// Indexed by the numeric value of `Kind`, so a new kind needs an entry here. Starting each kind
// from its own seed keeps, say, false, 0 and an empty array from sharing a starting point.
constexpr std::uint64_t kSeed[] = {
    0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL, 0xd6e8feb86659fd93ULL,
    0xff51afd7ed558ccdULL, 0xc4ceb9fe1a85ec53ULL, 0x27d4eb2f165667c5ULL, 0x94d049bb133111ebULL,
};

// The two sides are xored with different constants before mixing, so swapping them gives different
// inputs. That is what makes the order of array items count.
std::uint64_t combine(std::uint64_t a, std::uint64_t b) noexcept {
    return detail::mix(a ^ 0xa0761d6478bd642fULL, b ^ 0xe7037ed1a0b428dbULL);
}

Result<std::uint64_t> hash_at(const Value& v, std::size_t depth, value::Poll& poll) {
    const std::uint64_t seed = kSeed[static_cast<int>(v.kind())];
    switch (v.kind()) {
        case Kind::Undefined:
        case Kind::Null: return seed;
        case Kind::Bool: return combine(seed, v.as_bool() ? 1 : 0);
        case Kind::Number: {
            const double x = v.as_number();
            // 0 and -0 are equal; a NaN equals nothing, so any hash serves it.
            return combine(seed, x == 0 ? 0 : std::bit_cast<std::uint64_t>(x));
        }
        case Kind::String: {
            // A string's hash is worked out once in its life.
            const StrData* s = v.string_data();
            // A stored hash of 0 stands for "not worked out yet"; only then will the bytes be
            // walked, and only then are they charged to the poll.
            if (s->hash == 0) poll.weigh_bytes(s->size);
            return combine(seed, s->hash_value());
        }
        // The payload's address is the identity, so this hash means nothing outside the running
        // process.
        case Kind::Function: return combine(seed, reinterpret_cast<std::uintptr_t>(v.payload()));
        case Kind::Array: {
            const value::Items& items = v.as_array().items();
            // The size goes in before the depth test, so it still counts for arrays whose items
            // are not visited.
            std::uint64_t h = combine(seed, items.size());
            // The outermost value is at depth 0, so items are read in arrays at depths 0 to 15;
            // one at depth 16 returns here.
            if (depth >= kDeepHashLevels) return h;
            for (const Value& item : items) {
                QIVRA_STOP(poll.step());
                h = combine(h, QIVRA_TRY(hash_at(item, depth + 1, poll)));
            }
            return h;
        }
        case Kind::Object: {
            const value::Entries& entries = v.as_object().borrow();
            // Entries are summed so that their order plays no part.
            std::uint64_t sum = 0;
            // At the depth limit the sum stays 0, and objects of equal size hash alike.
            if (depth < kDeepHashLevels)
                for (const auto& e : entries) {
                    QIVRA_STOP(poll.step());
                    if (e.key.raw()->hash == 0) poll.weigh_bytes(e.key.size());
                    // Each key is mixed with its own value before the sum, so {a:1, b:2} and {a:2,
                    // b:1} add different terms. Unsigned addition wraps, which keeps the total
                    // independent of order.
                    sum += combine(e.key.hash(), QIVRA_TRY(hash_at(e.value, depth + 1, poll)));
                }
            return combine(combine(seed, entries.size()), sum);
        }
    }
    // Reached only if the kind matches none of the cases above.
    return seed;
}

}  // namespace

Result<std::uint64_t> deep_hash(const value::Value& v, value::Poll& poll) { return hash_at(v, 0, poll); }

}  // namespace qivra_core::functions
