// Work on a picture, or on a text read by one, under the evaluation's time limit and cancel flag.
// Pictures and the texts read by them come from data and may be as long as any string, so every
// loop over one takes a step of the evaluation's poll per character; without a poll (the audit's
// timestamps, tests) a step costs one test.
#pragma once

#include <cstddef>
#include <optional>

#include "error/error.hpp"
#include "value/poll.hpp"

namespace qivra_core::pictures {

using value::Poll;

// One step of work; the poll's error when it says stop.
[[gnu::always_inline]] inline std::optional<Error> step(Poll* poll) {
    if (!poll) return std::nullopt;
    return poll->step();
}

// Calls `visit(i)` for i from `from` up to `to`, one step each, until `visit` returns false.
template <class Visit>
std::optional<Error> each_index(std::size_t from, std::size_t to, Poll* poll, Visit&& visit) {
    for (std::size_t i = from; i < to; ++i) {
        if (auto stop = step(poll)) [[unlikely]]
            return stop;
        if (!visit(i)) break;
    }
    return std::nullopt;
}

}  // namespace qivra_core::pictures
