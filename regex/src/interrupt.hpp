// Interrupt polling: the hook through which a time limit or a cancel flag stops a long search or
// a long compile.
//
// The matcher with a hook counts poll events (an instruction failure that starts backtracking, a
// LoopAgain, and every BYTES_PER_EVENT bytes scanned: a run of a character loop, a back-reference,
// the search for a candidate start) and consults the hook at every 1024th; once it has said stop
// the search ends with no match and stays tripped. The matcher without a hook holds this state
// but never touches it. A compile with a hook counts its units of work (a term parsed, a member
// of a class read, a node visited by an optimizer pass or by the emitter, and every
// BYTES_PER_EVENT code points decoded, pre-scanned or emitted as a literal) the same way, so that
// no pass of a long pattern goes far without asking.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qivra_regex/regex.hpp"

namespace qivra_regex::interrupt {

// Answers true for stop. Called on the searching thread, once per POLL_INTERVAL poll events.
using Callback = InterruptCallback;

struct Poll {
    Callback hook;
    std::uint32_t countdown = POLL_INTERVAL;
    bool tripped = false;
    std::uint64_t rounds = 0;  // countdowns used up

    // Resets the countdown; answers stop when already tripped, else asks the hook.
    bool check() {
        countdown = POLL_INTERVAL;
        ++rounds;
        if (tripped) return true;
        tripped = hook && hook();
        return tripped;
    }

    // One unit of work: the hook is asked at every POLL_INTERVAL-th; true once stopped.
    bool step() { return --countdown == 0 ? check() : tripped; }

    // The events of `bytes` bytes scanned: the hook is asked when they use up the countdown; true
    // once stopped.
    bool scanned(std::size_t bytes) { return steps(bytes / BYTES_PER_EVENT); }

    // `events` units of work at once: the hook is asked when they use up the countdown; true once
    // stopped.
    bool steps(std::size_t events) {
        if (events < countdown) {
            countdown -= static_cast<std::uint32_t>(events);
            return tripped;
        }
        return check();
    }

    // The events counted so far (those of a scan that used up a countdown count as the rest of it).
    std::uint64_t events() const { return rounds * POLL_INTERVAL + (POLL_INTERVAL - countdown); }
};

}  // namespace qivra_regex::interrupt
