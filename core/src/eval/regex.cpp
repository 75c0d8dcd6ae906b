// Regular expressions of the language: compiling a pattern, one search giving a match object, and
// UTF-16 positions in UTF-8 subjects.
#include "eval/regex.hpp"

#include <algorithm>
#include <cstring>

#include "base/thread_state.hpp"
#include "base/utf.hpp"
#include "eval/context.hpp"
#include "eval/function_values.hpp"

namespace qivra_core::regex {

namespace {

constinit thread_local std::size_t compiles = 0;

// Patterns compiled on this thread, kept across evaluations: a compiled regex never changes, so an
// evaluation that meets a pattern and flags compiled before on this thread takes that program
// instead of compiling again. Bounded: patterns up to kMaxKept bytes, kSlots of them, replaced in
// turn.
constexpr std::size_t kSlots = 32;
constexpr std::size_t kMaxKept = 4096;
struct Kept {
    Text flags;
    Rc<Regex> regex;
};
constinit thread_local ThreadState<Vec<Kept>> thread_kept;
thread_local std::size_t next_slot = 0;

// The keys of a match object. Immortal: shared by every thread, never counted.
struct Keys {
    StrData* match = StrData::make_immortal("match");
    StrData* start = StrData::make_immortal("start");
    StrData* end = StrData::make_immortal("end");
    StrData* groups = StrData::make_immortal("groups");
    StrData* next = StrData::make_immortal("next");
};
const Keys& keys() {
    static const Keys k;
    return k;
}

// The sum of the eight bytes of `x` (each at most 255).
std::uint64_t byte_sum(std::uint64_t x) noexcept {
    x = (x & 0x00FF00FF00FF00FFULL) + ((x >> 8) & 0x00FF00FF00FF00FFULL);
    return (x * 0x0001000100010001ULL) >> 48;
}

// UTF-16 code units of the whole characters in bytes [0, n) of `p`: every byte but a continuation
// byte counts 1, and a lead byte of four counts 1 more. Eight bytes at a time, since the units of
// a match far into a long subject are counted at every search.
std::uint64_t units_of(const unsigned char* p, std::size_t n) noexcept {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t continuations = 0, fours = 0;
    std::size_t i = 0;
    while (n - i >= 8) {
        // Per-byte counters of at most 255 words, then summed.
        std::uint64_t c = 0, f = 0;
        const std::size_t words = std::min<std::size_t>((n - i) / 8, 255);
        for (std::size_t k = 0; k < words; ++k, i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            c += (w & ~(w << 1) & kHigh) >> 7;                       // 10xxxxxx
            f += (w & (w << 1) & (w << 2) & (w << 3) & kHigh) >> 7;  // 1111xxxx
        }
        continuations += byte_sum(c);
        fours += byte_sum(f);
    }
    for (; i < n; ++i) {
        continuations += utf::is_continuation(p[i]);
        fours += p[i] >= 0xF0;
    }
    return n - continuations + fours;
}

// The same for a stretch that may be long, a piece at a time under the poll: its error ends the
// count. A stretch short of a piece, as most are, is weighed.
[[gnu::noinline]] Result<std::uint64_t> units_of_long(const unsigned char* p, std::size_t n, value::Poll& poll) {
    constexpr std::size_t kPiece = value::BytePoll::kPiece;
    std::uint64_t units = 0;
    for (; n > kPiece; p += kPiece, n -= kPiece) {
        QIVRA_STOP(poll.steps_bytes(kPiece));
        units += units_of(p, kPiece);
    }
    poll.weigh_bytes(n);
    return units + units_of(p, n);
}
inline Result<std::uint64_t> units_of(const unsigned char* p, std::size_t n, value::Poll& poll) {
    if (n > value::BytePoll::kPiece) [[unlikely]]
        return units_of_long(p, n, poll);
    poll.weigh_bytes(n);
    return units_of(p, n);
}

// A string value of a part of the subject, weighed; a long one copied under the poll.
inline Result<value::Value> string_of(std::string_view text, value::Poll& poll) {
    poll.weigh_bytes(text.size());
    if (text.size() > value::BytePoll::kPiece) [[unlikely]]
        return value::copy_string(text, poll);
    return value::Value::string(text);
}

}  // namespace

std::size_t compile_count() noexcept { return compiles; }

Result<Rc<Regex>> Regex::compile(std::string_view pattern, std::string_view flags, value::Poll* poll) {
    ++compiles;
    Vec<Kept>& kept = thread_kept.get();
    for (const Kept& k : kept)
        if (k.regex->source.size() == pattern.size() && k.regex->source == pattern && k.flags == flags) return k.regex;
    auto compiled = compile_anew(pattern, flags, poll);
    if (compiled && pattern.size() <= kMaxKept) {
        Kept k{Text(flags), *compiled};
        if (kept.size() < kSlots) {
            kept.push_back(std::move(k));
        } else {
            kept[next_slot] = std::move(k);
            next_slot = (next_slot + 1) % kSlots;
        }
    }
    return compiled;
}

Result<Rc<Regex>> Regex::compile_anew(std::string_view pattern, std::string_view flags, value::Poll* poll) {
    return with_regex_stack([&]() -> Result<Rc<Regex>> {
        // The engine asks the hook once per 1024 units of its work (a term read, a node rewritten
        // or emitted, some kilobytes of the pattern scanned); the check's error wins over the
        // engine's refusal. Every unit of that work outweighs a step of the poll, so a pattern
        // weighs a step per character: short compiles that never reach the hook still bring the
        // next read of the clock nearer.
        std::optional<Error> stop;
        qivra_regex::InterruptCallback hook;
        if (poll && poll->check)
            hook = [&] {
                stop = poll->check(poll->context);
                return stop.has_value();
            };
        auto compiled = qivra_regex::Regex::compile(pattern, flags, std::move(hook));
        if (stop) return std::unexpected(std::move(*stop));
        if (poll) poll->weigh(pattern.size());
        if (!compiled)
            return std::unexpected(
                Error("S0302").with("value", pattern).with("message", std::string_view(compiled.error().text)));
        return Rc<Regex>::adopt(new Regex(std::move(*compiled), pattern));
    });
}

Result<Position> position_of(std::string_view text, std::uint64_t index, value::Poll& poll) {
    Position at;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    value::BytePoll walked(poll);
    while (at.byte < n && at.units < index) {
        QIVRA_STOP(walked.at(at.byte));
        const unsigned char b = p[at.byte];
        at.units += utf::utf16_units_of_lead(b);
        at.byte += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    }
    poll.weigh_bytes(at.byte % value::BytePoll::kPiece);
    return Position{std::min(at.byte, n), at.units};
}

Result<value::Value> exec(eval::Context& context, const Rc<Regex>& regex, const Str& subject, Position from,
                          bool refuse_empty) {
    using value::Value;
    const std::string_view text = subject.view();
    if (from.byte > text.size()) return Value();
    std::optional<qivra_regex::Match> found = QIVRA_TRY(context.find_regex(regex->regex, text, from.byte));
    if (!found) return Value();
    const qivra_regex::Range range = found->range;
    if (refuse_empty && range.start == range.end) [[unlikely]]
        return std::unexpected(Error("D1004").with("value", std::string_view(regex->source)));

    // Positions count on from where the search began, so walking a subject by "next" is linear.
    // The counts and the copies of the match and its groups are as long as the subject: they go
    // under the evaluation's poll.
    value::Poll& poll = context.poller();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::uint64_t start = from.units + QIVRA_TRY(units_of(bytes + from.byte, range.start - from.byte, poll));
    const std::uint64_t end = start + QIVRA_TRY(units_of(bytes + range.start, range.end - range.start, poll));

    value::Items groups;
    groups.reserve(found->captures.size());
    for (const auto& capture : found->captures) {
        if (!capture) {
            groups.emplace_back();
            continue;
        }
        groups.push_back(QIVRA_TRY(string_of(text.substr(capture->start, capture->end - capture->start), poll)));
    }
    Value match = QIVRA_TRY(string_of(text.substr(range.start, range.end - range.start), poll));

    Value next = value::make_function<value::RegexNextFunction>([&](value::RegexNextFunction& f) {
        f.regex = regex;
        f.subject = subject;
        f.position = Position{range.end, end};
    });

    const Keys& k = keys();
    value::Entries entries;
    entries.reserve(5);
    entries.push_unique(Str::share(k.match), std::move(match));
    entries.push_unique(Str::share(k.start), Value::number(static_cast<double>(start)));
    entries.push_unique(Str::share(k.end), Value::number(static_cast<double>(end)));
    entries.push_unique(Str::share(k.groups), Value::array_with_flags(std::move(groups), 0));
    entries.push_unique(Str::share(k.next), std::move(next));
    return Value::object(std::move(entries));
}

}  // namespace qivra_core::regex
