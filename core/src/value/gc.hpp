// Possible roots of garbage cycles.
//
// Counts free everything but cycles, which only closures close (a function holds the frame it was
// made in, or the value it was made over, and that frame or value holds the function). A cycle
// becomes garbage when the last hold from outside it goes: a count that falls to a value above
// zero. Every payload that may be part of a cycle (a frame, a closure, a container not known to
// hold none) whose count so falls is noted here, once, as a possible root; the evaluator's
// collector (eval/cycles.hpp) looks at the noted ones in a batch and frees the cycles among them.
//
// The payloads that take part share one byte of marks, the eighth of the payload, so that the test
// made as a count falls needs no knowledge of the kind. Noting is cheap and rare: a payload is
// noted once until the collector has looked at it, and one that can hold no cycle is marked so and
// never noted again.
//
// A noted payload whose count then reaches zero releases what it holds at once, but its few bytes
// stay until the collector drops the note (see `dead`), so that a note never points at freed memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/alloc.hpp"

namespace qivra_core::value::gc {

// The marks of a payload's byte.
inline constexpr std::uint8_t kAcyclic = 1;  // can hold nothing that closes a cycle: never noted
inline constexpr std::uint8_t kNoted = 2;    // among the possible roots
inline constexpr std::uint8_t kGray = 4;     // walked by the collection under way
inline constexpr std::uint8_t kLive = 8;     // reached from outside, in the collection under way
inline constexpr std::uint8_t kOpen = 16;    // a frame whose scope runs: its maker holds it
inline constexpr std::uint8_t kLeaf = 32;    // a walk took no hold from what it holds
inline constexpr std::uint8_t kOld = 64;     // found alive by a collection: young ones pass it by
inline constexpr std::uint8_t kEmpty = 128;  // a container found to hold nothing that may close one

// Reads of bound values. A frame whose scope runs is held by its maker: a value its bindings hold
// is alive while the scope runs and the binding keeps it. A count of it let go of meanwhile, such
// as that of a copy made to read it, leaves no cycle behind. So the last few payloads read from
// the bindings of running scopes are kept with an epoch, a count of the points after which that
// no longer holds (a scope ends, a binding lets go of a container or function, the evaluation
// ends), and a count of one of them that falls within the same epoch is not noted.
struct Reads {
    static constexpr unsigned kKept = 4;
    const void* payload[kKept] = {};
    std::uint32_t epoch[kKept] = {};
    std::uint32_t current = 1;
    unsigned next = 0;
    const void* held_through_call = nullptr;  // see HeldThroughCall
};
namespace detail {
// Initial-exec: read at every read of a bound container or function and every frame's end.
inline thread_local Reads t_reads __attribute__((tls_model("initial-exec")));
void restart_epochs() noexcept;
}  // namespace detail
inline void read_from_binding(const void* payload) noexcept {
    Reads& r = detail::t_reads;
    const unsigned at = r.next++ % Reads::kKept;
    r.payload[at] = payload;
    r.epoch[at] = r.current;
}
inline void bindings_let_go() noexcept {
    if (++detail::t_reads.current == 0) [[unlikely]]
        detail::restart_epochs();
}
// Whether `payload` was read from the binding of a running scope within the current epoch.
bool read_while_bound(const void* payload) noexcept;

// A payload that a built-in holds all through a function it calls back, such as the item of the
// array it walks that it hands to the function: a count of it let go of meanwhile (the binding of
// the parameter, as the callee's scope ends) leaves it held by what the built-in holds, and no
// cycle behind. Only the innermost such call's payload is kept.
class HeldThroughCall {
public:
    explicit HeldThroughCall(const void* payload) noexcept : saved_(detail::t_reads.held_through_call) {
        detail::t_reads.held_through_call = payload;
    }
    ~HeldThroughCall() { detail::t_reads.held_through_call = saved_; }
    HeldThroughCall(const HeldThroughCall&) = delete;
    HeldThroughCall& operator=(const HeldThroughCall&) = delete;

private:
    const void* saved_;
};
inline bool held_through_call(const void* payload) noexcept { return payload == detail::t_reads.held_through_call; }

// The kinds of payload that take part.
enum class Node : std::uint8_t { Array, Object, Function, Frame };

inline std::uint8_t& marks(void* payload) noexcept { return static_cast<std::uint8_t*>(payload)[7]; }

struct Root {
    void* payload;
    Node node;
};

// The possible roots of one evaluation's collector, noted on its thread while it is installed:
// those never found alive (young), and those found alive by an earlier collection (old).
struct Roots {
    Vec<Root> list;
    Vec<Root> old;
    // Frees the bytes of a dead frame (frames are the evaluator's).
    void (*free_dead_frame)(void* frame) noexcept = nullptr;
    // Past this many notes, the dead ones are dropped as the next is noted (see note): what a long
    // stretch without a collection notes stays bounded by what is alive.
    std::size_t compact_at = kFirstCompaction;
    // About how many payloads are old: what collections found alive, less the old freed since.
    std::size_t old_count = 0;
    Roots* outer = nullptr;  // the collector installed before this one on the thread
    static constexpr std::size_t kFirstCompaction = 1 << 16;
};

// The roots of the innermost evaluation running on this thread, or null.
Roots* installed() noexcept;
void install(Roots& roots) noexcept;
void uninstall(Roots& roots) noexcept;

// Notes `payload` as a possible root when an evaluation runs on this thread; marks it acyclic
// instead when it is a container of the input (read lazily or from the host), which holds none.
[[gnu::cold]] void note(void* payload, Node node) noexcept;

// A payload whose count reached zero is freed: an old one leaves the count of the old.
[[gnu::cold]] void forget_old() noexcept;
inline void freeing(std::uint8_t marks) noexcept {
    if (marks & kOld) [[unlikely]]
        forget_old();
}

// Whether a noted payload's count reached zero: what it held is gone, its bytes wait for the note
// to be dropped.
inline bool dead(const Root& root) noexcept { return *static_cast<const std::uint32_t*>(root.payload) == 0; }
// Drops the note of a payload: its mark goes, and a dead payload's bytes are freed.
void drop(const Root& root, const Roots& roots) noexcept;
// Drops the notes of dead payloads and of those marked acyclic since, keeping the others in order.
void compact(Roots& roots, Vec<Root>& list) noexcept;

}  // namespace qivra_core::value::gc
