// The arena of the regex IR, child access, the lookbehind reversal and deep copy.
#include "ir.hpp"

#include <cassert>
#include <type_traits>

#include "thread_state.hpp"

namespace qivra_regex::ir {

namespace {

// Manages the memory behind a pattern tree and provides the tree operations that depend on node
// kind. An arena bump-allocates nodes from one chain of blocks and child arrays from another, with
// the newest block at the head of each chain. On release it destroys the nodes that own data, then
// frees the blocks, except that a first block of standard size may be parked for the next arena on
// the same thread. Child access drives the tree walker, which in turn drives the lookbehind
// reversal, while deep copying recurses by itself and gives up on subtrees it cannot copy.
constexpr std::uint32_t FIRST_NODES = 32;   // nodes in an arena's first node block
constexpr std::uint32_t FIRST_BYTES = 512;  // bytes in its first list block
// Doubling from 32 reaches this after seven steps, as does 512 on the way to 64 KiB.
constexpr std::uint32_t MAX_NODES = 4096;   // blocks stop growing here
constexpr std::uint32_t MAX_BYTES = 64 * 1024;

// The first blocks of the last arena this thread released, kept for the next one.
struct SpareBlocks {
    // Raw storage whose nodes are already destroyed; the block header inside still holds the right
    // capacity.
    void* nodes = nullptr;
    void* bytes = nullptr;
    // A block handed out is set to null here first, so it is never freed twice; deleting null does
    // nothing.
    ~SpareBlocks() {
        ::operator delete(nodes);
        ::operator delete(bytes);
    }
};
// One per thread, so parking and taking a block needs no lock.
constinit thread_local ThreadState<SpareBlocks> thread_spare;

}  // namespace

// Called when there is no node block or the newest one is full. The new block goes in front and
// the old ones stay put, which keeps existing Node pointers valid.
void Arena::grow_nodes() {
    Block* b;
    SpareBlocks& spare = thread_spare.get();
    // The spare has the capacity of a first block, so only an arena without node blocks takes it;
    // later blocks must be larger.
    if (!nodes_ && spare.nodes) {
        b = static_cast<Block*>(spare.nodes);
        spare.nodes = nullptr;
    } else {
        const std::uint32_t cap = nodes_ ? std::min(nodes_->capacity * 2, MAX_NODES) : FIRST_NODES;
        b = static_cast<Block*>(::operator new (HEADER + std::size_t{cap} * sizeof(Node)));
        b->capacity = cap;
    }
    b->used = 0;
    b->next = nodes_;
    nodes_ = b;
}

// Returns uninitialized, pointer-aligned storage. When the newest block lacks room, a new one goes
// in front and the rest of the old block stays unused.
void* Arena::bytes(std::size_t n) {
    // Rounds up so that the next allocation starts aligned too: with 8-byte pointers, 12 becomes
    // 16.
    n = (n + alignof(Node*) - 1) / alignof(Node*) * alignof(Node*);
    if (!bytes_ || bytes_->capacity - bytes_->used < n) {
        Block* b;
        SpareBlocks& spare = thread_spare.get();
        // A first request too big for the spare leaves it parked and gets a fresh block.
        if (!bytes_ && spare.bytes && n <= FIRST_BYTES) {
            b = static_cast<Block*>(spare.bytes);
            spare.bytes = nullptr;
        } else {
            std::size_t cap =
                bytes_ ? std::min<std::size_t>(std::size_t{bytes_->capacity} * 2, MAX_BYTES) : FIRST_BYTES;
            // A single request may exceed the growth limit: after a 512-byte block, a request for
            // 100000 bytes gets a block of exactly that size instead of 1024.
            cap = std::max(cap, n);
            b = static_cast<Block*>(::operator new(HEADER + cap));
            b->capacity = static_cast<std::uint32_t>(cap);
        }
        b->used = 0;
        b->next = bytes_;
        bytes_ = b;
    }
    void* p = data(bytes_) + bytes_->used;
    bytes_->used += static_cast<std::uint32_t>(n);
    return p;
}

NodeList Arena::list(std::size_t n) {
    if (n == 0) return {};
    auto** p = static_cast<Node**>(bytes(n * sizeof(Node*)));
    // The storage may be a reused block with old pointers in it, so the slots are cleared.
    std::fill_n(p, n, nullptr);
    return {p, n};
}

// Copies the pointers, not the nodes, so the children must live as long as this arena.
NodeList Arena::list(std::span<Node* const> children) {
    if (children.empty()) return {};
    auto** p = static_cast<Node**>(bytes(children.size() * sizeof(Node*)));
    std::copy(children.begin(), children.end(), p);
    return {p, children.size()};
}

// Runs on destruction and before a move assignment takes over another arena's blocks. A kind that
// gains a member owning heap memory must be added to OWNING, or that memory leaks.
void Arena::release() {
    // Nodes own no nodes, so each destructor frees only the node's own data; most kinds hold
    // none, and their destructor is skipped.
    constexpr std::uint32_t OWNING = 1u << int(Kind::ByteSequence) | 1u << int(Kind::CaptureGroup) |
                                     1u << int(Kind::BackRef) | 1u << int(Kind::Bracket) |
                                     1u << int(Kind::AlternativeStrings);
    // Turns an owning member added to one of these skipped kinds into a compile error.
    static_assert(std::is_trivially_destructible_v<Cat> && std::is_trivially_destructible_v<Alt> &&
                  std::is_trivially_destructible_v<Loop> && std::is_trivially_destructible_v<Char>);
    SpareBlocks& spare = thread_spare.get();
    for (Block* b = nodes_; b;) {
        auto* n = reinterpret_cast<Node*>(data(b));
        // Only slots below used hold constructed nodes. Masking the index keeps the shift in
        // range, and a valueless variant maps to bit 31, which is clear.
        for (std::uint32_t i = 0; i < b->used; ++i)
            if ((OWNING >> (n[i].v.index() & 31u)) & 1u) n[i].~Node();
        Block* next = b->next;
        // The last block in the chain is the arena's first. It is parked only if the thread has no
        // spare yet, so a second arena released meanwhile frees its own.
        if (!next && b->capacity == FIRST_NODES && !spare.nodes) spare.nodes = b;
        else ::operator delete(b);
        b = next;
    }
    for (Block* b = bytes_; b;) {
        Block* next = b->next;
        // The capacity test matters here: a first list block made for an oversized request is
        // larger than FIRST_BYTES and is freed.
        if (!next && b->capacity == FIRST_BYTES && !spare.bytes) spare.bytes = b;
        else ::operator delete(b);
        b = next;
    }
    nodes_ = bytes_ = nullptr;
}

// Null children are left out, so a walker bounded by this count does not dereference them. A Cat
// counts every slot, so its list must be fully set before it is walked.
std::size_t Node::child_count() const {
    switch (kind()) {
    case Kind::Cat: return as<Cat>().nodes.size();
    case Kind::Alt: return (as<Alt>().left ? 1 : 0) + (as<Alt>().right ? 1 : 0);
    case Kind::CaptureGroup: return as<CaptureGroup>().contents ? 1 : 0;
    case Kind::LookaroundAssertion: return as<LookaroundAssertion>().contents ? 1 : 0;
    case Kind::Loop: return as<Loop>().loopee ? 1 : 0;
    case Kind::Loop1CharBody: return as<Loop1CharBody>().loopee ? 1 : 0;
    default: return 0;
    }
}

// Requires i < child_count(). An Alt with no left branch yields its right one as child 0.
Node& Node::child(std::size_t i) {
    switch (kind()) {
    case Kind::Cat: return as<Cat>().nodes[i];
    case Kind::Alt: return i == 0 && as<Alt>().left ? *as<Alt>().left : *as<Alt>().right;
    case Kind::CaptureGroup: return *as<CaptureGroup>().contents;
    case Kind::LookaroundAssertion: return *as<LookaroundAssertion>().contents;
    case Kind::Loop: return *as<Loop>().loopee;
    default: return *as<Loop1CharBody>().loopee;
    }
}

// Swaps pointers in this one list; nested sequences are reversed on their own visits, so abc is
// read as c, b, a. A byte sequence would keep its inner order, hence the assertion.
void Node::reverse_cats(Node& node, bool in_lookbehind) {
    // Byte sequences are made by the optimizer, after this walk.
    assert(!node.is<ByteSequence>());
    if (in_lookbehind && node.is<Cat>()) node.as<Cat>().nodes.reverse();
}

// Must run once per tree: a second walk would restore the forward order.
void reverse_lookbehind_cats(Node& root) {
    MutWalker walker{&Node::reverse_cats, false};
    walker.process(root);
}

// Returns the copied root by value, with its descendants already in the arena. If a deeper part is
// refused, the copies made so far stay there unreferenced until the arena is released.
std::optional<Node> Node::try_duplicate(Arena& arena, std::size_t depth) const {
    // Bounds the recursion, which costs stack at each level; depth 100 is still copied, 101 is
    // not.
    if (depth > 100) return std::nullopt;
    // A copy of a child, made in the arena; null stays null.
    auto dup_box = [&](const NodeBox& b) -> std::optional<NodeBox> {
        if (!b) return NodeBox{};
        auto c = b->try_duplicate(arena, depth + 1);
        if (!c) return std::nullopt;
        return arena.box(std::move(*c));
    };
    switch (kind()) {
    case Kind::Empty: return Node(Empty{});
    case Kind::Goal: return Node(Goal{});
    case Kind::Char: return Node(as<Char>());
    case Kind::ByteSequence: return Node(as<ByteSequence>());
    case Kind::ByteSet: return Node(as<ByteSet>());
    case Kind::CharSet: return Node(as<CharSet>());
    case Kind::MatchAny: return Node(MatchAny{});
    case Kind::MatchAnyExceptLineTerminator: return Node(MatchAnyExceptLineTerminator{});
    case Kind::Anchor: return Node(as<Anchor>());
    case Kind::WordBoundary: return Node(as<WordBoundary>());
    // The copy shares the group list, as it is held by a shared pointer.
    case Kind::BackRef: return Node(as<BackRef>());
    case Kind::Bracket: return Node(Bracket{as<Bracket>().contents});
    case Kind::Cat: {
        const NodeList& from = as<Cat>().nodes;
        // Allocated before the children are copied; their allocations may add blocks but do not
        // move this list.
        NodeList out = arena.list(from.size());
        for (std::size_t i = 0; i < from.size(); ++i) {
            auto d = dup_box(from.ptrs()[i]);
            if (!d) return std::nullopt;
            out.ptr(i) = *d;
        }
        return Node(Cat{out});
    }
    case Kind::Alt: {
        auto l = dup_box(as<Alt>().left);
        if (!l) return std::nullopt;
        auto r = dup_box(as<Alt>().right);
        if (!r) return std::nullopt;
        return Node(Alt{*l, *r});
    }
    case Kind::AlternativeStrings: return std::nullopt;
    // Loop unrolling copies only bodies without capture groups; refusing keeps the loop as is.
    case Kind::CaptureGroup: return std::nullopt;
    case Kind::LookaroundAssertion: {
        const auto& la = as<LookaroundAssertion>();
        // Tested before the contents are copied, so a refusal here leaves nothing behind in the
        // arena.
        if (!la.groups.empty()) return std::nullopt;
        auto c = dup_box(la.contents);
        if (!c) return std::nullopt;
        return Node(LookaroundAssertion{*c, la.negate, la.backwards, la.groups});
    }
    case Kind::Loop: {
        const auto& lp = as<Loop>();
        if (!lp.enclosed_groups.empty()) return std::nullopt;
        auto c = dup_box(lp.loopee);
        if (!c) return std::nullopt;
        return Node(Loop{*c, lp.quant, lp.enclosed_groups});
    }
    // There is no group range to test; a capture group in the body is refused by the recursive
    // call.
    case Kind::Loop1CharBody: {
        const auto& lp = as<Loop1CharBody>();
        auto c = dup_box(lp.loopee);
        if (!c) return std::nullopt;
        return Node(Loop1CharBody{*c, lp.quant});
    }
    }
    // Reached only for a valueless variant, whose index matches no kind.
    return std::nullopt;
}

}  // namespace qivra_regex::ir
