// Emission of instruction programs from the optimized IR, with a work list for nesting.
#include "emit.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "literal.hpp"
#include "startpredicate.hpp"

namespace qivra_regex::emit {

using namespace ir;
using insn::Insn;
using insn::Op;

namespace {

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "qivra_regex: %s\n", what);
    std::abort();
}

}  // namespace

// The poll is kept as a bare pointer and may be null, which leaves emission unpolled. The flags go
// straight into the program, from where emit_code_point_sequence reads `unicode` back.
Emitter::Emitter(const flags::Flags& flags, interrupt::Poll* poll) : poll_(poll) { re_.flags = flags; }

void Emitter::emit_byte_sequence_insn(std::span<const std::uint8_t> bytes) {
    // Callers cut longer literals into chunks first; an empty chunk has no instruction either, so
    // both ends of the range abort.
    if (bytes.empty() || bytes.size() > 16) fatal("Unexpected chunk size");
    re_.insns.push_back(insn::byte_seq(bytes.data(), static_cast<unsigned>(bytes.size())));
}

bool Emitter::stopped_at(std::size_t pieces) {
    // 4096 instructions of 16 bytes: a kilobyte of scanning per event, as a scan counts them.
    constexpr std::size_t kBatch = 4096;
    // The first count comes before piece 4095, numbered from 0, so a literal of up to 4095 * 16 =
    // 65520 bytes never reaches the poll here.
    return poll_ && pieces % kBatch == kBatch - 1 && poll_->scanned(kBatch * 16);
}

void Emitter::emit_bytes(std::span<const std::uint8_t> bytes) {
    // A literal may be megabytes long: the bytes emitted count on the poll, which may stop them.
    const std::size_t n = bytes.size();
    // The backward path below relies on this: with n == 0 it would take a first piece of 16 bytes
    // and wrap `end` below zero.
    if (n == 0) return;
    if (!backwards_) {
        for (std::size_t i = 0; i < n; i += 16) {
            if (stopped_at(i / 16)) [[unlikely]]
                return;
            emit_byte_sequence_insn(bytes.subspan(i, std::min<std::size_t>(16, n - i)));
        }
        return;
    }
    // Backward matching meets the end of the literal first, so the same cuts are emitted in
    // reverse order while the bytes inside each piece stay in text order. For 40 bytes, forward
    // gives 0-15, 16-31, 32-39, and backward gives 32-39, 16-31, 0-15.
    std::size_t end = n;
    // The short piece is the last one of the text. When n is a multiple of 16 the remainder is 0,
    // and a full piece is taken instead, since an empty one would abort.
    std::size_t first = n % 16 == 0 ? 16 : n % 16;
    emit_byte_sequence_insn(bytes.subspan(end - first, first));
    end -= first;
    // Counting starts at 1 because one piece is already out. `end` is now a multiple of 16, so
    // `end - 16` lands exactly on 0 and never below it.
    for (std::size_t piece = 1; end > 0; ++piece) {
        if (stopped_at(piece)) [[unlikely]]
            return;
        emit_byte_sequence_insn(bytes.subspan(end - 16, 16));
        end -= 16;
    }
}

// The string is first split into pieces, and each becomes one instruction, except a run of bytes,
// which emit_bytes cuts up further. In a lookbehind both levels reverse: the pieces here, and the
// chunks of a long run in emit_bytes.
void Emitter::emit_code_point_sequence(std::span<const std::uint32_t> cps, bool icase) {
    const auto pieces = literal::pieces_of(cps, icase, re_.flags.unicode);
    auto put = [&](const literal::Piece& p) {
        switch (p.kind) {
        case literal::Piece::Kind::Bytes: emit_bytes(p.bytes); break;
        case literal::Piece::Kind::CodePoint: re_.insns.push_back(insn::char_insn(p.cps[0])); break;
        case literal::Piece::Kind::ByteSet:
            re_.insns.push_back(insn::byte_set(p.bytes.data(), static_cast<unsigned>(p.bytes.size())));
            break;
        case literal::Piece::Kind::CodePointSet: re_.insns.push_back(insn::char_set(p.cps.data(), p.size)); break;
        }
    };
    if (!backwards_)
        for (const auto& p : pieces) put(p);
    else
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) put(*it);
}

// The work list is a stack. A node that needs code after its children pushes a finishing item
// first and the child on top of it, so the child's whole subtree is emitted before the finishing
// item is popped. Forward targets are written as 0 and patched by that item, once the position is
// known.
void Emitter::emit_node(const Node& root) {
    enum class W : std::uint8_t { Node, FinishLoop, FinishLookaround, AltMiddle, PatchAlt, EndGroup };
    struct Item {
        W what;
        // Null for the finishing items, except AltMiddle, which carries the right branch still to
        // be emitted.
        const Node* node;
        std::uint32_t a;  // index of the EnterLoop/lookaround/Alt, or the group
        std::uint32_t b;  // index of the Jump, or the previous `backwards`
    };
    std::vector<Item> work;
    work.reserve(16);
    work.push_back({W::Node, &root, 0, 0});
    while (!work.empty()) {
        // Returning here leaves targets unpatched and groups open, so the program must not be run;
        // emit() checks the poll and drops it.
        if (poll_ && poll_->step()) [[unlikely]]
            return;
        // A copy, because the pushes below may reallocate the list or overwrite the popped slot.
        const Item it = work.back();
        work.pop_back();
        switch (it.what) {
        case W::FinishLoop: {
            Insn& enter = re_.insns[it.a];
            if (enter.op != Op::EnterLoop) fatal("Should be an EnterLoop instruction");
            re_.insns.push_back(insn::loop_again(it.a));
            // Indexed anew instead of through `enter`: the push_back above may have moved the
            // instructions and left that reference dangling. The target is the instruction after
            // LoopAgain, where the loop is left.
            re_.insns[it.a].a32 = here();
            continue;
        }
        case W::FinishLookaround: {
            const Op op = re_.insns[it.a].op;
            if (op != Op::Lookahead && op != Op::Lookbehind) fatal("Should be a Lookaround instruction");
            // The body of a lookaround is a small program of its own, ended by its own Goal. The
            // instruction at `a` then learns where the code after the body starts.
            re_.insns.push_back(insn::goal());
            re_.insns[it.a].a32 = here();
            // Puts back the direction that held around the assertion, so a lookahead nested in a
            // lookbehind does not leave its own direction to the rest of the outer body.
            backwards_ = it.b != 0;
            --depth_;
            continue;
        }
        case W::AltMiddle: {
            // The left branch is complete. Its closing Jump must skip the right branch, whose
            // length is not known yet, so PatchAlt is pushed under the right branch to run after
            // it.
            const std::uint32_t j = here();
            re_.insns.push_back(insn::jump(0));
            work.push_back({W::PatchAlt, nullptr, it.a, j});
            work.push_back({W::Node, it.node, 0, 0});
            continue;
        }
        case W::PatchAlt: {
            if (re_.insns[it.a].op != Op::Alt) fatal("Should be an Alt instruction");
            if (re_.insns[it.b].op != Op::Jump) fatal("Should be a Jump instruction");
            // With Alt at 5, a one-instruction left branch at 6, the Jump at 7 and a
            // one-instruction right branch at 8, Alt gets target 8 and the Jump gets 9.
            re_.insns[it.a].a32 = it.b + 1;
            re_.insns[it.b].a32 = here();
            continue;
        }
        case W::EndGroup: {
            // The choice can only be made now: read_inside_ is set while the contents are emitted,
            // when a back-reference to this group turns up among them.
            const Op op = read_inside_[it.a] ? Op::EndCaptureGroupSaving : Op::EndCaptureGroup;
            re_.insns.push_back(insn::group_insn(op, static_cast<std::uint16_t>(it.a)));
            open_[it.a] = 0;
            // Groups close in the reverse order of their opening, so the innermost entry is this
            // group.
            open_stack_.pop_back();
            continue;
        }
        case W::Node: break;
        }
        const Node& n = *it.node;
        switch (n.kind()) {
        case Kind::Empty: break;
        case Kind::Goal: re_.insns.push_back(insn::goal()); break;
        case Kind::Char: re_.insns.push_back(insn::char_insn(n.as<Char>().c)); break;
        case Kind::ByteSequence: emit_bytes(n.as<ByteSequence>().bytes); break;
        case Kind::ByteSet: {
            const auto& bs = n.as<ByteSet>();
            if (bs.size > 4) fatal("Byte set is too long");
            // An empty set can match nothing, which needs an explicit failure: emitting no code
            // would match the empty string instead. A single byte goes out as a one-byte sequence.
            if (bs.size == 0) re_.insns.push_back(insn::just_fail());
            else if (bs.size == 1) re_.insns.push_back(insn::byte_seq(bs.bytes.data(), 1));
            else re_.insns.push_back(insn::byte_set(bs.bytes.data(), bs.size));
            break;
        }
        case Kind::CharSet: {
            const auto& cs = n.as<CharSet>();
            if (cs.size > 4) fatal("Char set is too long");
            if (cs.size == 0) re_.insns.push_back(insn::just_fail());
            else re_.insns.push_back(insn::char_set(cs.chars.data(), cs.size));
            break;
        }
        case Kind::Cat: {
            const auto& nodes = n.as<Cat>().nodes;
            // Pushed last to first, so that the first child is popped and emitted first. The
            // stored order is kept when `backwards_` is set too; only the parts of a literal are
            // reversed here.
            for (auto c = nodes.rbegin(); c != nodes.rend(); ++c) work.push_back({W::Node, &*c, 0, 0});
            break;
        }
        case Kind::Alt: {
            const std::uint32_t a = here();
            re_.insns.push_back(insn::alt(0));
            work.push_back({W::AltMiddle, n.as<Alt>().right, a, 0});
            work.push_back({W::Node, n.as<Alt>().left, 0, 0});
            break;
        }
        case Kind::MatchAny: re_.insns.push_back(insn::simple(Op::MatchAny)); break;
        case Kind::MatchAnyExceptLineTerminator:
            re_.insns.push_back(insn::simple(Op::MatchAnyExceptLineTerminator));
            break;
        case Kind::Anchor: {
            const auto& a = n.as<Anchor>();
            re_.insns.push_back(insn::anchor(a.anchor_type == AnchorType::StartOfLine, a.multiline));
            break;
        }
        case Kind::WordBoundary: {
            const auto& w = n.as<WordBoundary>();
            re_.insns.push_back(insn::word_boundary(w.unicode_icase, w.invert));
            break;
        }
        case Kind::CaptureGroup: {
            const auto& g = n.as<CaptureGroup>();
            // Slots skipped by the resize stay empty strings, which is how a group without a name
            // appears in the list.
            if (names_.size() <= g.group) names_.resize(g.group + 1u);
            if (g.name) {
                names_[g.group] = *g.name;
                any_name_ |= !g.name->empty();
            }
            // Group numbers start at 0 here, so the count is the highest number plus one.
            re_.groups = std::max<std::uint32_t>(re_.groups, g.group + 1u);
            if (open_.size() <= g.group) {
                open_.resize(g.group + 1u);
                read_inside_.resize(g.group + 1u);
            }
            open_[g.group] = 1;
            open_stack_.push_back(g.group);
            // Cleared on each entry, so that a mark from an earlier emission of the same group
            // number does not carry over.
            read_inside_[g.group] = 0;
            re_.insns.push_back(insn::group_insn(Op::BeginCaptureGroup, g.group));
            work.push_back({W::EndGroup, nullptr, g.group, 0});
            work.push_back({W::Node, g.contents, 0, 0});
            break;
        }
        case Kind::BackRef: {
            const auto& br = n.as<BackRef>();
            const std::vector<std::uint32_t>& groups = *br.groups;  // ascending
            // The tree numbers back-referenced groups from 1, so the last and highest number is
            // already a count. The list must not be empty.
            re_.groups = std::max(re_.groups, groups.back());
            if (groups.size() == 1) {
                const std::uint32_t g = groups[0];
                // The size test covers a reference to a group not emitted yet, as in `\1(a)`, for
                // which `open_` has no slot.
                if (g - 1 < open_.size() && open_[g - 1]) read_inside_[g - 1] = 1;
                // With one group the first operand is the group's own index; with several it is an
                // offset into backref_groups, and the second operand is the length of the list.
                re_.insns.push_back(insn::backref(g - 1, 1, br.icase));
                break;
            }
            // A name's groups may be thousands, and so may its references: the groups open here
            // (no more than the nesting) are looked up in the list, and the list goes into the
            // program once, shared by every reference to the name.
            for (const std::uint16_t g : open_stack_)
                if (std::binary_search(groups.begin(), groups.end(), std::uint32_t{g} + 1u)) read_inside_[g] = 1;
            // The key is the address of the list, so sharing works only because the parser gives
            // all references to a name the same list. The offset is the size before appending: if
            // the groups 2 and 5 come first, they are stored as 1 and 4 at offset 0, and the next
            // list starts at 2.
            auto [it, fresh] = group_lists_.try_emplace(&groups, static_cast<std::uint32_t>(re_.backref_groups.size()));
            if (fresh)
                for (std::uint32_t g : groups) re_.backref_groups.push_back(g - 1);
            re_.insns.push_back(insn::backref(it->second, static_cast<std::uint16_t>(groups.size()), br.icase));
            break;
        }
        case Kind::Bracket: {
            const auto& bc = n.as<Bracket>().contents;
            const auto ivs = bc.cps.intervals();
            // The intervals ascend, so the last one bounds the whole set. An empty set that is not
            // inverted also takes this path and gives a bitmap with no bit set.
            if (!bc.invert && (ivs.empty() || ivs.back().last < 128)) {
                bytesearch::AsciiBitmap bm;
                for (const auto& iv : ivs)
                    for (std::uint32_t c = iv.first; c <= iv.last; ++c) bm.set(static_cast<std::uint8_t>(c));
                re_.insns.push_back(insn::ascii_bracket(bm));
            } else {
                // The index is the size before the push below, so these two lines must keep their
                // order.
                re_.insns.push_back(insn::bracket(static_cast<std::uint32_t>(re_.brackets.size())));
                re_.brackets.push_back(bc);
            }
            break;
        }
        case Kind::AlternativeStrings: {
            const auto& as = n.as<AlternativeStrings>();
            const StringList& list = *as.strings;
            if (list.empty()) {
                // Without this, an empty list would emit no code and so match the empty string.
                re_.insns.push_back(insn::just_fail());
                break;
            }
            // Every string but the last is wrapped in an Alt and a Jump. For three one-instruction
            // strings the Alts sit at 0 and 3 with targets 3 and 6, the Jumps at 2 and 5 both go
            // to 7, and the last string is at 6. The order of the list is kept.
            std::vector<std::uint32_t> jumps;
            const std::size_t count = list.size();
            std::size_t k = 0;
            for (const auto& s : list) {
                // The whole list is a single node to the outer loop, so each string is counted as
                // a step here.
                if (poll_ && poll_->step()) [[unlikely]]
                    return;
                if (++k == count) {
                    emit_code_point_sequence(s, as.icase);
                    break;
                }
                const std::uint32_t a = here();
                re_.insns.push_back(insn::alt(0));
                emit_code_point_sequence(s, as.icase);
                jumps.push_back(here());
                re_.insns.push_back(insn::jump(0));
                if (re_.insns[a].op != Op::Alt)
                    fatal("internal error: entered unreachable code: Instruction should be Alt");
                re_.insns[a].a32 = here();
            }
            for (std::uint32_t j : jumps) {
                if (re_.insns[j].op != Op::Jump)
                    fatal("internal error: entered unreachable code: Instruction should be Jump");
                re_.insns[j].a32 = here();
            }
            break;
        }
        case Kind::LookaroundAssertion: {
            const auto& la = n.as<LookaroundAssertion>();
            const std::uint32_t at = here();
            re_.groups = std::max<std::uint32_t>(re_.groups, la.groups.end);
            re_.insns.push_back(insn::lookaround(la.backwards, la.negate, la.groups.start, la.groups.end));
            // The old direction is saved in `b` before it is changed below. The contents are the
            // next item popped, so nothing else is emitted in the new direction.
            work.push_back({W::FinishLookaround, nullptr, at, backwards_ ? 1u : 0u});
            work.push_back({W::Node, la.contents, 0, 0});
            backwards_ = la.backwards;
            re_.lookaround_depth = std::max(re_.lookaround_depth, ++depth_);
            break;
        }
        case Kind::Loop: {
            const auto& lp = n.as<Loop>();
            const std::uint32_t at = here();
            re_.insns.push_back(insn::enter_loop(
                {next_loop_id_++, lp.quant.min, lp.quant.max ? *lp.quant.max : insn::UNBOUNDED, lp.quant.greedy, 0}));
            ++re_.loops;
            // The resets stand between EnterLoop and the body, inside the loop, for the groups of
            // the half-open range enclosed by it.
            for (std::uint16_t g = lp.enclosed_groups.start; g < lp.enclosed_groups.end; ++g)
                re_.insns.push_back(insn::group_insn(Op::ResetCaptureGroup, g));
            work.push_back({W::FinishLoop, nullptr, at, 0});
            work.push_back({W::Node, lp.loopee, 0, 0});
            break;
        }
        case Kind::Loop1CharBody: {
            const auto& lp = n.as<Loop1CharBody>();
            re_.insns.push_back(
                insn::loop1(lp.quant.min, lp.quant.max ? *lp.quant.max : insn::UNBOUNDED, lp.quant.greedy));
            // No finishing item: this loop has neither a closing instruction nor a target to
            // patch, and its body must follow it directly.
            work.push_back({W::Node, lp.loopee, 0, 0});
            break;
        }
        }
    }
}

insn::CompiledRegex Emitter::finish() {
    if (any_name_) {
        // A lookaround's range or a back-reference may have raised the group count past the last
        // group seen by emit_node; the list is filled up with empty names to match. Without any
        // name it stays empty.
        names_.resize(re_.groups);
        re_.group_names = std::move(names_);
    }
    // Moves the program out, so the emitter is spent after this call.
    return std::move(re_);
}

insn::CompiledRegex emit(const Node& root, const flags::Flags& flags, interrupt::Poll* poll) {
    Emitter e(flags, poll);
    e.emit_node(root);
    // Tested before finish(), so a half-patched program never leaves this function; the caller
    // gets an empty one.
    if (poll && poll->tripped) return {};
    insn::CompiledRegex re = e.finish();
    // Chosen from the tree, not from the instructions, so `root` must still be alive here.
    re.start_pred = startpredicate::choose(root, flags);
    return re;
}

}  // namespace qivra_regex::emit
