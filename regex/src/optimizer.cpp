// The optimizer's passes and the post-order walk that runs them to a fixpoint.
#include "optimizer.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qivra_regex::optimizer {

using namespace ir;
using codepointset::CODE_POINT_MAX;

namespace {

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "qivra_regex: %s\n", what);
    std::abort();
}

// An empty CharSet stands for failure. can_never_match recognises it, which lets
// propagate_early_fails carry the failure upward.
Node never() { return Node(CharSet{}); }

// A post-order walk like ir::MutWalker that also tells the callback whether the node's subtree
// holds a capture group, computed bottom-up in the same walk (so the test costs nothing per node).
// Rewrites keep that property, so the value taken before the callback stays right for the parent.
struct Walk {
    struct Frame {
        Node* node;
        std::size_t next;
        bool in_lookbehind;
        bool groups;  // a child seen so far holds a group
    };
    // An explicit stack, so deep patterns do not use up the call stack. It is a member so that
    // later passes reuse its capacity.
    std::vector<Frame> frames;
    interrupt::Poll* poll = nullptr;

    bool stopped() const { return poll && poll->tripped; }

    template <class F>
    void run(Node& root, F&& callback) {
        frames.clear();
        frames.push_back({&root, 0, false, false});
        while (!frames.empty()) {
            // Polled on every descent and every completed node. Stopping here leaves the remaining
            // nodes unrewritten, but no single rewrite half done.
            if (poll && poll->step()) [[unlikely]]
                return;
            // This reference is invalid after the push below, which may reallocate the stack, so
            // everything needed from it is read first.
            Frame& f = frames.back();
            if (f.next < f.node->child_count()) {
                Node& c = f.node->child(f.next++);
                bool lb = f.in_lookbehind;
                // The nearest enclosing lookaround decides, so a lookahead inside a lookbehind
                // switches the flag off again.
                if (const auto* la = std::get_if<LookaroundAssertion>(&f.node->v)) lb = la->backwards;
                frames.push_back({&c, 0, lb, false});
            } else {
                // All frames of the children are popped by now, so the callback may replace this
                // node or its child list without leaving a stale pointer on the stack.
                const bool groups = f.groups || f.node->is<CaptureGroup>();
                callback(*f.node, f.in_lookbehind, groups);
                frames.pop_back();
                if (!frames.empty()) frames.back().groups |= groups;
            }
        }
    }
};

// Counts the gaps around and between the intervals, which must be sorted and disjoint. For 0-9 and
// 20-29 the gaps are 10-19 and everything from 30 up, so the result is 2.
std::uint32_t complement_interval_count(const codepointset::CodePointSet& s) {
    std::uint32_t n = 0;
    // Signed and starting at -1, so that a first interval beginning at 0 leaves no gap before it.
    std::int64_t prev = -1;
    for (const auto& iv : s.intervals()) {
        if (static_cast<std::int64_t>(iv.first) > prev + 1) ++n;
        prev = iv.last;
    }
    if (prev < static_cast<std::int64_t>(CODE_POINT_MAX)) ++n;
    return n;
}

bool simplify_brackets(Node& n) {
    if (!n.is<Bracket>()) return false;
    auto& bc = n.as<Bracket>().contents;
    if (!bc.invert && bc.cps.empty()) {
        n = never();
        return true;
    }
    // Small sets are spelled out, so [a-c] becomes a CharSet of three. Assigning n destroys the
    // Bracket that bc refers to, hence the immediate return.
    if (!bc.invert && bc.cps.size() <= 4) {
        CharSet cs;
        for (const auto& iv : bc.cps.intervals())
            for (std::uint32_t c = iv.first; c <= iv.last; ++c) cs.chars[cs.size++] = c;
        n = Node(cs);
        return true;
    }
    if (bc.invert && bc.cps.empty()) return false;
    // The comparison must stay strict. With equal counts the node would be flipped back and forth
    // on every walk, and run_pass would not reach a fixpoint. A set with just 'b' left out has two
    // intervals and its complement one, so it is flipped.
    if (complement_interval_count(bc.cps) < bc.cps.interval_count()) {
        bc.cps = bc.cps.inverted();
        bc.invert = !bc.invert;
        return true;
    }
    return false;
}

bool decat(Node& n, Arena& arena) {
    if (!n.is<Cat>()) return false;
    auto& nodes = n.as<Cat>().nodes;
    if (nodes.empty()) {
        n = Node(Empty{});
        return true;
    }
    if (nodes.size() == 1) {
        n = std::move(nodes[0]);
        return true;
    }
    bool any = false;
    std::size_t total = 0;
    // Children were flattened earlier in the same walk, so looking one level down is enough. For
    // a, Cat(b, c), d the total is 1 + 2 + 1 = 4, and an empty Cat adds nothing.
    for (const Node& c : nodes) {
        const bool cat = c.is<Cat>();
        any |= cat;
        total += cat ? c.as<Cat>().nodes.size() : 1;
    }
    if (!any) return false;
    // The grandchildren move up as pointers; the emptied Cats stay unreferenced in the arena.
    NodeList flat = arena.list(total);
    std::size_t k = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        Node* c = nodes.ptr(i);
        if (c->is<Cat>())
            for (Node* g : c->as<Cat>().nodes.ptrs()) flat.ptr(k++) = g;
        else flat.ptr(k++) = c;
    }
    nodes = flat;
    return true;
}

// Writes the required repetitions out and leaves the optional rest as a loop: x{2,5} becomes x x
// x{0,3}, and x{3} becomes x x x with no loop. Loops that enclose capture groups are left alone,
// as are those with a minimum of 0 or above 5.
bool unroll_loops(Node& n, Arena& arena) {
    if (!n.is<Loop>()) return false;
    auto& lp = n.as<Loop>();
    if (!lp.enclosed_groups.empty() || lp.quant.min == 0 || lp.quant.min > 5) return false;
    // Limits one copy to 256 nodes, so with at most five copies a single unrolling adds no more
    // than 1280.
    std::size_t budget = 256;
    if (!is_unrollable(*lp.loopee, budget)) return false;
    const std::size_t copies = lp.quant.min;
    NodeList parts = arena.list(copies + 1);
    for (std::size_t i = 0; i < copies; ++i) {
        auto copy = lp.loopee->try_duplicate(arena, 0);
        // Giving up here is harmless to the tree, because the loop's bounds are changed only after
        // every copy has succeeded.
        if (!copy) return false;
        parts.ptr(i) = arena.box(std::move(*copy));
    }
    if (lp.quant.max) *lp.quant.max -= lp.quant.min;
    // A minimum of 0 also keeps the next walk from unrolling the remaining loop again.
    lp.quant.min = 0;
    // The loop is moved out to the arena before n is overwritten below. When nothing is left to
    // repeat, the slot reserved for it is cut off instead.
    if (!(lp.quant.max && *lp.quant.max == 0)) parts.ptr(copies) = arena.box(std::move(n));
    else parts.truncate(copies);
    n = Node(Cat{parts});
    return true;
}

// A body that can never match is refused here, so its loop stays a Loop, the only loop kind that
// propagate_early_fails examines. Byte forms are not listed because this pass runs before
// form_literal_bytes creates them.
bool can_match_one(const Node& n) {
    switch (n.kind()) {
    case Kind::Char:
    case Kind::MatchAny:
    case Kind::MatchAnyExceptLineTerminator: return true;
    case Kind::CharSet: return n.as<CharSet>().size > 0;
    case Kind::Bracket: return !can_never_match(n);
    default: return false;
    }
}

bool promote_1char_loops(Node& n) {
    if (!n.is<Loop>()) return false;
    auto& lp = n.as<Loop>();
    if (!can_match_one(*lp.loopee)) return false;
    // A single-character body has no room for a group, so a non-empty range means the tree is
    // inconsistent.
    if (!lp.enclosed_groups.empty()) fatal("Should have no enclosed groups");
    n = Node(Loop1CharBody{std::move(lp.loopee), lp.quant});
    return true;
}

bool form_literal_bytes(Node& n, bool in_lookbehind) {
    switch (n.kind()) {
    case Kind::Char: {
        const std::uint32_t c = n.as<Char>().c;
        // Surrogates and values above the maximum have no UTF-8 form, so they stay Char nodes.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > CODE_POINT_MAX) return false;
        ByteSequence bs;
        if (c < 0x80) {
            bs.bytes = {static_cast<std::uint8_t>(c)};
        } else if (c < 0x800) {
            bs.bytes = {static_cast<std::uint8_t>(0xC0 | (c >> 6)), static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
            bs.bytes = {static_cast<std::uint8_t>(0xE0 | (c >> 12)),
                        static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)),
                        static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
        } else {
            bs.bytes = {
                static_cast<std::uint8_t>(0xF0 | (c >> 18)), static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F)),
                static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)), static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
        }
        n = Node(std::move(bs));
        return true;
    }
    case Kind::CharSet: {
        const auto& cs = n.as<CharSet>();
        // One non-ASCII member keeps the whole set as code points. An empty set passes and becomes
        // an empty ByteSet, which still counts as never matching.
        for (unsigned i = 0; i < cs.size; ++i)
            if (cs.chars[i] >= 128) return false;
        ByteSet b;
        b.size = cs.size;
        for (unsigned i = 0; i < cs.size; ++i) b.bytes[i] = static_cast<std::uint8_t>(cs.chars[i]);
        n = Node(b);
        return true;
    }
    case Kind::Cat: {
        // Each run of adjacent non-empty byte sequences is gathered into its last one, in reading
        // order (from the last back inside a lookbehind, whose Cats the reversal turned around),
        // in one vector made to size: a run costs its length, not its square, in time and memory.
        auto& nodes = n.as<Cat>().nodes;
        auto bytes_of = [&](std::size_t i) -> std::vector<std::uint8_t>& { return nodes[i].as<ByteSequence>().bytes; };
        // Empty sequences do not join. The ones emptied by an earlier walk would otherwise form a
        // run again each time, and the pass would keep reporting a change.
        auto joins = [&](std::size_t i) { return nodes[i].is<ByteSequence>() && !bytes_of(i).empty(); };
        bool changed = false;
        for (std::size_t i = 0; i < nodes.size();) {
            if (!joins(i)) {
                ++i;
                continue;
            }
            // Chars became byte sequences earlier in this walk, so they join here at once: in a,
            // b, \d, c the first run ends at index 2 with a total of 2, and c stays alone.
            std::size_t end = i + 1, total = bytes_of(i).size();
            while (end < nodes.size() && joins(end)) total += bytes_of(end++).size();
            if (end - i > 1) {
                std::vector<std::uint8_t> run;
                run.reserve(total);
                // Only the order of the nodes is reversed in a lookbehind, not the bytes within
                // each: the nodes c, b, a give "abc", which is the text order the matcher compares
                // in.
                if (!in_lookbehind)
                    for (std::size_t k = i; k < end; ++k) run.insert(run.end(), bytes_of(k).begin(), bytes_of(k).end());
                else
                    for (std::size_t k = end; k-- > i;) run.insert(run.end(), bytes_of(k).begin(), bytes_of(k).end());
                // The sequences are emptied rather than unlinked, and remove_empties drops them in
                // the next pass. Assigning a new vector releases the memory, which clear() would
                // not.
                for (std::size_t k = i; k + 1 < end; ++k) bytes_of(k) = std::vector<std::uint8_t>();
                bytes_of(end - 1) = std::move(run);
                changed = true;
            }
            i = end;
        }
        return changed;
    }
    default: return false;
    }
}

bool remove_empties(Node& n) {
    switch (n.kind()) {
    case Kind::ByteSequence:
        if (!n.as<ByteSequence>().bytes.empty()) return false;
        n = Node(Empty{});
        return true;
    case Kind::Cat: {
        auto& nodes = n.as<Cat>().nodes;
        // Kept pointers slide down over the dropped ones in place. kept never passes i, so no
        // pointer is overwritten before it is read.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].is<Empty>()) continue;
            nodes.ptr(kept++) = nodes.ptr(i);
        }
        if (kept == nodes.size()) return false;
        nodes.truncate(kept);
        // Either assignment destroys the Cat that nodes refers to, so nodes must not be touched
        // afterwards.
        if (nodes.empty()) n = Node(Empty{});
        else if (nodes.size() == 1) n = std::move(nodes[0]);
        return true;
    }
    case Kind::Alt:
        // Both sides must be empty. With one empty side the other may still consume text.
        if (!n.as<Alt>().left->is<Empty>() || !n.as<Alt>().right->is<Empty>()) return false;
        n = Node(Empty{});
        return true;
    case Kind::LookaroundAssertion: {
        const auto& la = n.as<LookaroundAssertion>();
        // A positive lookaround around nothing succeeds without consuming, just like Empty. A
        // negated one fails at every position, so it must not be replaced by Empty.
        if (la.negate || !la.contents->is<Empty>()) return false;
        n = Node(Empty{});
        return true;
    }
    case Kind::Loop: {
        const auto& lp = n.as<Loop>();
        // Repeating nothing is nothing, whatever the bounds. A loop that runs zero times goes too,
        // unless it encloses groups.
        if (lp.loopee->is<Empty>() || (lp.quant.max && *lp.quant.max == 0 && lp.enclosed_groups.empty())) {
            n = Node(Empty{});
            return true;
        }
        return false;
    }
    default: return false;
    }
}

bool propagate_early_fails(Node& n, bool has_groups) {
    // Dropping a subtree would drop its capture groups as well, and would break the property that
    // Walk relies on for the parents.
    if (has_groups) return false;
    switch (n.kind()) {
    case Kind::Loop: {
        const auto& lp = n.as<Loop>();
        // With a minimum of 0 the loop can still succeed by running zero times, even if its body
        // fails.
        if (lp.enclosed_groups.empty() && lp.quant.min >= 1 && can_never_match(*lp.loopee)) {
            n = never();
            return true;
        }
        return false;
    }
    case Kind::Cat:
        // One impossible part makes the whole sequence impossible. Since parents are visited after
        // children, a failure can climb several levels in one walk.
        for (const Node& c : n.as<Cat>().nodes)
            if (can_never_match(c)) {
                n = never();
                return true;
            }
        return false;
    case Kind::Alt: {
        auto& a = n.as<Alt>();
        // Both answers are taken before n is assigned, since that assignment destroys the Alt. An
        // impossible branch leaves the other in its place.
        const bool l = can_never_match(*a.left), r = can_never_match(*a.right);
        if (l && r) n = never();
        else if (l) n = std::move(*a.right);
        else if (r) n = std::move(*a.left);
        else return false;
        return true;
    }
    default: return false;
    }
}

template <class F>
void run_pass(Walk& walk, Node& root, F&& rewrite) {
    // A rewrite must report true only for a real change and must run out of changes, or this loop
    // ends only when the poll trips.
    bool changed;
    do {
        changed = false;
        walk.run(root, [&](Node& n, bool lb, bool groups) { changed |= rewrite(n, lb, groups); });
    } while (changed && !walk.stopped());
}

}  // namespace

// False means only that no failure is evident. Just the node itself is examined, not its children,
// so an impossible sequence is recognised only once it has been rewritten to an empty set.
bool can_never_match(const Node& n) {
    switch (n.kind()) {
    case Kind::ByteSet: return n.as<ByteSet>().size == 0;
    case Kind::CharSet: return n.as<CharSet>().size == 0;
    case Kind::Bracket: {
        const auto& bc = n.as<Bracket>().contents;
        if (!bc.invert) return bc.cps.empty();
        // An inverted bracket matches nothing only when its set is one interval spanning every
        // code point.
        const auto ivs = bc.cps.intervals();
        return ivs.size() == 1 && ivs[0].first == 0 && ivs[0].last == CODE_POINT_MAX;
    }
    default: return false;
    }
}

bool contains_capture_groups(const Node& node) {
    // Pending nodes sit on an explicit stack, and the search ends at the first group found.
    std::vector<const Node*> todo{&node};
    while (!todo.empty()) {
        const Node* n = todo.back();
        todo.pop_back();
        switch (n->kind()) {
        case Kind::CaptureGroup: return true;
        case Kind::Cat:
            for (const Node& c : n->as<Cat>().nodes) todo.push_back(&c);
            break;
        case Kind::Alt:
            todo.push_back(n->as<Alt>().left);
            todo.push_back(n->as<Alt>().right);
            break;
        case Kind::LookaroundAssertion: todo.push_back(n->as<LookaroundAssertion>().contents); break;
        case Kind::Loop: todo.push_back(n->as<Loop>().loopee); break;
        default: break;
        }
    }
    return false;
}

// The budget is shared by reference across the whole subtree and drops by one per node, so it also
// bounds the recursion depth. Any inner loop refuses the unrolling, but one that was itself fully
// unrolled earlier in the walk no longer counts.
bool is_unrollable(const Node& n, std::size_t& budget) {
    if (budget == 0) return false;
    --budget;
    switch (n.kind()) {
    case Kind::Cat:
        for (const Node& c : n.as<Cat>().nodes)
            if (!is_unrollable(c, budget)) return false;
        return true;
    case Kind::Alt: return is_unrollable(*n.as<Alt>().left, budget) && is_unrollable(*n.as<Alt>().right, budget);
    case Kind::CaptureGroup: return is_unrollable(*n.as<CaptureGroup>().contents, budget);
    case Kind::LookaroundAssertion: return is_unrollable(*n.as<LookaroundAssertion>().contents, budget);
    case Kind::Loop:
    case Kind::Loop1CharBody: return false;
    default: return true;
    }
}

void optimize(Node& root, Arena& arena, const flags::Flags&, interrupt::Poll* poll) {
    Walk walk;
    walk.frames.reserve(32);
    walk.poll = poll;
    // The order matters. Unrolling comes before promotion because it handles only Loop nodes, and
    // byte forming comes before the removal of the sequences it empties. For a{2}, unrolling gives
    // a Cat of two Chars, byte forming leaves an empty sequence and "aa", and remove_empties
    // reduces the Cat to "aa" alone.
    run_pass(walk, root, [](Node& n, bool, bool) { return simplify_brackets(n); });
    run_pass(walk, root, [&](Node& n, bool, bool) { return decat(n, arena); });
    run_pass(walk, root, [&](Node& n, bool, bool) { return unroll_loops(n, arena); });
    run_pass(walk, root, [](Node& n, bool, bool) { return promote_1char_loops(n); });
    run_pass(walk, root, [](Node& n, bool lb, bool) { return form_literal_bytes(n, lb); });
    run_pass(walk, root, [](Node& n, bool, bool) { return remove_empties(n); });
    run_pass(walk, root, [](Node& n, bool, bool groups) { return propagate_early_fails(n, groups); });
}

}  // namespace qivra_regex::optimizer
