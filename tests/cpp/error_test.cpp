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

// The text a message puts in for a placeholder whose full text is `full`: all of it up to
// kMaxQuote bytes, else its first bytes up to the last character boundary within them and "…".
std::string quote_of(std::string_view full) {
    if (full.size() <= error::kMaxQuote) return std::string(full);
    std::size_t keep = error::kMaxQuote;
    while (keep > 0 && (static_cast<unsigned char>(full[keep]) & 0xC0) == 0x80) --keep;
    return std::string(full.substr(0, keep)) + "\u2026";
}

std::string text_of(const Value& v) { return std::string(json::compact(v)); }

Value many(std::size_t n, const Value& item) { return Value(json::Array(n, item)); }

// A text detail is kept whole, whatever overload sets it; the message quotes a bounded start of it.
TEST(ErrorDetails, LongTextsAreKeptWhole) {
    const std::string text = std::string(100000, 'x') + "end";
    for (const Error& e :
         {Error("D3030").with("value", std::string_view(text)), Error("D3030").with("value", Text(text)),
          Error("D3030").with("value", Value(std::string_view(text))), Error("D3030").with("value", text.c_str())}) {
        ASSERT_TRUE(e.detail("value") && e.detail("value")->is_string());
        EXPECT_EQ(e.detail("value")->as_string(), text);
        EXPECT_EQ(std::string(e.message()), "Unable to cast value to a number: " + quote_of("\"" + text + "\""));
    }
}

// Each placeholder quotes at most kMaxQuote bytes of its text, of any kind of value, cut at a
// character boundary and followed by "…"; the text before the cut is the start of the whole text.
TEST(ErrorMessage, EachPlaceholderQuotesABoundedStart) {
    const std::size_t max = error::kMaxQuote;
    const std::string euro = "\u20AC";      // three bytes
    const std::string face = "\U0001F600";  // four bytes
    const Value values[] = {
        Value(std::string(max - 2, 'x')),  // with its quotes, exactly kMaxQuote bytes: whole
        Value(std::string(max - 1, 'x')),  // one byte more: cut
        Value(std::string(1000000, 'y')),
        // A character across the bound is left out whole, at each offset within it.
        Value(std::string(max - 3, 'x') + euro + "tail"),
        Value(std::string(max - 2, 'x') + euro + "tail"),
        Value(std::string(max - 4, 'x') + face + "tail"),
        Value(std::string(max - 2, 'x') + face + "tail"),
        Value(std::string(3000, '\n') + "tail"),  // escapes count as written
        Value(json::Array{Value(std::string(max, 'a')), 1}),
        many(32768, 1),  // the array of the negation example, 65,536 bytes
        many(200000, Value(-12345.678)),
        many(10000, Value("abcdefgh")),
        many(3000, Value(json::Object{})),
        many(2000, many(2, Value(json::Array{}))),
        Value(json::Array(2000, Value("\u00e9\u00e9"))),
        Value(1e300),
        Value(-7),
        Value(nullptr),
    };
    json::Object big;
    for (int i = 0; i < 5000; ++i) big.insert(Text("key" + std::to_string(i)), Value(i));
    json::Object long_key;
    long_key.insert(Text(std::string(10000, 'k')), Value(1));
    std::vector<Value> all(std::begin(values), std::end(values));
    all.push_back(Value(std::move(big)));
    all.push_back(Value(std::move(long_key)));

    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string full = text_of(all[i]);
        const std::string expected = quote_of(full);
        EXPECT_EQ(std::string(Error("D1002").with("value", all[i]).message()),
                  "Cannot negate a non-numeric value: " + expected);
        if (full.size() > max) {
            EXPECT_LE(expected.size(), max + 3);
            EXPECT_TRUE(expected.ends_with("\u2026"));
        }
        // A three-brace placeholder quotes a string's own characters, bounded the same way.
        if (all[i].is_string()) {
            EXPECT_EQ(std::string(Error("U1004").with("message", all[i]).message()),
                      "The input could not be read: " + quote_of(all[i].as_string()));
        }
    }
}

// Several placeholders are cut each on its own; a short one between them is kept whole.
TEST(ErrorMessage, SeveralPlaceholdersAreCutEachOnItsOwn) {
    const Value left = many(5000, Value(1));
    const Value right(std::string(9000, 'z'));
    const Error e = Error("T2009").with("value", left).with("value2", right).with("token", "+");
    EXPECT_EQ(std::string(e.message()), "The values " + quote_of(text_of(left)) + " and " + quote_of(text_of(right)) +
                                            " either side of operator \"+\" must be of the same data type");
    const Error twice = Error("U1005").with("token", std::string(5000, 't'));
    const std::string t = quote_of(std::string(5000, 't'));
    EXPECT_EQ(std::string(twice.message()), "A function passed to $" + t + " was called after $" + t + " returned");
}

// A template that is only one three-brace placeholder is the text itself: $error's and $assert's
// messages, and the limits', are whole however long.
TEST(ErrorMessage, AMessageOfItsOwnIsWhole) {
    std::string text;
    for (int i = 0; text.size() < 20000; ++i) text += "record " + std::to_string(i) + ": \u00e9 is not a number; ";
    for (const char* code : {"D3137", "D3141", "U1001"})
        EXPECT_EQ(std::string(Error::named(code).with("message", text).message()), text) << code;
    EXPECT_EQ(std::string(Error::named("X9999").with("message", text).message()), text);
    const json::Object message = details({{"message", Value(text)}});
    EXPECT_EQ(std::string(populate("{{{message}}}", message)), text);
    // Not alone in its template: quoted, and so bounded.
    EXPECT_EQ(std::string(populate("{{{message}}}.", message)), quote_of(text) + ".");
    EXPECT_EQ(std::string(populate("{{message}}", message)), quote_of("\"" + text + "\""));
}

// The short message quotes a message of its own as well: the record of a node that an error passed
// through keeps that much of it.
TEST(ErrorMessage, TheShortMessageQuotesEveryText) {
    const std::string text(10000, 'm');
    for (const char* code : {"D3137", "D3141", "X9999"}) {
        const Error e = Error::named(code).with("message", text);
        EXPECT_EQ(std::string(e.short_message()), quote_of(text)) << code;
        EXPECT_EQ(std::string(e.message()), text) << code;
    }
    const Error quoted = Error("D3030").with("value", text);
    EXPECT_EQ(quoted.short_message(), quoted.message());
    EXPECT_EQ(Error("S0201").with("token", "x").short_message(), R"(Syntax error: "x")");
    EXPECT_EQ(Error::named("X9999").short_message(), "Unknown error");
    EXPECT_EQ(Error::named("X9999").with("message", 3).short_message(), "Unknown error");
}

// A value too large to keep as a detail leaves the text its message quotes instead; a detail of
// the same name comes first, and copies keep the quote.
TEST(ErrorMessage, QuotesStandInForAbsentDetails) {
    Error e("D1002");
    e.quoting("value", Text("[1,2,3\u2026"));
    EXPECT_EQ(e.detail("value"), nullptr);
    EXPECT_TRUE(e.details().empty());
    EXPECT_EQ(e.message(), "Cannot negate a non-numeric value: [1,2,3\u2026");
    const Error copy = e;
    EXPECT_EQ(copy.message(), e.message());
    e.with("value", Value(4));
    EXPECT_EQ(e.message(), "Cannot negate a non-numeric value: 4");
    EXPECT_EQ(Error("D1002").message(), "Cannot negate a non-numeric value: undefined");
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
