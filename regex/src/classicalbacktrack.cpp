// The backtracking interpreter over direction and polling, its loops, lookarounds and stacks.
#include "classicalbacktrack.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "matchers.hpp"

namespace qivra_regex::classicalbacktrack {

using insn::Insn;
using insn::Op;
using BT = BacktrackInsn;
using K = BacktrackInsn::Kind;
using types::GroupData;
using types::NO_POS;

namespace {

// Bytes of a character loop's run that the polling matcher takes between two counts of its poll
// events.
constexpr std::size_t kScanBytes = std::size_t{1} << 16;

// Characters that start in the `n` bytes at `p`.
std::uint64_t lead_bytes(const std::uint8_t* p, std::size_t n) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += !indexing::is_continuation(p[i]);
    return count;
}

[[noreturn]] void unreachable(const char* what) {
    std::fprintf(stderr, "qivra_regex: internal error: entered unreachable code: %s\n", what);
    std::abort();
}

// The last position in [lo, hi] (hi < n, or the end of the text) holding byte b, or NO_POS. Such
// a byte starts a literal's first character, so the position is a character boundary.
std::size_t last_byte_at(const std::uint8_t* s, std::size_t n, std::size_t lo, std::size_t hi, std::uint8_t b) {
    if (hi >= n) {
        if (n == 0 || lo >= n) return NO_POS;
        hi = n - 1;
    }
    const void* p = memrchr(s + lo, b, hi + 1 - lo);
    return p ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - s) : NO_POS;
}

}  // namespace

template <bool Polls>
MatchAttempter<Polls>::MatchAttempter(const insn::CompiledRegex& prog, indexing::Utf8Input input,
                                      interrupt::Callback hook)
    : prog_(&prog), in_(input), stacks_(prog.lookaround_depth + 1), saved_(prog.lookaround_depth + 1),
      loops_(prog.loops), groups_(prog.groups) {
    poll_.hook = std::move(hook);
    // The main stack: room for one entry, holding the Bottom.
    if (!ensure_stack(0)) limit_ = halted_ = true;
}

template <bool Polls>
MatchAttempter<Polls>::~MatchAttempter() {
    for (Stack& s : stacks_) std::free(s.data);
}

template <bool Polls>
bool MatchAttempter<Polls>::ensure_stack(std::size_t depth) {
    Stack& st = stacks_[depth];
    if (st.cap == 0) {
        if (bytes_ + sizeof(BT) > BACKTRACK_LIMIT_BYTES) return false;
        st.data = static_cast<BT*>(std::malloc(sizeof(BT)));
        if (!st.data) return false;
        st.cap = 1;
        bytes_ += sizeof(BT);
    }
    st.size = 1;
    st.data[0] = BT{K::Bottom, 0, 0, 0, 0};
    return true;
}

template <bool Polls>
bool MatchAttempter<Polls>::consult_hook() {
    return poll_.check();
}

template <bool Polls>
bool MatchAttempter<Polls>::scan_on(const Insn& body, std::size_t& p, std::uint64_t count, std::size_t from) {
    const std::uint8_t* const s = in_.text;
    const std::size_t n = in_.len;
    // The first window's end may fall inside a character, and a run of any character stop there:
    // back to the character's start. From here each window ends on a character's start, so a run
    // that stops short of its window's end is over.
    while (p > from && p < n && indexing::is_continuation(s[p])) --p;
    // A count that the rest of the text could reach goes down by the characters passed.
    const bool counted = count < n - from;
    for (;;) {
        if (poll_.scanned(p - from)) return true;
        if (counted) {
            count -= lead_bytes(s + from, p - from);
            if (count == 0) return false;
        }
        std::size_t end = n - p > kScanBytes ? p + kScanBytes : n;
        while (end < n && indexing::is_continuation(s[end])) --end;
        from = p;
        matchers::scan_one<false>(*prog_, body, s, end, p, count);
        if (p != end || end == n) return false;
    }
}

template <bool Polls>
bool MatchAttempter<Polls>::grow(Stack& st) {
    std::size_t want = st.cap < 16 ? 16 : st.cap * 2;
    const std::size_t room = (BACKTRACK_LIMIT_BYTES - bytes_) / sizeof(BT);
    if (want - st.cap > room) want = st.cap + room;
    if (want == st.cap) return false;
    auto* d = static_cast<BT*>(std::realloc(st.data, want * sizeof(BT)));
    if (!d) return false;
    bytes_ += (want - st.cap) * sizeof(BT);
    st.data = d;
    st.cap = want;
    return true;
}

template <bool Polls>
std::optional<std::size_t> MatchAttempter<Polls>::try_at_pos(std::uint32_t ip, std::size_t pos) {
    if (halted_) return std::nullopt;
    try {
        return run<false>(ip, pos);
    } catch (const std::bad_alloc&) {
        // Only the saved groups of a lookaround allocate on this path.
        limit_ = halted_ = true;
        depth_ = 0;
        stacks_[0].size = 1;
        return std::nullopt;
    }
}

template <bool Polls>
void MatchAttempter<Polls>::successful_match(std::size_t start, std::size_t end, Match& m) {
    m.captures.reserve(groups_.size());
    for (GroupData& g : groups_) {
        if (g.start != NO_POS && g.end != NO_POS) m.captures.push_back(Range{g.start, g.end});
        else m.captures.push_back(std::nullopt);
        g = GroupData{};
    }
    // The Goal dropped the restore entries of the loops it left: the counts start again at zero,
    // so that no later entry of a loop has a count to save.
    for (LoopState& l : loops_) l.iters = 0;
    m.range = {start, end};
}

template <bool Polls>
template <bool Back>
bool MatchAttempter<Polls>::run_lookaround(std::uint32_t body, std::size_t pos, std::uint16_t start_group,
                                           std::uint16_t end_group, bool negate) {
    if (start_group > end_group || end_group > groups_.size()) unreachable("lookaround group range");
    const std::size_t d = depth_ + 1;
    if (d >= stacks_.size()) unreachable("lookaround nesting");
    auto& saved = saved_[d];
    saved.assign(groups_.begin() + start_group, groups_.begin() + end_group);
    if (!ensure_stack(d)) {
        limit_ = halted_ = true;
        return false;
    }
    depth_ = d;
    const bool matched = run<Back>(body, pos).has_value();
    depth_ = d - 1;
    stacks_[d].size = 1;
    if (halted_) return false;
    if (negate || !matched) {
        std::copy(saved.begin(), saved.end(), groups_.begin() + start_group);
        return matched != negate;
    }
    Stack& st = stacks_[depth_];
    for (std::uint16_t g = start_group; g < end_group; ++g) {
        if (st.size == st.cap && !grow(st)) {
            limit_ = halted_ = true;
            return false;
        }
        const GroupData& old = saved[g - start_group];
        st.data[st.size++] = BT{K::RestoreGroup, g, old.start, old.end, 0};
    }
    return true;
}

template <bool Polls>
template <bool Back>
std::optional<std::size_t> MatchAttempter<Polls>::run(std::uint32_t ip, std::size_t pos) {
    using namespace matchers;
    const Insn* const insns = prog_->insns.data();
    const std::uint8_t* const s = in_.text;
    const std::size_t n = in_.len;
    Stack* const st = &stacks_[depth_];
    // The poll countdown lives in a register here and goes back to the shared state around
    // lookarounds (whose sub-matches count on) and on leaving.
    [[maybe_unused]] std::uint32_t countdown = poll_.countdown;
#define QR_SYNC()                                         \
    do {                                                  \
        if constexpr (Polls) poll_.countdown = countdown; \
    } while (0)
#define QR_POLL()                                \
    do {                                         \
        if constexpr (Polls) {                   \
            if (--countdown == 0) [[unlikely]] { \
                if (consult_hook()) goto halt;   \
                countdown = poll_.countdown;     \
            }                                    \
        }                                        \
    } while (0)

// `bytes` scanned in one go (a character loop's run, a back-reference) as poll events; a scan
// shorter than one event, as most are, costs a test.
#define QR_SCANNED(bytes)                                             \
    do {                                                              \
        if constexpr (Polls) {                                        \
            const std::size_t bytes_ = (bytes);                       \
            if (bytes_ >= BYTES_PER_EVENT) [[unlikely]] {             \
                const std::size_t events_ = bytes_ / BYTES_PER_EVENT; \
                if (events_ >= countdown) {                           \
                    if (consult_hook()) goto halt;                    \
                    countdown = poll_.countdown;                      \
                } else {                                              \
                    countdown -= static_cast<std::uint32_t>(events_); \
                }                                                     \
            }                                                         \
        }                                                             \
    } while (0)

// Up to `count` more matches of the loop body `body` from `p` (moved past them), as scan_one.
// Reading forward, the polling instance takes a long text a window of kScanBytes at a time, as if
// the text ended there: a run that reaches the end of its window goes on in scan_on, which counts
// each window as poll events as it goes, so that a long run can be stopped. The caller counts the
// whole run once it ends.
#define QR_SCAN(body, p, count)                                                   \
    do {                                                                          \
        if constexpr (Polls && !Back) {                                           \
            const std::size_t end_ = n - (p) > kScanBytes ? (p) + kScanBytes : n; \
            const std::size_t from_ = (p);                                        \
            scan_one<Back>(*prog_, body, s, end_, p, count);                      \
            /* A character across the window's end may stop the run before it. */ \
            if (end_ != n && (p) + 4 > end_) [[unlikely]] {                       \
                QR_SYNC();                                                        \
                const bool stop_ = scan_on(body, p, count, from_);                \
                countdown = poll_.countdown;                                      \
                if (stop_) goto halt;                                             \
            }                                                                     \
        } else {                                                                  \
            scan_one<Back>(*prog_, body, s, n, p, count);                         \
        }                                                                         \
    } while (0)

#define QR_PUSH(...)                                       \
    do {                                                   \
        if (st->size == st->cap && !grow(*st)) goto limit; \
        st->data[st->size++] = BT{__VA_ARGS__};            \
    } while (0)

    for (;;) {
        const Insn& in = insns[ip];
        switch (in.op) {
        case Op::Goal:
            st->size = 1;
            QR_SYNC();
            return pos;
        case Op::JustFail: goto fail;
        case Op::Char:
        case Op::CharSet:
        case Op::ByteSet2:
        case Op::ByteSet3:
        case Op::ByteSet4:
        case Op::AsciiBracket:
        case Op::Bracket:
        case Op::MatchAny:
        case Op::MatchAnyExceptLineTerminator:
            if (!match_one<Back>(*prog_, in, s, n, pos)) goto fail;
            ++ip;
            break;
        case Op::StartOfLine:
            if (pos != 0 && !(in.flag && prev_is_line_terminator(s, pos))) goto fail;
            ++ip;
            break;
        case Op::EndOfLine:
            if (pos != n && !(in.flag && next_is_line_terminator(s, n, pos))) goto fail;
            ++ip;
            break;
        case Op::WordBoundary:
        case Op::WordBoundaryUnicodeICase:
            if (at_word_boundary(s, n, pos, in.op == Op::WordBoundaryUnicodeICase) == in.flag) goto fail;
            ++ip;
            break;
        case Op::Jump: ip = in.a32; break;
        case Op::Alt:
            QR_PUSH(K::Resume, in.a32, pos, 0, 0);
            ++ip;
            break;
        case Op::BeginCaptureGroup: {
            // An open group has no value: a back-reference inside it matches empty.
            GroupData& g = groups_[in.a16];
            QR_PUSH(K::RestoreGroup, in.a16, g.start, g.end, 0);
            if constexpr (Back) g = GroupData{NO_POS, pos};
            else g = GroupData{pos, NO_POS};
            ++ip;
            break;
        }
        case Op::EndCaptureGroup:
            // Backtracking into the group leaves this end until the group ends again or its Begin
            // is undone; only a back-reference inside the group could see it meanwhile.
            (Back ? groups_[in.a16].start : groups_[in.a16].end) = pos;
            ++ip;
            break;
        case Op::EndCaptureGroupSaving: {
            GroupData& g = groups_[in.a16];
            QR_PUSH(K::RestoreGroup, in.a16, g.start, g.end, 0);
            (Back ? g.start : g.end) = pos;
            ++ip;
            break;
        }
        case Op::ResetCaptureGroup: {
            GroupData& g = groups_[in.a16];
            QR_PUSH(K::RestoreGroup, in.a16, g.start, g.end, 0);
            g = GroupData{};
            ++ip;
            break;
        }
        case Op::BackRef: {
            const GroupData* g = nullptr;
            if (in.a16 <= 1) {
                g = &groups_[in.a32];
            } else {
                for (std::uint32_t k = 0; k < in.a16; ++k) {
                    const GroupData& c = groups_[prog_->backref_groups[in.a32 + k]];
                    if (c.start != NO_POS && c.end != NO_POS) {
                        g = &c;
                        break;
                    }
                }
            }
            if (g && g->start != NO_POS && g->end != NO_POS) {
                QR_SCANNED(g->end - g->start);
                if (!backref<Back>(in_, g->start, g->end, pos, in.flag)) goto fail;
            }
            ++ip;
            break;
        }
        case Op::EnterLoop:
        case Op::LoopAgain: {
            std::uint32_t begin = ip;
            if (in.op == Op::LoopAgain) {
                QR_POLL();
                begin = in.a32;
                if (insns[begin].op != Op::EnterLoop) unreachable("EnterLoop should always refer to loop field");
            } else if (LoopState& again = loops_[in.a16]; again.iters != 0) {
                // Entered anew by a later iteration of an enclosing loop: the earlier entry's
                // iterations can still be backtracked into, and their count must be back then.
                QR_PUSH(K::RestoreLoop, in.a16, again.entry, again.iters, 0);
                again.iters = 0;
            }
            const insn::LoopFields f = insns[begin].loop_fields();
            LoopState& ls = loops_[f.loop_id];
            if (ls.iters > f.min_iters && pos == ls.entry) goto fail;
            if (ls.iters >= f.max_iters) {
                if (ls.iters < f.min_iters) goto fail;
                ip = f.exit;
                break;
            }
            if (ls.iters < f.min_iters) {
                QR_PUSH(K::RestoreLoop, f.loop_id, ls.entry, ls.iters, 0);
                ++ls.iters;
                ls.entry = pos;
                ip = begin + 1;
                break;
            }
            if (!f.greedy) {
                const LoopState old = ls;
                ls.entry = pos;
                QR_PUSH(K::EnterNonGreedyLoop, begin, old.entry, old.iters, pos);
                ip = f.exit;
                break;
            }
            QR_PUSH(K::Resume, f.exit, pos, 0, 0);
            QR_PUSH(K::RestoreLoop, f.loop_id, ls.entry, ls.iters, 0);
            ++ls.iters;
            ls.entry = pos;
            ip = begin + 1;
            break;
        }
        case Op::Loop1CharBody: {
            const Insn& body = insns[ip + 1];
            const std::uint64_t min = in.u64(0), max = in.u64(1);
            // The bytes between two positions, in the reading direction.
            const auto span = [](std::size_t from, std::size_t to) { return Back ? from - to : to - from; };
            std::size_t p = pos;
            if (!run_one<Back>(*prog_, body, s, n, p, min)) {
                QR_SCANNED(span(pos, p));
                goto fail;
            }
            const std::size_t pmin = p;
            if (in.flag) {
                if (max > min) QR_SCAN(body, p, max - min);
                // What the run passed counts once; the give-backs, here and when backtracking,
                // read its bytes once more in all.
                QR_SCANNED(span(pos, p));
                if constexpr (!Back) {
                    // A literal follows: only the positions where its first byte stands can
                    // succeed, so give back straight to the last of them.
                    if (insns[ip + 2].seq_len() != 0) {
                        const std::size_t q = last_byte_at(s, n, pmin, p, insns[ip + 2].data[0]);
                        if (q == NO_POS) goto fail;
                        p = q;
                    }
                }
                if (p != pmin) QR_PUSH(K::GreedyCharLoop, ip + 2, pmin, p, 0);
                pos = p;
            } else {
                if (max > min) {
                    std::size_t far = pmin;
                    QR_SCAN(body, far, max - min);
                    QR_SCANNED(span(pos, far));
                    if (far != pmin) QR_PUSH(K::NonGreedyCharLoop, ip + 2, pmin, far, 0);
                }
                pos = pmin;
            }
            ip += 2;
            break;
        }
        case Op::Lookahead:
        case Op::Lookbehind: {
            QR_SYNC();
            const bool ok = in.op == Op::Lookahead ? run_lookaround<false>(ip + 1, pos, in.a16, in.end_group(), in.flag)
                                                   : run_lookaround<true>(ip + 1, pos, in.a16, in.end_group(), in.flag);
            if constexpr (Polls) countdown = poll_.countdown;
            if (halted_) goto halt;
            if (!ok) goto fail;
            ip = in.a32;
            break;
        }
        default: {
            const unsigned len = in.seq_len();
            if (len == 0) unreachable("unknown instruction");
            if constexpr (!Back) {
                if (n - pos < len || std::memcmp(s + pos, in.data.data(), len) != 0) goto fail;
                pos += len;
            } else {
                if (pos < len || std::memcmp(s + pos - len, in.data.data(), len) != 0) goto fail;
                pos -= len;
            }
            ++ip;
            break;
        }
        }
        continue;

    fail:
        QR_POLL();
        for (;;) {
            BT& e = st->data[st->size - 1];
            switch (e.kind) {
            case K::Bottom: QR_SYNC(); return std::nullopt;
            case K::Resume:
                ip = e.x;
                pos = e.a;
                --st->size;
                goto resumed;
            case K::RestoreLoop:
                loops_[e.x] = LoopState{e.a, e.b};
                --st->size;
                continue;
            case K::RestoreGroup:
                groups_[e.x] = GroupData{e.a, e.b};
                --st->size;
                continue;
            case K::EnterNonGreedyLoop: {
                const Insn& enter = insns[e.x];
                if (enter.op != Op::EnterLoop) unreachable("EnterNonGreedyLoop must point at a loop instruction");
                const std::uint16_t id = enter.a16;
                const std::size_t at = e.c;
                const std::uint64_t old_iters = e.b;
                ip = e.x + 1;
                e = BT{K::RestoreLoop, id, e.a, e.b, 0};
                QR_PUSH(K::RestoreLoop, id, at, old_iters, 0);
                loops_[id] = LoopState{at, old_iters + 1};
                pos = at;
                goto resumed;
            }
            case K::GreedyCharLoop:
                if (e.a == e.b) {
                    --st->size;
                    continue;
                }
                if constexpr (!Back) {
                    if (insns[e.x].seq_len() != 0) {
                        const std::size_t q = last_byte_at(s, n, e.a, e.b - 1, insns[e.x].data[0]);
                        if (q == NO_POS) {
                            --st->size;
                            continue;
                        }
                        e.b = q;
                    } else {
                        e.b -= indexing::back_len(s, e.b);
                    }
                } else {
                    e.b += indexing::char_len(s[e.b]);
                }
                ip = e.x;
                pos = e.b;
                goto resumed;
            case K::NonGreedyCharLoop:
                if (e.a == e.b) {
                    --st->size;
                    continue;
                }
                if constexpr (!Back) e.a += indexing::char_len(s[e.a]);
                else e.a -= indexing::back_len(s, e.a);
                ip = e.x;
                pos = e.a;
                goto resumed;
            }
        }
    resumed:;
    }

limit:
    limit_ = true;
halt:
    QR_SYNC();
    halted_ = true;
    st->size = 1;
    return std::nullopt;
#undef QR_PUSH
#undef QR_SCAN
#undef QR_SCANNED
#undef QR_SYNC
#undef QR_POLL
}

template class MatchAttempter<false>;
template class MatchAttempter<true>;

}  // namespace qivra_regex::classicalbacktrack
