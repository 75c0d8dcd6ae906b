// Annotations: documentation comments ("/** ... */") written before a sub-expression, whose tags
// @label, @message and @id name that sub-expression for the audit.
//
// The lexer collects the comments as DocComment records (views into the expression text); the
// parser's expression loop reads the comments that stood before an expression's first symbol into
// one Annotation and attaches it to the node that expression builds. Reading never fails: tags it
// cannot use become warnings (W0102 for an unknown tag, W0103 for a value that is not a JSON
// string literal).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/alloc.hpp"
#include "error/error.hpp"

namespace qivra_core::annotation {

// One documentation comment of the expression text. `text` borrows the text being parsed.
struct DocComment {
    std::string_view text;         // everything between the opening "/**" and the closing "*/"
    std::uint64_t start = 0;       // byte offset of the opening "/"
    std::uint64_t end = 0;         // byte offset just after the closing "*/"
    std::uint64_t text_start = 0;  // byte offset where `text` begins: start + 3

    friend bool operator==(const DocComment&, const DocComment&) = default;
};

// What the comments before one expression say about it. Owned by the node it is attached to.
struct Annotation : Allocated {
    std::optional<Text> label;
    std::optional<Text> message;
    std::optional<Text> id;
    std::optional<Text> description;  // the free text before the tags, lines joined by spaces
    std::uint64_t start = 0;          // smallest start of the comments it was made from
    std::uint64_t end = 0;            // largest end of those comments
};

// Reads one comment into `into`: a tag replaces an earlier value of the same tag, a non-empty
// description replaces an earlier one; `start`/`end` are left alone. Warnings are appended to
// `diagnostics`, each over the source range of its tag (from "@" to the end of the tag name).
void read_comment(const DocComment& comment, Annotation& into, Vec<error::Diagnostic>& diagnostics);

// Reads the comments that stood before one expression, in text order, into one annotation whose
// range covers all of them. `comments` must not be empty. (Annotation derives from Allocated, so a
// plain unique_ptr frees it through mimalloc.)
std::unique_ptr<Annotation> read_annotation(std::span<const DocComment> comments, Vec<error::Diagnostic>& diagnostics);

}  // namespace qivra_core::annotation
