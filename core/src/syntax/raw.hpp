// The raw tree: what the parser builds, keeping the shape of the text. The processing pass turns
// it into the syntax tree (ast.hpp), flattening paths and turning predicates into stages.
//
// Texts of names, variables, string literals and regular expressions are views into the
// expression text (a string literal with escapes owns its decoded text), so a raw tree must not
// outlive the text it was parsed from. Operators are rows of the operator table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/alloc.hpp"
#include "base/span.hpp"
#include "json/json.hpp"
#include "syntax/annotation.hpp"
#include "syntax/lexer.hpp"
#include "syntax/operators.hpp"
#include "syntax/signature.hpp"

namespace qivra_core::parser {

// In this order: the index is the kind's number.
enum class RawKind : std::uint8_t {
    Name,         // text: a field name
    Variable,     // text: the name without "$"
    String,       // text: the decoded literal
    Number,       // number
    Value,        // constant: false, true or null
    Regex,        // text: the pattern as written; flags
    Wildcard,     // "*"
    Descendants,  // "**"
    Parent,       // "%"
    Binary,       // op; lhs, rhs
    Sort,         // lhs, then the terms (with `descending` alongside)
    Group,        // lhs, then key0, value0, key1, value1, ...
    Array,        // the items
    Object,       // key0, value0, key1, value1, ...
    Negate,       // operand
    Call,         // procedure, then the arguments; partial
    Placeholder,  // "?" in an argument list
    Lambda,       // the parameters (each a Variable), then the body; signature
    Condition,    // condition, then[, otherwise]
    Transform,    // pattern, update[, delete]
    Block,        // the expressions
    End,          // an operand was expected where the text ended
};
inline constexpr std::size_t kRawKindCount = 22;

// The kind's name ("Name", "Binary", ...).
std::string_view kind_name(RawKind kind) noexcept;

struct Raw;
// Raw nodes are allocated through mimalloc (Raw derives from Allocated).
using RawPtr = std::unique_ptr<Raw>;

struct Raw : Allocated {
    RawKind kind;
    bool keep_array = false;                           // set by an empty "[]" after the node (mark_keep_array)
    bool partial = false;                              // Call: an argument is a Placeholder
    lexer::Constant constant = lexer::Constant::Null;  // Value
    // The node's source range: from its first symbol to the last symbol of its construct
    // (closing brackets included).
    ast::Span span;
    // The end of the node's own symbol (the literal, the name, the operator or the opening
    // bracket); errors about the node are positioned here.
    std::uint64_t offset = 0;
    double number = 0;                    // Number
    std::uint8_t op = 0;                  // Binary: the operator's row in ops::kSymbols
    lexer::TokenText text;                // Name, Variable, String, Regex (the pattern)
    std::string_view flags;               // Regex
    Vec<RawPtr> children;                 // laid out by kind, see RawKind
    Vec<bool> descending;                 // Sort: one per term
    Box<signature::Signature> signature;  // Lambda, when one was written
    std::unique_ptr<annotation::Annotation> annotation;

    Raw(RawKind k, ast::Span s, std::uint64_t off) noexcept : kind(k), span(s), offset(off) {}
    // Destroys the children through the deep-recursion guard, so a tree of any depth can be
    // dropped on a small stack.
    ~Raw();
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    static RawPtr make(RawKind k, ast::Span s = {}, std::uint64_t off = 0) { return RawPtr(new Raw(k, s, off)); }

    // Named views of the payload and the children.
    std::string_view name() const noexcept { return text.view(); }          // Name, Variable
    std::string_view str() const noexcept { return text.view(); }           // String
    std::string_view pattern_text() const noexcept { return text.view(); }  // Regex
    Raw& lhs() const noexcept { return *children[0]; }
    Raw& rhs() const noexcept { return *children[1]; }
    Raw& operand() const noexcept { return *children[0]; }
    Raw& procedure() const noexcept { return *children[0]; }
    std::span<const RawPtr> arguments() const noexcept { return std::span<const RawPtr>(children).subspan(1); }
    std::span<const RawPtr> terms() const noexcept { return std::span<const RawPtr>(children).subspan(1); }
    std::span<const RawPtr> params() const noexcept {
        return std::span<const RawPtr>(children).first(children.size() - 1);
    }
    Raw& body() const noexcept { return *children.back(); }
    Raw& condition() const noexcept { return *children[0]; }
    Raw& then() const noexcept { return *children[1]; }
    Raw* otherwise() const noexcept { return children.size() > 2 ? children[2].get() : nullptr; }
    Raw& pattern() const noexcept { return *children[0]; }
    Raw& update() const noexcept { return *children[1]; }
    Raw* remove() const noexcept { return children.size() > 2 ? children[2].get() : nullptr; }
    // Object: pairs from index 0; Group: from index 1 (after the lhs).
    std::size_t pair_count() const noexcept { return (children.size() - (kind == RawKind::Group)) / 2; }
    Raw& pair_key(std::size_t i) const noexcept { return *children[2 * i + (kind == RawKind::Group)]; }
    Raw& pair_value(std::size_t i) const noexcept { return *children[2 * i + 1 + (kind == RawKind::Group)]; }

    // Binary: the operator's row and text.
    const ops::Symbol& symbol() const noexcept { return ops::kSymbols[op]; }
    std::string_view op_text() const noexcept { return symbol().text; }

    // The `token` detail of errors about this node: Name, Variable and String give their text,
    // Number a JSON number (an integer when integral), Value true, false or null, others null.
    json::Value token_value() const;

    // A compact S-expression of the tree, for tests and diagnostics:
    //   names bare (backquoted when they would read as something else: `a b`, `true`, ``),
    //   variables $x, strings "quoted", numbers in ECMAScript form, regexes /a/i,
    //   * ** % for wildcard, descendants and parent, (end) for a missing operand;
    //   (op lhs rhs) for binaries, with (filter a p) for a predicate "[",
    //   (neg x), (array ...), (object (k v) ...), (group lhs (k v) ...),
    //   (sort lhs term (desc term) ...), (call proc arg ...) with ? for a placeholder,
    //   (lambda ($x $y) <n-n:n> body), (? cond then [else]), (transform pattern update [delete]),
    //   (block ...); a kept array adds [] after the node; an annotation wraps it as
    //   (doc description="..." label="..." message="..." id="..." node), fields that are set only.
    Text dump() const;
    // The same, each node followed by its span and offset: a[0,1)@1, (+ a[0,1)@1 b[4,5)@5)[0,5)@3.
    Text dump_spans() const;
};

// Sets keep_array on `node`, or, when it is a predicate "[", on the innermost node that the
// chain of predicates starts from (so a[0][] marks a).
void mark_keep_array(Raw& node) noexcept;

}  // namespace qivra_core::parser
