// Errors: the code table, messages from templates, details, positions and diagnostics.
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "error/error_codes.hpp"

namespace {

using namespace qivra_core;
using error::Diagnostic;
using error::populate;
using json::Value;

json::Object details(std::initializer_list<std::pair<const char*, Value>> entries) {
    json::Object o;
    for (const auto& [k, v] : entries) o.insert(Text(k), v);
    return o;
}

TEST(ErrorTable, MatchesTheGoldenFileExactly) {
    // The golden file holds one "code<TAB>template" line per row, in table order.
    std::ifstream in(QIVRA_TEST_DATA "/error_templates.tsv");
    ASSERT_TRUE(in.good());
    std::vector<std::pair<std::string, std::string>> golden;
    for (std::string line; std::getline(in, line);) {
        auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        golden.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    auto table = error::code_table();
    ASSERT_EQ(table.size(), 116u);
    ASSERT_EQ(golden.size(), table.size());
    std::set<std::string_view> codes;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].code, golden[i].first);
        EXPECT_EQ(table[i].text, golden[i].second) << table[i].code;
        EXPECT_EQ(table[i].code.size(), 5u);
        codes.insert(table[i].code);
    }
    EXPECT_EQ(codes.size(), 116u);
    EXPECT_EQ(*error::find_template("T2013"),
              "The transform expression clones the input object using the $clone() function.  "
              "This has been overridden in the current scope by a non-function.");
}

struct MessageCase {
    const char* code;
    json::Object details;
    const char* message;
};

TEST(ErrorMessage, FromTemplatesAndDetails) {
    const MessageCase cases[] = {
        {"S0201", details({{"token", "x"}}), R"(Syntax error: "x")"},
        {"T1005", details({{"token", "foo"}}), "Attempted to invoke a non-function. Did you mean $foo?"},
        {"T2009", details({{"value", 1}, {"value2", "a"}, {"token", "+"}}),
         R"(The values 1 and "a" either side of operator "+" must be of the same data type)"},
        {"D1001", details({}), "Number out of range: undefined"},
        {"D1001", details({{"value", nullptr}}), "Number out of range: null"},
        {"D1001", details({{"value", 1e300}}), "Number out of range: 1e+300"},
        {"U1004", details({{"message", ""}}), "The input could not be read: "},
        {"U1004", details({{"message", "boom"}}), "The input could not be read: boom"},
        {"U1001", details({{"message", 5}}), "5"},
        {"U1005", details({{"token", "keep"}}), "A function passed to $keep was called after $keep returned"},
        {"D3061", details({{"value", 2}, {"exp", 1024}}),
         "The power function has resulted in a value that cannot be represented as a JSON number: "
         "base=2, exponent=1024"},
        {"S0103", details({{"token", "q"}}), R"(Unsupported escape sequence: \"q")"},
        {"T0412", details({{"index", 1}, {"token", "f"}, {"type", "n"}}),
         R"(Argument 1 of function "f" must be an array of "n")"},
        {"X9999", details({{"message", "boom"}}), "boom"},
        {"X9999", details({}), "Unknown error"},
        {"X9999", details({{"message", 3}}), "Unknown error"},
        {"ValueError", details({{"message", "bad"}}), "bad"},
        {"X9999", details({{"message", ""}}), ""},
    };
    for (const MessageCase& c : cases) {
        Error e = Error::named(c.code);
        for (const auto& d : c.details) e.with(d.key, d.value);
        EXPECT_EQ(e.message(), c.message) << c.code;
    }
}

TEST(ErrorMessage, PopulateCopiesWhatItCannotFill) {
    json::Object x = details({{"x", "y"}, {"b", "{{x}}"}});
    EXPECT_EQ(populate("a{{b", x), "a{{b");
    EXPECT_EQ(populate("{{x}}}", x), "\"y\"}");
    EXPECT_EQ(populate("{{{x}}}", x), "y");
    EXPECT_EQ(populate("{{{b}}} {{b}}", x), "{{x}} \"{{x}}\"");  // inserted text is not rescanned
    EXPECT_EQ(populate("{{ x}}{{X}}", x), "undefinedundefined");
    EXPECT_EQ(populate("{{{x}}", x), "{{{x}}");
    EXPECT_EQ(populate("{{{arr}}}", details({{"arr", Value(json::Array{1, "a"})}})), R"([1,"a"])");
    EXPECT_EQ(populate("", x), "");
}

TEST(ErrorDetails, KeepFirstInsertionOrderAndReplaceInPlace) {
    Error e = Error("T2009").with("value", 1).with("token", "+").with("value", 2);
    ASSERT_EQ(e.details().size(), 2u);
    EXPECT_EQ(e.details().at_position(0).key, "value");
    EXPECT_EQ(e.details().at_position(0).value, Value(2));
    EXPECT_EQ(e.details().at_position(1).key, "token");
}

TEST(ErrorDetails, ConversionOfEachKind) {
    const double inf = std::numeric_limits<double>::infinity();
    Error e("D1001");
    e.with("nan", std::numeric_limits<double>::quiet_NaN())
        .with("inf", inf)
        .with("ninf", -inf)
        .with("half", 2.5)
        .with("index", std::int32_t{-3})
        .with("count", std::uint64_t{18446744073709551615ULL})
        .with("owned", Text("t"))
        .with("flag", true)
        .with("json", Value(json::Array{1}));
    EXPECT_TRUE(e.detail("nan")->is_null());
    EXPECT_TRUE(e.detail("inf")->is_null());
    EXPECT_TRUE(e.detail("ninf")->is_null());
    EXPECT_EQ(*e.detail("half"), Value(2.5));
    EXPECT_EQ(*e.detail("index"), Value(-3));
    EXPECT_EQ(*e.detail("count"), Value(18446744073709551615ULL));
    EXPECT_EQ(*e.detail("owned"), Value("t"));
    EXPECT_EQ(*e.detail("flag"), Value(true));
    EXPECT_EQ(e.detail("missing"), nullptr);
}

// A text detail keeps a bounded prefix, cut at a character boundary and marked by "…", whatever
// overload sets it; so does the message that quotes it.
TEST(ErrorDetails, LongTextsAreCutAtACharacterBoundary) {
    const std::string_view mark = "\u2026";
    struct Case {
        std::string text;
        std::size_t kept;  // bytes of the text kept before the mark; all of it when it is short
    };
    const std::string euro = "\u20AC";  // three bytes
    const Case cases[] = {
        {std::string(error::kMaxDetailText, 'x'), error::kMaxDetailText},
        {std::string(error::kMaxDetailText + 1, 'x'), error::kMaxDetailText},
        {std::string(100000, 'x'), error::kMaxDetailText},
        // A character across the bound is left out whole: 4094 bytes, then a three-byte character.
        {std::string(error::kMaxDetailText - 2, 'x') + euro + "tail", error::kMaxDetailText - 2},
        {std::string(error::kMaxDetailText - 3, 'x') + euro + "tail", error::kMaxDetailText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        const bool cut = c.text.size() > error::kMaxDetailText;
        const std::string expected = c.text.substr(0, c.kept) + (cut ? std::string(mark) : std::string());
        for (const Error& e :
             {Error("D3030").with("value", std::string_view(c.text)), Error("D3030").with("value", Text(c.text)),
              Error("D3030").with("value", Value(std::string_view(c.text)))}) {
            ASSERT_TRUE(e.detail("value") && e.detail("value")->is_string());
            EXPECT_EQ(e.detail("value")->as_string(), expected);
            EXPECT_EQ(std::string(e.message()), "Unable to cast value to a number: \"" + expected + "\"");
        }
    }
}

TEST(ErrorDetails, Token) {
    EXPECT_EQ(Error("S0201").with("token", "a\"b").token(), Text("a\"b"));
    EXPECT_EQ(Error("S0201").with("token", 3).token(), Text("3"));
    EXPECT_EQ(Error("S0201").with("token", 2.5).token(), Text("2.5"));
    EXPECT_EQ(Error("S0201").token(), std::nullopt);
}

TEST(ErrorDetails, CodesAreKeptWhole) {
    Error e = Error::named("ZeroDivisionError");
    EXPECT_EQ(e.code(), "ZeroDivisionError");
    EXPECT_EQ(Error("S0201").code(), "S0201");
}

TEST(ErrorDetails, CopiesAreDeep) {
    Error a = Error("S0201").with("token", "x");
    a.set_position(4);
    Error b = a;
    b.with("token", "y").set_position(9);
    EXPECT_EQ(a.message(), R"(Syntax error: "x")");
    EXPECT_EQ(a.position(), 4u);
    EXPECT_EQ(b.message(), R"(Syntax error: "y")");
    EXPECT_EQ(b.position(), 9u);
}

struct LocatedCase {
    const char* text;
    std::uint64_t offset;
    std::uint64_t position;
};

TEST(ErrorLocated, PositionsCountUtf16Units) {
    const LocatedCase cases[] = {
        {"\xc3\xa9+x", 0, 0},  // é+x
        {"\xc3\xa9+x", 1, 0},  // inside é: back to its start
        {"\xc3\xa9+x", 2, 1},
        {"\xc3\xa9+x", 99, 3},         // beyond the end: the whole text
        {"\xf0\x9f\x98\x80+x", 4, 2},  // 😀 is a surrogate pair
        {"\xf0\x9f\x98\x80+x", 5, 3},
        {"\xe2\x82\xac", 3, 1},  // € is one unit
        {"abc", 2, 2},
    };
    for (const LocatedCase& c : cases) {
        Error e = Error("S0201").located(c.text, ast::Span{1, 2}, c.offset);
        EXPECT_EQ(e.position(), c.position) << c.text << " @" << c.offset;
        EXPECT_EQ(e.span(), (ast::Span{1, 2}));
    }
}

TEST(ErrorLocated, SyntaxErrorRefusalIsAtPositionZero) {
    // Refusing the whole expression: an empty span; reaching an erroneous node: that node's span.
    for (const ast::Span span : {ast::Span{}, ast::Span{3, 7}}) {
        const Error e = Error::syntax_errors(span);
        EXPECT_EQ(e.code(), "S0500");
        EXPECT_EQ(e.message(), "Attempted to evaluate an expression containing syntax error(s)");
        EXPECT_EQ(e.position(), 0u);
        EXPECT_EQ(e.span(), span);
    }
}

TEST(ErrorDebug, ShowsTheWholeRecord) {
    Error e = Error("S0201").with("token", "x");
    EXPECT_EQ(e.debug(), R"(Error(ErrorInner { code: "S0201", position: None, span: None, details: {"token":"x"} }))");
    e.located("a x", ast::Span{2, 3}, 2);
    EXPECT_EQ(
        e.debug(),
        R"(Error(ErrorInner { code: "S0201", position: Some(2), span: Some(Span { start: 2, end: 3 }), details: {"token":"x"} }))");
}

TEST(Diagnostics, Warnings) {
    Diagnostic d = Diagnostic::warning("W0102", 3, 9, std::pair{std::string_view("tag"), std::string_view("foo")});
    EXPECT_EQ(d.message, "Unknown annotation tag @foo; expected @label, @message or @id");
    EXPECT_EQ(d.start, 3u);
    EXPECT_EQ(d.end, 9u);
    EXPECT_EQ(d.severity, error::Severity::Warning);
    EXPECT_EQ(Diagnostic::warning("W0101", 0, 4).message,
              "This annotation is not attached to an expression and will be ignored");
    EXPECT_EQ(Diagnostic::warning("W9999", 0, 0).message, "undefined");
}

Result<int> half(int x) {
    if (x % 2) return std::unexpected(Error("D1001").with("value", x));
    return x / 2;
}

Result<int> quarter(int x) {
    int h = QIVRA_TRY(half(x));
    return QIVRA_TRY(half(h));
}

TEST(ErrorResult, TryPropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    auto r = quarter(6);
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().detail("value"), Value(3));
    EXPECT_EQ(sizeof(Error), sizeof(void*));
}

}  // namespace

// A code written in the core is checked against the table when compiled: `Error("U1010")` does
// not build. These pin the check itself.
static_assert(error::is_known_code("U1001"));
static_assert(error::is_known_code("W0205"));
static_assert(!error::is_known_code("U1010"));
static_assert(!error::is_known_code("u1001"));
