// The match iterator over an executor: picks candidate start positions with the start predicate,
// runs an attempt at each, and keeps empty matches from repeating. Works over either executor; the
// face's Matches (qivra_regex/regex.hpp) is this iterator over an executor it holds.
#pragma once

#include <algorithm>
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

// Bytes of the text that a hooked executor's search for candidates scans before it counts them
// as poll events.
inline constexpr std::size_t SCAN_WINDOW = std::size_t{1} << 16;

// The first candidate at or after `pos` and the attempt there, repeated until one matches: the
// match's start and end, none, or a stop. With a hook, a tripped executor tries no further
// position and a match found while tripped is dropped. A hooked executor also searches for
// candidates a window of the text at a time, so that a scan of a long text can be stopped, and
// counts as poll events each window it leaves and, once it ends, the bytes it went through (to
// the match, or to the end): scans short or long are counted at a test or two per search.
template <class Executor>
std::expected<std::optional<Range>, Stop> find_at(Executor& ex, std::size_t pos) {
    const auto& prog = ex.program();
    const startpredicate::StartPredicate& sp = prog.start_pred;
    const auto* text = reinterpret_cast<const std::uint8_t*>(ex.text().data());
    const std::size_t n = ex.text().size();
    // The end of the window searched for candidates, and how far past it a byte string found in
    // it may run.
    [[maybe_unused]] std::size_t window = n;
    [[maybe_unused]] std::size_t overlap = 0;
    [[maybe_unused]] const std::size_t from = pos;
    if constexpr (Executor::polls) {
        using Kind = startpredicate::StartPredicate::Kind;
        if (sp.kind != Kind::Arbitrary && sp.kind != Kind::StartAnchored && n - pos > SCAN_WINDOW) {
            window = pos + SCAN_WINDOW;
            if (sp.kind == Kind::ByteString) overlap = sp.finder.needle().size() - 1;
        }
    }
    // Counts the bytes from the start of the search to `to`: true when the hook said stop.
    const auto passed = [&](std::size_t to) {
        if constexpr (Executor::polls) return ex.scanned(to > from ? to - from : 0);
        return false;
    };
    for (;;) {
        std::optional<std::size_t> cand;
        if constexpr (Executor::polls) {
            for (;;) {
                cand = startpredicate::find_candidate(sp, text, n - window > overlap ? window + overlap : n, pos);
                if (window == n || (cand && *cand < window)) break;
                // None in the window: on to the next, its bytes counted.
                if (ex.scanned(SCAN_WINDOW)) return std::unexpected(Stop::Interrupted);
                pos = std::max(pos, window);
                window = n - window > SCAN_WINDOW ? window + SCAN_WINDOW : n;
            }
        } else {
            cand = startpredicate::find_candidate(sp, text, n, pos);
        }
        if (!cand) {
            if (passed(n)) return std::unexpected(Stop::Interrupted);
            return std::nullopt;
        }
        const auto end = ex.try_at_pos(*cand);
        if (ex.limit_reached()) return std::unexpected(Stop::BacktrackLimit);
        if constexpr (Executor::polls) {
            if (ex.tripped()) return std::unexpected(Stop::Interrupted);
        }
        if (end) {
            if (passed(*cand)) return std::unexpected(Stop::Interrupted);
            return Range{*cand, *end};
        }
        if (sp.kind == startpredicate::StartPredicate::Kind::StartAnchored || *cand >= n) {
            if (passed(*cand)) return std::unexpected(Stop::Interrupted);
            return std::nullopt;
        }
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
