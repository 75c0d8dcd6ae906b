// The constructs of the language: what each symbol builds in prefix position (at the start of an
// expression) and in infix position (after a left operand).
//
// After a closing ")", "]" or "}" and after the closing "|" of a transform the next token is scanned
// with regular expressions off (a "/" there divides); after every other separator and after every
// infix operator an operand is expected, so a "/" there opens a regular expression.
#include <algorithm>

#include "syntax/parser.hpp"
#include "syntax/signature.hpp"

namespace qivra_core::parser {

namespace {

// Used for infix operators, array ranges, predicates and `@`/`#` bindings alike. `op` is the row
// number in `ops::kSymbols`, which is how the node remembers which symbol made it. `offset` is the
// end of the operator symbol, not of the node, and the left operand is child 0.
RawPtr binary(std::uint8_t op, RawPtr lhs, RawPtr rhs, ast::Span span, std::uint64_t offset) {
    RawPtr n = Raw::make(RawKind::Binary, span, offset);
    n->op = op;
    n->children.reserve(2);
    n->children.push_back(std::move(lhs));
    n->children.push_back(std::move(rhs));
    return n;
}

}  // namespace

// Runs after `expression_loop` has already advanced past `t`, so `current` is the symbol that
// follows it. Constructs that read further parts therefore start directly at `current`, while
// errors about the first symbol must use `t`.
Result<RawPtr> Parser::prefix(Taken& t) {
    const std::uint64_t start = t.span.start;
    const std::uint64_t offset = t.span.end;
    // `span_from` ends at the last consumed symbol, which for a leaf is `t` itself. The text is
    // moved out of `t`, so a path that calls this must not read `t.text` afterwards.
    const auto leaf = [&](RawKind kind) {
        RawPtr n = Raw::make(kind, span_from(start), offset);
        n->text = std::move(t.text);
        return n;
    };
    switch (t.kind) {
        case SymKind::Name: return leaf(RawKind::Name);
        case SymKind::Variable: return leaf(RawKind::Variable);
        case SymKind::Str: return leaf(RawKind::String);
        case SymKind::Num: {
            RawPtr n = Raw::make(RawKind::Number, span_from(start), offset);
            n->number = t.number;
            return n;
        }
        case SymKind::Value: {
            RawPtr n = Raw::make(RawKind::Value, span_from(start), offset);
            n->constant = t.constant;
            return n;
        }
        case SymKind::Regex: {
            RawPtr n = leaf(RawKind::Regex);
            n->flags = t.flags;
            return n;
        }
        // An empty text arrives here, and so does a missing operand: `1 +` becomes a Binary node
        // whose right child is an End node.
        case SymKind::End:
            // Refused later, when the tree is processed.
            return Raw::make(RawKind::End, span_from(start), offset);
        case SymKind::Op: break;
    }

    const std::string_view op = t.text.view();
    // Position alone decides between name and operator: in `and and or` the first and last words
    // are read here as names, and the middle one is taken by `led_step` as the operator.
    if (ops::is_word(op)) return leaf(RawKind::Name);  // the operator words are field names here
    if (op == "*") return Raw::make(RawKind::Wildcard, span_from(start), offset);
    if (op == "**") return Raw::make(RawKind::Descendants, span_from(start), offset);
    if (op == "%") return Raw::make(RawKind::Parent, span_from(start), offset);
    // Power 70 lets the operand take only the symbols of power 75 and 80. So `-a.b * c` negates
    // `a.b` and then multiplies, and in `-a{k: v}` the group (power 70, not above 70) applies to
    // the negation.
    if (op == "-") {
        RawPtr operand = QIVRA_TRY(expression(70));
        RawPtr n = Raw::make(RawKind::Negate, span_from(start), offset);
        n->children.push_back(std::move(operand));
        return n;
    }
    if (op == "(") return block(t);
    if (op == "[") return array(t);
    if (op == "{") {
        // The pairs are read before the node is made, because `span_from` must see the closing "}"
        // as the last consumed symbol.
        Vec<RawPtr> pairs = QIVRA_TRY(object_pairs());
        RawPtr n = Raw::make(RawKind::Object, span_from(start), offset);
        n->children = std::move(pairs);
        return n;
    }
    if (op == "|") return transform(t);
    // Reached by symbols that start nothing, such as "+" or ")". The error is placed at `t`, since
    // `current` has already moved on.
    return std::unexpected(handle_error(error_at(t.value(), t.span, "S0211")));
}

// "(" e1; e2; ... ")": a ";" right before ")" is allowed, "()" is an empty block.
Result<RawPtr> Parser::block(const Taken& t) {
    // The span stays empty until the closing symbol has been consumed, as only then is its end
    // known.
    RawPtr n = Raw::make(RawKind::Block, {}, t.span.end);
    while (!current.is_op(")")) {
        // Power 0 reads up to the first symbol that cannot continue an expression, which includes
        // ";" and ")". After a final ";" the loop condition sees ")" and stops.
        n->children.push_back(QIVRA_TRY(expression(0)));
        if (!current.is_op(";")) break;
        QIVRA_CHECK(advance({}, kRegexAllowed));
    }
    // Any other symbol that ended the loop is refused here with S0202, or with S0203 at the end of
    // the text.
    QIVRA_CHECK(advance(")", kRegexOff));
    n->span = span_from(t.span.start);
    return n;
}

// "[" item, item, ... "]", where an item may be a range lo..hi.
Result<RawPtr> Parser::array(const Taken& t) {
    RawPtr n = Raw::make(RawKind::Array, {}, t.span.end);
    // Only a "]" directly after "[" means an empty array. A trailing comma is not accepted: in
    // `[1,]` the "]" is read as the start of an item and gives S0211.
    if (!current.is_op("]")) {
        while (true) {
            RawPtr item = QIVRA_TRY(expression(0));
            // ".." has left power 0, so the item's expression stops in front of it and the range
            // is built here. `[1..3, 5]` gives two children: a Binary node for `1..3`, and 5.
            if (current.is_op("..")) {
                // The row and end offset are saved first because `advance` overwrites `current`.
                const std::uint8_t dots = current.op_index();
                const std::uint64_t dots_end = current.span.end;
                QIVRA_CHECK(advance({}, kRegexAllowed));
                RawPtr hi = QIVRA_TRY(expression(0));
                const ast::Span span{std::min(item->span.start, hi->span.start),
                                     std::max(item->span.end, hi->span.end)};
                item = binary(dots, std::move(item), std::move(hi), span, dots_end);
            }
            n->children.push_back(std::move(item));
            if (!current.is_op(",")) break;
            QIVRA_CHECK(advance({}, kRegexAllowed));
        }
    }
    QIVRA_CHECK(advance("]", kRegexOff));
    n->span = span_from(t.span.start);
    return n;
}

// Expects "{" to be consumed already; both the object constructor and the infix group rely on
// this. The result has an even length, two entries per pair.
Result<Vec<RawPtr>> Parser::object_pairs() {
    Vec<RawPtr> pairs;
    if (current.is_op("}")) {
        QIVRA_CHECK(advance({}, kRegexOff));
        return pairs;
    }
    while (true) {
        // A condition used as a key takes the next ":" for its own else branch. In `{x ? y : 1}`
        // no ":" is left for the pair, so the check below fails at "}"; brackets around the
        // condition avoid this.
        pairs.push_back(QIVRA_TRY(expression(0)));
        QIVRA_CHECK(advance(":", kRegexAllowed));
        pairs.push_back(QIVRA_TRY(expression(0)));
        if (!current.is_op(",")) break;
        QIVRA_CHECK(advance({}, kRegexAllowed));
    }
    QIVRA_CHECK(advance("}", kRegexOff));
    return pairs;
}

// "|" pattern "|" update ["," delete] "|"
Result<RawPtr> Parser::transform(const Taken& t) {
    RawPtr n = Raw::make(RawKind::Transform, {}, t.span.end);
    // "|" has power 0, so each part ends at it without a special check. The node has two children,
    // or three when a delete part is given.
    n->children.push_back(QIVRA_TRY(expression(0)));
    QIVRA_CHECK(advance("|", kRegexAllowed));
    n->children.push_back(QIVRA_TRY(expression(0)));
    if (current.is_op(",")) {
        QIVRA_CHECK(advance({}, kRegexAllowed));
        n->children.push_back(QIVRA_TRY(expression(0)));
    }
    QIVRA_CHECK(advance("|", kRegexOff));
    n->span = span_from(t.span.start);
    return n;
}

Result<RawPtr> Parser::led_step(RawPtr left) {
    // Counted before the operator is consumed, so that U1001 points at it. The level is not given
    // back here; the enclosing `expression` restores `depth` when it returns.
    QIVRA_CHECK(deeper());
    const Taken s = release_current();
    QIVRA_CHECK(advance({}, kRegexAllowed));
    const ops::Symbol& op = ops::kSymbols[s.op];  // only operators bind, so s is an Op
    // Read now because `left` is moved away below, and the order in which call arguments are
    // evaluated is not fixed.
    const std::uint64_t start = left->span.start;

    switch (op.infix) {
        case ops::Construct::Filter: return predicate(std::move(left), s);
        case ops::Construct::Call: return call(std::move(left), s);
        case ops::Construct::OrderBy: return order_by(std::move(left), s);
        // Child 0 is the grouped operand and the pairs follow, so key i is child 1 + 2i and its
        // value is the next one.
        case ops::Construct::Group: {
            Vec<RawPtr> pairs = QIVRA_TRY(object_pairs());
            RawPtr n = Raw::make(RawKind::Group, span_from(start), s.span.end);
            n->children.reserve(pairs.size() + 1);
            n->children.push_back(std::move(left));
            for (RawPtr& p : pairs) n->children.push_back(std::move(p));
            return n;
        }
        case ops::Construct::Condition: {
            // Both branches are read with power 0, so conditions chain to the right: `a ? b : c ?
            // d : e` is `a ? b : (c ? d : e)`. Without ":" the node has only two children.
            RawPtr then = QIVRA_TRY(expression(0));
            RawPtr otherwise;
            if (current.is_op(":")) {
                QIVRA_CHECK(advance({}, kRegexAllowed));
                otherwise = QIVRA_TRY(expression(0));
            }
            RawPtr n = Raw::make(RawKind::Condition, span_from(start), s.span.end);
            n->children.push_back(std::move(left));
            n->children.push_back(std::move(then));
            if (otherwise) n->children.push_back(std::move(otherwise));
            return n;
        }
        // The left side is whatever was built so far. In `1 + $x := 2` the ":=" (power 10) is too
        // weak for the operand of "+", so it meets the whole sum and gives S0212.
        case ops::Construct::Bind:
            // Checked before the right side is read.
            if (left->kind != RawKind::Variable) [[unlikely]]
                return std::unexpected(handle_error(
                    Error("S0212").with("token", left->token_value()).located(source, left->span, left->offset)));
            break;
        case ops::Construct::Focus:
        case ops::Construct::Index: {
            // No symbol has a power above 80, so the right side is a single prefix construct:
            // `a@$x.b` is `(a@$x).b`.
            RawPtr rhs = QIVRA_TRY(expression(op.rbp));
            if (rhs->kind != RawKind::Variable) [[unlikely]]
                return std::unexpected(
                    handle_error(Error("S0214").with("token", op.text).located(source, rhs->span, rhs->offset)));
            return binary(s.op, std::move(left), std::move(rhs), span_from(start), s.span.end);
        }
        case ops::Construct::Binary:
        case ops::Construct::Path:
        case ops::Construct::Coalesce:
        case ops::Construct::Apply:
        case ops::Construct::None:  // never binds
            break;
    }
    // The right operand binds more tightly than the row's right power.
    RawPtr rhs = QIVRA_TRY(expression(op.rbp));
    return binary(s.op, std::move(left), std::move(rhs), span_from(start), s.span.end);
}

// left "[" predicate "]", or left "[" "]" which marks the left operand to keep its array.
Result<RawPtr> Parser::predicate(RawPtr left, const Taken& s) {
    if (current.is_op("]")) {
        // No node is made for `a[]`: the left operand itself is marked and returned, with its span
        // stretched over the brackets. The "]" has to be consumed before `last_end` is read.
        mark_keep_array(*left);
        QIVRA_CHECK(advance({}, kRegexOff));
        left->span.end = std::max(last_end, left->span.start);
        return left;
    }
    RawPtr pred = QIVRA_TRY(expression(0));
    QIVRA_CHECK(advance("]", kRegexOff));
    const std::uint64_t start = left->span.start;
    return binary(s.op, std::move(left), std::move(pred), span_from(start), s.span.end);
}

// left "^" "(" ["<" | ">"] term, ... ")"
Result<RawPtr> Parser::order_by(RawPtr left, const Taken& s) {
    QIVRA_CHECK(advance("(", kRegexAllowed));
    RawPtr n = Raw::make(RawKind::Sort, {}, s.span.end);
    const std::uint64_t start = left->span.start;
    n->children.push_back(std::move(left));
    while (true) {
        bool descending = false;
        // "<" and ">" start no expression, so a direction mark has to be consumed before the term
        // is read. Without a mark the term is ascending.
        if (current.is_op("<")) {
            QIVRA_CHECK(advance({}, kRegexAllowed));
        } else if (current.is_op(">")) {
            QIVRA_CHECK(advance({}, kRegexAllowed));
            descending = true;
        }
        n->children.push_back(QIVRA_TRY(expression(0)));
        // One entry per term, while child 0 is the sorted operand, so `descending[i]` belongs to
        // child i + 1. `a^(>x, y)` gives children a, x, y and flags true, false.
        n->descending.push_back(descending);
        if (!current.is_op(",")) break;
        QIVRA_CHECK(advance({}, kRegexAllowed));
    }
    QIVRA_CHECK(advance(")", kRegexOff));
    n->span = span_from(start);
    return n;
}

// procedure "(" arguments ")", where "?" is a placeholder argument; or a function definition
// when the procedure is the name function or λ.
Result<RawPtr> Parser::call(RawPtr left, const Taken& s) {
    Vec<RawPtr> args;
    bool partial = false;
    if (!current.is_op(")")) {
        while (true) {
            // A "?" is a placeholder only where an argument begins; in `f(a ? b : c)` it is read
            // by the argument's expression as a condition.
            if (current.is_op("?")) {
                const ast::Span q = current.span;
                QIVRA_CHECK(advance({}, kRegexAllowed));
                args.push_back(Raw::make(RawKind::Placeholder, q, q.end));
                partial = true;
            } else {
                args.push_back(QIVRA_TRY(expression(0)));
            }
            if (!current.is_op(",")) break;
            QIVRA_CHECK(advance({}, kRegexAllowed));
        }
    }
    QIVRA_CHECK(advance(")", kRegexOff));
    // Tested only after the list is read, so parameters are parsed as ordinary arguments and
    // checked afterwards. `partial` is dropped on this path; a placeholder among the parameters
    // fails there with S0208.
    if (left->kind == RawKind::Name && (left->name() == "function" || left->name() == "\u03BB"))
        return function_definition(std::move(left), std::move(args), s);

    RawPtr n = Raw::make(RawKind::Call, span_from(left->span.start), s.span.end);
    n->partial = partial;
    n->children.reserve(args.size() + 1);
    n->children.push_back(std::move(left));
    for (RawPtr& a : args) n->children.push_back(std::move(a));
    return n;
}

// function($a, $b)<signature>{body}: the parameter list has been read.
Result<RawPtr> Parser::function_definition(RawPtr left, Vec<RawPtr> args, const Taken& s) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Raw& a = *args[i];
        if (a.kind != RawKind::Variable) [[unlikely]]
            return std::unexpected(handle_error(Error("S0208")
                                                    .with("token", a.token_value())
                                                    .with("value", std::uint64_t{i + 1})
                                                    .located(source, a.span, a.offset)));
    }

    Box<signature::Signature> sig;
    if (current.is_op("<")) {
        // The signature's text is gathered from the symbols' source texts (so white space and
        // comments between them are left out) up to the ">" that balances the first "<".
        const std::uint64_t lt = current.span.start;
        Text text("<");
        int level = 1;
        // At the balancing ">" the loop breaks with that symbol still current, and the `advance`
        // below consumes it. Stopping at "{" or at the end of the text instead makes that same
        // `advance` fail, so an unclosed signature never reaches the signature parser.
        while (current.kind != SymKind::End && !current.is_op("{")) {
            QIVRA_CHECK(advance({}, kRegexAllowed));
            if (current.is_op("<")) ++level;
            else if (current.is_op(">")) --level;
            text.append(source.substr(current.span.start, current.span.end - current.span.start));
            if (level == 0) break;
        }
        QIVRA_CHECK(advance(">", kRegexAllowed));
        auto parsed = signature::Signature::parse(text);
        if (!parsed) [[unlikely]] {
            // The signature's error counts characters of the signature text in its `offset`;
            // place it in the expression text, just after the "<" plus that many bytes.
            Error e = std::move(parsed).error();
            // Stays 0 when the error carries no unsigned offset, which places it right after the
            // "<". With "<" at 12 and an offset of 2, the position is 15.
            std::uint64_t k = 0;
            if (const json::Value* off = e.detail("offset"); off && off->kind() == json::Kind::Unsigned)
                k = off->as_unsigned();
            e.located(source, ast::Span{lt, last_end}, lt + k + 1);
            return std::unexpected(handle_error(std::move(e)));
        }
        sig = make_box<signature::Signature>(std::move(*parsed));
    }

    QIVRA_CHECK(advance("{", kRegexAllowed));
    // The body is exactly one expression: `{a; b}` fails at ";" and needs a block in parentheses,
    // and an empty `{}` is refused with S0211.
    RawPtr body = QIVRA_TRY(expression(0));
    QIVRA_CHECK(advance("}", kRegexOff));

    RawPtr n = Raw::make(RawKind::Lambda, span_from(left->span.start), s.span.end);
    n->signature = std::move(sig);
    n->children = std::move(args);
    // The body is the last child and the parameters come before it, so a function without
    // parameters has the body as its only child.
    n->children.push_back(std::move(body));
    return n;
}

}  // namespace qivra_core::parser
