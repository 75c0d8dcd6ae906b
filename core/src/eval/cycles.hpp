// The collector of garbage cycles of one evaluation.
//
// Closures close cycles: a function holds the frame it was made in and the value it was made over,
// and that frame binds it, or that value (an object a transform made) holds it. Counts alone never
// free such a cycle. The possible roots of cycles are noted as counts fall (value/gc.hpp); once
// enough are noted, the evaluator asks for a collection in a batch, at a point where every value
// it uses is held by a count, and the collector runs a trial deletion over what the roots reach:
//   - it walks from the roots, taking from every payload it reaches the holds of the payloads it
//     walked (each walked once, in a list);
//   - what keeps a hold after that is held from outside the walk, by something alive, and so is
//     everything it reaches: those are marked alive, and every count is restored;
//   - the rest holds only itself: its payloads let go of what they hold, and the counts free them.
// Frames whose scope runs are held by their makers: the walk passes them by, and so whatever only
// they reach is not walked at all. Containers found to hold nothing that may close a cycle are
// marked acyclic and never noted or walked again.
//
// What a collection finds alive is marked old. A young collection walks from the roots never
// found alive and passes the old by, as held from outside: what lives long is not walked again
// at every collection. An old payload whose count falls is an old root, and so is one that a young
// walk found alive holding old payloads (a cycle through both would be old, unseen); a full
// collection walks from all the roots, through the old too. A young collection waits until as many
// roots are noted as there are old payloads (and a few thousand at least); a full one until as
// many old roots are, or until as many payloads were made old as the last full one found alive: a
// collection that finds everything alive costs about as much as what was noted or made old since
// the last, and the garbage waiting for the next one is in proportion to what lives.
//
// A scope ends as its maker lets go of it; the value it gives back, when that holds a function
// made in it, holds it from outside, and a cycle through it becomes garbage only as that value
// goes, which is noted then: such a scope is no root as it ends (see Evaluator::end_scope).
//
// At the end of the evaluation nothing it made is held but by the caller, who holds none of its
// frames and functions: rounds let go of what the noted frames and functions hold, noting what
// lives on, until none is left; then the noted containers still alive are looked into for the
// frames and functions they hold. The counts free the rest.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/alloc.hpp"
#include "value/gc.hpp"
#include "value/poll.hpp"

namespace qivra_core::eval {

class CycleCollector {
public:
    CycleCollector() noexcept;
    ~CycleCollector();
    CycleCollector(const CycleCollector&) = delete;
    CycleCollector& operator=(const CycleCollector&) = delete;

    // Enough roots are noted for a collection.
    bool due() const noexcept {
        // Asked at every scope's end and every function made: most find few roots and no old one.
        if (roots_.list.size() < young_wait_ && roots_.old.empty()) [[likely]]
            return false;
        return roots_.list.size() >= std::max(young_wait_, paced_ ? roots_.old_count : 0) || full_due();
    }
    // A collection of the noted roots, weighed on `poll`; when the poll would stop the evaluation,
    // it is given up and the roots stay noted.
    void collect(value::Poll& poll) noexcept;
    // The evaluation's end: lets go of what every frame and function that the roots reach holds,
    // and takes the collector off its thread.
    void finish() noexcept;

    // The number of roots a collection waits for, for the collectors made after the call, however
    // many payloads are old (0: the usual pace). Tests set it low to collect all the time.
    static void set_least_roots(std::size_t n) noexcept;
    // Collections made since the collector was made, and payloads they freed.
    std::size_t collections() const noexcept { return collections_; }
    std::size_t freed() const noexcept { return freed_; }

private:
    // Enough for a full collection: as many old roots as there are old payloads, or, when any is
    // noted, as many payloads made old by young collections that found mostly garbage (what they
    // found alive was most likely caught as it was becoming garbage) since the last full one as it
    // found alive, and a few hundred at least. Old garbage waits for it: a cycle that a young walk
    // found alive as it ran stays until then.
    bool full_due() const noexcept {
        const std::size_t least_old = least_ / 16 + 1;
        if (!paced_) return roots_.old.size() >= least_old;
        return roots_.old.size() >= std::max(least_old, roots_.old_count) ||
               (!roots_.old.empty() && promoted_ >= std::max(least_old, alive_after_full_));
    }
    enum class Outcome : std::uint8_t { Done, Stopped, OutOfMemory };
    // A young or full collection.
    Outcome run(value::Poll& poll, bool full) noexcept;
    // Takes the roots of a collection into `gray_`, each marked walked: dead ones and those found
    // acyclic since lose their notes, and frames whose scope runs are alive.
    bool take_roots(bool full) noexcept;
    // The walk: trial deletion from the roots in `gray_`, every count taken restored when it is
    // given up.
    Outcome mark(value::Poll& poll, bool full) noexcept;
    // Marks alive what keeps a hold, and what it reaches; restores the counts.
    bool scan(bool full) noexcept;
    void restore(std::size_t walked, bool full) noexcept;
    void free_garbage(bool full) noexcept;
    // The roots given back after a collection that was given up.
    void give_back() noexcept;
    // The evaluation's end (see finish): the noted frames and functions into `gray_`, the noted
    // containers into `alive_`; the frames and functions that the containers hold into `gray_`.
    void take_final_roots() noexcept;
    void look_into_containers() noexcept;
    // Takes the frame that a function taken at the end holds into `gray_` too (may throw).
    void take_frame_of(const value::gc::Root& function);
    // Whether a function holds nothing that may close a cycle but the frame it was made in.
    static bool holds_only_its_frame(const value::gc::Root& function) noexcept;
    // Notes a payload that is old as a root.
    void note_old(const value::gc::Root& r) noexcept;

    value::gc::Roots roots_;
    Vec<value::gc::Root> taken_;     // the roots of the collection under way
    Vec<value::gc::Root> gray_;      // what it walked, roots first
    Vec<value::gc::Root> alive_;     // what it found alive, to walk from; then the garbage; at the end, containers
    Vec<value::gc::Root> boundary_;  // what a young walk walked that holds old payloads
    std::size_t least_;
    // The roots a young collection waits for: twice as many after one that found little garbage
    // in what it walked (the roots of such a stretch mostly live: most of them are then freed with
    // the evaluation, or by their counts, without a walk), back to `least_` after one that found
    // much.
    std::size_t young_wait_;
    bool paced_;                        // the waits grow with the old (but for tests that set the number of roots)
    std::size_t promoted_ = 0;          // made old since the last full collection (see full_due)
    std::size_t alive_after_full_ = 0;  // what the last full collection found alive
    std::size_t collections_ = 0;
    std::size_t freed_ = 0;
    bool installed_ = true;
};

}  // namespace qivra_core::eval
