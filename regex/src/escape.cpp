// Escapes: atom escapes, back-references, character escapes, \u sequences, group names, \p{...}.
#include <algorithm>
#include <mutex>

#include "pattern_parser.hpp"
#include "utf8.hpp"

namespace qivra_regex::parse {

using ir::Node;

namespace {

// The characters that may follow a backslash as themselves in unicode mode. Others without a
// meaning of their own, such as `-`, are an error there.
bool is_syntax_character(std::uint32_t c) {
    switch (c) {
    case '^':
    case '$':
    case '\\':
    case '.':
    case '*':
    case '+':
    case '?':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '|':
    case '/': return true;
    default: return false;
    }
}

bool is_surrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Exactly four hexadecimal digits ahead (no sign), read; nothing read otherwise.
std::optional<std::uint32_t> four_hex_digits(Reader& r) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        // Digits are only peeked at until all four are known to be good, which is what leaves the
        // reader untouched on failure.
        const int h = hex_value(r.peek_at(k));
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(h);
    }
    r.pos += 4;
    return v;
}

}  // namespace

std::optional<std::uint32_t> try_escape_unicode_sequence(Reader& r) {
    const std::size_t saved = r.pos;
    if (r.try_consume('{')) {
        std::uint32_t v = 0;
        std::size_t digits = 0;
        while (r.peek() != '}') {
            // The limit is tested at each digit, so `v` is at most 0x10FFFF before it is
            // multiplied and the result fits in 32 bits however many digits follow.
            const int h = hex_value(r.peek());
            // No sign, no other character, nothing above U+10FFFF (leading zeros are fine).
            if (h < 0 || (v = v * 16 + static_cast<std::uint32_t>(h)) > 0x10FFFF) {
                r.pos = saved;
                return std::nullopt;
            }
            r.next();
            ++digits;
        }
        if (digits == 0) {
            r.pos = saved;
            return std::nullopt;
        }
        r.next();  // }
        return v;
    }
    std::optional<std::uint32_t> v = four_hex_digits(r);
    if (!v) return std::nullopt;
    if (*v >= 0xD800 && *v <= 0xDBFF) {
        Reader ahead = r;
        if (ahead.try_consume('\\') && ahead.try_consume('u')) {
            std::optional<std::uint32_t> low = four_hex_digits(ahead);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                r = ahead;
                return 0x10000 + ((*v & 0x3FF) << 10) + (*low & 0x3FF);
            }
        }
    }
    return v;
}

// Reads `<name>` and returns the name in UTF-8. With no `<` nothing is read; if the name is bad,
// the reader is left just after the `<`, not before it.
std::optional<std::string> try_consume_named_capture_group_name(Reader& r) {
    if (!r.try_consume('<')) return std::nullopt;
    const std::size_t saved = r.pos;
    std::string name;
    for (bool first = true;; first = false) {
        std::uint32_t c = r.next();
        if (c == '>' && !first) return name;
        bool ok = c != END;
        if (ok && c == '\\') {
            std::optional<std::uint32_t> seq;
            if (r.try_consume('u')) seq = try_escape_unicode_sequence(r);
            ok = seq && !is_surrogate(*seq);
            if (ok) c = *seq;
        }
        // ASCII: ID_Start is the letters, ID_Continue adds the digits and `_` (fixed in Unicode).
        if (c < 0x80) ok = ok && (c == '$' || c == '_' || is_ascii_letter(c) || (!first && is_digit(c)));
        else ok = ok && (first ? unicode::is_id_start(c) : (c == 0x200C || c == 0x200D || unicode::is_id_continue(c)));
        if (!ok) {
            r.pos = saved;
            return std::nullopt;
        }
        append_utf8(name, c);
    }
}

// Called with the reader just after the backslash; returns the code point the escape stands for.
// In unicode mode a malformed or unknown escape is an error, while otherwise it mostly falls back
// to the character itself.
Result<std::uint32_t> Parser::consume_character_escape() {
    const bool u = flags_.unicode;
    const std::uint32_t c = reader_.next();
    switch (c) {
    case END: return error("Incomplete escape");
    case 't': return 0x09;
    case 'n': return 0x0A;
    case 'v': return 0x0B;
    case 'f': return 0x0C;
    case 'r': return 0x0D;
    case 'c':
        // Keeps the low five bits, so `\cJ` and `\cj` (0x4A and 0x6A) both give 0x0A.
        if (is_ascii_letter(reader_.peek())) return reader_.next() & 0x1F;
        return error("Invalid character escape");
    case 'x': {
        // Both digits are peeked at before either is consumed, so outside unicode mode `\x4g`
        // yields a literal `x` with `4g` still to be read.
        const int h1 = hex_value(reader_.peek_at(0)), h2 = hex_value(reader_.peek_at(1));
        if (h1 >= 0 && h2 >= 0) {
            reader_.pos += 2;
            return static_cast<std::uint32_t>(h1 * 16 + h2);
        }
        if (u) return error("Invalid character escape");
        return 'x';
    }
    case 'u':
        if (std::optional<std::uint32_t> v = try_escape_unicode_sequence(reader_)) return *v;
        if (u) return error("Invalid unicode escape");
        return 'u';
    case '0':
        // `\0` is the null character only when no digit follows. Outside unicode mode `\08` is
        // also that character, with the `8` left unread, while `\01` goes on to the octal case.
        if (!is_digit(reader_.peek())) return 0;
        if (u) return error("Invalid character escape");
        if (reader_.peek() >= '8') return 0;
        [[fallthrough]];
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
        if (u) return error("Invalid character escape");
        // Legacy octal: up to three digits starting 0-3, up to two starting 4-7.
        std::uint32_t v = c - '0';
        // Keeps the value at or below 255: `\377` reads 3, then 3 * 8 + 7 = 31, then 31 * 8 + 7 =
        // 255. `\477` stops after two digits at 39 and leaves the last `7` as a literal.
        const int more = v <= 3 ? 2 : 1;
        for (int k = 0; k < more && reader_.peek() >= '0' && reader_.peek() <= '7'; ++k)
            v = v * 8 + (reader_.next() - '0');
        return v;
    }
    case '8':
    case '9':
        if (u) return error("Invalid character escape");
        return c;
    default:
        // Outside unicode mode this is also where `\p`, and `\k` in a pattern without named
        // groups, end up as plain letters.
        if (is_syntax_character(c) || !u) return c;
        return error("Invalid character escape");
    }
}

// Called with the reader just after the `p` or `P`. Accepts `{name}` or `{key=value}`; the lookup
// is handed the kind that the key chose, or Lone without a key.
Result<PropertyEscape> Parser::try_consume_unicode_property_escape() {
    if (!reader_.try_consume('{')) return error("Invalid character at property escape start");
    // Every known name is short; a longer one can only fail, after the rest is checked.
    char buf[64];
    std::size_t len = 0;
    bool too_long = false, keyed = false;
    unicode::PropertyKind kind = unicode::PropertyKind::Lone;
    while (true) {
        const std::uint32_t c = reader_.next();
        if (c == '}') break;
        if (is_ascii_letter(c) || is_digit(c) || c == '_') {
            if (len < sizeof buf) buf[len++] = static_cast<char>(c);
            else too_long = true;
        } else if (c == '=' && !keyed && !too_long) {
            // The buffer serves twice: for `{sc=Greek}` it holds `sc` until the `=`, then `len`
            // goes back to 0 and `Greek` overwrites it. `key` points into the buffer, so it has to
            // be compared before that. A second `=` is refused.
            const std::string_view key(buf, len);
            if (key == "General_Category" || key == "gc") kind = unicode::PropertyKind::GeneralCategory;
            else if (key == "Script" || key == "sc") kind = unicode::PropertyKind::Script;
            else if (key == "Script_Extensions" || key == "scx") kind = unicode::PropertyKind::ScriptExtensions;
            else return error("Invalid property name");
            keyed = true;
            len = 0;
        } else {
            return error("Invalid property name");
        }
    }
    if (too_long) return error("Invalid property name");
    PropertyEscape p{unicode::unicode_property_from_str({buf, len}, kind, flags_.unicode_sets)};
    if (p.lookup.kind == unicode::PropertyLookup::Kind::NotFound) return error("Invalid property name");
    return p;
}

// Each string property's list is built once per process, on first use, and then shared by all
// patterns that name it. The slot is found by the place of the sequences in the common table.
std::shared_ptr<const ir::StringList> PropertyEscape::strings() const {
    namespace ut = unicodetables;
    static std::once_flag built[ut::STRING_PROPERTY_COUNT];
    static std::shared_ptr<const ir::StringList> lists[ut::STRING_PROPERTY_COUNT];
    // This is valid only while `lookup.sequences` is a view into EMOJI_SEQUENCES, since it
    // subtracts pointers into that array.
    const auto start = static_cast<std::uint32_t>(lookup.sequences.data() - ut::EMOJI_SEQUENCES);
    std::size_t k = 0;
    while (k + 1 < ut::STRING_PROPERTY_COUNT &&
           (ut::STRING_TABLES[k].start != start || ut::STRING_TABLES[k].count != lookup.sequences.size()))
        ++k;
    // One flag per slot, so building one list does not hold up another. call_once also makes the
    // finished list visible to threads that did not build it, which is why the read below needs no
    // lock.
    std::call_once(built[k], [&] {
        ir::StringList out;
        out.reserve(lookup.sequences.size());
        for (const auto& s : lookup.sequences) {
            auto cps = unicode::sequence_code_points(s);
            out.emplace_back(cps.begin(), cps.end());
        }
        // Longer strings come first because the emitter keeps this order for its alternatives: a
        // string that is a prefix of a longer one must not be tried ahead of it.
        std::stable_sort(out.begin(), out.end(),
                         [](const CodePointString& a, const CodePointString& b) { return a.size() > b.size(); });
        lists[k] = std::make_shared<const ir::StringList>(std::move(out));
    });
    return lists[k];
}

Node* Parser::class_escape_node(ClassEscapeKind kind, bool positive) {
    // Case closure before inversion, unlike in a classic class.
    codepointset::CodePointSet set =
        flags_.icase ? codepoints_from_class_icase(kind) : codepoints_from_class_positive(kind);
    if (!positive) set = set.inverted();
    // The set is already the complement when one is wanted, so the bracket's own invert flag stays
    // false.
    return arena_.make(ir::Bracket{{std::move(set), false}});
}

Result<Node*> Parser::property_atom_node(bool negate) {
    TRY(PropertyEscape p, try_consume_unicode_property_escape());
    if (p.is_strings()) {
        // A property of strings has no complement as a set of code points, so `\P` is refused for
        // it.
        if (negate) return error("Invalid character escape");
        return arena_.make(ir::AlternativeStrings{p.strings(), flags_.icase});
    }
    codepointset::CodePointSet set = p.code_points();
    if (!flags_.icase) return arena_.make(ir::Bracket{{std::move(set), negate}});
    // Here the inversion comes before the case closure, the reverse of class_escape_node. `\P{Lu}`
    // with icase thus starts from a set that holds `a`, and the closure adds `A`, so it matches
    // both.
    if (negate) set = set.inverted();
    return arena_.make(ir::Bracket{{unicode::add_icase_code_points(std::move(set)), false}});
}

// Called with the reader on the backslash. The nodes of the atom are appended to `out`; `start` is
// where a following quantifier begins to apply, and is moved only when one escape yields two
// atoms.
Result<bool> Parser::consume_atom_escape(std::vector<Node*>& out, std::size_t& start) {
    reader_.next();  // the backslash
    const std::uint32_t c = reader_.peek();
    if (c == END) return error("Incomplete escape");
    if (c == 'b' || c == 'B') {
        reader_.next();
        out.push_back(arena_.make(ir::WordBoundary{c == 'B', flags_.unicode && flags_.icase}));
        return true;
    }
    if (auto kind = class_escape_kind(c)) {
        reader_.next();
        out.push_back(class_escape_node(kind->first, kind->second));
        return true;
    }
    if ((c == 'p' || c == 'P') && (flags_.unicode || flags_.unicode_sets)) {
        reader_.next();
        TRY(Node * node, property_atom_node(c == 'P'));
        out.push_back(node);
        return true;
    }
    // Any named group in the pattern turns `\k` into a reference, even one that comes later, so
    // the name table has to be complete before atoms are parsed.
    if (c == 'k' && (flags_.unicode || !name_table_.empty())) {
        reader_.next();
        TRY(Node * node, consume_named_backreference());
        out.push_back(node);
        return true;
    }
    // The whole decimal number is tried as a group number first. With one group and no unicode
    // mode, `\12` is out of range, the reader goes back, and the octal case gives 1 * 8 + 2 = 10,
    // a line feed.
    if (c >= '1' && c <= '9') {
        const std::size_t saved = reader_.pos;
        const std::uint64_t n = consume_decimal_integer_literal();
        if (n <= groups_in_pattern_) {
            out.push_back(arena_.make(ir::BackRef{
                std::make_shared<const std::vector<std::uint32_t>>(1, static_cast<std::uint32_t>(n)), flags_.icase}));
            return true;
        }
        if (flags_.unicode) return error("Invalid character escape");
        reader_.pos = saved;  // a legacy octal escape or the digit itself
    }
    if (c == 'c' && !flags_.unicode) {
        // The `c` has only been peeked at, so the letter is one further on, and both are skipped
        // together below.
        const std::uint32_t letter = reader_.peek_at(1);
        if (is_ascii_letter(letter)) {
            reader_.pos += 2;
            push_char(out, letter & 0x1F);
            return true;
        }
        // The backslash and the `c` are literals; a quantifier applies to the `c` alone.
        reader_.next();
        push_char(out, '\\');
        // Set between the two pushes: in `\c*` the star then repeats only the `c`, and the
        // backslash is matched once.
        start = out.size();
        push_char(out, 'c');
        return true;
    }
    TRY(std::uint32_t cp, consume_character_escape());
    push_char(out, cp);
    return true;
}

// Called with the reader just after the `k`.
Result<Node*> Parser::consume_named_backreference() {
    std::optional<std::string> name = try_consume_named_capture_group_name(reader_);
    if (!name) return error("Invalid named backreference syntax");
    // One reference over every group of the name: the matcher takes the one that took part. The
    // list is made once per name and shared, so references to a name that many groups bear cost
    // no more than other references.
    const std::size_t first = name_table_.first(*name);
    // `first` gives a position in the table even for an unknown name, so the entry found there has
    // to be compared as well.
    if (first == name_table_.entries.size() || name_table_.entries[first].first != *name) {
        failure_text_ = "Backreference to invalid named capture group: " + *name;
        // The message contains the name and so cannot be a fixed string; it travels in
        // failure_text_ and the error itself carries none.
        return error(nullptr);
    }
    // One slot per table entry, though only the slot of a name's first entry is used. The table
    // must not change after this, or the indices would no longer fit.
    if (named_refs_.empty()) named_refs_.resize(name_table_.entries.size());
    std::shared_ptr<const std::vector<std::uint32_t>>& groups = named_refs_[first];
    if (!groups) {
        std::vector<std::uint32_t> list;
        // The table counts groups from 0 and back-references from 1. The emitter needs this list
        // ascending, as it searches it by halves and takes its last number as the highest.
        for (const auto& e : name_table_.find(*name)) list.push_back(e.second + 1);
        groups = std::make_shared<const std::vector<std::uint32_t>>(std::move(list));
    }
    // Handing out the same pointer each time matters beyond memory: the emitter recognizes a list
    // it has already stored by its address.
    return arena_.make(ir::BackRef{groups, flags_.icase});
}

}  // namespace qivra_regex::parse
