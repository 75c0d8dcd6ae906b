// The parser: top-down operator precedence (Pratt) over the lexer's tokens, building the raw tree.
//
// Every symbol has a left binding power. An expression starts with the construct of its first
// symbol (its prefix construct) and then takes infix constructs while the next symbol binds more
// tightly than the caller asked for. Parsing stops at the first error, which is returned as the
// failure of the whole parse; warnings about annotations are collected in `diagnostics`.
//
// Nesting is limited to 1000 levels: each call of `expression` counts one level for its duration,
// and each infix step counts one more until the enclosing expression returns, so a long flat chain
// of operators (which builds an equally deep left-leaning tree) is limited too. Deep recursion
// moves to fresh stack segments (stack.hpp), so a deeply nested text cannot overflow the stack.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/alloc.hpp"
#include "base/span.hpp"
#include "error/error.hpp"
#include "json/json.hpp"
#include "syntax/annotation.hpp"
#include "syntax/lexer.hpp"
#include "syntax/operators.hpp"
#include "syntax/raw.hpp"
#include "value/value.hpp"

namespace qivra_core::parser {

// The kinds of the lexer's tokens, in the same order, plus the end of the text.
enum class SymKind : std::uint8_t { Name, Variable, Str, Num, Value, Regex, Op, End };

// The parser's current symbol: a token of the lexer, or the end of the text. The lexer scans
// straight into it (it is a Token); `kind` hides the token's own kind and adds End, which has the
// span (length of the text, length of the text), no docs and no payload.
struct Sym : lexer::Token {
    SymKind kind = SymKind::End;

    // The text an expected symbol is checked against and that S0202/S0203 print as `value`:
    // "(name)", "(literal)", "(regex)", the operator's text, or "(end)".
    std::string_view id() const noexcept;
    // The left binding power (0 for every symbol that cannot continue an expression).
    std::uint8_t lbp() const noexcept { return kind == SymKind::Op ? ops::kSymbols[op_index()].lbp : 0; }
    // The operator's row in ops::kSymbols (for an Op).
    std::uint8_t op_index() const noexcept { return static_cast<const lexer::Token&>(*this).op; }
    // The `token` detail of errors raised at the symbol.
    json::Value value() const;
    bool is_op(std::string_view op) const noexcept { return kind == SymKind::Op && text.view() == op; }
};

// What the constructs keep of a consumed symbol: its kind, span and payload (its documentation
// comments are dealt with when it is consumed).
struct Taken {
    SymKind kind;
    std::uint8_t op;  // Op: the row in ops::kSymbols
    lexer::Constant constant;
    ast::Span span;
    double number;
    lexer::TokenText text;
    std::string_view flags;

    // Built member by member: this runs once per token, and must not clear the whole record first.
    Taken(const Sym& s, lexer::TokenText&& moved_text) noexcept
        : kind(s.kind), op(s.op_index()), constant(s.constant), span(s.span), number(s.number),
          text(std::move(moved_text)), flags(s.flags) {}

    // The `token` detail of errors raised at the symbol.
    json::Value value() const;
};

// Flags of `Parser::advance`: whether a "/" may open a regular expression in the next token.
inline constexpr bool kRegexAllowed = false;
inline constexpr bool kRegexOff = true;

class Parser {
public:
    // A parser over `source`, positioned before the first token (`current` is End at 0..0); the
    // first `advance` scans it.
    explicit Parser(std::string_view source, value::Poll* poll = nullptr) noexcept
        : lexer(source, poll), source(source), poll(poll) {}

    // Consumes the current symbol and scans the next one into `current`. With an `expected` id
    // (non-empty), first checks the current symbol against it: S0202, or S0203 at the end of the
    // text. Documentation comments of the consumed symbol are attached to nothing: each becomes a
    // W0101 warning.
    Result<void> advance(std::string_view expected = {}, bool regex_off = kRegexAllowed);

    // One expression whose infix constructs bind more tightly than `rbp`.
    Result<RawPtr> expression(std::uint8_t rbp);

    // Counts one nesting level; U1001 at the current symbol beyond the limit.
    Result<void> deeper();

    // An error of `code` at the current symbol, with its value as the `token` detail.
    Error error_at_node(error::Code code) const;

    // Every syntax error passes through here on its way out: the parser does not recover, so the
    // error becomes the failure of the whole parse.
    static Error handle_error(Error e) noexcept { return e; }

    // Consumes the current symbol as an infix symbol applied to `left`.
    Result<RawPtr> led_step(RawPtr left);

    // After "{": key-value pairs up to and including "}", as key0, value0, key1, value1, ...
    Result<Vec<RawPtr>> object_pairs();

    lexer::Lexer lexer;
    Sym current;
    Vec<error::Diagnostic> diagnostics;  // warnings, in the order they arose
    std::string_view source;
    std::uint64_t last_end = 0;  // the largest end offset of the symbols consumed so far
    std::uint32_t depth = 0;
    value::Poll* poll = nullptr;  // stepped once per symbol

private:
    Result<RawPtr> expression_loop(std::uint8_t rbp);
    Result<RawPtr> prefix(Taken& t);
    // Moves the token out of `current`, which keeps its span and docs for the advance that must
    // follow (that advance reports the docs as unattached).
    Taken release_current() noexcept { return Taken(current, std::move(current.text)); }
    // The span of a node that starts at `start` and ends with the last consumed symbol.
    ast::Span span_from(std::uint64_t start) const noexcept { return ast::Span{start, std::max(last_end, start)}; }
    // A syntax error at a symbol already consumed (as error_at_node does for the current one):
    // `token` detail, span, and position at the span's end.
    Error error_at(json::Value token, ast::Span span, error::Code code) const;

    Result<RawPtr> block(const Taken& t);
    Result<RawPtr> array(const Taken& t);
    Result<RawPtr> transform(const Taken& t);
    Result<RawPtr> predicate(RawPtr left, const Taken& s);
    Result<RawPtr> order_by(RawPtr left, const Taken& s);
    Result<RawPtr> call(RawPtr left, const Taken& s);
    Result<RawPtr> function_definition(RawPtr left, Vec<RawPtr> args, const Taken& s);
};

// The raw tree of a whole text, with the warnings found on the way. The tree borrows the text.
struct RawTree {
    RawPtr root;
    Vec<error::Diagnostic> diagnostics;
};

// Parses a whole expression text: the first token (which may be a regular expression), one
// expression, then the end of the text (S0201 at a leftover symbol). Documentation comments after
// the last symbol are reported as W0101. On failure only the first error is returned. With a
// `poll`, an error it returns stops the parse and is its failure.
Result<RawTree> parse_raw(std::string_view source, value::Poll* poll = nullptr);

}  // namespace qivra_core::parser
