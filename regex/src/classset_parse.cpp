// Reading v-mode class sets: operands, the union, intersection and subtraction loops, \q{...}.
#include "pattern_parser.hpp"

namespace qivra_regex::parse {

namespace {

// Escaped as themselves in a class set: ! # % & , - : ; < = > @ ~ and the grave accent.
bool is_reserved_punctuator(std::uint32_t c) {
    switch (c) {
    case '!':
    case '#':
    case '%':
    case '&':
    case ',':
    case '-':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '@':
    case '~':
    case '`': return true;
    default: return false;
    }
}

// Two of these in a row are reserved for future operators.
bool is_double_punctuator_character(std::uint32_t c) {
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '*':
    case '+':
    case ',':
    case '.':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '@':
    case '^':
    case '~':
    case '`': return true;
    default: return false;
    }
}

// Syntax characters that cannot stand for themselves in a class set (brackets included, so that
// a stray `]` after an operator is refused rather than read as a character).
bool is_class_set_syntax_character(std::uint32_t c) {
    switch (c) {
    case '(':
    case ')':
    case '-':
    case '/':
    case '{':
    case '}':
    case '|':
    case '[':
    case ']': return true;
    default: return false;
    }
}

constexpr std::size_t NO_END = static_cast<std::size_t>(-1);

// The position just after the `]` that closes the class whose text starts at `pos` (after its `[`),
// found by bracket depth alone; NO_END when the text ends first.
std::size_t class_set_end(std::span<const std::uint32_t> text, std::size_t pos) {
    for (std::size_t depth = 1; pos < text.size(); ++pos) {
        const std::uint32_t c = text[pos];
        if (c == '\\') {
            ++pos;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']' && --depth == 0) {
            return pos + 1;
        }
    }
    return NO_END;
}

// A class's node, the string list shared: AlternativeStrings, Bracket or Alt of the two.
ir::Node* copy_class_node(ir::Arena& arena, const ir::Node& n) {
    if (n.is<ir::AlternativeStrings>()) return arena.make(ir::AlternativeStrings(n.as<ir::AlternativeStrings>()));
    if (n.is<ir::Bracket>()) return arena.make(ir::Bracket(n.as<ir::Bracket>()));
    const auto& alt = n.as<ir::Alt>();
    return arena.make(ir::Alt{copy_class_node(arena, *alt.left), copy_class_node(arena, *alt.right)});
}

}  // namespace

Result<ir::Node*> Parser::consume_class_set_remembered() {
    const std::size_t start = reader_.pos;
    if (class_memo_ && !class_memo_->empty()) {
        // The text up to the closing bracket, if it is that of a remembered class, parses to the
        // same node: the parse depends only on it, the case flag and the nesting depth.
        const std::size_t end = class_set_end(reader_.text, start);
        if (end != NO_END) {
            auto it = class_memo_->find({reader_.text.subspan(start, end - start), flags_.icase, nesting_});
            if (it != class_memo_->end()) {
                reader_.pos = end;
                return copy_class_node(arena_, *it->second);
            }
        }
    }
    TRY(ir::Node * cls, consume_class_set());
    // The parse changes no node once made, so the class's own node serves as the original.
    if (!cls->is<ir::Bracket>()) {
        if (!class_memo_) class_memo_.emplace();
        class_memo_->emplace(ClassKey{reader_.text.subspan(start, reader_.pos - start), flags_.icase, nesting_}, cls);
    }
    return cls;
}

Result<ir::Node*> Parser::consume_class_set() {
    const bool negate = reader_.try_consume('^');
    TRY(ClassSet set, consume_class_set_expression(negate));
    // A negated class holds only code points; one-code-point strings become code points.
    if (negate && !set.move_single_strings_to_code_points()) return error("Invalid character escape");
    return std::move(set).node(arena_, flags_.icase, negate);
}

// The recursion through nested classes runs consume_class_set_expression ->
// consume_class_set_operand and back; both keep few locals (see consume_disjunction), and what
// follows an operand is handled by class_set_step, which returns before the next operand is read.
Result<ClassSet> Parser::consume_class_set_expression(bool negate) {
    ClassSet set;
    if (reader_.at_end()) return error("Unbalanced class set bracket");
    if (reader_.try_consume(']')) return set;
    ClassSetState state;
    while (true) {
        if (state.mode == ClassSetMode::Union && !state.range_pending) {
            if (reader_.at_end()) return error("Unbalanced class set bracket");
            if (reader_.try_consume(']')) {
                set.settle();
                return set;
            }
        }
        Result<ClassSetOperand> op = consume_class_set_operand(negate);
        if (!op) return std::unexpected(std::move(op.error()));
        Result<bool> done = class_set_step(set, state, std::move(*op));
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) {
            set.settle();
            return set;
        }
    }
}

Result<bool> Parser::class_set_step(ClassSet& set, ClassSetState& state, ClassSetOperand&& op) {
    // An operand may go through the whole set built so far (a subtraction rebuilds its intervals,
    // a character added among them moves those after it): it weighs on the poll by the set's size.
    const auto* single = std::get_if<ClassSetOperand::Single>(&op.v);
    const bool aside = single && (state.range_pending || state.mode == ClassSetMode::First ||
                                  state.mode == ClassSetMode::Union);  // goes to set.later
    const std::size_t weight = aside ? 1 : 1 + (set.code_points.interval_count() + set.strings.list().size()) / 8;
    if (poll_ && poll_->steps(weight)) [[unlikely]]
        return error(INTERRUPTED);
    if (state.range_pending) {
        // The operand after the `-` of a range.
        state.range_pending = false;
        if (!single || single->c < state.range_first) return error("Invalid class set range");
        set.add_later({state.range_first, single->c});
        return false;
    }
    const auto start_range = [&]() -> Result<bool> {
        if (!single) return error("Invalid class set range");
        state.range_pending = true;
        state.range_first = single->c;
        return false;
    };
    const std::uint32_t c = reader_.peek();
    switch (state.mode) {
    case ClassSetMode::First:
        if (c == END) return error("Unbalanced class set bracket");
        state.mode = ClassSetMode::Union;
        if (c == ']') {
            reader_.next();
            set.union_operand(std::move(op));
            return true;
        }
        if ((c == '&' || c == '-') && reader_.peek_at(1) == c) {
            reader_.pos += 2;
            set.union_operand(std::move(op));
            state.mode = c == '&' ? ClassSetMode::Intersection : ClassSetMode::Subtraction;
            return false;
        }
        if (c == '-') {
            reader_.next();
            return start_range();
        }
        set.union_operand(std::move(op));
        if (c == '&') {
            reader_.next();
            set.add_later({'&', '&'});
        }
        return false;
    case ClassSetMode::Union:
        // `&&` and `--` cannot appear here: they reach the character rules and are refused.
        if (reader_.try_consume('-')) return start_range();
        set.union_operand(std::move(op));
        return false;
    case ClassSetMode::Intersection:
    case ClassSetMode::Subtraction: {
        const bool intersection = state.mode == ClassSetMode::Intersection;
        if (intersection) set.intersect_operand(std::move(op));
        else set.subtract_operand(std::move(op));
        const std::uint32_t oper = intersection ? '&' : '-';
        if (c == ']') {
            reader_.next();
            return true;
        }
        if (c == oper) {
            reader_.next();
            if (reader_.try_consume(oper)) return false;
            return error("Unbalanced class set bracket");
        }
        if (c == END) return error("Unbalanced class set bracket");
        return error(intersection ? "Unexpected character in class set intersection"
                                  : "Unexpected character in class set subtraction");
    }
    }
    return false;
}

Result<ClassSetOperand> Parser::consume_class_set_operand(bool negate) {
    if (reader_.peek() != '[') return consume_class_set_leaf_operand(negate);
    TRY_VOID(enter_nesting());
    reader_.next();
    const bool nested_negate = reader_.try_consume('^');
    Result<ClassSet> nested = consume_class_set_expression(nested_negate);
    if (!nested) return std::unexpected(std::move(nested.error()));
    return finish_nested_class_set(std::move(*nested), nested_negate);
}

Result<ClassSetOperand> Parser::finish_nested_class_set(ClassSet&& nested, bool negate) {
    if (negate) {
        if (!nested.move_single_strings_to_code_points()) return error("Invalid character escape");
        nested.code_points = nested.code_points.inverted();
    }
    leave_nesting();
    return ClassSetOperand::nested(std::move(nested));
}

Result<ClassSetOperand> Parser::consume_class_set_leaf_operand(bool negate) {
    const std::uint32_t c = reader_.peek();
    if (c == END) return error("Empty class set operand");
    if (c != '\\') {
        TRY(std::uint32_t cp, consume_class_set_character());
        return ClassSetOperand::single(cp);
    }
    reader_.next();
    const std::uint32_t e = reader_.peek();
    if (e == END) return error("Incomplete class set escape");
    if (is_reserved_punctuator(e) || e == 'b') {
        reader_.next();
        return ClassSetOperand::single(e);
    }
    if (auto kind = class_escape_kind(e)) {
        reader_.next();
        return ClassSetOperand::set(codepoints_from_class(kind->first, kind->second));
    }
    if (e == 'p' || e == 'P') {
        reader_.next();
        TRY(PropertyEscape p, try_consume_unicode_property_escape());
        if (p.is_strings()) {
            if (e == 'P' || negate) return error("Invalid character escape");
            return ClassSetOperand::strings(ClassSetAlternativeStrings(p.strings()));
        }
        return ClassSetOperand::set(e == 'P' ? p.code_points().inverted() : p.code_points());
    }
    if (e == 'q') {
        reader_.next();
        if (!reader_.try_consume('{')) return error("Invalid class set escape: expected {");
        TRY(ClassSetAlternativeStrings strings, consume_class_string_disjunction());
        return ClassSetOperand::strings(std::move(strings));
    }
    TRY(std::uint32_t cp, consume_character_escape());
    return ClassSetOperand::single(cp);
}

Result<ClassSetAlternativeStrings> Parser::consume_class_string_disjunction() {
    // A long list goes into the set of strings (which drops repeats) a batch at a time, each
    // batch weighed on the poll; a short one, as most are, in one go at the end.
    constexpr std::size_t kBatch = 4096;
    ir::StringList out;
    ClassSetAlternativeStrings batched;
    CodePointString current;
    while (true) {
        const std::uint32_t c = reader_.peek();
        if (c == END) return error("Unbalanced class set string disjunction");
        if (c == '}' || c == '|') {
            reader_.next();
            if (!current.empty()) out.push_back(std::move(current));  // empty alternatives are left out
            current.clear();
            if (c == '}' && batched.empty()) return ClassSetAlternativeStrings(std::move(out));
            if (c == '}' || out.size() == kBatch) {
                if (poll_ && poll_->steps(out.size())) [[unlikely]]
                    return error(INTERRUPTED);
                batched.add(ClassSetAlternativeStrings(std::move(out)));
                out.clear();
            }
            if (c == '}') return batched;
            continue;
        }
        if (poll_ && poll_->step()) [[unlikely]]
            return error(INTERRUPTED);
        TRY(std::uint32_t cp, consume_class_set_character());
        current.push_back(cp);
    }
}

Result<std::uint32_t> Parser::consume_class_set_character() {
    const std::uint32_t c = reader_.next();
    if (c == END) return error("Incomplete class set character");
    if (is_class_set_syntax_character(c)) return error("Invalid class set character");
    if (is_double_punctuator_character(c)) {
        if (is_double_punctuator_character(reader_.peek())) return error("Invalid class set character");
        return c;
    }
    if (c != '\\') return c;
    const std::uint32_t e = reader_.peek();
    if (e == END) return error("Incomplete class set escape");
    if (is_reserved_punctuator(e) || e == 'b') {
        reader_.next();
        return e;
    }
    return consume_character_escape();
}

}  // namespace qivra_regex::parse
