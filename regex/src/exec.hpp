// The match iterator over an executor: picks candidate start positions with the start predicate,
// runs an attempt at each, and keeps empty matches from repeating. Works over either executor; the
// face's Matches (qivra_regex/regex.hpp) is this iterator over an executor it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "classicalbacktrack.hpp"
#include "qivra_regex/regex.hpp"
#include "startpredicate.hpp"

namespace qivra_regex::exec {

// Length of the character whose lead byte is b, as the iteration steps over it.
inline std::size_t step_len(std::uint8_t b) { return b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2; }

// The first candidate at or after `pos` and the attempt there, repeated until one matches: the
// match's start and end, none, or a stop. With a hook, a tripped executor tries no further
// position and a match found while tripped is dropped.
template <class Executor>
std::expected<std::optional<Range>, Stop> find_at(Executor& ex, std::size_t pos) {
    const auto& prog = ex.program();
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
        if (end) return Range{*cand, *end};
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

    // The next match, or none (and none from then on), or a stop (and the same stop from then on).
    // One object returned from every path, so that the match is written where the caller takes it.
    Next next() {
        Next out;
        if (stopped_) [[unlikely]]
            out = std::unexpected(*stopped_);
        else if (pos_) advance(out);
        return out;
    }

private:
    void advance(Next& out) {
        const auto r = find_at(*ex_, *pos_);
        if (!r) [[unlikely]] {
            stopped_ = r.error();
            out = std::unexpected(r.error());
            return;
        }
        if (!*r) {
            pos_.reset();
            return;
        }
        const auto [q, e] = **r;
        if (e != q) pos_ = e;
        else if (q >= ex_->text().size()) pos_.reset();
        else pos_ = q + step_len(static_cast<std::uint8_t>(ex_->text()[q]));
        ex_->successful_match(q, e, out->emplace());
    }

    Executor* ex_;
    std::optional<std::size_t> pos_;
    std::optional<Stop> stopped_;
};

}  // namespace qivra_regex::exec
