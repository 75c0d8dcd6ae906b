// The backtracking matcher: one interpreter of the instruction set, instantiated for the two
// reading directions (backward only inside lookbehinds) and for polling or not (the instance
// without an interrupt hook holds no poll code), with an explicit backtrack stack.
//
// Memory: the backtrack stacks of one search (the main one and those of nested lookarounds) hold
// at most BACKTRACK_LIMIT_BYTES (qivra_regex/regex.hpp) together. Reaching the cap, or failing to
// allocate below it, ends the search: the attempt gives no match and limit_reached() is set from
// then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "indexing.hpp"
#include "insn.hpp"
#include "interrupt.hpp"
#include "program.hpp"
#include "qivra_regex/regex.hpp"

namespace qivra_regex::types {

inline constexpr std::size_t NO_POS = SIZE_MAX;

// A group has a value only when both ends are set.
struct GroupData {
    std::size_t start = NO_POS;
    std::size_t end = NO_POS;
};

}  // namespace qivra_regex::types

namespace qivra_regex::classicalbacktrack {

struct LoopState {
    std::size_t entry = 0;    // where the current iteration began
    std::uint64_t iters = 0;  // iterations begun, the current one included
};

// One entry of the backtrack stack. Fields by kind: Resume (x = insn, a = pos); RestoreLoop
// (x = loop id, a = entry, b = iters); RestoreGroup (x = group, a = start, b = end);
// EnterNonGreedyLoop (x = EnterLoop index, a = old entry, b = old iters, c = pos);
// GreedyCharLoop and NonGreedyCharLoop (x = continuation, a = min pos, b = max pos).
struct BacktrackInsn {
    enum class Kind : std::uint32_t {
        Bottom,
        Resume,
        RestoreLoop,
        RestoreGroup,
        EnterNonGreedyLoop,
        GreedyCharLoop,
        NonGreedyCharLoop
    };
    Kind kind;
    std::uint32_t x;
    std::size_t a, b, c;
};

// The state of one search over one text: stacks, loop and group slots, poll state. `Polls` selects
// the instance that counts poll events and consults the hook.
template <bool Polls>
class MatchAttempter {
public:
    MatchAttempter(const insn::CompiledRegex& prog, indexing::Utf8Input input, interrupt::Callback hook = {});
    ~MatchAttempter();
    MatchAttempter(const MatchAttempter&) = delete;
    MatchAttempter& operator=(const MatchAttempter&) = delete;

    // One attempt from instruction `ip` at byte position `pos`: the match end, or none (no match,
    // a stop by the hook, or the backtrack limit; see tripped() and limit_reached()). The stack
    // is back at its bottom entry afterwards; after a plain failure every slot is as before.
    std::optional<std::size_t> try_at_pos(std::uint32_t ip, std::size_t pos);

    // Writes the match of a successful attempt from `start` to `end` into `m` (an empty one);
    // clears the group slots.
    void successful_match(std::size_t start, std::size_t end, Match& m);

    bool tripped() const { return poll_.tripped; }
    bool limit_reached() const { return limit_; }
    // Counts `bytes` scanned outside an attempt (for a candidate start) as poll events; true once
    // the hook has said stop.
    bool scanned(std::size_t bytes) {
        if constexpr (Polls) return poll_.scanned(bytes);
        return false;
    }
    // The poll events counted so far; 0 for the instance that does not poll.
    std::uint64_t events() const { return Polls ? poll_.events() : 0; }
    // Test access: the main stack's entries and capacity, the group slots.
    std::size_t stack_size() const { return stacks_[0].size; }
    std::size_t stack_capacity() const { return stacks_[0].cap; }
    const std::vector<types::GroupData>& group_slots() const { return groups_; }

private:
    struct Stack {
        BacktrackInsn* data = nullptr;
        std::size_t size = 0;
        std::size_t cap = 0;
    };

    template <bool Back>
    std::optional<std::size_t> run(std::uint32_t ip, std::size_t pos);
    template <bool Back>
    bool run_lookaround(std::uint32_t body, std::size_t pos, std::uint16_t start_group, std::uint16_t end_group,
                        bool negate);
    bool grow(Stack& st);
    [[gnu::noinline, gnu::cold]] bool consult_hook();
    // Goes on with a forward character loop's run of up to `count` matches of `body`, begun at
    // `from`, that reached the end of its first window at `p`: a window at a time, each counted as
    // poll events, `p` moved past the run. True when the hook said stop.
    [[gnu::noinline]] bool scan_on(const insn::Insn& body, std::size_t& p, std::uint64_t count, std::size_t from);
    bool ensure_stack(std::size_t depth);

    const insn::CompiledRegex* prog_;
    indexing::Utf8Input in_;
    std::vector<Stack> stacks_;  // [0] the main stack, [d] lookarounds nested d deep; never resized
    std::vector<std::vector<types::GroupData>> saved_;  // saved groups per lookaround depth
    std::size_t depth_ = 0;
    std::size_t bytes_ = 0;  // capacity of all stacks, in bytes
    std::vector<LoopState> loops_;
    std::vector<types::GroupData> groups_;
    interrupt::Poll poll_;
    bool limit_ = false;
    bool halted_ = false;  // stopped by the hook or the limit: every level unwinds
};

extern template class MatchAttempter<false>;
extern template class MatchAttempter<true>;

// An executor: the matcher and the input of one search. BacktrackExecutor never polls;
// HookedBacktrackExecutor consults its hook every 1024 poll events.
template <bool Polls>
class BasicBacktrackExecutor {
public:
    BasicBacktrackExecutor(const Regex& re, std::string_view text) requires(!Polls)
        : prog_(&Program::of(re)), text_(text), m_(*prog_, input(*prog_, text)) {}
    BasicBacktrackExecutor(const Regex& re, std::string_view text, interrupt::Callback hook) requires(Polls)
        : prog_(&Program::of(re)), text_(text), m_(*prog_, input(*prog_, text), std::move(hook)) {}

    const Program& program() const { return *prog_; }
    std::string_view text() const { return text_; }
    MatchAttempter<Polls>& attempter() { return m_; }
    // A whole-pattern attempt at `pos`: the match end or none.
    std::optional<std::size_t> try_at_pos(std::size_t pos) { return m_.try_at_pos(0, pos); }
    void successful_match(std::size_t start, std::size_t end, Match& m) { m_.successful_match(start, end, m); }
    bool tripped() const { return m_.tripped(); }
    bool limit_reached() const { return m_.limit_reached(); }
    bool scanned(std::size_t bytes) { return m_.scanned(bytes); }
    std::uint64_t events() const { return m_.events(); }
    static constexpr bool polls = Polls;

private:
    static indexing::Utf8Input input(const Program& prog, std::string_view t) {
        return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size(), prog.flags.unicode};
    }
    const Program* prog_;
    std::string_view text_;
    MatchAttempter<Polls> m_;
};

using BacktrackExecutor = BasicBacktrackExecutor<false>;
using HookedBacktrackExecutor = BasicBacktrackExecutor<true>;

}  // namespace qivra_regex::classicalbacktrack
