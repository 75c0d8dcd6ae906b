// The parser's entry and its grammar of alternatives, terms, groups and quantifiers.
#include <algorithm>
#include <iterator>

#include "pattern_parser.hpp"
#include "thread_state.hpp"
#include "utf8.hpp"

namespace qivra_regex::parse {

using ir::Node;

Node make_cat(ir::Arena& arena, std::vector<Node>&& nodes) {
    if (nodes.empty()) return ir::Empty{};
    if (nodes.size() == 1) return std::move(nodes.front());
    ir::NodeList list = arena.list(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) list.ptr(i) = arena.box(std::move(nodes[i]));
    return ir::Cat{list};
}

Node make_alt(ir::Arena& arena, std::vector<Node>&& nodes) {
    if (nodes.empty()) return ir::Empty{};
    Node acc = std::move(nodes.back());
    for (std::size_t i = nodes.size() - 1; i-- > 0;)
        acc = ir::Alt{arena.box(std::move(nodes[i])), arena.box(std::move(acc))};
    return acc;
}

namespace {

// The term and alternative stacks of the last parse on this thread, kept empty for the next one
// so that a parse allocates neither; large ones are let go rather than held for good.
struct ScratchStacks {
    std::vector<Node*> nodes;
    std::vector<Node*> alternatives;
};
constinit thread_local ThreadState<ScratchStacks> thread_scratch;
constexpr std::size_t SCRATCH_KEPT = 64;

}  // namespace

std::expected<ParsedPattern, Error> parse_pattern(std::span<const std::uint32_t> pattern, flags::Flags flags,
                                                  interrupt::Poll* poll) {
    Parser parser(pattern, flags, poll);
    ScratchStacks& scratch = thread_scratch.get();
    parser.lend_stacks(std::move(scratch.nodes), std::move(scratch.alternatives));
    std::expected<ParsedPattern, Error> out = parser.parse();
    parser.return_stacks(scratch.nodes, scratch.alternatives);
    return out;
}

void Parser::lend_stacks(std::vector<Node*>&& nodes, std::vector<Node*>&& alternatives) {
    nodes_ = std::move(nodes);
    alternatives_ = std::move(alternatives);
}

void Parser::return_stacks(std::vector<Node*>& nodes, std::vector<Node*>& alternatives) {
    // Both stacks hold nodes only on an error path; the arena frees those.
    nodes_.clear();
    alternatives_.clear();
    if (nodes_.capacity() <= SCRATCH_KEPT) nodes = std::move(nodes_);
    if (alternatives_.capacity() <= SCRATCH_KEPT) alternatives = std::move(alternatives_);
}

std::expected<ParsedPattern, Error> Parser::parse() {
    auto refused = [this](Fail f) {
        return std::unexpected(Error{f.text ? std::string(f.text) : std::move(failure_text_)});
    };
    Result<PrescanResult> pre = prescan(reader_.text, flags_.unicode_sets, poll_);
    if (!pre) return refused(pre.error());
    name_table_ = std::move(pre->names);
    groups_in_pattern_ = pre->groups_in_pattern;
    reader_.pos = 0;
    loops_seen_ = 0;
    nesting_ = 0;
    groups_opened_ = 0;
    saw_lookbehind_ = false;
    // Enough for typical patterns at once, rather than growing through 1, 2, 4, ...
    nodes_.reserve(16);
    alternatives_.reserve(8);

    Result<Node*> body = consume_disjunction();
    if (!body) return refused(body.error());
    if (!reader_.at_end()) {
        // The term loop stops only at `)`, `|` and the end, and `|` belongs to the disjunction.
        const std::uint32_t c = reader_.peek();
        if (c == ')') return refused(Fail{"Unbalanced parenthesis"});
        std::string text = "Unexpected char: ";
        append_utf8(text, c);
        return std::unexpected(Error{std::move(text)});
    }
    // Built where the caller receives it: the only return after this point returns `out`.
    std::expected<ParsedPattern, Error> out(std::in_place);
    Node* const root[] = {*body, arena_.make(ir::Goal{})};
    out->root.v.emplace<ir::Cat>(ir::Cat{arena_.list(root)});
    out->arena = std::move(arena_);
    out->flags = flags_;
    out->saw_lookbehind = saw_lookbehind_;
    return out;
}

Result<void> Parser::enter_nesting() {
    if (++nesting_ > 256) return error("Regular expression is too deeply nested");
    return {};
}

// The recursion through nested groups runs consume_disjunction -> consume_term -> consume_group
// and back; these three keep only a few small locals so that 256 levels fit in 1 MiB of stack,
// also in instrumented builds. Everything else happens in helpers that return before recursing.
Result<Node*> Parser::consume_disjunction() {
    TRY_VOID(enter_nesting());
    // Alternatives and terms collect on stacks shared by all levels (nested groups push above and
    // pop back before returning), so a parse reuses the same two buffers throughout.
    const std::size_t base = alternatives_.size();
    do {
        Result<Node*> term = consume_term();
        if (!term) return std::unexpected(std::move(term.error()));
        alternatives_.push_back(*term);
    } while (reader_.try_consume('|'));
    leave_nesting();
    return take_alt(base);
}

Result<Node*> Parser::consume_term() {
    const std::size_t base = nodes_.size();
    while (true) {
        const std::uint32_t c = reader_.peek();
        if (c == END || c == ')' || c == '|') return take_cat(base);
        if (poll_ && poll_->step()) [[unlikely]]
            return error(INTERRUPTED);
        TermStart start{nodes_.size(), groups_opened_};
        Result<bool> allowed = c == '(' ? consume_group(nodes_) : consume_atom(nodes_, start.nodes);
        if (!allowed) return std::unexpected(std::move(allowed.error()));
        // Most atoms have no quantifier: skip the call and its result object.
        const std::uint32_t q = reader_.peek();
        if (q != '*' && q != '+' && q != '?' && q != '{') continue;
        Result<void> quantified = consume_quantifier_into(nodes_, start, *allowed);
        if (!quantified) return std::unexpected(std::move(quantified.error()));
    }
}

Node* Parser::take_cat(std::size_t base) {
    Node* out;
    const std::size_t n = nodes_.size() - base;
    if (n == 1) out = nodes_.back();
    else if (n == 0) out = arena_.make(ir::Empty{});
    else out = arena_.make(ir::Cat{arena_.list(std::span<Node* const>(nodes_).subspan(base))});
    nodes_.resize(base);
    return out;
}

Node* Parser::take_alt(std::size_t base) {
    Node* acc = alternatives_.back();
    for (std::size_t i = alternatives_.size() - 1; i-- > base;) acc = arena_.make(ir::Alt{alternatives_[i], acc});
    alternatives_.resize(base);
    return acc;
}

Result<bool> Parser::consume_group(std::vector<Node*>& out) {
    Result<GroupOpening> opening = open_group();
    if (!opening) return std::unexpected(std::move(opening.error()));
    Result<Node*> contents = consume_disjunction();
    if (!contents) return std::unexpected(std::move(contents.error()));
    return close_group(out, *opening, *contents);
}

namespace {

// Appends the node of a literal character.
void emplace_literal(ir::Arena& arena, std::vector<Node*>& out, std::uint32_t c, const flags::Flags& flags) {
    if (!flags.icase) {
        out.push_back(arena.make(ir::Char{c}));
        return;
    }
    const unicode::CaseVariants v = unicode::expand_code_point(c, true, flags.unicode);
    if (v.size == 1) {
        out.push_back(arena.make(ir::Char{v.cps[0]}));
        return;
    }
    ir::CharSet set;
    set.chars = v.cps;
    set.size = v.size;
    out.push_back(arena.make(set));
}

std::uint64_t decimal_integer(Reader& reader) {
    std::uint64_t n = 0;
    constexpr std::uint64_t MAX = ~std::uint64_t{0};
    while (is_digit(reader.peek())) {
        const std::uint64_t d = reader.next() - '0';
        n = n > (MAX - d) / 10 ? MAX : n * 10 + d;
    }
    return n;
}

std::optional<ir::Quantifier> braced_quantifier(Reader& reader) {
    Reader r = reader;
    if (!r.try_consume('{') || !is_digit(r.peek())) return std::nullopt;
    ir::Quantifier q;
    q.min = decimal_integer(r);
    if (r.try_consume(',')) {
        if (is_digit(r.peek())) q.max = decimal_integer(r);
    } else {
        q.max = q.min;
    }
    if (!r.try_consume('}')) return std::nullopt;
    reader = r;
    return q;
}

// Atoms other than groups; kept out of consume_term so that the frames on the recursion through
// nested groups stay small. Returns whether a quantifier may follow.
[[gnu::noinline]] Result<bool> consume_simple_atom(Reader& reader, const flags::Flags& flags, ir::Arena& arena,
                                                   std::vector<Node*>& out) {
    const std::uint32_t c = reader.peek();
    switch (c) {
    case '^':
    case '$':
        reader.next();
        out.push_back(arena.make(
            ir::Anchor{c == '^' ? ir::AnchorType::StartOfLine : ir::AnchorType::EndOfLine, flags.multiline}));
        return false;
    case '.':
        reader.next();
        if (flags.dot_all) out.push_back(arena.make(ir::MatchAny{}));
        else out.push_back(arena.make(ir::MatchAnyExceptLineTerminator{}));
        return true;
    case '*':
    case '+':
    case '?': return error("Invalid atom character");
    case ']':
    case '}':
        if (flags.unicode) return error("Invalid atom character");
        break;
    case '{':
        if (flags.unicode) return error("Invalid atom character");
        if (braced_quantifier(reader)) return error("Invalid braced quantifier");
        break;
    default: break;
    }
    reader.next();
    emplace_literal(arena, out, c, flags);
    return true;
}

}  // namespace

void Parser::push_char(std::vector<Node*>& out, std::uint32_t c) { emplace_literal(arena_, out, c, flags_); }

std::uint64_t Parser::consume_decimal_integer_literal() { return decimal_integer(reader_); }

std::optional<ir::Quantifier> Parser::try_consume_braced_quantifier() { return braced_quantifier(reader_); }

Result<bool> Parser::consume_atom(std::vector<Node*>& out, std::size_t& start) {
    const std::uint32_t c = reader_.peek();
    if (c == '\\') return consume_atom_escape(out, start);
    if (c != '[') return consume_simple_atom(reader_, flags_, arena_, out);
    reader_.next();
    TRY(Node * cls, flags_.unicode_sets ? consume_class_set_remembered() : consume_bracket_class());
    out.push_back(cls);
    return true;
}

Result<void> Parser::consume_quantifier_into(std::vector<Node*>& result, TermStart start, bool allowed) {
    // Built in place: no optional or expected around the quantifier on the way.
    ir::Quantifier quant;
    switch (reader_.peek()) {
    case '*': reader_.next(); break;
    case '+':
        quant.min = 1;
        reader_.next();
        break;
    case '?':
        quant.max = 1;
        reader_.next();
        break;
    case '{': {
        std::optional<ir::Quantifier> braced = try_consume_braced_quantifier();
        if (!braced) {
            if (flags_.unicode) return error("Invalid quantifier");
            return {};
        }
        quant = *braced;
        break;
    }
    default: return {};
    }
    if (reader_.try_consume('?')) quant.greedy = false;
    if (!allowed) return error("Quantifier not allowed here");
    if (quant.max && *quant.max < quant.min) return error("Invalid quantifier");
    if (loops_seen_ > 65534) return error("Loop count limit exceeded");
    ++loops_seen_;
    ir::NodeBox loopee;
    if (result.size() - start.nodes == 1) {
        loopee = result.back();
        result.pop_back();
    } else {
        loopee = take_cat(start.nodes);
    }
    // Filled in place, field by field: a Loop built on the stack and then copied is read back
    // wide right after narrow stores, which stalls the store forwarding.
    Node* node = arena_.make(ir::Loop{});
    ir::Loop& lp = node->as<ir::Loop>();
    lp.loopee = loopee;
    lp.quant.min = quant.min;
    lp.quant.max = quant.max;
    lp.quant.greedy = quant.greedy;
    lp.enclosed_groups.start = start.groups;
    lp.enclosed_groups.end = groups_opened_;
    result.push_back(node);
    return {};
}

Result<Parser::GroupOpening> Parser::open_group() {
    GroupOpening g;
    g.saved = flags_;
    g.first_group = groups_opened_;
    if (reader_.try_consume_str("(?=")) {
        g.kind = GroupKind::Lookaround;
    } else if (reader_.try_consume_str("(?!")) {
        g.kind = GroupKind::Lookaround;
        g.negate = true;
    } else if (reader_.try_consume_str("(?<=")) {
        g.kind = GroupKind::Lookaround;
        g.backwards = true;
    } else if (reader_.try_consume_str("(?<!")) {
        g.kind = GroupKind::Lookaround;
        g.negate = g.backwards = true;
    } else if (reader_.try_consume_str("(?:")) {
        g.kind = GroupKind::NonCapturing;
    } else if (reader_.peek_at(1) == '?' && reader_.peek_at(2) != END && reader_.peek_at(2) != '<') {
        g.kind = GroupKind::Modifiers;
        TRY_VOID(consume_modifiers());
    } else {
        reader_.next();  // (
        if (groups_opened_ == 65535) return error("Capture group count limit exceeded");
        g.kind = GroupKind::Capturing;
        ++groups_opened_;
        if (reader_.try_consume('?')) {
            std::optional<std::string> name = try_consume_named_capture_group_name(reader_);
            if (!name) return error("Invalid token at named capture group identifier");
            open_names_.push_back(std::move(*name));
            g.named = true;
        }
    }
    if (g.backwards) saw_lookbehind_ = true;
    return g;
}

Result<bool> Parser::close_group(std::vector<Node*>& out, const GroupOpening& g, Node* contents) {
    if (!reader_.try_consume(')')) return error("Unbalanced parenthesis");
    switch (g.kind) {
    case GroupKind::Lookaround:
        out.push_back(
            arena_.make(ir::LookaroundAssertion{contents, g.negate, g.backwards, {g.first_group, groups_opened_}}));
        // Quantified lookaheads are a legacy form; lookbehinds never take a quantifier.
        return !g.backwards && !flags_.unicode;
    case GroupKind::Modifiers:
        flags_.icase = g.saved.icase;
        flags_.multiline = g.saved.multiline;
        flags_.dot_all = g.saved.dot_all;
        [[fallthrough]];
    case GroupKind::NonCapturing: out.push_back(contents); return true;
    case GroupKind::Capturing: {
        std::optional<std::string> name;
        if (g.named) {
            name = std::move(open_names_.back());
            open_names_.pop_back();
        }
        out.push_back(arena_.make(ir::CaptureGroup{contents, g.first_group, std::move(name)}));
        return true;
    }
    }
    return true;
}

Result<void> Parser::consume_modifiers() {
    // (?ims-ims: on a copy of the reader, adopted only when the list is valid; the flags hold
    // until close_group puts the saved ones back.
    Reader r = reader_;
    r.pos += 2;
    enum : signed char { UNSET = -1 };
    signed char slots[3] = {UNSET, UNSET, UNSET};  // i, m, s: 1 on, 0 off
    bool dash = false, letter = false;
    while (true) {
        const std::uint32_t c = r.next();
        int slot = c == 'i' ? 0 : c == 'm' ? 1 : c == 's' ? 2 : -1;
        if (slot >= 0) {
            if (slots[slot] != UNSET) return error("Invalid group modifier");
            slots[slot] = dash ? 0 : 1;
            letter = true;
        } else if (c == '-') {
            if (dash) return error("Invalid group modifier");
            dash = true;
        } else if (c == ':' && letter) {
            break;
        } else {
            return error("Invalid group modifier");
        }
    }
    reader_ = r;
    if (slots[0] != UNSET) flags_.icase = slots[0] == 1;
    if (slots[1] != UNSET) flags_.multiline = slots[1] == 1;
    if (slots[2] != UNSET) flags_.dot_all = slots[2] == 1;
    return {};
}

}  // namespace qivra_regex::parse
