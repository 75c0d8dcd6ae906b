// The regex IR: the tree a pattern parses into, its walker, the lookbehind reversal and deep copy.
//
// Each node owns its children; there is no parent pointer. The one thing shared between nodes is the
// immutable string list of AlternativeStrings. Destroying and walking a
// tree never recurses along its depth, so a right-nested chain of many alternatives is safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "codepointset.hpp"

namespace qivra_regex::types {

// One code point in `cps`, or (invert) one code point not in it.
struct BracketContents {
    codepointset::CodePointSet cps;
    bool invert = false;
};

}  // namespace qivra_regex::types

namespace qivra_regex::ir {

struct Node;
using NodeBox = std::unique_ptr<Node>;

// min..max repetitions (no max: unbounded); bounds saturate at 2^64 - 1.
struct Quantifier {
    std::uint64_t min = 0;
    std::optional<std::uint64_t> max;
    bool greedy = true;
};

enum class AnchorType : std::uint8_t { StartOfLine, EndOfLine };

// A half-open range of zero-based capture group indices.
struct GroupRange {
    std::uint16_t start = 0;
    std::uint16_t end = 0;
    bool empty() const { return start >= end; }
};

// Node kinds, in the order of the variant below.
struct Empty {};
struct Goal {};  // the whole pattern has matched; only as the last child of the root Cat
struct Char {
    std::uint32_t c;
};
struct ByteSequence {  // made by the optimizer after the lookbehind reversal
    std::vector<std::uint8_t> bytes;
};
struct ByteSet {  // any one of 0 to 4 bytes
    std::array<std::uint8_t, 4> bytes{};
    std::uint8_t size = 0;
};
struct CharSet {  // any one of 0 to 4 code points; empty never matches
    std::array<std::uint32_t, 4> chars{};
    std::uint8_t size = 0;
};
struct Cat {  // the parser makes at least two children; later passes may leave fewer
    std::vector<Node> nodes;
};
struct Alt {  // left first; three or more alternatives nest to the right
    NodeBox left;
    NodeBox right;
};
struct MatchAny {};
struct MatchAnyExceptLineTerminator {};
struct Anchor {
    AnchorType anchor_type;
    bool multiline;
};
struct WordBoundary {
    bool invert;
    bool unicode_icase;  // the case-insensitive Unicode notion of a word character
};
struct CaptureGroup {
    NodeBox contents;
    std::uint16_t group;  // zero-based, in the order of opening parentheses
    std::optional<std::string> name;  // UTF-8
};
// The text last captured by a group. `groups` holds one-based group numbers, ascending: one for
// \1 or a unique name, several for a name that several groups bear (whichever took part).
struct BackRef {
    std::vector<std::uint32_t> groups;
    bool icase;
};
struct Bracket {
    types::BracketContents contents;
};
// A string of code points, and a list of them.
using CodePointString = std::vector<std::uint32_t>;
using StringList = std::vector<CodePointString>;
// Any one of the strings, tried in list order. The list is immutable and shared: every use of one
// string property holds the same list, so memory follows the pattern's length, not its expansion.
struct AlternativeStrings {
    std::shared_ptr<const StringList> strings;  // never null
    bool icase;
};
struct LookaroundAssertion {
    NodeBox contents;
    bool negate;
    bool backwards;
    GroupRange groups;  // the capture groups inside `contents`
};
struct Loop {
    NodeBox loopee;
    Quantifier quant;
    GroupRange enclosed_groups;  // the capture groups inside `loopee`
};
struct Loop1CharBody {  // made by the optimizer: a body that consumes exactly one character
    NodeBox loopee;
    Quantifier quant;
};

enum class Kind : std::uint8_t {
    Empty, Goal, Char, ByteSequence, ByteSet, CharSet, Cat, Alt, MatchAny,
    MatchAnyExceptLineTerminator, Anchor, WordBoundary, CaptureGroup, BackRef, Bracket,
    AlternativeStrings, LookaroundAssertion, Loop, Loop1CharBody,
};

struct Node {
    using Variant = std::variant<Empty, Goal, Char, ByteSequence, ByteSet, CharSet, Cat, Alt, MatchAny,
                                 MatchAnyExceptLineTerminator, Anchor, WordBoundary, CaptureGroup,
                                 BackRef, Bracket, AlternativeStrings, LookaroundAssertion, Loop,
                                 Loop1CharBody>;
    Variant v;

    Node() = default;
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Node> && std::is_constructible_v<Variant, T &&>)
    Node(T&& alt) : v(std::forward<T>(alt)) {}
    Node(Node&&) noexcept = default;
    // Safe when `other` lies inside this node's own subtree (replacing a node by its child).
    Node& operator=(Node&& other) noexcept {
        Node taken(std::move(other));
        v = std::move(taken.v);
        return *this;
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Frees the subtree with recursion bounded in depth: the first levels recursively (no heap),
    // deeper ones flattened onto a heap stack. Leaves (most nodes, and every moved-from node)
    // cost only the check of the kind.
    ~Node() {
        if (is_interior()) free_children(0);
    }

    Kind kind() const { return static_cast<Kind>(v.index()); }
    // A kind that can have children (it may have none).
    bool is_interior() const {
        constexpr std::uint32_t INTERIOR = 1u << int(Kind::Cat) | 1u << int(Kind::Alt) |
                                           1u << int(Kind::CaptureGroup) | 1u << int(Kind::LookaroundAssertion) |
                                           1u << int(Kind::Loop) | 1u << int(Kind::Loop1CharBody);
        return (INTERIOR >> (v.index() & 31u)) & 1u;  // valueless: bit 31, clear
    }
    template <class T> bool is() const { return std::holds_alternative<T>(v); }
    template <class T> T& as() { return std::get<T>(v); }
    template <class T> const T& as() const { return std::get<T>(v); }

    // Children in walk order: Cat's nodes; Alt's left then right; the contents or loopee.
    std::size_t child_count() const;
    Node& child(std::size_t i);

    // The pre-order walker callback that reverses every Cat inside a lookbehind (and not inside a
    // lookahead nested in it), so the backward matcher reads the contents right to left.
    static void reverse_cats(Node& node, bool in_lookbehind);

    // A deep copy, or nothing when the node cannot be copied: a subtree deeper than 100 levels
    // below the first call, AlternativeStrings, or anything holding a capture group (loop
    // unrolling copies only bodies whose group range is empty). Callers pass depth 0.
    std::optional<Node> try_duplicate(std::size_t depth = 0) const;

private:
    // Frees every descendant, leaving this node without children. `depth`: levels of this
    // recursion already on the stack.
    void free_children(unsigned depth);
    void free_children_on_heap();
};

inline NodeBox box(Node&& n) { return std::make_unique<Node>(std::move(n)); }

// Visits a tree, calling `callback(node, in_lookbehind)` once for every node present when its
// parent was reached: before its children (pre-order; the callback may replace the node in place
// and the new node's children are walked) or after them (postorder). `in_lookbehind` is true
// inside the contents of a backwards LookaroundAssertion and false again inside a nested lookahead.
// Iterative: the depth of the tree costs heap, not stack.
template <class F>
struct MutWalker {
    F callback;
    bool postorder = false;
    bool in_lookbehind = false;

    void process(Node& root) {
        struct Frame {
            Node* node;
            std::size_t next;
            bool in_lookbehind;
        };
        std::vector<Frame> frames;
        frames.reserve(16);
        if (!postorder) callback(root, in_lookbehind);
        frames.push_back({&root, 0, in_lookbehind});
        while (!frames.empty()) {
            Frame& f = frames.back();
            if (f.next < f.node->child_count()) {
                Node& c = f.node->child(f.next++);
                bool lb = f.in_lookbehind;
                if (const auto* la = std::get_if<LookaroundAssertion>(&f.node->v)) lb = la->backwards;
                in_lookbehind = lb;
                if (!postorder) callback(c, lb);
                frames.push_back({&c, 0, lb});
            } else {
                in_lookbehind = f.in_lookbehind;
                if (postorder) callback(*f.node, f.in_lookbehind);
                frames.pop_back();
            }
        }
    }
};

template <class F>
MutWalker(F, bool) -> MutWalker<F>;

// Walks the whole tree with reverse_cats, pre-order.
void reverse_lookbehind_cats(Node& root);

}  // namespace qivra_regex::ir
