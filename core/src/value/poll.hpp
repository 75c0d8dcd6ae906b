// The check that long loops make as they go, apart from the values so that code which only loops
// over texts (pictures, for one) can take it without the rest of the value model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/hash.hpp"
#include "error/error.hpp"

namespace qivra_core::value {

// The check that long loops make as they go (the evaluation's time limit and cancel flag). It
// counts work, not calls: a step is a small fixed piece of work (a node, an item walked), and
// work whose cost grows with a value (a text compared, hashed, searched, copied or converted; the
// items of a container) weighs by its size, so that the clock is read after a bounded amount of
// work, whatever the sizes. Once kEvery steps of work are counted, the next step asks `check`,
// and an error it returns ends the loop. Without a check a step is one test.
struct Poll {
    static constexpr std::uint32_t kEvery = 4096;
    // Bytes of text work that weigh one step: comparing or copying 16 bytes costs about as much as
    // the smallest node.
    static constexpr std::size_t kBytesPerStep = 16;
    std::optional<Error> (*check)(void* context) = nullptr;
    void* context = nullptr;
    std::uint32_t countdown = kEvery;

    std::optional<Error> step() {
        if (!check || --countdown != 0) [[likely]]
            return std::nullopt;
        countdown = kEvery;
        return check(context);
    }

    // Counts `n` steps of work done inside an operation that cannot stop by itself (a comparison,
    // a hash): when they use up the count, the next step asks `check`. Cheap enough for every
    // call; only what outweighs a node needs it.
    void weigh(std::size_t n) noexcept { countdown = n < countdown ? countdown - static_cast<std::uint32_t>(n) : 1; }
    // The same for `bytes` bytes of text work.
    void weigh_bytes(std::size_t bytes) noexcept { weigh(bytes / kBytesPerStep); }

    // Asks `check` now, whatever the count: after work whose cost is not known in steps (a call
    // of the host's code) or before an outcome is handed back.
    std::optional<Error> ask() {
        if (!check) return std::nullopt;
        countdown = kEvery;
        return check(context);
    }

    // `n` steps at once, for a loop that does its work in chunks: asks `check` once they use up
    // the count.
    std::optional<Error> steps(std::size_t n) {
        if (!check) [[likely]]
            return std::nullopt;
        if (n < countdown) {
            countdown -= static_cast<std::uint32_t>(n);
            return std::nullopt;
        }
        countdown = kEvery;
        return check(context);
    }
    // The same for `bytes` bytes of text work.
    std::optional<Error> steps_bytes(std::size_t bytes) { return steps(bytes / kBytesPerStep); }
};

// A tight loop over `n` items goes a chunk at a time, the poll stepped once per chunk by its
// length: the end of the chunk that starts at `at` (at most Poll::kEvery items), or the poll's
// error when it stops the loop there.
//     for (std::size_t i = 0; i < n;)
//         for (const std::size_t end = QIVRA_TRY(chunk_end(poll, i, n)); i < end; ++i) ...
inline Result<std::size_t> chunk_end(Poll& poll, std::size_t at, std::size_t n) {
    const std::size_t end = n - at > Poll::kEvery ? at + Poll::kEvery : n;
    if (auto stop = poll.steps(end - at)) [[unlikely]]
        return std::unexpected(std::move(*stop));
    return end;
}

// Steps a poll by the bytes of a text that a loop walks: `at(i)`, at byte `i`, steps it once per
// kPiece bytes passed.
class BytePoll {
public:
    static constexpr std::size_t kPiece = std::size_t{1} << 16;
    explicit BytePoll(Poll& poll) noexcept : poll_(poll) {}
    std::optional<Error> at(std::size_t i) {
        if (i < next_) [[likely]]
            return std::nullopt;
        next_ = i + kPiece;
        return poll_.steps(kPiece);
    }

private:
    Poll& poll_;
    std::size_t next_ = kPiece;
};

// hash_text(text) computed a BytePoll::kPiece at a time, the poll (when given) stepped by each
// piece but the last: a long text is hashed under the time limit.
inline Result<std::uint64_t> hash_text_polled(std::string_view text, Poll* poll) {
    PieceHash hashing(text);
    while (!hashing.done()) {
        hashing.step(BytePoll::kPiece);
        if (poll && !hashing.done())
            if (auto stop = poll->steps(BytePoll::kPiece)) [[unlikely]]
                return std::unexpected(std::move(*stop));
    }
    return hashing.text_hash();
}

// Copies `text` to the end of `out` (a Text or a StrBuffer) a BytePoll::kPiece at a time, the poll
// stepped by each piece but the last, so that a long copy ends soon after the time limit and a
// short one costs no test. Without a poll it is one append. A long text is made room for first, so
// that no piece moves what came before it.
template <class Out>
std::optional<Error> append_polled(Out& out, std::string_view text, Poll* poll) {
    if (poll && text.size() > BytePoll::kPiece) {
        out.reserve(out.size() + text.size());
        while (text.size() > BytePoll::kPiece) {
            if (auto stop = poll->steps(BytePoll::kPiece)) [[unlikely]]
                return stop;
            out.append(text.substr(0, BytePoll::kPiece));
            text.remove_prefix(BytePoll::kPiece);
        }
    }
    out.append(text);
    return std::nullopt;
}

// The same for `count` copies of the byte `c`.
template <class Out>
std::optional<Error> fill_polled(Out& out, std::size_t count, char c, Poll* poll) {
    if (poll && count > BytePoll::kPiece) {
        out.reserve(out.size() + count);
        while (count > BytePoll::kPiece) {
            if (auto stop = poll->steps(BytePoll::kPiece)) [[unlikely]]
                return stop;
            out.append(BytePoll::kPiece, c);
            count -= BytePoll::kPiece;
        }
    }
    out.append(count, c);
    return std::nullopt;
}

}  // namespace qivra_core::value

// Returns the error of `expr` (a std::optional<Error>, such as a poll's step) from a function that
// returns a Result.
#define QIVRA_STOP(expr)                                     \
    do {                                                     \
        if (auto qivra_stop_ = (expr)) [[unlikely]]          \
            return std::unexpected(std::move(*qivra_stop_)); \
    } while (0)
