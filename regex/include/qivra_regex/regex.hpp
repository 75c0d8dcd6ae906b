// The regular-expression engine, qivra_regex: compiling a pattern, finding its matches in a text,
// and stopping either when it runs too long. This header is all that a user of the library sees;
// the parser, the optimizer, the instruction set and the matcher are private to it.
//
//     auto re = qivra_regex::Regex::compile("(\\w+)@(\\w+)", "i");
//     if (!re) return report(re.error().text);
//     qivra_regex::Matches matches(*re, text);
//     while (auto m = matches.next()) {     // false: a stop (see Stop)
//         if (!*m) break;                   // no further match
//         use((*m)->range, (*m)->captures);
//     }
//
// Texts are UTF-8. A subject must be valid UTF-8; a pattern is read as UTF-8 too, where a
// malformed sequence reads as some character rather than failing. Every position taken or given
// is a byte offset into the subject on a character boundary: a caller that counts other units
// (the language counts UTF-16 code units) converts them itself, and since a position never falls
// inside a character the conversion is exact.
//
// No pattern and no subject makes anything here throw or abort: a refused pattern is a
// CompileError, and a search that must end early is a Stop. (Running out of memory anywhere but
// in a search's backtracking storage throws std::bad_alloc, as the standard containers do.)
// Compiling and searching recurse with the nesting of groups and lookarounds, which a pattern may
// have at most 256 levels of: give them about 1 MiB of stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qivra_regex {

// A byte range [start, end) of the subject, both ends on character boundaries.
struct Range {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
};

// One match: where the whole pattern matched, and what each capture group took. `captures` has
// one entry per group of the pattern, group 1 first; a group that took no part in the match has
// none. A match owns its data and outlives the iterator that found it.
struct Match {
    Range range;
    std::vector<std::optional<Range>> captures;
};

// Why a pattern did not compile: `text` is one of the parser's messages (for instance
// "Unbalanced parenthesis"), without a position, or INTERRUPTED when the interrupt callback
// stopped the compile.
struct CompileError {
    std::string text;
    friend bool operator==(const CompileError&, const CompileError&) = default;
};

// The text of a compile that its interrupt callback stopped.
inline constexpr const char* INTERRUPTED = "The compile was interrupted";

// Asked now and then during a long compile or search; answers true to stop it. It runs on the
// thread that compiles or searches, once per POLL_INTERVAL units of work (when compiling, a term
// or a class member parsed, a node rewritten or emitted, or BYTES_PER_EVENT characters of the
// pattern decoded, scanned or emitted as a literal; when searching, a step back, a loop iteration, or
// BYTES_PER_EVENT bytes scanned by a character loop, a back-reference or the search for where a
// match may start), so a callback that reads a clock costs little and a search of a long text
// asks it as often as one that backtracks. Once it has said stop, the same compile or search does
// not ask it again. It must not throw.
using InterruptCallback = std::function<bool()>;
inline constexpr std::uint32_t POLL_INTERVAL = 1024;
inline constexpr std::size_t BYTES_PER_EVENT = 64;

// The compiled form behind a Regex, private to the library.
struct Program;

// A compiled pattern. Immutable: any number of threads may search the same Regex at once. It owns
// all it needs (the pattern text may go once compiled). Move-only; a Regex that was moved from
// may only be assigned to or destroyed.
class Regex {
public:
    // Compiles the UTF-8 `pattern` under the `flags` letters: i (ignore case), m (^ and $ at line
    // terminators), s (. matches line terminators), u (Unicode mode), v (Unicode sets mode).
    // Letters may repeat and any other character is ignored, so no flags text is refused; without
    // flags every flag is off. With an `interrupt` callback the compile asks it as described
    // above, and its stop fails the compile with INTERRUPTED. The only failure is a CompileError.
    static std::expected<Regex, CompileError> compile(std::string_view pattern, std::string_view flags = {},
                                                      InterruptCallback interrupt = {});

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

private:
    friend struct Program;
    explicit Regex(std::unique_ptr<const Program> program) noexcept;
    std::unique_ptr<const Program> program_;
};

// Why a search ended other than with a match or the lack of one: the interrupt callback said stop
// (Interrupted), or the search's backtracking storage reached BACKTRACK_LIMIT_BYTES or could not
// be allocated below it (BacktrackLimit).
enum class Stop : std::uint8_t { Interrupted, BacktrackLimit };

// The cap on the backtracking storage of one iterator, in bytes, over all its searches.
inline constexpr std::size_t BACKTRACK_LIMIT_BYTES = 268'435'456;

// What a step of the iteration gives: a match, none (no further match), or a stop.
using Next = std::expected<std::optional<Match>, Stop>;

// The matches of a Regex in one subject, found one after another from a start position. Each match
// begins at or after the end of the one before; after an empty match the search goes on one
// character further, so no empty match is reported twice at one place. The iterator refers to
// the Regex and to the subject's bytes without owning them: both must outlive it. It belongs to
// one thread and cannot be copied or moved.
//
// The iterator keeps its backtracking storage from one match to the next, and one without an
// interrupt callback runs a matcher that holds no polling code at all.
class Matches {
public:
    // Iterates the matches of `regex` in `text` that begin at or after byte `from` (a character
    // boundary); from beyond the end of the text there is none. Never asks to be interrupted.
    Matches(const Regex& regex, std::string_view text, std::size_t from = 0);
    // The same, asking `interrupt` as described above (an empty callback is never asked). A match
    // found by a search that the callback stopped is dropped: the stop wins.
    Matches(const Regex& regex, std::string_view text, std::size_t from, InterruptCallback interrupt);
    // The Regex must outlive the iterator, so a temporary one is refused.
    Matches(Regex&&, std::string_view, std::size_t = 0) = delete;
    Matches(Regex&&, std::string_view, std::size_t, InterruptCallback) = delete;
    ~Matches();
    Matches(const Matches&) = delete;
    Matches& operator=(const Matches&) = delete;

    // The next match; none once there is no further match, and none from then on; or a stop, and
    // the same stop from then on.
    Next next();

    // The units of work (as counted for the interrupt callback) that the searches of an iterator
    // with a callback have done so far; 0 without one. A caller that accounts for its own work
    // adds it: searches too short to reach the callback still cost this much.
    std::uint64_t work() const;

private:
    // The matcher of this subject, built in place so that an iteration allocates nothing for
    // itself; the library checks at compile time that it fits.
    static constexpr std::size_t STATE_BYTES = 36 * sizeof(void*);
    alignas(std::max_align_t) unsigned char state_[STATE_BYTES];
    bool polls_;
};

}  // namespace qivra_regex
