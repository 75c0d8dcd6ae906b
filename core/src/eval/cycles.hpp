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
// A collection costs what it walks: what it frees, and what it walks that is alive. The next one
// waits for at least as many new roots as the last found alive, so that walking the same live
// values again costs each root a constant share. At the end of the evaluation a last collection,
// with no scope running, frees everything that the caller does not hold.
#pragma once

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
    bool due() const noexcept { return roots_.list.size() >= threshold_; }
    // A collection of the noted roots, weighed on `poll`; when the poll would stop the evaluation,
    // it is given up and the roots stay noted.
    void collect(value::Poll& poll) noexcept;
    // Collections until no root is noted, looking into every frame (no scope runs any more), with
    // the collector then taken off its thread: the evaluation's end.
    void finish() noexcept;

    // The least number of roots a collection waits for, for this thread's collectors made after
    // the call (0: the usual one). Tests set it low to collect all the time.
    static void set_least_roots(std::size_t n) noexcept;
    // Collections made since the collector was made, and payloads they freed.
    std::size_t collections() const noexcept { return collections_; }
    std::size_t freed() const noexcept { return freed_; }

private:
    enum class Outcome : std::uint8_t { Done, Stopped, OutOfMemory };
    Outcome run(value::Poll* poll, bool final) noexcept;
    // The walk: trial deletion from the roots in `gray_`; false when stopped or out of memory, with
    // every count taken restored.
    Outcome mark(value::Poll* poll, bool final) noexcept;
    // Marks alive what keeps a hold, and what it reaches; restores the counts.
    bool scan(bool final) noexcept;
    void restore(std::size_t walked, bool final) noexcept;
    void free_garbage() noexcept;

    value::gc::Roots roots_;
    Vec<value::gc::Root> taken_;  // the roots of the collection under way
    Vec<value::gc::Root> gray_;   // what it walked, roots first
    Vec<value::gc::Root> alive_;  // what it found alive, to walk from
    std::size_t threshold_;
    std::size_t least_;
    std::size_t collections_ = 0;
    std::size_t freed_ = 0;
    bool installed_ = true;
};

}  // namespace qivra_core::eval
