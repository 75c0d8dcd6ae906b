// The parser's machinery: symbols, advancing, the expression loop, the nesting limit, and the
// parse of a whole text. The constructs themselves are in parser_constructs.cpp.
#include "syntax/parser.hpp"

#include <algorithm>
#include <charconv>

#include "base/limits.hpp"
#include "base/number_text.hpp"
#include "base/stack.hpp"

namespace qivra_core::parser {

std::string_view Sym::id() const noexcept {
    switch (kind) {
        case SymKind::Name:
        case SymKind::Variable: return "(name)";
        case SymKind::Str:
        case SymKind::Num:
        case SymKind::Value: return "(literal)";
        case SymKind::Regex: return "(regex)";
        case SymKind::Op: return text.view();
        case SymKind::End: break;
    }
    return "(end)";
}

namespace {

json::Value token_value(SymKind kind, std::string_view text, double number, lexer::Constant constant) {
    switch (kind) {
        case SymKind::Name:
        case SymKind::Variable:
        case SymKind::Str:
        case SymKind::Regex:
        case SymKind::Op: return json::Value(text);
        case SymKind::Num: return json::Value::integral_or_float(number);
        case SymKind::Value:
            if (constant == lexer::Constant::Null) return json::Value();
            return json::Value(constant == lexer::Constant::True);
        case SymKind::End: break;
    }
    return json::Value("(end)");
}

}  // namespace

json::Value Sym::value() const { return token_value(kind, text.view(), number, constant); }

json::Value Taken::value() const { return token_value(kind, text.view(), number, constant); }

Error Parser::error_at(json::Value token, ast::Span span, error::Code code) const {
    return Error(code).with("token", std::move(token)).located(source, span, span.end);
}

Error Parser::error_at_node(error::Code code) const { return error_at(current.value(), current.span, code); }

Result<void> Parser::advance(std::string_view expected, bool regex_off) {
    if (!expected.empty() && current.id() != expected) [[unlikely]] {
        Error e = current.kind == SymKind::End ? error_at_node("S0203") : error_at_node("S0202");
        e.with("value", expected);
        return std::unexpected(handle_error(std::move(e)));
    }
    // Comments that reach this point stood before a symbol that starts no expression.
    for (const annotation::DocComment& d : current.docs)
        diagnostics.push_back(error::Diagnostic::warning("W0101", d.start, d.end));
    current.docs.clear();
    last_end = std::max<std::uint64_t>(last_end, current.span.end);
    if (poll) [[unlikely]]
        if (std::optional<Error> stop = poll->step()) return std::unexpected(std::move(*stop));

    auto scanned = lexer.next(current, !regex_off);
    if (!scanned) [[unlikely]]
        return std::unexpected(handle_error(std::move(scanned).error()));
    if (!*scanned) {
        // The end of the text; documentation comments before it stay with the lexer.
        const std::uint64_t n = source.size();
        current.kind = SymKind::End;
        current.span = ast::Span{n, n};
        current.text = lexer::TokenText();
        return {};
    }
    current.kind = static_cast<SymKind>(static_cast<const lexer::Token&>(current).kind);
    return {};
}

Result<void> Parser::deeper() {
    if (depth >= limits::kMaxExpressionNesting) [[unlikely]] {
        Error e("U1001");
        e.with("message", limits::expression_nesting_message());
        e.located(source, current.span, current.span.end);
        return std::unexpected(handle_error(std::move(e)));
    }
    ++depth;
    return {};
}

Result<RawPtr> Parser::expression(std::uint8_t rbp) {
    const std::uint32_t saved = depth;
    QIVRA_CHECK(deeper());
    Result<RawPtr> result = stack::grow([&] { return expression_loop(rbp); });
    depth = saved;
    return result;
}

Result<RawPtr> Parser::expression_loop(std::uint8_t rbp) {
    // The comments before the first symbol belong to this expression.
    Vec<annotation::DocComment> docs = std::move(current.docs);
    current.docs.clear();
    // The token after a symbol in prefix position is scanned as if an operator were expected,
    // also after a prefix operator such as "(" or "[".
    Taken t = release_current();
    QIVRA_CHECK(advance({}, kRegexOff));
    RawPtr left = QIVRA_TRY(prefix(t));
    if (!docs.empty()) {
        // Read after the prefix construct, so warnings from inside it come first. The annotation
        // covers the expression up to a following "and", "or", "?" or ":=".
        auto note = annotation::read_annotation(docs, diagnostics);
        const std::uint8_t power = std::max(rbp, ops::row_of(ast::BinaryOp::And).lbp);
        while (power < current.lbp()) left = QIVRA_TRY(led_step(std::move(left)));
        left->annotation = std::move(note);
    }
    // Equal powers group to the left: continuing needs rbp < lbp.
    while (rbp < current.lbp()) left = QIVRA_TRY(led_step(std::move(left)));
    return left;
}

Result<RawTree> parse_raw(std::string_view source, value::Poll* poll) {
    Parser p(source, poll);
    auto root = [&]() -> Result<RawPtr> {
        // The text may begin with a regular expression.
        QIVRA_CHECK(p.advance({}, kRegexAllowed));
        RawPtr r = QIVRA_TRY(p.expression(0));
        if (p.current.kind != SymKind::End) [[unlikely]]
            return std::unexpected(Parser::handle_error(p.error_at_node("S0201")));
        return r;
    }();
    if (!root) return std::unexpected(std::move(root).error());
    for (const annotation::DocComment& d : p.lexer.docs)
        p.diagnostics.push_back(error::Diagnostic::warning("W0101", d.start, d.end));
    return RawTree{std::move(*root), std::move(p.diagnostics)};
}

}  // namespace qivra_core::parser
