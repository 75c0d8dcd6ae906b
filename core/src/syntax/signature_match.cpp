// Matching long argument lists against long signatures.
//
// A boundary is a pair (k, i): pieces 0..k-1 took exactly the symbols before position i. The sets
// R(k) of positions that pieces 0..k-1 can reach from 0 are computed piece by piece as bit sets,
// 64 positions to a word, each only over the words where it has members. The assignments of
// symbols to pieces are closed under taking, boundary by boundary, the later of two: so the one
// the greedy backtracking search finds first (each piece taking as many symbols as the rest
// allows, leftmost first) is the one whose every boundary is the latest reachable from 0 that still
// reaches the end. Walking back from the end, piece k's start is the latest member of R(k) from
// which the piece can reach the start of piece k + 1; and the greedy match of the longest prefix
// of the pieces that matches at all ends at the last member of the last nonempty R(k).
//
// Each piece costs one pass over the words its set spans: the work is linear in the symbols and the
// pieces while the sets stay within a few words, as they do when most pieces take exactly one
// symbol or when the count of pieces left pins the positions down (the sets of the anchored match
// are cut to the positions from which the rest can finish by count alone). Optional and repeated
// pieces that leave many positions open widen them, up to pieces x symbols / 64 words in all.
//
// The sets are not all kept: every `stride`-th one is, and a stretch between two kept sets is
// computed again when the walk back reaches it, so memory grows with the square root of the
// pieces while the work at most doubles.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "syntax/signature.hpp"

namespace qivra_core::signature {

namespace {

using Word = std::uint64_t;
constexpr std::size_t kWordBits = 64;

// A set of positions held as the words [lo, lo + size) of a bit set; empty when it holds no word.
// Its first and last words are never zero. A view into a Store.
struct Kept {
    std::size_t lo = 0;
    const Word* words = nullptr;
    std::size_t size = 0;

    bool empty() const noexcept { return size == 0; }
    bool has(std::size_t i) const noexcept {
        const std::size_t w = i / kWordBits;
        return w >= lo && w - lo < size && ((words[w - lo] >> (i % kWordBits)) & 1);
    }
    // The greatest member below `j`; there is one.
    std::size_t before(std::size_t j) const noexcept {
        std::size_t w = (j - 1) / kWordBits;
        if (w >= lo + size) w = lo + size - 1;
        const std::size_t shift = kWordBits - 1 - (j - 1) % kWordBits;
        Word bits = w == (j - 1) / kWordBits ? (words[w - lo] << shift) >> shift : words[w - lo];
        while (bits == 0) bits = words[--w - lo];
        return w * kWordBits + (kWordBits - 1 - static_cast<std::size_t>(std::countl_zero(bits)));
    }
};

// Sets kept one after another in one buffer.
class Store {
public:
    void clear() noexcept {
        words_.clear();
        slots_.clear();
    }
    // Keeps the words [lo, hi] of `bits` (none when `empty`).
    void add(const Word* bits, std::size_t lo, std::size_t hi, bool empty) {
        if (empty) {
            slots_.push_back({0, words_.size(), 0});
            return;
        }
        slots_.push_back({lo, words_.size(), hi - lo + 1});
        words_.insert(words_.end(), bits + lo, bits + hi + 1);
    }
    Kept at(std::size_t i) const noexcept {
        const Slot& s = slots_[i];
        return Kept{s.lo, words_.data() + s.begin, s.size};
    }

private:
    struct Slot {
        std::size_t lo, begin, size;
    };
    Vec<Word> words_;
    Vec<Slot> slots_;
};

// The positions whose symbol is in a class, a word at a time, from one bit set per symbol.
class Classes {
public:
    Classes(std::string_view symbols, std::size_t width) : width_(width), sets_(8 * width, 0) {
        for (std::size_t j = 0; j < symbols.size(); ++j)
            if (const int b = symbol_bit(symbols[j]); b >= 0)
                sets_[static_cast<std::size_t>(b) * width_ + j / kWordBits] |= Word{1} << (j % kWordBits);
    }
    Word at(std::uint8_t mask, std::size_t w) const noexcept {
        Word out = 0;
        for (unsigned b = 0; b < 8; ++b)
            if ((mask >> b) & 1) out |= sets_[b * width_ + w];
        return out;
    }

private:
    std::size_t width_;
    Vec<Word> sets_;
};

// The working set and the one made from it, each a full-width bit set that is zero outside its
// word range [lo, hi].
class Sweep {
public:
    Sweep(const Classes& classes, std::size_t width)
        : classes_(classes), width_(width), cur_(width, 0), next_(width, 0) {}

    void start() {
        std::fill_n(cur_.data() + lo_, hi_ - lo_ + 1, Word{0});
        lo_ = hi_ = 0;
        cur_[0] = 1;
        empty_ = false;
    }
    void load(const Kept& k) {
        std::fill_n(cur_.data() + lo_, hi_ - lo_ + 1, Word{0});
        empty_ = k.empty();
        lo_ = hi_ = 0;
        if (empty_) return;
        lo_ = k.lo;
        hi_ = k.lo + k.size - 1;
        std::copy_n(k.words, k.size, cur_.data() + lo_);
    }
    bool empty() const noexcept { return empty_; }
    // The greatest member of a set that is not empty.
    std::size_t last() const noexcept {
        return hi_ * kWordBits + (kWordBits - 1 - static_cast<std::size_t>(std::countl_zero(cur_[hi_])));
    }
    bool has(std::size_t i) const noexcept {
        const std::size_t w = i / kWordBits;
        return !empty_ && w >= lo_ && w <= hi_ && ((cur_[w] >> (i % kWordBits)) & 1);
    }
    void keep(Store& store) const { store.add(cur_.data(), lo_, hi_, empty_); }

    // Keeps only the positions in [low, high].
    void clip(std::size_t low, std::size_t high) {
        if (empty_) return;
        if (low > high || low / kWordBits > hi_ || high / kWordBits < lo_) {
            std::fill_n(cur_.data() + lo_, hi_ - lo_ + 1, Word{0});
            lo_ = hi_ = 0;
            empty_ = true;
            return;
        }
        const std::size_t lw = low / kWordBits;
        const std::size_t hw = high / kWordBits;
        if (lw >= lo_) {
            std::fill_n(cur_.data() + lo_, lw - lo_, Word{0});
            cur_[lw] &= ~Word{0} << (low % kWordBits);
            lo_ = lw;
        }
        if (hw <= hi_) {
            std::fill_n(cur_.data() + hw + 1, hi_ - hw, Word{0});
            cur_[hw] &= ~Word{0} >> (kWordBits - 1 - high % kWordBits);
            hi_ = hw;
        }
        while (lo_ < hi_ && cur_[lo_] == 0) ++lo_;
        while (hi_ > lo_ && cur_[hi_] == 0) --hi_;
        if (cur_[lo_] == 0) {
            lo_ = hi_ = 0;
            empty_ = true;
        }
    }

    // Replaces the set by the positions up to `high` that piece `p` reaches from it (and perhaps
    // some beyond); returns the words touched.
    std::size_t advance(const Piece& p, std::size_t high) {
        if (empty_) return 1;
        const std::size_t stop = std::min(width_, high / kWordBits + 1);
        const bool many = p.max > 1;
        std::size_t w = lo_;
        std::size_t end = w;  // one past the last word written
        Word shift_carry = 0;
        Word add_carry = 0;
        for (; w < stop && (w <= hi_ || shift_carry != 0 || add_carry != 0); ++w) {
            const Word reach = cur_[w];
            const Word in_class = classes_.at(p.mask, w);
            const Word starts = reach & in_class;
            Word taken;  // positions whose symbol the piece takes
            if (many) {
                // Within each run of class symbols, every position from the first start onwards:
                // adding the starts to the run carries through the rest of the run.
                const Word partial = in_class + starts;
                const Word sum = partial + add_carry;
                add_carry = static_cast<Word>(partial < in_class) | static_cast<Word>(sum < partial);
                taken = ((sum ^ in_class) | starts) & in_class;
            } else {
                taken = starts;
            }
            Word out = (taken << 1) | shift_carry;
            shift_carry = taken >> (kWordBits - 1);
            if (p.min == 0) out |= reach;
            next_[w] = out;
            end = w + 1;
        }
        const std::size_t touched = end - lo_;
        std::fill_n(cur_.data() + lo_, hi_ - lo_ + 1, Word{0});
        std::size_t new_lo = lo_;
        std::size_t new_hi = end - 1;
        while (new_lo <= new_hi && next_[new_lo] == 0) ++new_lo;
        while (new_hi > new_lo && next_[new_hi] == 0) --new_hi;
        cur_.swap(next_);
        if (new_lo > new_hi || cur_[new_lo] == 0) {
            std::fill_n(cur_.data() + lo_, end - lo_, Word{0});
            lo_ = hi_ = 0;
            empty_ = true;
        } else {
            // Words of the range that ended up zero at either side are zero already.
            lo_ = new_lo;
            hi_ = new_hi;
        }
        return touched;
    }

private:
    const Classes& classes_;
    std::size_t width_;
    Vec<Word> cur_;
    Vec<Word> next_;
    std::size_t lo_ = 0;
    std::size_t hi_ = 0;
    bool empty_ = false;
};

// Matches all of `symbols` against `count` pieces, piece k being get(k); see match_all.
template <class Get>
Result<Match> match_sets(Get get, std::size_t count, std::string_view symbols, ArgSpan* spans, value::Poll* poll) {
    const std::size_t n = symbols.size();
    const std::size_t width = n / kWordBits + 1;
    const Classes classes(symbols, width);
    if (poll) QIVRA_STOP(poll->steps(width));
    Sweep sweep(classes, width);
    const auto advance = [&](std::size_t k, std::size_t high) -> std::optional<Error> {
        const std::size_t touched = sweep.advance(get(k), high);
        if (poll) return poll->steps(touched);
        return std::nullopt;
    };

    // The greedy assignment that never gives back is the first the search tries: when it takes
    // every symbol, it is the match.
    {
        std::size_t i = 0;
        std::size_t k = 0;
        for (; k < count; ++k) {
            if (poll) QIVRA_STOP(poll->step());
            const Piece& p = get(k);
            std::size_t c = 0;
            while (c < p.max && i + c < n && p.accepts(symbols[i + c])) ++c;
            if (c < p.min) break;
            spans[k] = ArgSpan{i, i + c};
            i += c;
        }
        if (k == count && i == n) return Match{true, n};
    }

    // The sets of the anchored match are cut, piece by piece, to the positions from which the
    // pieces left can take the symbols left by their count alone: `fewest[k]` and `most[k]` are
    // the fewest and most symbols that pieces k.. take together (most: n + 1 for more than n).
    Vec<std::size_t> fewest(count + 1, 0), most(count + 1, 0);
    for (std::size_t k = count; k-- > 0;) {
        const Piece& p = get(k);
        fewest[k] = fewest[k + 1] + p.min;
        most[k] = std::min(most[k + 1], n + 1) + std::min(p.max, n + 1);
    }
    const auto high = [&](std::size_t k) { return n - std::min(fewest[k], n); };
    const auto clip = [&](std::size_t k) {
        if (fewest[k] > n) return sweep.clip(1, 0);
        sweep.clip(most[k] >= n ? 0 : n - most[k], high(k));
    };

    const std::size_t stride =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(static_cast<double>(count))));
    Store kept;
    sweep.start();
    clip(0);
    for (std::size_t k = 0; k < count && !sweep.empty(); ++k) {
        if (k % stride == 0) sweep.keep(kept);
        QIVRA_STOP(advance(k, high(k + 1)));
        clip(k + 1);
    }
    if (sweep.empty()) {
        // No match. How far do the arguments match? The sets as they are, uncut, tell: the match
        // of the longest prefix of the pieces that matches ends at the last member of its set.
        sweep.start();
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t reached = sweep.last();
            QIVRA_STOP(advance(k, n));
            if (sweep.empty()) return Match{false, reached};
        }
        return Match{false, sweep.last()};
    }

    // Walk back from the end, one stretch between kept sets at a time.
    std::size_t j = n;  // the start of piece k + 1
    Store stretch;
    for (std::size_t first = (count == 0 ? 0 : (count - 1) / stride * stride); count != 0; first -= stride) {
        const std::size_t last = std::min(count, first + stride);
        stretch.clear();
        sweep.load(kept.at(first / stride));
        sweep.keep(stretch);
        for (std::size_t k = first + 1; k < last; ++k) {
            QIVRA_STOP(advance(k - 1, high(k)));
            clip(k);
            sweep.keep(stretch);
        }
        for (std::size_t k = last; k-- > first;) {
            const Piece& p = get(k);
            const Kept reach = stretch.at(k - first);
            std::size_t i;
            if (p.min == 0 && reach.has(j)) i = j;
            else if (p.max == 1) i = j - 1;
            else i = reach.before(j);
            spans[k] = ArgSpan{i, j};
            j = i;
        }
        if (first == 0) break;
    }
    return Match{true, n};
}

}  // namespace

Result<Match> match_all(std::span<const Piece> pieces, std::string_view symbols, std::span<ArgSpan> spans,
                        value::Poll* poll) {
    if (spans.size() < pieces.size()) return Match{};
    return match_sets([&](std::size_t k) -> const Piece& { return pieces[k]; }, pieces.size(), symbols, spans.data(),
                      poll);
}

Result<Match> match_params(std::span<const Param> params, std::string_view symbols, ArgSpan* spans, value::Poll* poll) {
    return match_sets([&](std::size_t k) -> const Piece& { return params[k].piece; }, params.size(), symbols, spans,
                      poll);
}

}  // namespace qivra_core::signature
