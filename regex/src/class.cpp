// Classic bracket classes (without v) and the sets of the class escapes \d \s \w.
#include "pattern_parser.hpp"

namespace qivra_regex::parse {

using codepointset::CodePointSet;
using codepointset::Interval;

namespace {

constexpr Interval DIGIT[] = {{0x30, 0x39}};
constexpr Interval SPACE[] = {{0x09, 0x0D},     {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
                              {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
constexpr Interval WORD[] = {{0x30, 0x39}, {0x41, 0x5A}, {0x5F, 0x5F}, {0x61, 0x7A}};
// Their case closures (add_icase_code_points): only \w gains members, ſ (U+017F) and the Kelvin
// sign (U+212A), which fold onto s and k.
constexpr Interval WORD_ICASE[] = {{0x30, 0x39}, {0x41, 0x5A},   {0x5F, 0x5F},
                                   {0x61, 0x7A}, {0x17F, 0x17F}, {0x212A, 0x212A}};

}  // namespace

CodePointSet codepoints_from_class_positive(ClassEscapeKind kind) {
    switch (kind) {
    case ClassEscapeKind::Digit: return CodePointSet::from_static(DIGIT);
    case ClassEscapeKind::Space: return CodePointSet::from_static(SPACE);
    case ClassEscapeKind::Word: break;
    }
    return CodePointSet::from_static(WORD);
}

CodePointSet codepoints_from_class_icase(ClassEscapeKind kind) {
    switch (kind) {
    case ClassEscapeKind::Digit: return CodePointSet::from_static(DIGIT);
    case ClassEscapeKind::Space: return CodePointSet::from_static(SPACE);
    case ClassEscapeKind::Word: break;
    }
    return CodePointSet::from_static(WORD_ICASE);
}

CodePointSet codepoints_from_class(ClassEscapeKind kind, bool positive) {
    CodePointSet s = codepoints_from_class_positive(kind);
    return positive ? s : s.inverted();
}

std::optional<std::pair<ClassEscapeKind, bool>> class_escape_kind(std::uint32_t letter) {
    switch (letter) {
    case 'd': return std::pair{ClassEscapeKind::Digit, true};
    case 'D': return std::pair{ClassEscapeKind::Digit, false};
    case 's': return std::pair{ClassEscapeKind::Space, true};
    case 'S': return std::pair{ClassEscapeKind::Space, false};
    case 'w': return std::pair{ClassEscapeKind::Word, true};
    case 'W': return std::pair{ClassEscapeKind::Word, false};
    default: return std::nullopt;
    }
}

void add_class_atom(CodePointSet& set, const ClassAtom& atom) {
    switch (atom.type) {
    case ClassAtom::Type::Point: set.add_one(atom.point); break;
    case ClassAtom::Type::ClassEscape: set.add_set(codepoints_from_class(atom.escape, atom.positive)); break;
    case ClassAtom::Type::Property: {
        CodePointSet p = CodePointSet::from_static(atom.property);
        set.add_set(atom.positive ? std::move(p) : p.inverted());
        break;
    }
    }
}

Result<bool> Parser::try_consume_bracket_class_atom(ClassAtom& atom) {
    // The atom's fields are written where the caller keeps it: a small record built here and
    // copied out would be read back wide right after narrow stores, which stalls.
    auto point = [&atom](std::uint32_t c) {
        atom.type = ClassAtom::Type::Point;
        atom.point = c;
        return true;
    };
    const std::uint32_t c = reader_.peek();
    if (c == END || c == ']') return false;
    reader_.next();
    if (c != '\\') return point(c);
    const std::uint32_t e = reader_.peek();
    if (e == END) return error("Unterminated escape");
    if (e == 'b') {
        reader_.next();
        return point(0x08);
    }
    if (e == '-') {
        reader_.next();
        return point('-');
    }
    if (e == 'c' && !flags_.unicode) {
        const std::uint32_t x = reader_.peek_at(1);
        if (is_ascii_letter(x) || is_digit(x) || x == '_') {
            reader_.pos += 2;
            return point(x & 0x1F);
        }
        return point('\\');  // the `c` is read next as an atom of its own
    }
    if (auto kind = class_escape_kind(e)) {
        reader_.next();
        atom.type = ClassAtom::Type::ClassEscape;
        atom.escape = kind->first;
        atom.positive = kind->second;
        return true;
    }
    if ((e == 'p' || e == 'P') && flags_.unicode) {
        reader_.next();
        TRY(PropertyEscape p, try_consume_unicode_property_escape());
        if (p.is_strings()) return error("Invalid property escape");
        atom.type = ClassAtom::Type::Property;
        atom.positive = e == 'p';
        atom.property = p.lookup.code_points;
        return true;
    }
    TRY(std::uint32_t cp, consume_character_escape());
    return point(cp);
}

namespace {

// The members of a class as it is read. A class may list hundreds of thousands of code points in
// any order, and an interval added to a long list moves the intervals after it: so intervals go
// into the set only while it is short, the rest into a list merged into it in batches. Once the set
// is long, a class escape or property already added is not added again, since each addition goes
// through the whole set.
class ClassMembers {
public:
    explicit ClassMembers(interrupt::Poll* poll) : poll_(poll) {}

    // False when the compile's poll stopped it.
    bool add(codepointset::Interval iv) {
        if (set_.interval_count() < kDirect) [[likely]] {
            set_.add(iv);
            return true;
        }
        return add_aside(iv);
    }
    bool add_atom(const ClassAtom& atom) {
        if (atom.type == ClassAtom::Type::Point) [[likely]]
            return add({atom.point, atom.point});
        add_set(atom);
        return true;
    }
    // The set, complete; false when the compile's poll stopped its last merge.
    bool finish() { return later_.empty() || merge(); }
    CodePointSet& set() { return set_; }

private:
    static constexpr std::size_t kDirect = 64;
    static constexpr std::size_t kMerged = 1 << 16;
    [[gnu::noinline]] bool add_aside(codepointset::Interval iv) {
        later_.push_back(iv);
        // Merged in batches, so that they take bounded memory and each merge (a sort of the batch,
        // a pass over the set, which has at most half a million intervals) is a short piece of
        // work between two asks of the poll.
        if (later_.size() < kMerged) return true;
        return merge();
    }
    [[gnu::noinline]] void add_set(const ClassAtom& atom) {
        const void* table = atom.type == ClassAtom::Type::Property ? static_cast<const void*>(atom.property.data())
                                                                   : &kEscapeTags[static_cast<int>(atom.escape)];
        const Added added{table, atom.positive};
        if (set_.interval_count() >= kDirect) {
            if (std::ranges::find(added_, added) != added_.end()) return;
            added_.push_back(added);
        }
        add_class_atom(set_, atom);
    }
    bool merge() {
        const std::size_t work = later_.size() + set_.interval_count();
        set_.add_many(std::move(later_));  // sorts the list in place and reads it; cleared after
        later_.clear();
        return !(poll_ && poll_->steps(work));
    }
    interrupt::Poll* poll_;
    static constexpr char kEscapeTags[3] = {};  // an address for each class escape kind
    struct Added {
        const void* table;
        bool positive;
        friend bool operator==(const Added&, const Added&) = default;
    };
    CodePointSet set_;
    std::vector<codepointset::Interval> later_;
    std::vector<Added> added_;
};

}  // namespace

Result<ir::Node*> Parser::consume_bracket_class() {
    const bool inverted = reader_.try_consume('^');
    ClassMembers members(poll_);
    ClassAtom first, second;
    while (true) {
        const std::uint32_t c = reader_.peek();
        if (c == END) return error("Unbalanced bracket");
        if (c == ']') {
            reader_.next();
            break;
        }
        if (poll_ && poll_->step()) [[unlikely]]
            return error(INTERRUPTED);
        if (c != '\\') [[likely]] {
            // A plain character, as most atoms are, read here.
            reader_.next();
            first.type = ClassAtom::Type::Point;
            first.point = c;
        } else {
            TRY_VOID(try_consume_bracket_class_atom(first));  // an atom: neither END nor `]` is next
        }
        if (!reader_.try_consume('-')) {
            if (!members.add_atom(first)) return error(INTERRUPTED);
            continue;
        }
        TRY(const bool got_second, try_consume_bracket_class_atom(second));
        if (!got_second) {
            if (!members.add_atom(first) || !members.add({'-', '-'})) return error(INTERRUPTED);
        } else if (first.type == ClassAtom::Type::Point && second.type == ClassAtom::Type::Point) {
            if (first.point > second.point)
                return error("Range values reversed, start char code is greater than end char code.");
            if (!members.add({first.point, second.point})) return error(INTERRUPTED);
        } else {
            if (flags_.unicode) return error("Invalid character range");
            if (!members.add_atom(first) || !members.add({'-', '-'}) || !members.add_atom(second))
                return error(INTERRUPTED);
        }
    }
    if (!members.finish()) return error(INTERRUPTED);
    CodePointSet& set = members.set();
    if (flags_.icase) set = unicode::add_icase_code_points(std::move(set));
    return arena_.make(ir::Bracket{{std::move(set), inverted}});
}

}  // namespace qivra_regex::parse
