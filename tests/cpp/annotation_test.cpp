// Annotations: how a documentation comment is read into a description and the tags @label,
// @message and @id, the warnings about tags that cannot be used, and which node of an expression
// the comments before it are attached to.
#include "syntax/annotation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/parser.hpp"

namespace qivra_core::ast {
// Spans print as [start, end) in failure messages.
[[maybe_unused]] static void PrintTo(const Span& s, std::ostream* os) { *os << '[' << s.start << ", " << s.end << ')'; }
}  // namespace qivra_core::ast

namespace {

using namespace qivra_core;
using annotation::Annotation;
using annotation::DocComment;

// A warning as "CODE tag [start,end)" (the tag empty for W0101).
std::string describe(const error::Diagnostic& d, std::string_view tag = {}) {
    std::string s(d.code);
    if (!tag.empty()) s.append(" ").append(tag);
    s.append(" [").append(std::to_string(d.start)).append(",").append(std::to_string(d.end)).append(")");
    return s;
}

// The tag named in a W0102/W0103 message: the text between "@" and the next ";" or space.
std::string tag_of(const error::Diagnostic& d) {
    const std::string_view m = d.message;
    const std::size_t at = m.find('@');
    return std::string(m.substr(at + 1, m.find_first_of("; ", at) - at - 1));
}

std::vector<std::string> warnings(const Vec<error::Diagnostic>& diags) {
    std::vector<std::string> out;
    for (const auto& d : diags) out.push_back(d.code == "W0101" ? describe(d) : describe(d, tag_of(d)));
    return out;
}

struct Read {
    Annotation note;
    std::vector<std::string> warnings;
};

// Reads the comment `/**<text>*/` as if it stood at offset 10 of an expression.
Read read(std::string_view text) {
    Read r;
    Vec<error::Diagnostic> diags;
    annotation::read_comment(DocComment{text, 10, 10 + 3 + text.size() + 2, 13}, r.note, diags);
    r.warnings = warnings(diags);
    return r;
}

using Opt = std::optional<std::string>;
Opt opt(const std::optional<Text>& t) { return t ? Opt(std::string(*t)) : std::nullopt; }

struct CommentCase {
    const char* text;
    Opt description, label, message, id;
    std::vector<std::string> warnings;
};

TEST(AnnotationRead, DescriptionsAndTags) {
    const CommentCase cases[] = {
        {R"( @label "total" @id "t1" )", {}, "total", {}, "t1", {}},
        {R"(@message "Sum of \"all\" \u00e9" )", {}, {}, "Sum of \"all\" \u00e9", {}, {}},
        {" Sums things.\n * @label \"x\" ", "Sums things.", "x", {}, {}, {}},
        {"*\n * Line one\r\n *   line two\n *\n * @id \"i\"\n ", "Line one line two", {}, {}, "i", {}},
        {" just words ", "just words", {}, {}, {}, {}},
        // An "@" inside a word does not begin the tags.
        {" mail a@b.c here ", "mail a@b.c here", {}, {}, {}, {}},
        {"\u00A0 spaced \u3000", "spaced", {}, {}, {}, {}},
        {"", {}, {}, {}, {}, {}},
        {" *** ", {}, {}, {}, {}, {}},
        {R"(@label "a" @label "b")", {}, "b", {}, {}, {}},
        // Raw values: up to the next line feed or "@", trimmed, trailing "*" removed.
        {" @label total ", {}, "total", {}, {}, {"W0103 label [14,20)"}},
        {" @label  two words **\n", {}, "two words", {}, {}, {"W0103 label [14,20)"}},
        {" @label a b @id \"c\"", {}, "a b", {}, "c", {"W0103 label [14,20)"}},
        {" @label", {}, "", {}, {}, {"W0103 label [14,20)"}},
        {"@label \"abc\n\"", {}, "\"abc", {}, {}, {"W0103 label [13,19)"}},
        // A quoted value that is not a valid JSON string: the text after its closing quote.
        {R"( @label "\q" )", {}, "", {}, {}, {"W0103 label [14,20)"}},
        {R"( @label "\q" rest)", {}, "rest", {}, {}, {"W0103 label [14,20)"}},
        {" @label \"a\tb\"", {}, "", {}, {}, {"W0103 label [14,20)"}},
        // Unknown tags warn and keep nothing; the empty name is a tag too.
        {R"( @owner "me" )", {}, {}, {}, {}, {"W0102 owner [14,20)"}},
        {R"( @ "x" )", {}, {}, {}, {}, {"W0102 [14,15)"}},
        {R"( @Label "x" @label_2 "y")", {}, {}, {}, {}, {"W0102 Label [14,20)", "W0102 label_2 [25,33)"}},
    };
    for (const CommentCase& c : cases) {
        const Read r = read(c.text);
        EXPECT_EQ(opt(r.note.description), c.description) << "comment: " << c.text;
        EXPECT_EQ(opt(r.note.label), c.label) << "comment: " << c.text;
        EXPECT_EQ(opt(r.note.message), c.message) << "comment: " << c.text;
        EXPECT_EQ(opt(r.note.id), c.id) << "comment: " << c.text;
        EXPECT_EQ(r.warnings, c.warnings) << "comment: " << c.text;
    }
}

TEST(AnnotationRead, WarningMessages) {
    Vec<error::Diagnostic> diags;
    Annotation note;
    annotation::read_comment(DocComment{R"( @owner "me" @id x)", 0, 23, 3}, note, diags);
    ASSERT_EQ(diags.size(), 2u);
    EXPECT_EQ(diags[0].message, "Unknown annotation tag @owner; expected @label, @message or @id");
    EXPECT_EQ(diags[0].severity, error::Severity::Warning);
    EXPECT_EQ(diags[1].message, "The value of annotation tag @id should be a JSON string literal");
}

TEST(AnnotationRead, SeveralCommentsMakeOneAnnotation) {
    const DocComment comments[] = {
        {R"( First. @label "a" @message "m" )", 2, 40, 5},
        {R"( @label "b" @id "c" )", 41, 66, 44},
        {"  ", 67, 74, 70},  // an empty description keeps the earlier one
    };
    Vec<error::Diagnostic> diags;
    const auto note = annotation::read_annotation(comments, diags);
    EXPECT_EQ(opt(note->description), "First.");
    EXPECT_EQ(opt(note->label), "b");
    EXPECT_EQ(opt(note->message), "m");
    EXPECT_EQ(opt(note->id), "c");
    EXPECT_EQ(note->start, 2u);
    EXPECT_EQ(note->end, 74u);
    EXPECT_TRUE(diags.empty());
}

// ---------------------------------------------------------------------------------------------
// Attaching: an annotation covers its expression up to a following "and", "or", "?" or ":=".

struct AttachCase {
    const char* text;
    const char* dump;
    std::vector<std::string> warnings;
};

TEST(AnnotationAttach, ToTheExpressionThatFollows) {
    const AttachCase cases[] = {
        {R"(/** @label "total" @id "t1" */ a + b)", R"((doc label="total" id="t1" (+ a b)))", {}},
        {R"(/** @label "x" */ a and b)", R"((and (doc label="x" a) b))", {}},
        {R"(/** @label "x" */ a or b)", R"((or (doc label="x" a) b))", {}},
        {R"(/** @label "x" */ a ? b : c)", R"((? (doc label="x" a) b c))", {}},
        {R"(/** @label "x" */ $v := 1)", R"((:= (doc label="x" $v) 1))", {}},
        {R"(/** @label "x" */ a.b = 1)", R"((doc label="x" (= (. a b) 1)))", {}},
        {R"(/** @label "x" */ a ?? b)", R"((doc label="x" (?? a b)))", {}},
        {R"(/** @label "x" */ a[0][])", R"((doc label="x" (filter a[] 0)))", {}},
        {R"(1 + /** @id "r" */ 2 * 3)", R"((+ 1 (doc id="r" (* 2 3))))", {}},
        {R"(a and /** @id "r" */ b = c)", R"((and a (doc id="r" (= b c))))", {}},
        {R"($f(/** @id "arg" */ 1, 2))", R"((call $f (doc id="arg" 1) 2))", {}},
        {R"(/** @label "a" */ /** @label "b" @id "c" */ x)", R"((doc label="b" id="c" x))", {}},
        {"/** Sums things.\n * @label \"x\" */ a", R"((doc description="Sums things." label="x" a))", {}},
        {"/***/ a", "(doc a)", {}},
        {"/**/ a /* plain */", "a", {}},
        {R"(/** @label "outer" */ (/** @label "inner" */ a))",
         R"((doc label="outer" (block (doc label="inner" a))))",
         {}},
        {"/** @label total */ a", R"((doc label="total" a))", {"W0103 label [4,10)"}},
        {R"(/** @owner "me" */ a)", "(doc a)", {"W0102 owner [4,10)"}},
        // Warnings from inside the construct come before those of its own annotation.
        {R"(/** @bad1 "" */ (/** @bad2 "" */ a))", "(doc (block (doc a)))", {"W0102 bad2 [21,26)", "W0102 bad1 [4,9)"}},
        // Comments before anything but the start of an expression are attached to nothing.
        {R"(a /** @label "x" */ + b)", "(+ a b)", {"W0101 [2,19)"}},
        {R"((a /** @label "x" */))", "(block a)", {"W0101 [3,20)"}},
        {R"(a /** @label "x" */)", "a", {"W0101 [2,19)"}},
        {R"([1, /** x */ ])", "error S0211", {}},
        {R"(a[/** x */ ])", "a[]", {"W0101 [2,10)"}},
        {R"(/** x */ a /** y */ /** z */)", R"((doc description="x" a))", {"W0101 [11,19)", "W0101 [20,28)"}},
    };
    for (const AttachCase& c : cases) {
        auto r = parser::parse_raw(c.text);
        if (!r) {
            EXPECT_EQ("error " + std::string(r.error().code()), c.dump) << "text: " << c.text;
            continue;
        }
        EXPECT_EQ(std::string(r->root->dump()), c.dump) << "text: " << c.text;
        EXPECT_EQ(warnings(r->diagnostics), c.warnings) << "text: " << c.text;
    }
}

TEST(AnnotationAttach, RangeCoversAllComments) {
    auto r = parser::parse_raw(R"(/** @label "a" */ /** @id "c" */ x + 1)");
    ASSERT_TRUE(r);
    const auto& note = r->root->annotation;
    ASSERT_TRUE(note);
    EXPECT_EQ(note->start, 0u);
    EXPECT_EQ(note->end, 32u);
    // The annotated node keeps its own span; the comments are not part of it.
    EXPECT_EQ(r->root->span, (ast::Span{33, 38}));
}

}  // namespace
