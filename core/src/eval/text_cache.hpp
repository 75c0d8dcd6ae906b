// The trees of the texts compiled by $eval during an evaluation, by text.
//
// A rule table is what $eval is for: its rules, asked for in turn, must each be compiled once
// while they fit, and beyond that the part that fits must keep being found; while a loop that
// makes a new text at every step must hold few trees, however long it runs. A count of trees does
// neither (33 rules are one too many for 32 trees, and 32 trees of long texts weigh a lot), so the
// cache is bounded by what the trees hold (see tree_weight in eval_text.cpp): a node, with its
// lists and strings, some 550 bytes, a tree some 300 times its source ("a > 1 ? 1 : 0": 3.9 KB).
//
// A new tree waits in a window, least recently used out first, within kWindowBytes: 5 MiB holds
// 1,300 rules of that size, and is all the trees that a loop of new texts keeps. A tree asked for
// again, or a text compiled again that was pushed out lately (RecentTexts), goes to the main part,
// least recently used out first, within kMainBytes: 44 MiB holds 90 texts of 300 terms (480 KB
// of tree each), so that a table of 100 of them, 10 in the window, is compiled twice and no more.
// Once the main part is full, a tree enters it only if it was asked for more often lately
// (FrequencySketch) than each tree it pushes out; otherwise it stays in the window. A table taken
// in turn that is larger than the cache asks for all its texts equally often: the main part keeps
// the same of them, which keep being found, where the least recently used would go just before it
// is asked for again, and none would be found.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string_view>

#include "base/alloc.hpp"
#include "eval/text_sketch.hpp"
#include "syntax/ast.hpp"

namespace qivra_core::eval {

class TextCache {
public:
    // A text with its hash (hash_text), computed once: a text may be hundreds of megabytes, and
    // is hashed a piece at a time under the time limit.
    struct Key {
        std::string_view text;
        std::uint64_t hash;
        bool operator==(const Key& o) const noexcept { return hash == o.hash && text == o.text; }
    };
    // Takes each tree that leaves the cache.
    class Leaving {
    public:
        virtual void leave(std::shared_ptr<const ast::Ast> tree) = 0;

    protected:
        ~Leaving() = default;
    };

    static constexpr std::size_t kWindowBytes = std::size_t{5} << 20;
    static constexpr std::size_t kMainBytes = std::size_t{44} << 20;

    // Counts the text as asked for, and hands back its tree, or null when it must be compiled
    // (and then kept).
    const ast::Ast* find(const Key& key, Leaving& leaving);
    // Enters the tree just compiled from a text that `find` did not have, with what it holds in
    // bytes, pushing out trees while the cache holds more than it may. (The latest tree stays in
    // the window whatever it weighs.)
    void keep(std::uint64_t hash, std::shared_ptr<const ast::Ast> tree, std::size_t weight, Leaving& leaving);

private:
    struct Entry {
        std::shared_ptr<const ast::Ast> tree;
        std::uint64_t hash = 0;
        std::size_t weight = 0;  // the bytes the tree holds
        bool main = false;       // in the main part, else in the window
    };
    using Order = std::list<Entry, Allocator<Entry>>;  // least recently used first
    struct KeyHash {
        using is_avalanching = void;
        std::size_t operator()(const Key& k) const noexcept { return k.hash; }
    };
    using Trees = boost::unordered_flat_map<Key, Order::iterator, KeyHash, std::equal_to<Key>,
                                            Allocator<std::pair<const Key, Order::iterator>>>;

    // Whether a tree of that weight, asked for as often as `hash` says, goes to the main part;
    // pushes out of it the trees it takes the room of, if so.
    bool admit(std::uint64_t hash, std::size_t weight, Leaving& leaving);
    void trim_window(Leaving& leaving);
    // Pushes the tree out of the cache, remembering its text.
    void drop(Order& order, std::size_t& bytes, Order::iterator at, Leaving& leaving);
    // The counts are halved each time 32 texts per tree held were counted (1,024 at least): a
    // table taken in turn is counted some 30 times a text between two halvings, while the main
    // part holds it, and the texts of the table that follows take its place within a few rounds.
    std::size_t period() const noexcept { return trees_.size() * 32 > 1024 ? trees_.size() * 32 : 1024; }

    Order window_;
    Order main_;
    std::size_t window_bytes_ = 0;
    std::size_t main_bytes_ = 0;
    // All the trees by text (each key a view of its tree's source).
    Trees trees_;
    // Both made when the window first pushes a tree out: until then, every text fits.
    FrequencySketch asked_;
    RecentTexts pushed_out_;
};

}  // namespace qivra_core::eval
