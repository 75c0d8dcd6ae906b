// Scopes held by what they hold themselves.
//
// A scope's bindings may hold values that hold the scope in turn (a function made in it and bound
// there, once or twice, kept in an object or array there, partially applied with a frame of its
// own below the scope), and counts alone never free such a cycle. When a scope ends while
// something besides its maker still holds it, the walk below counts, over what the scope's
// bindings reach, the holds that come from inside: a frame or value all of whose holders have been
// walked is walked in turn. What something else also holds (a value handed back or bound in an
// outer frame, a frame still running, a function the host keeps) keeps part of its count
// unexplained and is not walked. When the scope's count is all explained (but its maker's hold),
// nothing else reaches the scope or anything walked: their bindings are cleared, and the counts
// free the rest.
//
// A scope that values still hold when it ends (a closure handed back, a tail call still to make)
// has escaped: once those values go, it may be left to its own holds. The evaluator walks the
// escaped frames again, as scopes that nobody made, when it sweeps its list of frames (see
// Evaluator::track), which it does each time the list has doubled, and later when what it kept
// costs much to walk: each frame pays a constant share of those walks.
//
// A walk costs what the scope holds of its own. Frames are walked only below the scope (made in it,
// or in a function made in it), so the frames of an enclosing scope, or those a loop left behind,
// are not walked again at each step.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>

#include "base/alloc.hpp"
#include "eval/frame.hpp"
#include "value/poll.hpp"
#include "value/value.hpp"

namespace qivra_core::eval {

class ScopeRelease {
public:
    // Whether `scope`, which the caller holds once, was released: its bindings cleared, and those of
    // the frames that only it reached. Weighs on `poll` by what it walked; gives up, the scope kept,
    // when the poll would stop the evaluation or memory runs out.
    bool release(Frame& scope, value::Poll& poll) noexcept { return release_held(scope, 1, poll); }
    // The same for a frame that escaped its scope, which nothing outside the walk need hold.
    bool release_escaped(Frame& frame, value::Poll& poll) noexcept { return release_held(frame, 0, poll); }
    // The members the last walk looked at.
    std::size_t walked() const noexcept { return walked_; }

private:
    enum class Kind : std::uint8_t { Frame, Function, Array, Object };
    // Something to walk: all its holders have been walked.
    struct Due {
        void* payload;
        Kind kind;
    };
    // Something held more than once, with the holds found so far.
    struct Shared {
        void* payload;
        std::uint32_t held;
    };
    // Past this many shared payloads a look-up goes through `index_` rather than along `shared_`.
    static constexpr std::size_t kScan = 16;
    // Members that weigh one step of the poll, counted before the poll is asked.
    static constexpr std::size_t kStepsAsked = 4096;

    bool release_held(Frame& scope, std::uint32_t outside, value::Poll& poll) noexcept;
    // The walk from `scope`, whose holds from outside the walk number `outside`: whether it and
    // all it walked are held by nothing else.
    bool walk(Frame& scope, std::uint32_t outside, value::Poll& poll);
    void walk_one(Due due);
    // Whether `v` may hold a frame: a closure, or a container not known to hold none.
    bool reach(const value::Value& v);
    void reach(void* payload, Kind kind, std::uint32_t refs);
    std::uint32_t& held(void* payload);
    void due(void* payload, Kind kind);
    bool below_scope(const Frame& f) noexcept;
    void clear_walked_frames() noexcept;
    void reset() noexcept;

    Frame* scope_ = nullptr;
    std::size_t members_ = 0;  // members looked at since the poll was last stepped
    std::size_t walked_ = 0;   // members looked at in the walk
    Vec<Due> todo_;
    Vec<Frame*> frames_;  // the frames walked, the scope first
    Vec<Shared> shared_;  // the scope first, its held count starting at the holds from outside
    boost::unordered_flat_map<void*, std::uint32_t, boost::hash<void*>, std::equal_to<void*>,
                              Allocator<std::pair<void* const, std::uint32_t>>>
        index_;  // positions in `shared_`, once it is long
};

}  // namespace qivra_core::eval
