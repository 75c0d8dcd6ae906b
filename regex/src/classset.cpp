// Union, intersection and subtraction of class set operands, and the IR of a finished class set.
#include "classset.hpp"

#include <algorithm>

#include "unicode.hpp"

namespace qivra_regex::parse {

using codepointset::CodePointSet;

namespace {

// The strings of `list` as a hash set, for membership tests in O(1) instead of pairwise comparison.
StringPtrSet string_set(const ir::StringList& list) {
    // The set holds pointers into `list`, so `list` must outlive it and must not be reordered or
    // reallocated while it is in use. Lookups go by content, which is why a pointer to a string of
    // another list can find its equal.
    StringPtrSet set;
    set.reserve(list.size());
    for (const auto& s : list) set.insert(&s);
    return set;
}

// Code points of the one-code-point strings of `list` that are members of `cps`.
CodePointSet single_string_code_points(const ir::StringList& list, const CodePointSet& cps) {
    // With the list {"a", "bc", "7"} and `cps` = [a-z] the result is {a}: "bc" is too long and 7
    // is no member.
    CodePointSet x;
    for (const auto& s : list)
        if (s.size() == 1 && cps.contains(s[0])) x.add_one(s[0]);
    return x;
}

void erase_single_strings_in(ClassSetAlternativeStrings& strings, const CodePointSet& cps) {
    strings.erase_if([&](const CodePointString& s) { return s.size() == 1 && cps.contains(s[0]); });
}

}  // namespace

std::size_t hash_code_points(std::span<const std::uint32_t> s) {
    // Read as bytes, which may alias anything.
    return std::hash<std::string_view>{}({reinterpret_cast<const char*>(s.data()), s.size_bytes()});
}

// The list is shared, not copied. It must already be ordered longest first, as into_node() hands a
// shared list on without sorting.
ClassSetAlternativeStrings::ClassSetAlternativeStrings(std::shared_ptr<const ir::StringList> sorted)
    : shared_(std::move(sorted)) {}

ClassSetAlternativeStrings::ClassSetAlternativeStrings(ir::StringList&& strings) {
    // A list of at most one string cannot hold duplicates, so it is taken over whole. A longer one
    // goes through add_one(), which keeps the first of equal strings.
    if (strings.size() <= 1) {
        own_ = std::move(strings);
        return;
    }
    own_.reserve(strings.size());
    for (auto& s : strings) add_one(s);
}

ir::StringList& ClassSetAlternativeStrings::own() {
    // Copy on write: other holders of the shared list never see a change. The index has to go too,
    // since it points at strings of the shared list and not at those of the copy.
    if (shared_) {
        own_ = *shared_;
        shared_.reset();
        index_.clear();
        indexed_ = false;
    }
    return own_;
}

void ClassSetAlternativeStrings::index_all() {
    if (indexed_) return;
    index_ = string_set(list());
    indexed_ = true;
}

// Makes the list private, indexed and roomy enough for `extra` pushes without reallocation, so
// that pointers put into the index during those pushes stay valid. Capacity at least doubles when
// it grows: 4 strings in a capacity of 4 with `extra` 1 reserve max(5, 8) = 8.
ir::StringList& ClassSetAlternativeStrings::own_with_room(std::size_t extra) {
    ir::StringList& l = own();
    if (l.capacity() - l.size() < extra) {
        l.reserve(std::max(l.size() + extra, 2 * l.capacity()));
        index_.clear();  // it points at the strings, which have moved
        indexed_ = false;
    }
    index_all();
    return l;
}

void ClassSetAlternativeStrings::add_one(const CodePointString& s) {
    index_all();
    // Tested before own_with_room(), so adding a string that is already there leaves a shared list
    // shared.
    if (index_.contains(&s)) return;
    ir::StringList& l = own_with_room(1);
    l.push_back(s);
    index_.insert(&l.back());
}

void ClassSetAlternativeStrings::add(ClassSetAlternativeStrings&& other) {
    // Two sets on the same shared list are equal, so their union changes nothing.
    if (other.empty() || (other.shared_ && other.shared_ == shared_)) return;
    if (empty()) {
        *this = std::move(other);
        return;
    }
    index_all();
    const ir::StringList& from = other.list();
    // An upper bound: a string repeated within `from` is counted each time, and the second test in
    // the loop below drops the repeats.
    const auto missing = static_cast<std::size_t>(
        std::count_if(from.begin(), from.end(), [&](const CodePointString& s) { return !index_.contains(&s); }));
    if (missing == 0) return;
    ir::StringList& l = own_with_room(missing);
    for (const auto& s : from) {
        if (index_.contains(&s)) continue;
        l.push_back(s);
        index_.insert(&l.back());
    }
}

void ClassSetAlternativeStrings::remove(const ir::StringList& other) {
    if (empty() || other.empty()) return;
    // Sets sharing one list yield the same address here. Subtracting a list from itself leaves
    // nothing, and the early exit also avoids erasing from the list being read.
    if (&other == &list()) {
        clear();
        return;
    }
    const auto set = string_set(other);
    erase_if([&](const CodePointString& s) { return set.contains(&s); });
}

void ClassSetAlternativeStrings::intersect(const ir::StringList& other) {
    // Intersecting a list with itself keeps it as it is, still shared if it was.
    if (empty() || &other == &list()) return;
    const auto set = string_set(other);
    erase_if([&](const CodePointString& s) { return !set.contains(&s); });
}

void ClassSetAlternativeStrings::clear() {
    shared_.reset();
    own_.clear();
    index_.clear();
    indexed_ = false;
}

ir::Node ClassSetAlternativeStrings::into_node(bool icase) && {
    if (shared_) return ir::AlternativeStrings{std::move(shared_), icase};
    // Equal lengths keep their order: "a", "bcd", "ef", "gh" becomes "bcd", "ef", "gh", "a".
    // Sorting moves strings under the index, which is acceptable only because the object is used
    // up by this call.
    std::stable_sort(own_.begin(), own_.end(),
                     [](const CodePointString& a, const CodePointString& b) { return a.size() > b.size(); });
    return ir::AlternativeStrings{std::make_shared<const ir::StringList>(std::move(own_)), icase};
}

void ClassSet::add_later(codepointset::Interval iv) {
    constexpr std::size_t kDirect = 64, kBatch = std::size_t{1} << 16;
    // A small set takes the interval at once; from 64 intervals on it is queued and merged in
    // batches of up to 65536. Until settle() runs, `code_points` may lack queued members, so
    // anything that reads or removes must settle first.
    if (code_points.interval_count() < kDirect) return code_points.add(iv);
    later.push_back(iv);
    if (later.size() >= kBatch) settle();
}

void ClassSet::settle() {
    if (later.empty()) return;
    code_points.add_many(std::move(later));  // sorts the list in place and reads it; cleared after
    later.clear();
}

void ClassSet::union_operand(ClassSetOperand&& op) {
    std::visit(
        [&](auto&& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, ClassSetOperand::Single>) {
                add_later({o.c, o.c});
            } else if constexpr (std::is_same_v<T, ClassSetOperand::Set>) {
                code_points.add_set(std::move(o.cps));
            } else if constexpr (std::is_same_v<T, ClassSetOperand::Strings>) {
                strings.add(std::move(o.strings));
            } else {
                // Only these two members of the nested set are read, so its own queue must have
                // been settled before.
                code_points.add_set(std::move(o.set.code_points));
                strings.add(std::move(o.set.strings));
            }
        },
        std::move(op.v));
}

void ClassSet::subtract_operand(ClassSetOperand&& op) {
    // A queued interval merged after the removal would bring back what was subtracted.
    settle();
    std::visit(
        [&](auto&& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, ClassSetOperand::Single>) {
                const codepointset::Interval one{o.c, o.c};
                code_points.remove({&one, 1});
                // A one-code-point string and the bare code point count as the same member, so
                // each kind of operand is removed from both halves: {a-c, "b"} minus b leaves a
                // and c.
                strings.erase_if([&](const CodePointString& s) { return s.size() == 1 && s[0] == o.c; });
            } else if constexpr (std::is_same_v<T, ClassSetOperand::Set>) {
                code_points.remove(o.cps.intervals());
                erase_single_strings_in(strings, o.cps);
            } else if constexpr (std::is_same_v<T, ClassSetOperand::Strings>) {
                // From [a-z] minus {"a", "bc"} only a leaves the code points; "bc" can match
                // nothing but an equal string.
                CodePointSet x = single_string_code_points(o.strings.list(), code_points);
                code_points.remove(x.intervals());
                strings.remove(o.strings.list());
            } else {
                const ClassSet& n = o.set;
                CodePointSet x = single_string_code_points(n.strings.list(), code_points);
                code_points.remove(x.intervals());
                code_points.remove(n.code_points.intervals());
                erase_single_strings_in(strings, n.code_points);
                strings.remove(n.strings.list());
            }
        },
        std::move(op.v));
}

void ClassSet::intersect_operand(ClassSetOperand&& op) {
    settle();
    std::visit(
        [&](auto&& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, ClassSetOperand::Single>) {
                // Both memberships are looked up before the clearing, and c survives in whichever
                // half held it.
                const bool member = code_points.contains(o.c);
                code_points.clear();
                if (member) code_points.add_one(o.c);
                const ir::StringList& list = strings.list();
                const bool listed = std::any_of(list.begin(), list.end(),
                                                [&](const CodePointString& s) { return s.size() == 1 && s[0] == o.c; });
                strings.clear();
                if (listed) strings.add_one({o.c});
            } else if constexpr (std::is_same_v<T, ClassSetOperand::Set>) {
                code_points.intersect(o.cps.intervals());
                // A code point set has no member longer than one code point, so longer strings and
                // the empty one go.
                strings.erase_if([&](const CodePointString& s) { return s.size() != 1 || !o.cps.contains(s[0]); });
            } else if constexpr (std::is_same_v<T, ClassSetOperand::Strings>) {
                code_points = single_string_code_points(o.strings.list(), code_points);
                strings.intersect(o.strings.list());
            } else {
                ClassSet& n = o.set;
                // `x` and `l` collect matches across the halves, and must do so before the
                // intersections below discard them. Take [a-c] with "d", "xy" against [d] with
                // "a", "xy": `x` is {a} and `l` is {"d"}. The plain intersections leave no code
                // points and "xy"; adding both back gives a, "xy" and "d".
                CodePointSet x = single_string_code_points(n.strings.list(), code_points);
                ir::StringList l;
                for (const auto& s : strings.list())
                    if (s.size() == 1 && n.code_points.contains(s[0])) l.push_back(s);
                code_points.intersect(n.code_points.intervals());
                code_points.add_set(std::move(x));
                strings.intersect(n.strings.list());
                // add_one() skips a string that already survived because the nested set holds it
                // in both forms.
                for (const auto& s : l) strings.add_one(s);
            }
        },
        std::move(op.v));
}

ClassSetOperand ClassSetOperand::single(std::uint32_t c) { return {Single{c}}; }
ClassSetOperand ClassSetOperand::set(CodePointSet&& cps) { return {Set{std::move(cps)}}; }
ClassSetOperand ClassSetOperand::nested(ClassSet&& set) { return {Nested{std::move(set)}}; }
ClassSetOperand ClassSetOperand::strings(ClassSetAlternativeStrings&& strings) { return {Strings{std::move(strings)}}; }

bool ClassSet::move_single_strings_to_code_points() {
    for (const auto& s : strings.list()) {
        // The first string of another length, the empty one included, ends the move with false and
        // the list stays whole. Single strings seen before it are then in both halves, which
        // leaves the union unchanged.
        if (s.size() != 1) {
            settle();
            return false;
        }
        add_later({s[0], s[0]});
    }
    settle();
    strings.clear();
    return true;
}

ir::Node* ClassSet::node(ir::Arena& arena, bool icase, bool negate) && {
    settle();
    // Case variants are added before the bracket is built, so `negate` excludes them as well. The
    // strings are not expanded; their node carries the flag instead.
    if (icase) code_points = unicode::add_icase_code_points(std::move(code_points));
    // Without strings a bracket is made even for an empty set, since negation still has to apply
    // to it.
    if (strings.empty()) return arena.make(ir::Bracket{{std::move(code_points), negate}});
    ir::Node* strs = arena.make(std::move(strings).into_node(icase));
    if (code_points.empty()) return strs;
    // The strings come first, so with "ab" and [a] the text "ab" is tried as a whole before the
    // bare a.
    return arena.make(ir::Alt{strs, arena.make(ir::Bracket{{std::move(code_points), negate}})});
}

}  // namespace qivra_regex::parse
