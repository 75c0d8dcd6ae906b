// The pattern parser's state and its operations, shared by the files that implement them (internal).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "classset.hpp"
#include "codepointset.hpp"
#include "flags.hpp"
#include "ir.hpp"
#include "parse.hpp"
#include "unicode.hpp"

// Propagates the error of an expected, else binds its value: TRY(auto x, f());
#define QIVRA_REGEX_CAT2(a, b) a##b
#define QIVRA_REGEX_CAT(a, b) QIVRA_REGEX_CAT2(a, b)
#define TRY(lhs, expr)                                                                                                \
    auto QIVRA_REGEX_CAT(try_, __LINE__) = (expr);                                                                    \
    if (!QIVRA_REGEX_CAT(try_, __LINE__)) return std::unexpected(std::move(QIVRA_REGEX_CAT(try_, __LINE__).error())); \
    lhs = std::move(*QIVRA_REGEX_CAT(try_, __LINE__))
#define TRY_VOID(expr)                                                        \
    do {                                                                      \
        auto try_void_ = (expr);                                              \
        if (!try_void_) return std::unexpected(std::move(try_void_.error())); \
    } while (0)

namespace qivra_regex::parse {

// A refusal inside the parser: one of the fixed messages, or null for the message the parser
// composed (Parser::failure_text_). Trivially copyable, so a Result of a pointer, bool or nothing
// comes back in registers; Parser::parse turns it into an Error.
struct Fail {
    const char* text;
};

template <class T>
using Result = std::expected<T, Fail>;

inline std::unexpected<Fail> error(const char* text) { return std::unexpected(Fail{text}); }

inline constexpr std::uint32_t END = 0xFFFFFFFF;  // the reader's end-of-input mark

// The pattern as code points with lookahead; copying it saves a position to restore.
struct Reader {
    std::span<const std::uint32_t> text;
    std::size_t pos = 0;

    // Values above U+10FFFF cannot be code points of a pattern; they read as U+FFFD.
    static std::uint32_t clean(std::uint32_t c) { return c > 0x10FFFF ? 0xFFFD : c; }
    std::uint32_t peek() const { return pos < text.size() ? clean(text[pos]) : END; }
    std::uint32_t peek_at(std::size_t k) const { return pos + k < text.size() ? clean(text[pos + k]) : END; }
    bool at_end() const { return pos >= text.size(); }
    std::uint32_t next() { return pos < text.size() ? clean(text[pos++]) : END; }
    bool try_consume(std::uint32_t c) {
        if (peek() != c) return false;
        ++pos;
        return true;
    }
    // Reads the ASCII text `s` if it comes next; otherwise reads nothing.
    bool try_consume_str(std::string_view s) {
        for (std::size_t k = 0; k < s.size(); ++k)
            if (peek_at(k) != static_cast<unsigned char>(s[k])) return false;
        pos += s.size();
        return true;
    }
};

inline bool is_digit(std::uint32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_letter(std::uint32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline int hex_value(std::uint32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return static_cast<int>((c | 0x20) - 'a' + 10);
    return -1;
}

// The class escapes \d \s \w and their negations.
enum class ClassEscapeKind : std::uint8_t { Digit, Space, Word };
codepointset::CodePointSet codepoints_from_class_positive(ClassEscapeKind kind);
// The case closure of codepoints_from_class_positive(kind), without computing it.
codepointset::CodePointSet codepoints_from_class_icase(ClassEscapeKind kind);
codepointset::CodePointSet codepoints_from_class(ClassEscapeKind kind, bool positive);
std::optional<std::pair<ClassEscapeKind, bool>> class_escape_kind(std::uint32_t letter);

// <name> of a group or back-reference, read from `r`; nothing (the reader just after `<`) when
// the name is not valid. Shared with the pre-scan.
std::optional<std::string> try_consume_named_capture_group_name(Reader& r);
// \u sequences after the `u`: a code point, or nothing with the reader restored.
std::optional<std::uint32_t> try_escape_unicode_sequence(Reader& r);

// What \p{...} names: a code point set or a string list.
struct PropertyEscape {
    unicode::PropertyLookup lookup;
    bool is_strings() const { return lookup.kind == unicode::PropertyLookup::Kind::Sequences; }
    codepointset::CodePointSet code_points() const {
        return codepointset::CodePointSet::from_static(lookup.code_points);
    }
    // The property's strings, longest first (stable): one list per property for the whole
    // process, built on first use and shared by every node that names it.
    std::shared_ptr<const ir::StringList> strings() const;
};

// One member of a classic bracket class; trivially copyable, so it travels cheaply.
struct ClassAtom {
    enum class Type : std::uint8_t { Point, ClassEscape, Property };
    Type type = Type::Point;
    std::uint32_t point = 0;
    ClassEscapeKind escape = ClassEscapeKind::Digit;
    bool positive = true;                              // ClassEscape, Property: false for \D \S \W \P
    std::span<const codepointset::Interval> property;  // Property: its static table
};
void add_class_atom(codepointset::CodePointSet& set, const ClassAtom& atom);

// Named groups found by the pre-scan: (name, zero-based index), sorted by name, then index.
struct NameTable {
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    bool empty() const { return entries.empty(); }
    std::span<const std::pair<std::string, std::uint32_t>> find(std::string_view name) const;
    // The index of the first entry not before `name`.
    std::size_t first(std::string_view name) const;
};

struct PrescanResult {
    NameTable names;
    std::uint32_t groups_in_pattern = 0;  // saturates at 65535
};
// Counts capture groups and collects names; fails on a name shared by groups that can both
// take part in one match. With a poll, the code points scanned weigh on it; once it stops, the
// scan fails with INTERRUPTED.
Result<PrescanResult> prescan(std::span<const std::uint32_t> pattern, bool unicode_sets,
                              interrupt::Poll* poll = nullptr);

class Parser {
public:
    Parser(std::span<const std::uint32_t> pattern, flags::Flags flags, interrupt::Poll* poll = nullptr)
        : reader_{pattern, 0}, flags_(flags), poll_(poll) {}

    std::expected<ParsedPattern, Error> parse();
    // Stacks (empty) for the terms and alternatives to reuse, and their handing back, emptied,
    // after the parse: a caller keeps them between parses.
    void lend_stacks(std::vector<ir::Node*>&& nodes, std::vector<ir::Node*>&& alternatives);
    void return_stacks(std::vector<ir::Node*>& nodes, std::vector<ir::Node*>& alternatives);

private:
    // Groups, alternatives and terms (parse.cpp).
    enum class GroupKind : std::uint8_t { Capturing, NonCapturing, Modifiers, Lookaround };
    struct GroupOpening {
        GroupKind kind = GroupKind::NonCapturing;
        bool negate = false;
        bool backwards = false;
        bool named = false;  // the name is on open_names_
        std::uint16_t first_group = 0;
        flags::Flags saved;
    };
    struct TermStart {
        std::size_t nodes;     // where the atom's nodes begin in the term's list
        std::uint16_t groups;  // groups_opened_ before the atom
    };
    Result<ir::Node*> consume_disjunction();
    Result<ir::Node*> consume_term();
    Result<bool> consume_group(std::vector<ir::Node*>& out);
    ir::Node* take_cat(std::size_t base);  // make_cat of nodes_ from base, popped
    ir::Node* take_alt(std::size_t base);  // make_alt of alternatives_ from base (at least one), popped
    [[gnu::noinline]] Result<GroupOpening> open_group();
    [[gnu::noinline]] Result<bool> close_group(std::vector<ir::Node*>& out, const GroupOpening& g, ir::Node* contents);
    Result<void> consume_modifiers();
    [[gnu::noinline]] Result<bool> consume_atom(std::vector<ir::Node*>& out, std::size_t& start);
    [[gnu::noinline]] Result<void> consume_quantifier_into(std::vector<ir::Node*>& result, TermStart start,
                                                           bool allowed);
    std::optional<ir::Quantifier> try_consume_braced_quantifier();
    std::uint64_t consume_decimal_integer_literal();
    void push_char(std::vector<ir::Node*>& out, std::uint32_t c);  // the literal's node, appended

    // Escapes (escape.cpp).
    Result<bool> consume_atom_escape(std::vector<ir::Node*>& out, std::size_t& start);
    Result<ir::Node*> consume_named_backreference();
    Result<std::uint32_t> consume_character_escape();
    Result<PropertyEscape> try_consume_unicode_property_escape();
    ir::Node* class_escape_node(ClassEscapeKind kind, bool positive);
    Result<ir::Node*> property_atom_node(bool negate);

    // Classic classes (class.cpp) and class sets (classset_parse.cpp).
    Result<ir::Node*> consume_bracket_class();
    // Reads one class atom into `atom`; false (nothing read) at `]` or the end.
    Result<bool> try_consume_bracket_class_atom(ClassAtom& atom);
    Result<ir::Node*> consume_class_set();
    // consume_class_set, or a copy of the node of an earlier class with the same text that holds
    // strings.
    Result<ir::Node*> consume_class_set_remembered();
    enum class ClassSetMode : std::uint8_t { First, Union, Intersection, Subtraction };
    struct ClassSetState {
        ClassSetMode mode = ClassSetMode::First;
        bool range_pending = false;  // a `-` was read after a single character
        std::uint32_t range_first = 0;
    };
    Result<ClassSet> consume_class_set_expression(bool negate);
    [[gnu::noinline]] Result<bool> class_set_step(ClassSet& set, ClassSetState& state, ClassSetOperand&& op);
    Result<ClassSetOperand> consume_class_set_operand(bool negate);
    [[gnu::noinline]] Result<ClassSetOperand> finish_nested_class_set(ClassSet&& nested, bool negate);
    [[gnu::noinline]] Result<ClassSetOperand> consume_class_set_leaf_operand(bool negate);
    Result<std::uint32_t> consume_class_set_character();
    Result<ClassSetAlternativeStrings> consume_class_string_disjunction();

    Result<void> enter_nesting();
    void leave_nesting() { --nesting_; }

    // Classes holding strings, by their text (after the `[`) and what else shapes their node. A
    // repeated class shares the first one's string list instead of making its own, so a pattern
    // repeating a class costs memory in proportion to its text.
    struct ClassKey {
        std::span<const std::uint32_t> text;
        bool icase;
        std::uint32_t nesting;
        bool operator==(const ClassKey& o) const {
            return icase == o.icase && nesting == o.nesting && std::ranges::equal(text, o.text);
        }
    };
    struct ClassKeyHash {
        std::size_t operator()(const ClassKey& k) const {
            return hash_code_points(k.text) ^ (k.icase ? 0x9E3779B97F4A7C15u : 0) ^ (std::size_t{k.nesting} << 1);
        }
    };
    // Made on the first class holding strings: most parses have none and skip the map's cost.
    std::optional<std::unordered_map<ClassKey, const ir::Node*, ClassKeyHash>> class_memo_;  // nodes of the tree

    ir::Arena arena_;           // the tree's nodes, handed to the result
    std::string failure_text_;  // a composed message, for Fail{nullptr}
    Reader reader_;
    flags::Flags flags_;
    interrupt::Poll* poll_;  // the compile's, or none
    NameTable name_table_;
    std::vector<std::string> open_names_;  // names of the capturing groups being parsed
    // The group lists of named back-references, by the index of the name's first entry.
    std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> named_refs_;
    std::vector<ir::Node*> nodes_;         // the terms being read, innermost last
    std::vector<ir::Node*> alternatives_;  // the alternatives being read, innermost last
    std::uint32_t loops_seen_ = 0;
    std::uint32_t groups_in_pattern_ = 0;
    std::uint32_t nesting_ = 0;
    std::uint16_t groups_opened_ = 0;
    bool saw_lookbehind_ = false;
};

}  // namespace qivra_regex::parse
