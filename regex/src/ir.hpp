// The regex IR: the tree a pattern parses into, its walker, the lookbehind reversal and deep copy.
//
// The nodes of one tree live in one Arena (a parse's store): children are plain pointers into it
// and a sequence's children an array of such pointers, also in the arena. A node owns none of its
// children, so destroying or moving a node never recurses; the arena destroys all its nodes in one
// flat pass and frees its memory in a few blocks. The one thing shared between trees is the
// immutable string list of AlternativeStrings.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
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
// A child: a node of the same arena, not owned by its parent.
using NodeBox = Node*;

// The children of a sequence: an array of pointers held by the arena. Copying a list copies the
// view, not the nodes.
class NodeList {
public:
    template <bool Const>
    class Iter {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Node;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const Node*, Node*>;
        using reference = std::conditional_t<Const, const Node&, Node&>;
        Iter() = default;
        explicit Iter(Node* const* p) : p_(p) {}
        reference operator*() const { return **p_; }
        pointer operator->() const { return *p_; }
        Iter& operator++() {
            ++p_;
            return *this;
        }
        Iter operator++(int) {
            Iter t = *this;
            ++p_;
            return t;
        }
        Iter& operator--() {
            --p_;
            return *this;
        }
        Iter operator--(int) {
            Iter t = *this;
            --p_;
            return t;
        }
        Iter& operator+=(difference_type n) {
            p_ += n;
            return *this;
        }
        Iter& operator-=(difference_type n) {
            p_ -= n;
            return *this;
        }
        Iter operator+(difference_type n) const { return Iter(p_ + n); }
        Iter operator-(difference_type n) const { return Iter(p_ - n); }
        difference_type operator-(const Iter& o) const { return p_ - o.p_; }
        reference operator[](difference_type n) const { return *p_[n]; }
        friend bool operator==(const Iter&, const Iter&) = default;
        friend auto operator<=>(const Iter&, const Iter&) = default;

    private:
        Node* const* p_ = nullptr;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    NodeList() = default;
    NodeList(Node** data, std::size_t size) : data_(data), size_(static_cast<std::uint32_t>(size)) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Node& operator[](std::size_t i) { return *data_[i]; }
    const Node& operator[](std::size_t i) const { return *data_[i]; }
    Node& front() { return *data_[0]; }
    const Node& front() const { return *data_[0]; }
    Node& back() { return *data_[size_ - 1]; }
    const Node& back() const { return *data_[size_ - 1]; }
    iterator begin() { return iterator(data_); }
    iterator end() { return iterator(data_ + size_); }
    const_iterator begin() const { return const_iterator(data_); }
    const_iterator end() const { return const_iterator(data_ + size_); }
    std::reverse_iterator<iterator> rbegin() { return std::reverse_iterator<iterator>(end()); }
    std::reverse_iterator<iterator> rend() { return std::reverse_iterator<iterator>(begin()); }
    std::reverse_iterator<const_iterator> rbegin() const { return std::reverse_iterator<const_iterator>(end()); }
    std::reverse_iterator<const_iterator> rend() const { return std::reverse_iterator<const_iterator>(begin()); }

    // The pointers themselves, for rearranging the children without moving nodes.
    Node*& ptr(std::size_t i) { return data_[i]; }
    std::span<Node* const> ptrs() const { return {data_, size_}; }
    void reverse() { std::reverse(data_, data_ + size_); }
    // Drops the children from n on (they stay in the arena, unreferenced).
    void truncate(std::size_t n) { size_ = static_cast<std::uint32_t>(std::min<std::size_t>(n, size_)); }

private:
    Node** data_ = nullptr;
    std::uint32_t size_ = 0;
};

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
    NodeList nodes;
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
    std::uint16_t group;              // zero-based, in the order of opening parentheses
    std::optional<std::string> name;  // UTF-8
};
// The text last captured by a group. `groups` holds one-based group numbers, ascending: one for
// \1 or a unique name, several for a name that several groups bear (whichever took part).
struct BackRef {
    // The groups referred to, 1-based and ascending: the one of \N, or every group of the name of
    // \k<name>, one list shared by all the references to that name.
    std::shared_ptr<const std::vector<std::uint32_t>> groups;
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
    Empty,
    Goal,
    Char,
    ByteSequence,
    ByteSet,
    CharSet,
    Cat,
    Alt,
    MatchAny,
    MatchAnyExceptLineTerminator,
    Anchor,
    WordBoundary,
    CaptureGroup,
    BackRef,
    Bracket,
    AlternativeStrings,
    LookaroundAssertion,
    Loop,
    Loop1CharBody,
};

class Arena;

struct Node {
    using Variant = std::variant<Empty, Goal, Char, ByteSequence, ByteSet, CharSet, Cat, Alt, MatchAny,
                                 MatchAnyExceptLineTerminator, Anchor, WordBoundary, CaptureGroup, BackRef, Bracket,
                                 AlternativeStrings, LookaroundAssertion, Loop, Loop1CharBody>;
    Variant v;

    Node() = default;
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Node> && std::is_constructible_v<Variant, T&&>) Node(T&& alt)
        : v(std::forward<T>(alt)) {}
    Node(Node&&) noexcept = default;
    // Safe when `other` is a descendant of this node (replacing a node by its child): the child's
    // arena slot keeps a moved-from node, which nothing refers to any more.
    Node& operator=(Node&& other) noexcept {
        Node taken(std::move(other));
        v = std::move(taken.v);
        return *this;
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Destroys this node's own data only: children belong to the arena.
    ~Node() = default;

    Kind kind() const { return static_cast<Kind>(v.index()); }
    // A kind that can have children (it may have none).
    bool is_interior() const {
        constexpr std::uint32_t INTERIOR = 1u << int(Kind::Cat) | 1u << int(Kind::Alt) | 1u << int(Kind::CaptureGroup) |
                                           1u << int(Kind::LookaroundAssertion) | 1u << int(Kind::Loop) |
                                           1u << int(Kind::Loop1CharBody);
        return (INTERIOR >> (v.index() & 31u)) & 1u;  // valueless: bit 31, clear
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }
    template <class T>
    T& as() {
        return std::get<T>(v);
    }
    template <class T>
    const T& as() const {
        return std::get<T>(v);
    }

    // Children in walk order: Cat's nodes; Alt's left then right; the contents or loopee.
    std::size_t child_count() const;
    Node& child(std::size_t i);

    // The pre-order walker callback that reverses every Cat inside a lookbehind (and not inside a
    // lookahead nested in it), so the backward matcher reads the contents right to left.
    static void reverse_cats(Node& node, bool in_lookbehind);

    // A deep copy whose descendants are made in `arena`, or nothing when the node cannot be
    // copied: a subtree deeper than 100 levels below the first call, AlternativeStrings, or
    // anything holding a capture group (loop unrolling copies only bodies whose group range is
    // empty). Callers pass depth 0.
    std::optional<Node> try_duplicate(Arena& arena, std::size_t depth = 0) const;
};

// The store of one tree's nodes and child lists. Allocation is a pointer bump in blocks that grow
// geometrically; destruction runs each node's destructor in one flat pass (no recursion, however
// deep the tree) and frees the blocks. A thread keeps the first block of its last freed arena,
// so a parse of a typical pattern calls the allocator for none of its nodes. Movable; the nodes
// never move.
class Arena {
public:
    Arena() = default;
    Arena(Arena&& o) noexcept : nodes_(o.nodes_), bytes_(o.bytes_) { o.nodes_ = o.bytes_ = nullptr; }
    Arena& operator=(Arena&& o) noexcept {
        if (this != &o) {
            release();
            nodes_ = o.nodes_;
            bytes_ = o.bytes_;
            o.nodes_ = o.bytes_ = nullptr;
        }
        return *this;
    }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() { release(); }

    // A new node holding `alt` (a node kind or a Node).
    template <class T>
    Node* make(T&& alt) {
        return ::new (node_slot()) Node(std::forward<T>(alt));
    }
    Node* box(Node&& n) { return make(std::move(n)); }
    // A list of n children, all null until set through ptr().
    NodeList list(std::size_t n);
    // A list of these children.
    NodeList list(std::span<Node* const> children);

private:
    struct Block {
        Block* next;
        std::uint32_t used;
        std::uint32_t capacity;  // nodes, or bytes
    };
    static constexpr std::size_t HEADER = (sizeof(Block) + alignof(Node) - 1) / alignof(Node) * alignof(Node);
    static unsigned char* data(Block* b) { return reinterpret_cast<unsigned char*>(b) + HEADER; }

    void* node_slot() {
        if (!nodes_ || nodes_->used == nodes_->capacity) grow_nodes();
        return data(nodes_) + std::size_t{nodes_->used++} * sizeof(Node);
    }
    void grow_nodes();
    void* bytes(std::size_t n);
    void release();

    Block* nodes_ = nullptr;  // newest first
    Block* bytes_ = nullptr;
};

inline NodeBox box(Arena& arena, Node&& n) { return arena.box(std::move(n)); }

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
