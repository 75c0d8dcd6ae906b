// The parser: what each construct builds (shown as the raw tree's S-expression dump), how
// operators group, where regular expressions may start, the spans and offsets of nodes, the syntax
// errors with their details and positions, the nesting limit, and deep trees on small stacks.
#include "syntax/parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <pthread.h>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace qivra_core::ast {
// Spans print as [start, end) in failure messages.
[[maybe_unused]] static void PrintTo(const Span& s, std::ostream* os) { *os << '[' << s.start << ", " << s.end << ')'; }
}  // namespace qivra_core::ast

namespace {

using namespace qivra_core;
using parser::parse_raw;
using parser::Raw;
using parser::RawKind;

// The dump of the parsed text, or "error CODE" when it does not parse.
std::string tree(std::string_view text) {
    auto r = parse_raw(text);
    // A failed parse becomes ordinary text, so a table row that does not parse shows up as a
    // mismatch naming the code, and the rest of the table still runs.
    if (!r) return "error " + std::string(r.error().code());
    return std::string(r->root->dump());
}

// Same road as tree(), but each node is followed by its range and offset. For "a + b" the root
// ends in "[0,5)@3": it covers the whole sum, while 3 is where the "+" ends.
std::string spans(std::string_view text) {
    auto r = parse_raw(text);
    if (!r) return "error " + std::string(r.error().code());
    return std::string(r->root->dump_spans());
}

// One row of a table: the source text and the exact dump expected for it. The span test reuses
// this type with the longer dump that spans() gives.
struct ParseCase {
    const char* text;
    const char* dump;
};

void check(std::initializer_list<ParseCase> cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    for (const ParseCase& c : cases) EXPECT_EQ(tree(c.text), c.dump) << "text: " << c.text;
}

// An expected failure: the code, the position, and the `token` and `value` details as compact
// JSON (nullptr: the detail is absent).
struct ErrorCase {
    const char* text;
    const char* code;
    std::uint64_t position;
    const char* token;
    // Leaving this out of a row is itself a check: the error must then carry no "value" detail at
    // all.
    const char* value = nullptr;
};

// The JSON texts of two details that raw strings cannot hold with their default delimiter.
constexpr const char* kEnd = "\"(end)\"";
constexpr const char* kParen = "\")\"";

void check_errors(std::initializer_list<ErrorCase> cases) {
    // Keeps two cases apart: a detail that is absent gives nullopt, while one that is present and
    // null gives the text "null", as the row for "a.b := 2" expects.
    const auto detail = [](const Error& e, std::string_view name) -> std::optional<std::string> {
        const json::Value* v = e.detail(name);
        if (!v) return std::nullopt;
        return std::string(json::compact(*v));
    };
    for (const ErrorCase& c : cases) {
        auto r = parse_raw(c.text);
        // This must be an ASSERT, because r.error() below needs a failed result. It leaves the
        // whole function, so the rows after an unexpected success are not checked.
        ASSERT_FALSE(r) << "text: " << c.text << " parsed as " << r->root->dump();
        const Error& e = r.error();
        EXPECT_EQ(e.code(), c.code) << "text: " << c.text;
        EXPECT_EQ(e.position(), c.position) << "text: " << c.text;
        // Both sides are optionals, so a nullptr in the row matches an absent detail instead of
        // being read as a string.
        EXPECT_EQ(detail(e, "token"), c.token ? std::optional<std::string>(c.token) : std::nullopt)
            << "text: " << c.text;
        EXPECT_EQ(detail(e, "value"), c.value ? std::optional<std::string>(c.value) : std::nullopt)
            << "text: " << c.text;
    }
}

Error error_of(std::string_view text) {
    auto r = parse_raw(text);
    EXPECT_FALSE(r) << text;
    return r ? Error::named("none") : r.error();
}

// ---------------------------------------------------------------------------------------------
// Operands

TEST(ParserOperands, LiteralsNamesAndVariables) {
    // Backquotes stay in the dump where the bare name would read differently: "`true`" is a field
    // name and "true" the literal. "`and`" loses them, because at the start of an expression the
    // bare word is a name too.
    check({
        {"a", "a"},
        {"$x", "$x"},
        {"$", "$"},
        {"$$", "$$"},
        {"\"hi\"", "\"hi\""},
        {"1.5e3", "1500"},
        {"true", "true"},
        {"$true", "$true"},
        {"True", "True"},
        {"null", "null"},
        {"`true`", "`true`"},
        {"`a b`", "`a b`"},
        {"``", "``"},
        {"`and`", "and"},
        {"*", "*"},
        {"**", "**"},
        {"%", "%"},
        {"/ab+/i", "/ab+/i"},
        // At the start of an expression the operator words are field names.
        {"and", "and"},
        {"and.or", "(. and or)"},
        {"in.in", "(. in in)"},
        {"a and b", "(and a b)"},
        {"\u03BB", "\u03BB"},
        // An operand is missing where the text ends; processing refuses the End node.
        {"", "(end)"},
        {"1 +", "(+ 1 (end))"},
        {"-", "(neg (end))"},
    });
}

TEST(ParserOperands, Constructors) {
    // The same bracket builds different nodes by place: "{" at the start of an expression makes an
    // object, after an operand it makes a group. A last ";" in a block adds no empty item, so
    // "(a;)" equals "(a)". A minus before a number is not folded into it: "--1" stays two neg
    // nodes.
    check({
        {"()", "(block)"},
        {"(a)", "(block a)"},
        {"(a;)", "(block a)"},
        {"(a; b; $c := 1)", "(block a b (:= $c 1))"},
        {"[]", "(array)"},
        {"[1, [2], \"x\"]", "(array 1 (array 2) \"x\")"},
        {"[1..3, 5]", "(array (.. 1 3) 5)"},
        {"[$a..$b+1]", "(array (.. $a (+ $b 1)))"},
        {"{}", "(object)"},
        {"{\"a\": 1, \"b\": [2]}", "(object (\"a\" 1) (\"b\" (array 2)))"},
        {"{k: v}", "(object (k v))"},
        {"a{}", "(group a)"},
        {"Account.Order{Product: Price}", "(group (. Account Order) (Product Price))"},
        {"|a|{\"x\": 1}|", "(transform a (object (\"x\" 1)))"},
        {"|a|{}, [\"b\"]|", "(transform a (object) (array \"b\"))"},
        {"-a", "(neg a)"},
        {"--1", "(neg (neg 1))"},
    });
}

TEST(ParserOperands, CallsAndFunctionDefinitions) {
    // The word "function" before "(" starts a definition even in backquotes, but "$function" and
    // "Function" are plain calls. A finished definition is an operand like any other, which is why
    // the "/" after its body divides.
    check({
        {"$f()", "(call $f)"},
        {"$f(1, \"a\", $g(2))", "(call $f 1 \"a\" (call $g 2))"},
        {"$f(?, 2)", "(call $f ? 2)"},
        {"a.b($x)", "(. a (call b $x))"},
        {"$f(1)(2)", "(call (call $f 1) 2)"},
        {"function($x){$x}", "(lambda ($x) $x)"},
        {"function(){1}", "(lambda () 1)"},
        {"\u03BB($x, $y){$x + $y}", "(lambda ($x $y) (+ $x $y))"},
        {"`function`($x){$x}", "(lambda ($x) $x)"},
        {"$function($x)", "(call $function $x)"},
        {"Function($x)", "(call Function $x)"},
        {"function($x)<n:n>{$x}", "(lambda ($x) <n:n> $x)"},
        // The signature is the symbols' texts without what stands between them.
        {"function($x)< n : n >{$x}", "(lambda ($x) <n:n> $x)"},
        {"function($x)<n /* c */ -n?:n>{$x}", "(lambda ($x) <n-n?:n> $x)"},
        {"function($f)<f<n:n>s>{$f}", "(lambda ($f) <f<n:n>s> $f)"},
        {"function($x){$x} / 2", "(/ (lambda ($x) $x) 2)"},
        {"function($x){function($y){$x * $y}}", "(lambda ($x) (lambda ($y) (* $x $y)))"},
    });
}

TEST(ParserOperands, CallNodesCarryTheirPayload) {
    auto r = parse_raw("$f(?, 1)");
    ASSERT_TRUE(r);
    // A reference into the tree that r owns, so r has to stay in scope for as long as the node is
    // read.
    const Raw& call = *r->root;
    EXPECT_EQ(call.kind, RawKind::Call);
    EXPECT_TRUE(call.partial);
    EXPECT_EQ(call.procedure().name(), "f");
    ASSERT_EQ(call.arguments().size(), 2u);
    EXPECT_EQ(call.arguments()[0]->kind, RawKind::Placeholder);
    // Without a "?" among the arguments the call is not marked partial.
    EXPECT_FALSE(parse_raw("$f(1)")->root->partial);

    auto l = parse_raw("function($a, $b)<n-n:n>{$a}");
    ASSERT_TRUE(l);
    const Raw& lambda = *l->root;
    ASSERT_EQ(lambda.kind, RawKind::Lambda);
    ASSERT_EQ(lambda.params().size(), 2u);
    EXPECT_EQ(lambda.params()[1]->name(), "b");
    EXPECT_EQ(lambda.body().name(), "a");
    ASSERT_TRUE(lambda.signature);
    // The stored text keeps its enclosing angle brackets, while the params count the two types
    // before the colon.
    EXPECT_EQ(lambda.signature->text, "<n-n:n>");
    EXPECT_EQ(lambda.signature->params.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Operators

TEST(ParserOperators, PrecedenceAndGrouping) {
    check({
        {"1 - 2 - 3", "(- (- 1 2) 3)"},
        {"1 + 2 * 3", "(+ 1 (* 2 3))"},
        {"(1 + 2) * 3", "(* (block (+ 1 2)) 3)"},
        {"2 * 3 % 4 / 5", "(/ (% (* 2 3) 4) 5)"},
        {"a & b & c", "(& (& a b) c)"},
        {"$a := $b := 1", "(:= $a (:= $b 1))"},
        {"$a := 1 + 2", "(:= $a (+ 1 2))"},
        {"a and b or c", "(or (and a b) c)"},
        {"a or b and c", "(or a (and b c))"},
        {"a = b and c", "(and (= a b) c)"},
        {"a < b = c", "(= (< a b) c)"},
        {"a in [1, 2]", "(in a (array 1 2))"},
        {"a.b * 2", "(* (. a b) 2)"},
        {"-a.b", "(neg (. a b))"},
        {"-a{\"k\": 1}", "(group (neg a) (\"k\" 1))"},
        {"a ?? b or c", "(?? a (or b c))"},
        {"a ?: b ?: c", "(?: a (?: b c))"},
        {"a ? b", "(? a b)"},
        {"a ? b : c", "(? a b c)"},
        {"a ? b : c ? d : e", "(? a b (? c d e))"},
        {"a or b ? c : d", "(? (or a b) c d)"},
        {"a ~> $f(1) ~> $g", "(~> (~> a (call $f 1)) $g)"},
        {"a != b >= c <= d > e", "(> (<= (>= (!= a b) c) d) e)"},
    });
}

TEST(ParserOperators, PathsPredicatesAndBindings) {
    // "[", "@" and "#" bind more tightly than ".", so they attach to the last step: "a.b[0].c"
    // filters b alone. "^" is looser and sorts the whole path before it, as "a.b^(>c).d" shows.
    // Ascending terms are dumped bare, with or without "<"; descending ones are wrapped in desc.
    check({
        {"a.b.c", "(. (. a b) c)"},
        {"a.b[0].c", "(. (. a (filter b 0)) c)"},
        {"a[0][1]", "(filter (filter a 0) 1)"},
        {"a[b > 1]", "(filter a (> b 1))"},
        {"*.a", "(. * a)"},
        {"**.a", "(. ** a)"},
        {"a.%.b", "(. (. a %) b)"},
        {"a@$x.b", "(. (@ a $x) b)"},
        {"a#$i[0]", "(filter (# a $i) 0)"},
        {"$x.a#$i", "(. $x (# a $i))"},
        {"a^(b)", "(sort a b)"},
        {"a^(<b, >c, d)", "(sort a b (desc c) d)"},
        {"a.b^(>c).d", "(. (sort (. a b) (desc c)) d)"},
        {"a^(b) / 2", "(/ (sort a b) 2)"},
        {"$string(1).a", "(. (call $string 1) a)"},
    });
}

TEST(ParserOperators, KeepArrayMarks) {
    // An empty "[]" adds no node of its own. It marks an existing one, passing down through
    // filters to the step they apply to: in "a[0][1][]" the mark ends on a. It does not enter a
    // block, so "(a.b)[]" marks the block itself.
    check({
        {"a[]", "a[]"},
        {"a[0][]", "(filter a[] 0)"},
        {"a[0][1][]", "(filter (filter a[] 0) 1)"},
        // "[" binds more tightly than ".", so the mark lands on the step b.
        {"a.b[]", "(. a b[])"},
        {"(a.b)[]", "(block (. a b))[]"},
        {"a[] / 2", "(/ a[] 2)"},
        {"a[].b", "(. a[] b)"},
    });
}

TEST(ParserOperators, RegularExpressionsWhereAnOperandIsExpected) {
    // The symbol before "/" decides its meaning: after an operand or a closing bracket it divides,
    // after an operator, a comma or the "(" of a call it opens a regular expression. That call "("
    // follows an operand, unlike the prefix "(" tested at the end.
    check({
        {"/a/", "/a/"},
        {"$f(/a/)", "(call $f /a/)"},
        {"$f(1, /a/i)", "(call $f 1 /a/i)"},
        {"a ~> /x/", "(~> a /x/)"},
        {"a = /x/", "(= a /x/)"},
        {"[1, /x/]", "(array 1 /x/)"},
        {"$x ? /a/ : /b/", "(? $x /a/ /b/)"},
        {"$x := /a/", "(:= $x /a/)"},
        {"a / b / c", "(/ (/ a b) c)"},
        {"(a) / 2", "(/ (block a) 2)"},
        {"[a] / 2", "(/ (array a) 2)"},
        {"{} / 2", "(/ (object) 2)"},
        {"|a|b| / 2", "(/ (transform a b) 2)"},
        {"$f() / 2", "(/ (call $f) 2)"},
    });
    // After the prefix symbols "(", "[" and "{" the next token is read as if an operator were
    // expected, so "/" there cannot start an expression.
    const Error e = error_of("(/a/)");
    EXPECT_EQ(e.code(), "S0211");
    EXPECT_EQ(e.message(), R"(The symbol "/" cannot be used as a unary operator)");
    // The position is the end of the refused symbol and the span its full extent: the "/" stands
    // at index 1, giving span [1,2) and position 2.
    EXPECT_EQ(e.position(), 2u);
    EXPECT_EQ(e.span(), (ast::Span{1, 2}));
    EXPECT_EQ(error_of("[/a/]").code(), "S0211");
}

// ---------------------------------------------------------------------------------------------
// Spans and offsets: a node runs from its first symbol to the last symbol of its construct; its
// offset is the end of its own symbol (the literal, the operator, the opening bracket).

TEST(ParserSpans, NodesCoverTheirConstructs) {
    // Rows worth tracing: in "a[0][]" the filter stretches to 6 to take in the "[]", while the
    // marked step a keeps [0,1); in "a[ ]" there is no filter, so a itself stretches to 4. A
    // call's offset is the end of its "(", 3 in "$f(?, 1)". A missing operand gets an empty range
    // at the end of the text.
    const ParseCase cases[] = {
        {"a + b", "(+ a[0,1)@1 b[4,5)@5)[0,5)@3"},
        {"  foo  ", "foo[2,5)@5"},
        {"\"x\\ny\"", "\"x\\ny\"[0,6)@6"},
        {"a.b[0]", "(. a[0,1)@1 (filter b[2,3)@3 0[4,5)@5)[2,6)@4)[0,6)@2"},
        {"a[ ]", "a[][0,4)@1"},
        {"a[0][]", "(filter a[][0,1)@1 0[2,3)@3)[0,6)@2"},
        {"(a; b)", "(block a[1,2)@2 b[4,5)@5)[0,6)@1"},
        {"[1..3]", "(array (.. 1[1,2)@2 3[4,5)@5)[1,5)@4)[0,6)@1"},
        {"$f(?, 1)", "(call $f[0,2)@2 ?[3,4)@4 1[6,7)@7)[0,8)@3"},
        {"function($x){$x}", "(lambda ($x[9,11)@11) $x[13,15)@15)[0,16)@9"},
        {"-a", "(neg a[1,2)@2)[0,2)@1"},
        {"a ? b : c", "(? a[0,1)@1 b[4,5)@5 c[8,9)@9)[0,9)@3"},
        {"a^(>b)", "(sort a[0,1)@1 (desc b[4,5)@5))[0,6)@2"},
        {"a{b: c}", "(group a[0,1)@1 (b[2,3)@3 c[5,6)@6))[0,7)@2"},
        {"|a|b|", "(transform a[1,2)@2 b[3,4)@4)[0,5)@1"},
        {"1 +", "(+ 1[0,1)@1 (end)[3,3)@3)[0,3)@3"},
    };
    for (const ParseCase& c : cases) EXPECT_EQ(spans(c.text), c.dump) << "text: " << c.text;
}

// ---------------------------------------------------------------------------------------------
// Syntax errors

TEST(ParserErrors, ExpectedSymbols) {
    // S0202 is a wrong symbol, placed at that symbol's end; S0203 is the text running out, placed
    // at the text's length. In "[1..2..3]" the second ".." ends at 7: a range takes two bounds and
    // does not chain. A variable's token is its name without the "$".
    check_errors({
        {"(1", "S0203", 2, kEnd, kParen},
        {"(1]", "S0202", 3, R"("]")", kParen},
        {"[1..2..3]", "S0202", 7, R"("..")", R"("]")"},
        {"[1, 2", "S0203", 5, kEnd, R"("]")"},
        {"{\"a\" 1}", "S0202", 6, "1", R"(":")"},
        {"{\"a\": 1", "S0203", 7, kEnd, R"("}")"},
        {"a ^ b", "S0202", 5, R"("b")", R"("(")"},
        {"a^(b", "S0203", 4, kEnd, kParen},
        {"$f(1 2)", "S0202", 6, "2", kParen},
        {"|a|b", "S0203", 4, kEnd, R"("|")"},
        {"|a b|", "S0202", 4, R"("b")", R"("|")"},
        {"function($x)", "S0203", 12, kEnd, R"("{")"},
        {"function($x){$x", "S0203", 15, kEnd, R"("}")"},
        {"function($x) $x", "S0202", 15, R"("x")", R"("{")"},
        {"function($x)<n:n{$x}", "S0202", 17, R"("{")", R"(">")"},
    });
}

TEST(ParserErrors, MessagesOfExpectedSymbols) {
    EXPECT_EQ(error_of("(1").message(), R"~(Expected ")" before end of expression)~");
    EXPECT_EQ(error_of("(1]").message(), R"~(Expected ")", got "]")~");
    const Error e = error_of("(1");
    // The end of the text has no characters, so its span is empty and sits at the text's length.
    EXPECT_EQ(e.span(), (ast::Span{2, 2}));
}

TEST(ParserErrors, LeftoverSymbols) {
    // Each text begins with a complete expression, and the error names the first symbol after it.
    // In "/a/img" the letters i and m are taken as flags, so the leftover is the name g, ending at
    // 6. In the last row the quoted emoji takes 4 units and the space 1, so the digit ends at 6.
    check_errors({
        {"1 2", "S0201", 3, "2"},
        {"a b", "S0201", 3, R"("b")"},
        {"a)", "S0201", 2, kParen},
        {"1 2.5", "S0201", 5, "2.5"},
        {"a \"s\"", "S0201", 5, R"("s")"},
        {"a true", "S0201", 6, "true"},
        {"a null", "S0201", 6, "null"},
        {"/a/img", "S0201", 6, R"("g")"},
        {"a ..", "S0201", 4, R"("..")"},
        {"$x $y", "S0201", 5, R"("y")"},
        // Positions count UTF-16 units: the character before counts two.
        {"\"\U0001F600\" 1", "S0201", 6, "1"},
    });
    const Error e = error_of("1 2");
    EXPECT_EQ(e.message(), "Syntax error: 2");
    EXPECT_EQ(e.span(), (ast::Span{2, 3}));
}

TEST(ParserErrors, OperatorsThatCannotStartAnExpression) {
    // Trailing commas are refused, unlike the trailing ";" of a block. A "?" counts as a
    // placeholder when it is a whole argument: in "$f(1, ?.a)" the parser already wants ")" or a
    // comma when it meets the ".".
    check_errors({
        {"[1,]", "S0211", 4, R"("]")"},
        {"(;)", "S0211", 2, R"(";")"},
        {"{\"a\": 1,}", "S0211", 9, R"("}")"},
        {")", "S0211", 1, kParen},
        {"a + ]", "S0211", 5, R"("]")"},
        {"?", "S0211", 1, R"("?")"},
        {"$f(1, ?.a)", "S0202", 8, R"(".")", kParen},
        {"..", "S0211", 2, R"("..")"},
        {":= 1", "S0211", 2, R"(":=")"},
    });
}

TEST(ParserErrors, ConstructErrors) {
    // What is blamed differs by code. S0212 points at the left side and gives its token, null for
    // a path, which has no single value. S0214 points at the right operand but names the operator.
    // S0208 points at the parameter, with its place counted from 1 as "value": b in "function($a,
    // b)" is 2.
    check_errors({
        {"1 := 2", "S0212", 1, "1"},
        {"a := 2", "S0212", 1, R"("a")"},
        {"a.b := 2", "S0212", 2, "null"},
        {"a @ b", "S0214", 5, R"("@")"},
        {"a # 1", "S0214", 5, R"("#")"},
        {"function($a, b){1}", "S0208", 14, R"("b")", "2"},
        {"function(?){1}", "S0208", 10, "null", "1"},
        {"function(1){1}", "S0208", 10, "1", "1"},
        {"\u03BB($a, $b.c){1}", "S0208", 9, "null", "2"},
    });
    EXPECT_EQ(error_of("a @ b").message(), R"(The right side of "@" must be a variable name (start with $))");
    EXPECT_EQ(error_of("1 := 2").message(), "The left side of := must be a variable name (start with $)");
    EXPECT_EQ(error_of("function($a, b){1}").message(),
              "Parameter 2 of function definition must be a variable name (start with $)");
    // The span covers the offending operand b at index 4, not the "@" that the token names.
    EXPECT_EQ(error_of("a @ b").span(), (ast::Span{4, 5}));
}

TEST(ParserErrors, SignatureErrorsArePlacedInTheText) {
    // The signature's error counts characters within the signature; the parser places it after
    // the "<" and spans the whole signature.
    const Error e = error_of("function($x)<<n>>{$x}");
    // Here the signature fills [12,17) and its opening "<" ends at 13, so position 14 is one
    // character further in.
    EXPECT_EQ(e.code(), "S0401");
    EXPECT_EQ(e.message(), "Type parameters can only be applied to functions and arrays");
    EXPECT_EQ(e.position(), 14u);
    EXPECT_EQ(e.span(), (ast::Span{12, 17}));
    // Checked first because the next line dereferences the pointer.
    ASSERT_NE(e.detail("value"), nullptr);
    // No type name stands before the inner "<", so the detail is present but null. In the next
    // case it is "n", the type that was given a parameter.
    EXPECT_TRUE(e.detail("value")->is_null());

    const Error typed = error_of("function($x)<n<s>>{$x}");
    EXPECT_EQ(typed.code(), "S0401");
    EXPECT_EQ(json::compact(*typed.detail("value")), R"("n")");
    EXPECT_EQ(typed.position(), 15u);

    // The two leading spaces shift everything: the signature starts at 14 instead of 12, which
    // shows that positions are counted from the start of the text.
    const Error choice = error_of("  function($x)<(s<n>)>{$x}");
    EXPECT_EQ(choice.code(), "S0402");
    EXPECT_EQ(choice.message(), "Choice groups containing parameterized types are not supported");
    EXPECT_EQ(choice.position(), 16u);
    EXPECT_EQ(choice.span(), (ast::Span{14, 22}));
}

TEST(ParserErrors, LexerErrorsEndTheParse) {
    // These positions do not all follow the end-of-symbol rule used elsewhere. The number out of
    // range and the unclosed comment are placed at their start, 0, while the unclosed string and
    // the unclosed backquote are placed at the end of the text, 8 and 6. A nullptr token checks
    // that the detail is absent.
    check_errors({
        {"1e400", "S0102", 0, R"("1e400")"},
        {"a + \"abc", "S0101", 8, nullptr},
        {"\"\\u12\"", "S0104", 2, nullptr},
        {"a ~ b", "S0204", 3, R"("~")"},
        {"/* a", "S0106", 0, nullptr},
        {"$f(//)", "S0301", 4, nullptr},
        {"a + `b", "S0105", 6, nullptr},
        // The token after a prefix symbol is scanned before the symbol is refused.
        {"]\"abc", "S0101", 5, nullptr},
    });
    EXPECT_EQ(error_of("1e400").message(), R"(Number out of range: "1e400")");
}

// ---------------------------------------------------------------------------------------------
// Nesting limit and deep trees

std::string nested_parens(std::size_t levels) { return std::string(levels, '(') + "1" + std::string(levels, ')'); }

// Counts the numbers, not the plus signs: sum_of(3) is "1+1+1". Both 0 and 1 give "1".
std::string sum_of(std::size_t terms) {
    std::string s = "1";
    for (std::size_t i = 1; i < terms; ++i) s += "+1";
    return s;
}

TEST(ParserNesting, LimitOfOneThousandLevels) {
    // The number inside needs a level as well, so 999 parentheses are the most that fit under the
    // limit of 1000.
    EXPECT_TRUE(parse_raw(nested_parens(999)));
    const Error e = error_of(nested_parens(1000));
    EXPECT_EQ(e.code(), "U1001");
    EXPECT_EQ(e.message(), "The expression is nested too deeply (the limit is 1000 levels)");
    // Reported at the symbol where the limit was reached: the "1" after the last "(".
    EXPECT_EQ(e.position(), 1001u);
    EXPECT_EQ(e.span(), (ast::Span{1000, 1001}));

    // Each infix step counts a level until its expression returns, so a flat chain is limited too.
    EXPECT_TRUE(parse_raw(sum_of(999)));
    // One term more than the line above is enough to fail, although the text has no brackets at
    // all.
    EXPECT_EQ(error_of(sum_of(1000)).code(), "U1001");
    // The count falls back when an expression returns: many shallow items are fine.
    std::string items = "[";
    // The first item gets no comma before it. With 5000 items, five times the limit, a count that
    // failed to fall back would be caught.
    for (int i = 0; i < 5000; ++i) items += i ? ",(1)" : "(1)";
    EXPECT_TRUE(parse_raw(items + "]"));
}

// Runs f() on a new thread whose stack is `stack_size` bytes.
template <class F>
void on_small_stack(std::size_t stack_size, F f) {
    // The macros below return from this helper alone, not from the calling test. Callers that need
    // to know whether f ran must therefore check something that f sets.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // pthread refuses a size below its minimum. Without this check the thread would run on a
    // default stack and the test would prove nothing about small ones.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_size), 0);
    pthread_t thread;
    // pthread_create takes a plain function pointer, so the lambda captures nothing and f travels
    // as the void pointer, cast back to its own type inside.
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      (*static_cast<F*>(p))();
                      // The thread's return value is unused; f hands its results back through what
                      // it captures.
                      return nullptr;
                  },
                  &f),
              0);
    // The attributes were read at creation, so dropping them here does not affect the running
    // thread.
    pthread_attr_destroy(&attr);
    // The thread works on this function's own f, so returning before it ends would leave it with a
    // dangling pointer. After the join the caller can also read what f wrote.
    pthread_join(thread, nullptr);
}

TEST(ParserNesting, DeepTreesParseDumpAndDropOnASmallStack) {
    // Each text nests by a different construct, all just within the limit: blocks, prefix minus,
    // arrays, a flat infix chain and calls. A stack overflow in one of them would not show in the
    // others.
    const std::string deep[] = {
        nested_parens(999),
        std::string(998, '-') + "1",
        std::string(998, '[') + std::string(998, ']'),
        sum_of(999),
        [] {
            std::string s;
            // A call is an infix step and also nests an argument expression, so 499 calls come to
            // about the depth of 998 brackets.
            for (int i = 0; i < 499; ++i) s += "$f(";
            s += "1";
            for (int i = 0; i < 499; ++i) s += ")";
            return s;
        }(),
    };
    // Starts as false and 0, so the checks at the end fail if the thread did not start.
    bool ok[std::size(deep)] = {};
    std::size_t dump_size[std::size(deep)] = {};
    // 256 KiB, far less than a usual main thread has, so stack use that grows too fast with depth
    // crashes here.
    on_small_stack(256u << 10, [&] {
        for (std::size_t i = 0; i < std::size(deep); ++i) {
            auto r = parse_raw(deep[i]);
            ok[i] = r.has_value();
            if (ok[i]) dump_size[i] = r->root->dump().size();
            // The tree is dropped here, on the small stack.
        }
    });
    for (std::size_t i = 0; i < std::size(deep); ++i) {
        EXPECT_TRUE(ok[i]) << i;
        // Each level adds more than one character to the dump, so a shorter text would mean that
        // levels were lost.
        EXPECT_GT(dump_size[i], 998u) << i;
    }
}

TEST(ParserNesting, RawTreesOfAnyDepthDumpAndDropOnASmallStack) {
    // Deeper than the parser allows: the dump and the destructor do not depend on its limit.
    constexpr std::size_t kLevels = 200000;
    std::size_t dump_size = 0;
    on_small_stack(256u << 10, [&] {
        // Built by hand, because parse_raw would refuse this depth.
        parser::RawPtr root = Raw::make(RawKind::Number);
        for (std::size_t i = 0; i < kLevels; ++i) {
            parser::RawPtr n = Raw::make(RawKind::Negate);
            // Each new node takes ownership of the whole tree so far and then becomes the root, so
            // the tree grows upwards in a loop without recursion.
            n->children.push_back(std::move(root));
            root = std::move(n);
        }
        // The dump runs on the small stack, and so does the destructor, since root goes out of
        // scope when the lambda returns.
        dump_size = root->dump().size();
    });
    // Each level adds the six characters of "(neg )" around its child, and the innermost number
    // adds one: 200000 * 6 + 1 = 1200001.
    EXPECT_EQ(dump_size, kLevels * std::string_view("(neg )").size() + 1);
}

TEST(ParserNesting, FailingDeepInsideReleasesWhatWasBuilt) {
    // The error surfaces from 999 levels down; the partial trees on the way are dropped.
    on_small_stack(256u << 10, [] {
        // 999 parentheses and the 1 still fit, so the failure is the 2 where ")" was expected, not
        // the depth.
        EXPECT_EQ(error_of(std::string(999, '(') + "1 2").code(), "S0202");
        // One bracket more and the 1 is over the limit, so here the depth check itself ends the
        // parse with 1000 arrays still open.
        EXPECT_EQ(error_of(std::string(1000, '[') + "1").code(), "U1001");
    });
}

}  // namespace
