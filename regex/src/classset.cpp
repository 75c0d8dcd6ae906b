// Union, intersection and subtraction of class set operands, and the IR of a finished class set.
#include "classset.hpp"

#include <algorithm>

#include "unicode.hpp"

namespace qivra_regex::parse {

using codepointset::CodePointSet;

namespace {

// The strings of `list`, sorted, for membership tests in O(log n) instead of pairwise comparison.
std::vector<const CodePointString*> sorted_index(const std::vector<CodePointString>& list) {
    std::vector<const CodePointString*> idx;
    idx.reserve(list.size());
    for (const auto& s : list) idx.push_back(&s);
    std::sort(idx.begin(), idx.end(), [](const auto* a, const auto* b) { return *a < *b; });
    return idx;
}

bool contains(const std::vector<const CodePointString*>& idx, const CodePointString& s) {
    auto it = std::lower_bound(idx.begin(), idx.end(), &s, [](const auto* a, const auto* b) { return *a < *b; });
    return it != idx.end() && **it == s;
}

// Code points of the one-code-point strings of `list` that are members of `cps`.
CodePointSet single_string_code_points(const std::vector<CodePointString>& list, const CodePointSet& cps) {
    CodePointSet x;
    for (const auto& s : list)
        if (s.size() == 1 && cps.contains(s[0])) x.add_one(s[0]);
    return x;
}

void erase_single_strings_in(std::vector<CodePointString>& list, const CodePointSet& cps) {
    std::erase_if(list, [&](const CodePointString& s) { return s.size() == 1 && cps.contains(s[0]); });
}

}  // namespace

void ClassSetAlternativeStrings::remove(const std::vector<CodePointString>& other) {
    if (strings.empty() || other.empty()) return;
    auto idx = sorted_index(other);
    std::erase_if(strings, [&](const CodePointString& s) { return contains(idx, s); });
}

void ClassSetAlternativeStrings::intersect(const std::vector<CodePointString>& other) {
    if (strings.empty()) return;
    auto idx = sorted_index(other);
    std::erase_if(strings, [&](const CodePointString& s) { return !contains(idx, s); });
}

ir::Node ClassSetAlternativeStrings::into_node(bool icase) && {
    std::stable_sort(strings.begin(), strings.end(),
                     [](const CodePointString& a, const CodePointString& b) { return a.size() > b.size(); });
    return ir::AlternativeStrings{std::move(strings), icase};
}

void ClassSet::union_operand(ClassSetOperand&& op) {
    std::visit(
        [&](auto&& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, ClassSetOperand::Single>) {
                code_points.add_one(o.c);
            } else if constexpr (std::is_same_v<T, ClassSetOperand::Set>) {
                code_points.add_set(std::move(o.cps));
            } else if constexpr (std::is_same_v<T, ClassSetOperand::Strings>) {
                auto& from = o.strings.strings;
                strings.strings.insert(strings.strings.end(), std::make_move_iterator(from.begin()),
                                       std::make_move_iterator(from.end()));
            } else {
                code_points.add_set(std::move(o.set.code_points));
                auto& from = o.set.strings.strings;
                strings.strings.insert(strings.strings.end(), std::make_move_iterator(from.begin()),
                                       std::make_move_iterator(from.end()));
            }
        },
        std::move(op.v));
}

void ClassSet::subtract_operand(ClassSetOperand&& op) {
    std::visit(
        [&](auto&& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, ClassSetOperand::Single>) {
                const codepointset::Interval one{o.c, o.c};
                code_points.remove({&one, 1});
                std::erase_if(strings.strings, [&](const CodePointString& s) { return s.size() == 1 && s[0] == o.c; });
            } else if constexpr (std::is_same_v<T, ClassSetOperand::Set>) {
                code_points.remove(o.cps.intervals());
                erase_single_strings_in(strings.strings, o.cps);
            } else if constexpr (std::is_same_v<T, ClassSetOperand::Strings>) {
                CodePointSet x = single_string_code_points(o.strings.strings, code_points);
                code_points.remove(x.intervals());
                strings.remove(o.strings.strings);
            } else {
                const ClassSet& n = o.set;
                CodePointSet x = single_string_code_points(n.strings.strings, code_points);
                code_points.remove(x.intervals());
                code_points.remove(n.code_points.intervals());
                erase_single_strings_in(strings.strings, n.code_points);
                strings.remove(n.strings.strings);
            }
        },
        std::move(op.v));
}

void ClassSet::intersect_operand(ClassSetOperand&& op) {
    std::visit(
        [&](auto&& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, ClassSetOperand::Single>) {
                const bool member = code_points.contains(o.c);
                code_points.clear();
                if (member) code_points.add_one(o.c);
                const bool listed = std::any_of(strings.strings.begin(), strings.strings.end(),
                                                [&](const CodePointString& s) { return s.size() == 1 && s[0] == o.c; });
                strings.strings.clear();
                if (listed) strings.strings.push_back({o.c});
            } else if constexpr (std::is_same_v<T, ClassSetOperand::Set>) {
                code_points.intersect(o.cps.intervals());
                std::erase_if(strings.strings,
                              [&](const CodePointString& s) { return s.size() != 1 || !o.cps.contains(s[0]); });
            } else if constexpr (std::is_same_v<T, ClassSetOperand::Strings>) {
                code_points = single_string_code_points(o.strings.strings, code_points);
                strings.intersect(o.strings.strings);
            } else {
                ClassSet& n = o.set;
                CodePointSet x = single_string_code_points(n.strings.strings, code_points);
                std::vector<CodePointString> l;
                for (const auto& s : strings.strings)
                    if (s.size() == 1 && n.code_points.contains(s[0])) l.push_back(s);
                code_points.intersect(n.code_points.intervals());
                code_points.add_set(std::move(x));
                strings.intersect(n.strings.strings);
                strings.strings.insert(strings.strings.end(), std::make_move_iterator(l.begin()),
                                       std::make_move_iterator(l.end()));
            }
        },
        std::move(op.v));
}

ClassSetOperand ClassSetOperand::single(std::uint32_t c) { return {Single{c}}; }
ClassSetOperand ClassSetOperand::set(CodePointSet&& cps) { return {Set{std::move(cps)}}; }
ClassSetOperand ClassSetOperand::nested(ClassSet&& set) { return {Nested{std::move(set)}}; }
ClassSetOperand ClassSetOperand::strings(ClassSetAlternativeStrings&& strings) { return {Strings{std::move(strings)}}; }

bool ClassSet::move_single_strings_to_code_points() {
    for (const auto& s : strings.strings) {
        if (s.size() != 1) return false;
        code_points.add_one(s[0]);
    }
    strings.strings.clear();
    return true;
}

ir::Node ClassSet::node(bool icase, bool negate) && {
    if (icase) code_points = unicode::add_icase_code_points(std::move(code_points));
    if (strings.strings.empty()) return ir::Bracket{{std::move(code_points), negate}};
    ir::Node strs = std::move(strings).into_node(icase);
    if (code_points.empty()) return strs;
    return ir::Alt{ir::box(std::move(strs)), ir::box(ir::Bracket{{std::move(code_points), negate}})};
}

}  // namespace qivra_regex::parse
