// The match iterator: picks candidate start positions with the start predicate, runs an attempt at
// each, and keeps empty matches from repeating. Works over either executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "api.hpp"
#include "classicalbacktrack.hpp"
#include "startpredicate.hpp"

namespace qivra_regex::exec {

// How a search ended without a match other than "no match": the hook said stop (the executor is
// tripped), or one search's backtracking storage reached its cap or could not be allocated.
enum class Stop : std::uint8_t { Interrupted, BacktrackLimit };

// A match, none, or a stop.
using Next = std::expected<std::optional<api::Match>, Stop>;

// Length of the character whose lead byte is b, as the iteration steps over it.
inline std::size_t step_len(std::uint8_t b) { return b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2; }

// The first candidate at or after `pos` and the attempt there, repeated until one matches: the
// match's start and end, none, or a stop. With a hook, a tripped executor tries no further
// position and a match found while tripped is dropped.
template <class Executor>
std::expected<std::optional<api::Range>, Stop> find_at(Executor& ex, std::size_t pos) {
    const auto& prog = ex.regex().program();
    const auto* text = reinterpret_cast<const std::uint8_t*>(ex.text().data());
    const std::size_t n = ex.text().size();
    for (;;) {
        const auto cand = startpredicate::find_candidate(prog.start_pred, text, n, pos);
        if (!cand) return std::nullopt;
        const auto end = ex.try_at_pos(*cand);
        if (ex.limit_reached()) return std::unexpected(Stop::BacktrackLimit);
        if constexpr (Executor::polls) {
            if (ex.tripped()) return std::unexpected(Stop::Interrupted);
        }
        if (end) return api::Range{*cand, *end};
        if (prog.start_pred.kind == startpredicate::StartPredicate::Kind::StartAnchored || *cand >= n)
            return std::nullopt;
        pos = *cand + step_len(text[*cand]);
    }
}

template <class Executor>
class Matches {
public:
    // Begins at `pos` (a character boundary), or is empty when `pos` is none.
    Matches(Executor& ex, std::optional<std::size_t> pos) : ex_(&ex), pos_(pos) {}

    // The next match, none (the position is then left as it was), or a stop.
    Next next() {
        if (!pos_) return std::nullopt;
        const auto r = find_at(*ex_, *pos_);
        if (!r) return std::unexpected(r.error());
        if (!*r) return std::nullopt;
        const auto [q, e] = **r;
        if (e != q) pos_ = e;
        else if (q >= ex_->text().size()) pos_.reset();
        else pos_ = q + step_len(static_cast<std::uint8_t>(ex_->text()[q]));
        return ex_->successful_match(q, e);
    }

    Executor& executor() { return *ex_; }
    std::optional<std::size_t> position() const { return pos_; }

private:
    Executor* ex_;
    std::optional<std::size_t> pos_;
};

}  // namespace qivra_regex::exec
