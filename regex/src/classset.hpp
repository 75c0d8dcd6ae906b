// v-mode class sets: code points and strings combined by union, intersection and subtraction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "codepointset.hpp"
#include "ir.hpp"

namespace qivra_regex::parse {

using CodePointString = ir::CodePointString;  // non-empty

// Hash and equality of code point strings by content, through pointers (for sets of strings held
// elsewhere) or as spans.
std::size_t hash_code_points(std::span<const std::uint32_t> s);
struct StringPtrHash {
    std::size_t operator()(const CodePointString* s) const { return hash_code_points(*s); }
};
struct StringPtrEq {
    bool operator()(const CodePointString* a, const CodePointString* b) const { return *a == *b; }
};
using StringPtrSet = std::unordered_set<const CodePointString*, StringPtrHash, StringPtrEq>;

// Strings of a class set in insertion order, each at most once (a class is a set: a repeat could
// never match where the first failed). A list taken whole from a string property stays shared
// until the class changes it and is then copied once, so each class makes at most one list.
class ClassSetAlternativeStrings {
public:
    ClassSetAlternativeStrings() = default;
    // A string property's list, already sorted longest first and without repeats.
    explicit ClassSetAlternativeStrings(std::shared_ptr<const ir::StringList> sorted);
    // Strings read from the pattern; repeats are dropped.
    explicit ClassSetAlternativeStrings(ir::StringList&& strings);

    const ir::StringList& list() const { return shared_ ? *shared_ : own_; }
    bool empty() const { return list().empty(); }

    // Appends, in order, the strings of `other` not listed yet.
    void add(ClassSetAlternativeStrings&& other);
    void add_one(const CodePointString& s);
    // Keeps, in order, the strings equal to none of `other`.
    void remove(const ir::StringList& other);
    // Keeps, in order, the strings equal to one of `other`.
    void intersect(const ir::StringList& other);
    // Keeps, in order, the strings for which `drop` is false.
    template <class P>
    void erase_if(P drop);
    void clear();
    // AlternativeStrings with the strings sorted longest first (stable); a property's list as is.
    ir::Node into_node(bool icase) &&;

private:
    ir::StringList& own();  // the strings as a list of this class's own, copied once if shared
    // own(), with room for `extra` more strings without moving them, and indexed.
    ir::StringList& own_with_room(std::size_t extra);
    void index_all();

    std::shared_ptr<const ir::StringList> shared_;  // when set, the strings; own_ is empty
    ir::StringList own_;
    // The strings, for add's membership test; built on the first add to a non-empty list.
    StringPtrSet index_;
    bool indexed_ = false;
};

template <class P>
void ClassSetAlternativeStrings::erase_if(P drop) {
    const ir::StringList& l = list();
    if (std::none_of(l.begin(), l.end(), drop)) return;  // unchanged: a shared list stays shared
    std::erase_if(own(), drop);
    index_.clear();
    indexed_ = false;
}

struct ClassSetOperand;

// The value of a v-mode class while it is read. A one-code-point string stays among the strings;
// subtraction and intersection treat it as the same member as its code point.
struct ClassSet {
    codepointset::CodePointSet code_points;
    ClassSetAlternativeStrings strings;
    // Code points added in any order go into `code_points` while it is short, else here, merged
    // into it in batches and by settle(): an interval added to a long list moves those after it.
    // The parser settles a set before it hands it on; the operations below settle it themselves.
    std::vector<codepointset::Interval> later;

    void add_later(codepointset::Interval iv);
    void settle();

    void union_operand(ClassSetOperand&& op);
    void intersect_operand(ClassSetOperand&& op);
    void subtract_operand(ClassSetOperand&& op);

    // For a negated class: moves the one-code-point strings into the code points. False when a
    // longer string remains, which a negated class cannot hold.
    bool move_single_strings_to_code_points();

    // The class as IR. icase: code points are case-closed (strings are left to the matcher).
    // Bracket(code points, negate) alone when there are no strings; AlternativeStrings (longest
    // first) alone when there are no code points; else Alt(strings, bracket).
    ir::Node* node(ir::Arena& arena, bool icase, bool negate) &&;
};

// One operand of a class set expression.
struct ClassSetOperand {
    struct Single {
        std::uint32_t c;
    };
    struct Set {
        codepointset::CodePointSet cps;
    };
    struct Nested {  // a negated nested class arrives with its code points complemented
        ClassSet set;
    };
    struct Strings {
        ClassSetAlternativeStrings strings;
    };
    std::variant<Single, Set, Nested, Strings> v;

    // Out of line: building the variant in the parser's expected<> returns trips false
    // maybe-uninitialized warnings of GCC 12 in instrumented builds.
    static ClassSetOperand single(std::uint32_t c);
    static ClassSetOperand set(codepointset::CodePointSet&& cps);
    static ClassSetOperand nested(ClassSet&& set);
    static ClassSetOperand strings(ClassSetAlternativeStrings&& strings);
};

}  // namespace qivra_regex::parse
