// Node destruction, child access, the lookbehind reversal and deep copy of the regex IR.
#include "ir.hpp"

#include <algorithm>
#include <cassert>

namespace qivra_regex::ir {

namespace {

// Moves the children of `n` that have children of their own onto `out`; leaf children stay and
// are freed with `n` (moving them would only cost time).
void take_interior_children(Node& n, std::vector<Node>& out) {
    auto take = [&](Node& c) {
        if (c.is_interior() && c.child_count() != 0) out.push_back(std::move(c));
    };
    auto take_box = [&](NodeBox& b) {
        if (b) take(*b);
    };
    switch (n.kind()) {
    case Kind::Cat:
        for (Node& c : n.as<Cat>().nodes) take(c);
        break;
    case Kind::Alt:
        take_box(n.as<Alt>().left);
        take_box(n.as<Alt>().right);
        break;
    case Kind::CaptureGroup: take_box(n.as<CaptureGroup>().contents); break;
    case Kind::LookaroundAssertion: take_box(n.as<LookaroundAssertion>().contents); break;
    case Kind::Loop: take_box(n.as<Loop>().loopee); break;
    case Kind::Loop1CharBody: take_box(n.as<Loop1CharBody>().loopee); break;
    default: break;
    }
}

}  // namespace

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

void Node::free_children(unsigned depth) {
    // Below this depth the frames (a few dozen bytes each) stay within a few KiB of stack.
    constexpr unsigned RECURSION_LIMIT = 64;
    if (depth >= RECURSION_LIMIT) {
        free_children_on_heap();
        return;
    }
    // Each child is emptied before it is destroyed, so its own destructor never recurses.
    auto empty_child = [depth](Node& c) {
        if (c.is_interior()) c.free_children(depth + 1);
    };
    auto drop_box = [&](NodeBox& b) {
        if (!b) return;
        empty_child(*b);
        b.reset();
    };
    switch (kind()) {
    case Kind::Cat: {
        auto& nodes = as<Cat>().nodes;
        for (Node& c : nodes) empty_child(c);
        nodes.clear();
        break;
    }
    case Kind::Alt:
        drop_box(as<Alt>().left);
        drop_box(as<Alt>().right);
        break;
    case Kind::CaptureGroup: drop_box(as<CaptureGroup>().contents); break;
    case Kind::LookaroundAssertion: drop_box(as<LookaroundAssertion>().contents); break;
    case Kind::Loop: drop_box(as<Loop>().loopee); break;
    case Kind::Loop1CharBody: drop_box(as<Loop1CharBody>().loopee); break;
    default: break;
    }
}

void Node::free_children_on_heap() {
    // Interior nodes only are moved onto the stack; each is freed once its own interior
    // children have been moved off it, so no destructor meets a deep subtree.
    std::vector<Node> stack;
    stack.reserve(16);
    take_interior_children(*this, stack);
    while (!stack.empty()) {
        Node top = std::move(stack.back());
        stack.pop_back();
        take_interior_children(top, stack);
    }
}

void Node::reverse_cats(Node& node, bool in_lookbehind) {
    // Byte sequences are made by the optimizer, after this walk.
    assert(!node.is<ByteSequence>());
    if (in_lookbehind && node.is<Cat>()) {
        auto& nodes = node.as<Cat>().nodes;
        std::reverse(nodes.begin(), nodes.end());
    }
}

void reverse_lookbehind_cats(Node& root) {
    MutWalker walker{&Node::reverse_cats, false};
    walker.process(root);
}

std::optional<Node> Node::try_duplicate(std::size_t depth) const {
    if (depth > 100) return std::nullopt;
    auto dup_box = [&](const NodeBox& b) -> std::optional<NodeBox> {
        if (!b) return NodeBox{};
        auto c = b->try_duplicate(depth + 1);
        if (!c) return std::nullopt;
        return box(std::move(*c));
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
    case Kind::BackRef: return Node(as<BackRef>());
    case Kind::Bracket: return Node(Bracket{as<Bracket>().contents});
    case Kind::Cat: {
        Cat out;
        out.nodes.reserve(as<Cat>().nodes.size());
        for (const Node& c : as<Cat>().nodes) {
            auto d = c.try_duplicate(depth + 1);
            if (!d) return std::nullopt;
            out.nodes.push_back(std::move(*d));
        }
        return Node(std::move(out));
    }
    case Kind::Alt: {
        auto l = dup_box(as<Alt>().left);
        if (!l) return std::nullopt;
        auto r = dup_box(as<Alt>().right);
        if (!r) return std::nullopt;
        return Node(Alt{std::move(*l), std::move(*r)});
    }
    case Kind::AlternativeStrings: return std::nullopt;
    // Loop unrolling copies only bodies without capture groups; refusing keeps the loop as is.
    case Kind::CaptureGroup: return std::nullopt;
    case Kind::LookaroundAssertion: {
        const auto& la = as<LookaroundAssertion>();
        if (!la.groups.empty()) return std::nullopt;
        auto c = dup_box(la.contents);
        if (!c) return std::nullopt;
        return Node(LookaroundAssertion{std::move(*c), la.negate, la.backwards, la.groups});
    }
    case Kind::Loop: {
        const auto& lp = as<Loop>();
        if (!lp.enclosed_groups.empty()) return std::nullopt;
        auto c = dup_box(lp.loopee);
        if (!c) return std::nullopt;
        return Node(Loop{std::move(*c), lp.quant, lp.enclosed_groups});
    }
    case Kind::Loop1CharBody: {
        const auto& lp = as<Loop1CharBody>();
        auto c = dup_box(lp.loopee);
        if (!c) return std::nullopt;
        return Node(Loop1CharBody{std::move(*c), lp.quant});
    }
    }
    return std::nullopt;
}

}  // namespace qivra_regex::ir
