// The face's match iterator: the executor of one subject and the iterator over it, built in the
// storage of the Matches object itself.
#include <new>
#include <optional>
#include <utility>

#include "classicalbacktrack.hpp"
#include "exec.hpp"

namespace qivra_regex {

namespace {

template <bool Polls>
struct State {
    using Executor = classicalbacktrack::BasicBacktrackExecutor<Polls>;
    // Must stay declared before matches, which is constructed from it: members are initialised in
    // declaration order and destroyed in reverse.
    Executor executor;
    exec::Matches<Executor> matches;

    State(const Regex& regex, std::string_view text, std::size_t from) requires(!Polls)
        : executor(regex, text), matches(executor, start(text, from)) {}
    State(const Regex& regex, std::string_view text, std::size_t from, interrupt::Callback hook) requires(Polls)
        : executor(regex, text, std::move(hook)), matches(executor, start(text, from)) {}

    // A start beyond the end of the text leaves nothing to search.
    static std::optional<std::size_t> start(std::string_view text, std::size_t from) {
        // A start equal to the size is let through, so an empty match at the end of the text can
        // still be found.
        if (from > text.size()) return std::nullopt;
        return from;
    }
};

// The argument must be the one the object was constructed with, which polls_ records. std::launder
// is needed because the pointer is to the byte array, not to the State living in it.
template <bool Polls>
State<Polls>& state(unsigned char* storage) noexcept {
    return *std::launder(reinterpret_cast<State<Polls>*>(storage));
}
template <bool Polls>
const State<Polls>& state(const unsigned char* storage) noexcept {
    return *std::launder(reinterpret_cast<const State<Polls>*>(storage));
}

}  // namespace

Matches::Matches(const Regex& regex, std::string_view text, std::size_t from) : polls_(false) {
    static_assert(sizeof(State<false>) <= STATE_BYTES && sizeof(State<true>) <= STATE_BYTES,
                  "the search state outgrew Matches::STATE_BYTES");
    static_assert(alignof(State<false>) <= alignof(std::max_align_t) &&
                  alignof(State<true>) <= alignof(std::max_align_t));
    ::new (static_cast<void*>(state_)) State<false>(regex, text, from);
}

// An empty callback selects the non-polling State. polls_ is set before the body moves the
// callback away, and every later access relies on it to name the right type.
Matches::Matches(const Regex& regex, std::string_view text, std::size_t from, InterruptCallback interrupt)
    : polls_(static_cast<bool>(interrupt)) {
    if (polls_) ::new (static_cast<void*>(state_)) State<true>(regex, text, from, std::move(interrupt));
    else ::new (static_cast<void*>(state_)) State<false>(regex, text, from);
}

Matches::~Matches() {
    // The storage is a plain byte array, so the State in it has to be destroyed explicitly.
    if (polls_) state<true>(state_).~State();
    else state<false>(state_).~State();
}

Next Matches::next() { return polls_ ? state<true>(state_).matches.next() : state<false>(state_).matches.next(); }

// Events are reported only by the polling executor; without a callback the result is 0.
std::uint64_t Matches::work() const { return polls_ ? state<true>(state_).executor.events() : 0; }

}  // namespace qivra_regex
