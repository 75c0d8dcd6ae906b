// Read sets: their JSON form in both directions, their union, the read analysis of expressions,
// and JSON input parsed with the analysed input read.
#include "reads/reads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/read_analysis.hpp"
#include "expression.hpp"
#include "functions/builtins.hpp"
#include "json_test_util.hpp"
#include "value/document.hpp"
#include "value/lazy.hpp"

namespace {

using namespace qivra_core;
using reads::Read;
using reads::Reads;

std::string text_of(const json::Value& v) { return std::string(json::compact(v)); }

// ---------------------------------------------------------------------------------------------
// The JSON form

// The written form of a read set given in its accepted form.
std::string round_trip(std::string_view form) {
    // The literal is turned into a JSON value first, so what is tried here is the step from JSON
    // value to read set. A refusal is returned as text, and an unexpected one shows its message in
    // the comparison.
    auto parsed = Reads::deserialize(test::parse_json(form));
    if (!parsed) return "refused: " + std::string(parsed.error().message);
    return text_of(parsed->serialize());
}

std::string refusal(std::string_view form) {
    auto parsed = Reads::deserialize(test::parse_json(form));
    // The mirror of `round_trip`: the bare message on refusal and an `accepted:` prefix otherwise,
    // so that a form let through cannot equal an expected message.
    return parsed ? "accepted: " + text_of(parsed->serialize()) : std::string(parsed.error().message);
}

struct FormCase {
    const char* given;
    const char* expected;
};

TEST(ReadsForm, AcceptedFormsAreWrittenBackInOrder) {
    // An absent or null `input` is written as no member at all, while `{}` stays `{}`: the input
    // is needed, though none of its fields. `bindings` is written even when empty, and
    // `everyBinding` only when true. The array form gives input, bindings and everyBinding by
    // position, and elements left off the end keep their defaults, so `[]` is written like `{}`.
    const FormCase cases[] = {
        {R"({})", R"({"bindings":{}})"},
        {R"({"input":null})", R"({"bindings":{}})"},
        {R"({"input":{}})", R"({"input":{},"bindings":{}})"},
        {R"({"everyBinding":false})", R"({"bindings":{}})"},
        {R"({"everyBinding":true,"bindings":{"y":true,"x":{"z":true}},"input":true})",
         R"({"input":true,"bindings":{"x":{"z":true},"y":true},"everyBinding":true})"},
        // Names in byte order: a prefix first, non-ASCII after ASCII.
        {R"({"input":{"é":true,"ab":{},"a":true,"Z":true}})",
         R"({"input":{"Z":true,"a":true,"ab":{},"é":true},"bindings":{}})"},
        {R"([])", R"({"bindings":{}})"},
        {R"([null,{"x":true}])", R"({"bindings":{"x":true}})"},
        {R"([{"a":{"b":true}},{},true])", R"({"input":{"a":{"b":true}},"bindings":{},"everyBinding":true})"},
    };
    for (const FormCase& c : cases) EXPECT_EQ(round_trip(c.given), c.expected) << c.given;
}

TEST(ReadsForm, RefusalsNameWhatWasFoundAndWhatWasExpected) {
    // Tails shared by the expected messages. They begin where the varying part ends, which is why
    // this one starts with a comma and the next with the closing backquote of the field name.
    const std::string read = ", expected true, or an object of the fields read";
    const std::string fields = "`, expected one of `input`, `bindings`, `everyBinding`";
    // The wording separates a wrong value from a wrong type: `true` is a valid read, so `false` is
    // an invalid value, while 1 is an invalid type. Null stands for no input at the top, yet as
    // the read of a binding it is refused. The array form is checked for its length too, so a
    // fourth element is refused even after three good ones.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"input":false})", "invalid value: boolean `false`" + read},
        {R"({"input":{"a":{"b":false}}})", "invalid value: boolean `false`" + read},
        {R"({"input":1})", "invalid type: integer `1`" + read},
        {R"({"input":-2})", "invalid type: integer `-2`" + read},
        {R"({"input":1.5})", "invalid type: floating point `1.5`" + read},
        {R"({"input":"a\"b\\c\n"})", "invalid type: string \"a\\\"b\\\\c\\n\"" + read},
        {R"({"input":[true]})", "invalid type: sequence" + read},
        {R"({"bindings":{"x":null}})", "invalid type: null" + read},
        {R"({"bindings":[]})", "invalid type: sequence, expected a map"},
        {R"({"bindings":null})", "invalid type: null, expected a map"},
        {R"({"bindings":true})", "invalid type: boolean `true`, expected a map"},
        {R"({"everyBinding":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"everyBinding":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"everyBinding":null})", "invalid type: null, expected a boolean"},
        {R"({"extra":1})", "unknown field `extra" + fields},
        // Members are read in their order: the first refusal wins.
        {R"({"input":false,"extra":1})", "invalid value: boolean `false`" + read},
        {R"({"extra":1,"input":false})", "unknown field `extra" + fields},
        {R"([true,{},false,0])", "invalid length 4, expected fewer elements in array"},
        {R"([{},{"x":1}])", "invalid type: integer `1`" + read},
        {R"([null,{},0])", "invalid type: integer `0`, expected a boolean"},
        {R"("x")", "invalid type: string \"x\", expected struct Reads"},
        {R"(3)", "invalid type: integer `3`, expected struct Reads"},
        {R"(null)", "invalid type: null, expected struct Reads"},
        {R"(true)", "invalid type: boolean `true`, expected struct Reads"},
    };
    for (const auto& [given, message] : cases) EXPECT_EQ(refusal(given), message) << given;
}

// A read of `objects` nested objects; the innermost holds `innermost` (or nothing).
json::Value nested_read(std::size_t objects, std::optional<json::Value> innermost) {
    // Builds from the inside out; the loop starts at 1 because the innermost object already counts
    // as one. `nested_read(3, true)` gives `{"f":{"f":{"leaf":true}}}`, and with no innermost
    // value the deepest object stays empty.
    json::Value v = json::Value::object();
    if (innermost) v.as_object().insert(Text("leaf"), std::move(*innermost));
    for (std::size_t i = 1; i < objects; ++i) {
        json::Object o;
        o.insert(Text("f"), std::move(v));
        v = json::Value(std::move(o));
    }
    return v;
}

TEST(ReadsForm, ObjectsLieBeneathAtMostAHundredFieldNames) {
    const std::string too_deep = "a read nests more than 100 field names";
    // 101 objects are joined by 100 names, so the deepest lies beneath exactly 100 and is
    // accepted; one object more is refused. A leaf adds a 101st name, but it leads to `true` and
    // not to an object, and the limit is on objects.
    EXPECT_TRUE(reads::ReadSeed{}.parse(nested_read(101, std::nullopt)));
    EXPECT_TRUE(reads::ReadSeed{}.parse(nested_read(101, json::Value(true))));  // 101 names, then true
    auto refused = reads::ReadSeed{}.parse(nested_read(102, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::string(refused.error().message), too_deep);
    // The depth counts from where the read is given.
    auto deeper = reads::ReadSeed{1}.parse(nested_read(101, std::nullopt));
    ASSERT_FALSE(deeper);
    EXPECT_EQ(std::string(deeper.error().message), too_deep);
    // `true` holds no object, so it is accepted even at a starting depth of 200, twice the limit.
    EXPECT_TRUE(reads::ReadSeed{200}.parse(json::Value(true)));
    // As the input and as a binding of a read set.
    json::Object form;
    json::Object bindings;
    bindings.insert(Text("x"), nested_read(102, std::nullopt));
    form.insert(Text("bindings"), json::Value(std::move(bindings)));
    auto in_set = Reads::deserialize(json::Value(std::move(form)));
    ASSERT_FALSE(in_set);
    EXPECT_EQ(std::string(in_set.error().message), too_deep);
}

// ---------------------------------------------------------------------------------------------
// Union

std::string union_text(std::initializer_list<const char*> items) {
    std::vector<json::Value> values;
    for (const char* item : items) values.push_back(test::parse_json(item));
    auto united = reads::union_reads(values);
    return united ? text_of(united->serialize()) : "refused: " + std::string(united.error().message);
}

TEST(ReadsUnion, UnitesInEitherOrder) {
    struct Case {
        const char* a;
        const char* b;
        const char* expected;
    };
    // `true` swallows the fields recorded beside it, and `{}` adds no fields but keeps its name in
    // the result. Two field sets merge name by name, down through the levels, and stay in byte
    // order even when the names interleave, as b and d do with a, c and e. `everyBinding` holds if
    // either side has it.
    const Case cases[] = {
        {R"({"input":{"a":{"b":true}}})", R"({"input":{"a":true,"c":{}}})",
         R"({"input":{"a":true,"c":{}},"bindings":{}})"},
        {R"({"bindings":{"x":true}})", R"({"bindings":{"y":{"z":true}},"everyBinding":true})",
         R"({"bindings":{"x":true,"y":{"z":true}},"everyBinding":true})"},
        {R"({"input":true})", R"({"input":{"a":{}}})", R"({"input":true,"bindings":{}})"},
        {R"({"input":{"a":{"b":true}}})", R"({"input":{"a":{"c":true}}})",
         R"({"input":{"a":{"b":true,"c":true}},"bindings":{}})"},
        {R"({"input":{"b":{},"d":{}}})", R"({"input":{"a":{},"c":{"x":true},"e":true}})",
         R"({"input":{"a":{},"b":{},"c":{"x":true},"d":{},"e":true},"bindings":{}})"},
        {R"({"input":{}})", R"({})", R"({"input":{},"bindings":{}})"},
        {R"({"bindings":{"x":{"p":true}}})", R"({"bindings":{"x":{"q":{}}}})",
         R"({"bindings":{"x":{"p":true,"q":{}}}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(union_text({c.a, c.b}), c.expected) << c.a << " | " << c.b;
        EXPECT_EQ(union_text({c.b, c.a}), c.expected) << c.b << " | " << c.a;
    }
    EXPECT_EQ(union_text({}), R"({"bindings":{}})");
    EXPECT_EQ(union_text({R"({"input":{"a":true}})", R"([null,{"x":true}])", R"({"input":{"b":{}}})"}),
              R"({"input":{"a":true,"b":{}},"bindings":{"x":true}})");
}

TEST(ReadsUnion, ARefusedItemRefusesTheUnion) {
    EXPECT_EQ(union_text({R"({"input":true})", R"({"inputs":true})"}),
              "refused: unknown field `inputs`, expected one of `input`, `bindings`, `everyBinding`");
    EXPECT_EQ(union_text({R"([true,{},false,0])"}), "refused: invalid length 4, expected fewer elements in array");
}

TEST(ReadsUnion, UnitingLeavesTheOtherSideUnchanged) {
    auto a = Reads::deserialize(test::parse_json(R"({"input":{"a":{"b":true}},"bindings":{"x":{}}})"));
    auto b = Reads::deserialize(test::parse_json(R"({"input":{"a":{"c":true}},"bindings":{"x":true}})"));
    ASSERT_TRUE(a && b);
    const Reads before = *b;
    // The target takes in what it lacks from `*b`: the c beneath a, and the whole read of x, which
    // replaces the empty one. `*b` is then compared with the copy taken beforehand, to show that
    // no part of it was moved out or altered.
    a->unite(*b);
    EXPECT_EQ(*b, before);
    EXPECT_EQ(text_of(a->serialize()), R"({"input":{"a":{"b":true,"c":true}},"bindings":{"x":true}})");
    // Uniting with itself changes nothing.
    const Reads same = *a;
    // Source and target are the same object here, so a merge that changes the target while going
    // through the source must still end with the same fields.
    a->unite(*a);
    EXPECT_EQ(*a, same);
}

// Reads far deeper than any accepted form, built by hand: copying, uniting, comparing, writing and
// dropping them must not overflow the stack.
TEST(ReadsUnion, DeepReadsStayOnTheStack) {
    // With a stack frame for each level, 200,000 levels would exhaust an ordinary thread stack, so
    // these operations have to work without recursing into the fields.
    constexpr std::size_t kDepth = 200000;
    auto chain = [](std::string_view leaf) {
        Read root = Read::fields();
        Read* cur = &root;
        // `field` returns a reference to the named child and creates it where it is absent, so the
        // pointer goes one level down each round while `root` keeps owning the whole chain.
        for (std::size_t i = 0; i < kDepth; ++i) cur = &cur->field("f");
        cur->field(leaf, Read::whole());
        return root;
    };
    Read a = chain("x");
    const Read b = chain("y");
    // Taken before the union, so the inequality below also shows that a copy has fields of its
    // own, which uniting into `a` must not reach.
    Read copy = a;
    EXPECT_EQ(copy, a);
    a.unite(b);
    EXPECT_FALSE(a == copy);
    const Read* cur = &a;
    // Goes down to the end of the shared chain, where the leaves x and y meet as two fields. The
    // reads and the written JSON value are destroyed when the test returns, so dropping them is
    // tried at the same depth.
    for (std::size_t i = 0; i < kDepth; ++i) cur = cur->find("f");
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->field_count(), 2u);
    json::Value written = a.to_json();
    EXPECT_TRUE(written.is_object());
}

// ---------------------------------------------------------------------------------------------
// The analysis

// Built-in records with the library's names and signatures, for analyses that do not depend on
// the library's table being complete.
const Vec<eval::Native>& builtins() {
    static const Vec<eval::Native> records = [] {
        // A `-` after a parameter lets the context stand in for an argument that is not given, `?`
        // makes a parameter optional and `+` lets it repeat. The analysis depends on these marks:
        // a call of a `<s-:s>` function may read its context, one of `<x:b>` does not.
        const std::pair<const char*, const char*> rows[] = {
            {"sum", "<a<n>:n>"},     {"count", "<a:n>"},       {"string", "<x-b?:s>"}, {"substring", "<s-nn?:s>"},
            {"uppercase", "<s-:s>"}, {"number", "<(nsb)-:n>"}, {"exists", "<x:b>"},    {"map", "<af>"},
            {"zip", "<a+>"},         {"filter", "<af>"},       {"single", "<af?>"},    {"reduce", "<afj?:j>"},
            {"keys", "<x-:a<s>>"},   {"lookup", "<x-s:x>"},    {"merge", "<a<o>:o>"},  {"append", "<xx:a>"},
            {"reverse", "<a:a>"},    {"sort", "<af?:a>"},      {"shuffle", "<a:a>"},   {"type", "<x:s>"},
            {"eval", "<sx?:x>"},     {"clone", "<(oa)-:o>"},   {"distinct", "<x:x>"},  {"each", "<o-f:a>"},
        };
        Vec<eval::Native> out;
        for (const auto& [name, sig] : rows) out.push_back(functions::make_native(name, sig, {}, nullptr, 1));
        return out;
    }();
    return records;
}

using Hosts = Vec<std::pair<Text, host::HostFunction>>;

host::HostFunction host_function(std::string_view signature = "", bool context = false) {
    host::HostFunction f;
    // With an empty string the function has no signature at all, a case the tests rely on. Text
    // that does not parse records a failure and leaves the function in that same state.
    if (!signature.empty()) {
        auto parsed = signature::Signature::parse(signature);
        EXPECT_TRUE(parsed) << signature;
        if (parsed) f.signature = std::make_shared<const signature::Signature>(std::move(*parsed));
    }
    f.context = context;
    return f;
}

std::string analysed(std::string_view expr, const Hosts& hosts = {}, std::span<const eval::Native> table = builtins()) {
    // The empty braces passed to `analyse` below stand for no bound values. The table defaults to
    // the small one above, so a case fails because of its rule and not because of a gap in the
    // library's table.
    auto ast = parse_expression(expr);
    if (!ast) return "does not compile: " + std::string(ast.error().message());
    return text_of(reads::analyse(*ast->root, hosts, {}, table).serialize());
}

struct AnalysisCase {
    const char* expr;
    const char* expected;
};

void expect_all(std::span<const AnalysisCase> cases, const Hosts& hosts = {}) {
    for (const AnalysisCase& c : cases) {
        // Compare as JSON values: member order matters, spacing does not.
        EXPECT_EQ(analysed(c.expr, hosts), text_of(test::parse_json(c.expected))) << c.expr;
    }
}

TEST(ReadsAnalysis, PathsVariablesAndOperators) {
    // `true` stands for a value read whole and `{}` for one needed only as far as its path goes. A
    // name moves the place read one level down; a wildcard gives no name to record, so `a.*` reads
    // a whole. A constant index such as `[0]` records nothing, and a grouping reads its keys and
    // values from the grouped items. In `a.b.%.c`, b stays as `{}` because it must exist for its
    // parent to be reached, and c is recorded beneath a.
    const AnalysisCase cases[] = {
        {"order.items.name.total", R"({"input": {"order": {"items": {"name": {"total": true}}}}, "bindings": {}})"},
        {"order.items[0].total", R"({"input": {"order": {"items": {"total": true}}}, "bindings": {}})"},
        {"5", R"({"bindings": {}})"},
        {R"("a")", R"({"bindings": {}})"},
        {"/ab/", R"({"bindings": {}})"},
        {"$", R"({"input": true, "bindings": {}})"},
        {"*", R"({"input": true, "bindings": {}})"},
        {"**", R"({"input": true, "bindings": {}})"},
        {"a.*", R"({"input": {"a": true}, "bindings": {}})"},
        {"a.**.b", R"({"input": {"a": true}, "bindings": {}})"},
        {"$.a", R"({"input": {"a": true}, "bindings": {}})"},
        {"$x", R"({"bindings": {"x": true}})"},
        {"$x.name", R"({"bindings": {"x": {"name": true}}})"},
        {"$x[0].y", R"({"bindings": {"x": {"y": true}}})"},
        {"$$.a", R"({"input": {"a": true}, "bindings": {}})"},
        {"$$", R"({"input": true, "bindings": {}})"},
        {"-a + b.c", R"({"input": {"a": true, "b": {"c": true}}, "bindings": {}})"},
        {"a and $y", R"({"input": {"a": true}, "bindings": {"y": true}})"},
        // A dropped block result is needed only as far as its path goes.
        {"(a; b)", R"({"input": {"a": {}, "b": true}, "bindings": {}})"},
        {"{\"k\": a, b: 1}", R"({"input": {"a": true, "b": true}, "bindings": {}})"},
        {"a{b: c}", R"({"input": {"a": {"b": true, "c": true}}, "bindings": {}})"},
        {"(a){b: c}.x", R"({"input": {"a": {"b": true, "c": true}}, "bindings": {}})"},
        {"[a, b.c].d", R"({"input": {"a": {"d": true}, "b": {"c": {"d": true}}}, "bindings": {}})"},
        {"a.b.%.c", R"({"input": {"a": {"b": {}, "c": true}}, "bindings": {}})"},
        {"a.b.($x := %; $x.c)", R"({"input": {"a": {"b": {}, "c": true}}, "bindings": {}})"},
        // A parent that no step in reach stands for cannot be followed: everything is read.
        {"$map(a, function($v) { %.b })", R"({"input": true, "bindings": {}})"},
    };
    expect_all(cases);
}

TEST(ReadsAnalysis, FiltersConditionsAndCoalescing) {
    const AnalysisCase cases[] = {
        {"items[total > 10]", R"({"input": {"items": true}, "bindings": {}})"},
        {"items[total > 10].name", R"({"input": {"items": {"name": true, "total": true}}, "bindings": {}})"},
        {"items[0].name", R"({"input": {"items": {"name": true}}, "bindings": {}})"},
        {"items[-1].name", R"({"input": {"items": {"name": true}}, "bindings": {}})"},
        {"items[flag][0].name", R"({"input": {"items": {"flag": true, "name": true}}, "bindings": {}})"},
        {"items^(total)", R"({"input": {"items": true}, "bindings": {}})"},
        {"a ? b : c", R"({"input": {"a": true, "b": true, "c": true}, "bindings": {}})"},
        {"(a ? b : c).d", R"({"input": {"a": true, "b": {"d": true}, "c": {"d": true}}, "bindings": {}})"},
        {"(a ?? b).c", R"({"input": {"a": {"c": true}, "b": {"c": true}}, "bindings": {}})"},
        {"(a ?: b).c", R"({"input": {"a": true, "b": {"c": true}}, "bindings": {}})"},
    };
    expect_all(cases);
}

TEST(ReadsAnalysis, NamesFollowedThroughScopes) {
    // A bound name stands for the places of its value, so `$v.c` after `$v := a.b` is recorded as
    // a.b.c. `#$i` binds an index, and comparing it reads nothing of the input. `$eval` runs text
    // that is not analysed, so the input and the bindings all count as read, which also widens the
    // read of `$x.a` to the whole of x.
    const AnalysisCase cases[] = {
        {"($v := a.b; $v.c)", R"({"input": {"a": {"b": {"c": true}}}, "bindings": {}})"},
        {"($v := $w; $v.c)", R"({"bindings": {"w": {"c": true}}})"},
        // "$b" is bound by the expression, but not yet where it is used: evaluation finds the
        // caller's binding of it, if any.
        {"($a := $b; $b := c)", R"({"input": true, "bindings": {"b": true}})"},
        {"($a := $b; $b := c; $z)", R"({"input": true, "bindings": {"b": true, "z": true}})"},
        // The body may run before or after "$y" is bound.
        {"($f := function() { $y }; $y := a; $f)", R"({"input": {"a": true}, "bindings": {"y": true}})"},
        // A recursive call finds the lambda for sure, so nothing about it is opaque.
        {"($f := function($n) { $n > 0 ? $f($n - 1) : x }; $f(a))",
         R"({"input": {"a": true, "x": true}, "bindings": {}})"},
        {"a@$o.$o.c", R"({"input": {"a": {"c": true}}, "bindings": {}})"},
        {"a#$i.b[$i = 0]", R"({"input": {"a": {"b": true}}, "bindings": {}})"},
        {"a[0]#$i.b[$i > 1]", R"({"input": {"a": {"b": true}}, "bindings": {}})"},
        // A name bound only in a closed block cannot be followed where it is used: everything is
        // read, and the caller's binding of the name too.
        {"(($v := a); $v)", R"({"input": true, "bindings": {"v": true}})"},
        {"(($v := a); $w)", R"({"input": {"a": {}}, "bindings": {"w": true}})"},
        {"$eval(\"x\")", R"({"input": true, "bindings": {}, "everyBinding": true})"},
        {"($x.a; $eval)", R"({"input": true, "bindings": {"x": true}, "everyBinding": true})"},
    };
    expect_all(cases);
}

TEST(ReadsAnalysis, LambdasAndTransforms) {
    // A name bound nowhere in the expression is recorded as a binding, whereas a parameter is not:
    // `$v.a` in the uncalled lambda leaves no trace. Arguments of a call through a name are read
    // whole, so `$f(b)` records all of b even though the body uses just `$x.a`.
    const AnalysisCase cases[] = {
        {"function($v) { $v.a + b + $free }", R"({"input": {"b": true}, "bindings": {"free": true}})"},
        {"($f := function($x) { $x.a }; $f(b))", R"({"input": {"b": true}, "bindings": {}})"},
        {"($g := function() { a }; $g())", R"({"input": {"a": true}, "bindings": {}})"},
        // Reading "$x" whole lets an opaque function escape: the kept context of "$g()" is read whole.
        {"($g := function() { a }; $g(); $x)", R"({"input": true, "bindings": {"x": true}})"},
        // So does a built-in or a lambda that takes its context, used as a value.
        {"($g := function() { a }; $g(); $substring(?, 1))", R"({"input": true, "bindings": {}})"},
        {"($g := function() { a }; $g(); $map([1], $uppercase))", R"({"input": true, "bindings": {}})"},
        {"($g := function() { a }; $h := function($s)<s-:s> { $s }; $g())", R"({"input": true, "bindings": {}})"},
        // A transform reads its parts with no context; the transformed value is read whole.
        {"a ~> |b|{\"c\": d, \"e\": $x}|", R"({"input": {"a": true}, "bindings": {"x": true}})"},
        {"a ~> $f", R"({"input": {"a": true}, "bindings": {"f": true}})"},
    };
    expect_all(cases);
}

// The rules of built-ins; all but the last two lines of the table run against the library's own
// table too (below).
const AnalysisCase kBuiltinCases[] = {
    {"$sum(items.total)", R"({"input": {"items": {"total": true}}, "bindings": {}})"},
    {"$count(items)", R"({"input": {"items": {}}, "bindings": {}})"},
    {"$exists(a.b)", R"({"input": {"a": {"b": {}}}, "bindings": {}})"},
    {"$type(a)", R"({"input": {"a": {}}, "bindings": {}})"},
    {"$map(items, function($v) { $v.total })", R"({"input": {"items": {"total": true}}, "bindings": {}})"},
    {"$map(items, function($v, $i, $all) { $all.n })", R"({"input": {"items": {"n": true}}, "bindings": {}})"},
    {"($f := function($v) { $v.total }; $map(items, $f))", R"({"input": {"items": true}, "bindings": {}})"},
    {"$filter(items, function($v) { $v.active }).name",
     R"({"input": {"items": {"active": true, "name": true}}, "bindings": {}})"},
    {"$sort(items, function($l, $r) { $l.k > $r.k }).n",
     R"({"input": {"items": {"k": true, "n": true}}, "bindings": {}})"},
    {"$reduce(items, function($a, $b) { $a + $b })", R"({"input": {"items": true}, "bindings": {}})"},
    {"$reduce(items, function($acc, $v) { $acc.n }).x",
     R"({"input": {"items": {"n": true, "x": true}}, "bindings": {}})"},
    {"$reduce(items, function($acc, $v) { $acc + $v.n }, start)",
     R"({"input": {"items": {"n": true}, "start": true}, "bindings": {}})"},
    {"$lookup(obj, \"k\")", R"({"input": {"obj": {"k": true}}, "bindings": {}})"},
    {"$lookup(obj, key)", R"({"input": {"key": true, "obj": true}, "bindings": {}})"},
    {"$single(items).name", R"({"input": {"items": {"name": true}}, "bindings": {}})"},
    {"$append(a, b).x", R"({"input": {"a": {"x": true}, "b": {"x": true}}, "bindings": {}})"},
    {"$distinct(a).x", R"({"input": {"a": true}, "bindings": {}})"},
    {"name.$uppercase()", R"({"input": {"name": {}}, "bindings": {}})"},
    {"$uppercase(name)", R"({"input": {"name": true}, "bindings": {}})"},
    {"$uppercase()", R"({"input": {}, "bindings": {}})"},
    {"$uppercase(\"x\")", R"({"bindings": {}})"},
    {"$substring(1)", R"({"input": {}, "bindings": {}})"},
    {"$substring(\"s\", 1, 2)", R"({"bindings": {}})"},
    {"a.$number()", R"({"input": {"a": {}}, "bindings": {}})"},
    {"a.$clone()", R"({"input": {"a": true}, "bindings": {}})"},
    {"$string()", R"({"input": true, "bindings": {}})"},
    {"$keys()", R"({"input": true, "bindings": {}})"},
    {"$string(a)", R"({"input": {"a": true}, "bindings": {}})"},
    {"$string(a, true)", R"({"input": {"a": true}, "bindings": {}})"},
    {"$keys(a)", R"({"input": {"a": true}, "bindings": {}})"},
    {"$lookup(\"k\")", R"({"input": true, "bindings": {}})"},
    {"a ~> $uppercase()", R"({"input": {"a": true}, "bindings": {}})"},
    {"a ~> $uppercase", R"({"input": {"a": true}, "bindings": {}})"},
    {"a ~> $substring(1)", R"({"input": {"a": true}, "bindings": {}})"},
    {"$f(a)", R"({"input": true, "bindings": {"f": true}})"},
    {"f(1)", R"({"input": {"f": true}, "bindings": {"f": true}})"},
    // A name the expression binds is what it is bound to, not the built-in.
    {"($count := function($x) { $x }; $count(items))", R"({"input": {"items": true}, "bindings": {}})"},
};

// `$count`, `$exists` and `$type` need their argument only as far as its path goes; `$sum` and
// `$distinct` need it whole. A lambda written in place is followed through its parameters, so
// `$map` records total beneath items, but through the name `$f` the items are read whole.
// `$lookup` reads one field for a literal key and the whole object for a computed one. A context
// that must be a string or number is recorded as `{}`, since a cut keeps plain values under such a
// read.
TEST(ReadsAnalysis, BuiltinRules) { expect_all(kBuiltinCases); }

TEST(ReadsAnalysis, BuiltinRulesWithTheLibrarysTable) {
    // The cases call every function of the list above: the library's table must hold each one.
    const Vec<eval::Native>& table = functions::table();
    // Checked by name first: a function the table lacks would be analysed as an unknown variable,
    // and the failing cases would not say why.
    for (const eval::Native& n : builtins()) {
        bool found = false;
        for (const eval::Native& t : table) found = found || t.name == n.name;
        EXPECT_TRUE(found) << "the built-in table lacks " << n.name;
    }
    for (const AnalysisCase& c : kBuiltinCases) {
        auto ast = parse_expression(c.expr);
        ASSERT_TRUE(ast) << c.expr;
        // Called with the root alone, `analyse` uses its default arguments, so the rules are tried
        // against the signatures the library declares and not those listed above.
        EXPECT_EQ(text_of(reads::analyse(*ast->root).serialize()), text_of(test::parse_json(c.expected))) << c.expr;
    }
}

TEST(ReadsAnalysis, HostFunctions) {
    Hosts hosts;
    hosts.emplace_back(Text("h"), host_function());
    hosts.emplace_back(Text("str"), host_function("<s-:s>"));
    hosts.emplace_back(Text("obj"), host_function("<o-n?:o>"));
    hosts.emplace_back(Text("rest"), host_function("<s-n+:s>"));
    hosts.emplace_back(Text("two"), host_function("<s-n:s>"));
    // This function and the next two accept an object as their context, so using the context means
    // reading it whole. They differ in whether the number of arguments tells if it is used.
    hosts.emplace_back(Text("any"), host_function("<x-n:s>"));
    hosts.emplace_back(Text("anyrest"), host_function("<x-n+:s>"));
    hosts.emplace_back(Text("anyopt"), host_function("<x-nn?:s>"));
    hosts.emplace_back(Text("late"), host_function("<nx-:n>"));
    hosts.emplace_back(Text("ctx"), host_function("", true));
    // The argument count decides whether the context fills a parameter. For `<x-n:s>` one argument
    // leaves room for it and two do not. For `<x-nn?:s>` two arguments could be x and n, or n and
    // n with the context in front, so the context counts as read; three settle the matter. With
    // `n+` no count settles it. A function without a signature gets its arguments whole and
    // nothing of its context, while one flagged as taking its context is opaque, so everything is
    // read.
    const AnalysisCase cases[] = {
        {"$h(a)", R"({"input": {"a": true}, "bindings": {"h": true}})"},
        {"x.$h()", R"({"input": {"x": {}}, "bindings": {"h": true}})"},
        {"$str()", R"({"input": {}, "bindings": {"str": true}})"},
        {"x.$str(\"s\")", R"({"input": {"x": {}}, "bindings": {"str": true}})"},
        {"x.$obj()", R"({"input": {"x": true}, "bindings": {"obj": true}})"},
        {"$obj(1)", R"({"input": true, "bindings": {"obj": true}})"},
        {"$rest(1, 2, 3)", R"({"input": {}, "bindings": {"rest": true}})"},
        {"$two(1)", R"({"input": {}, "bindings": {"two": true}})"},
        {"$two(1, 2)", R"({"bindings": {"two": true}})"},
        {"$any(1)", R"({"input": true, "bindings": {"any": true}})"},
        {"$any(1, 2)", R"({"bindings": {"any": true}})"},
        {"$anyrest(1, 2, 3)", R"({"input": true, "bindings": {"anyrest": true}})"},
        {"$anyopt(1, 2)", R"({"input": true, "bindings": {"anyopt": true}})"},
        {"$anyopt(1, 2, 3)", R"({"bindings": {"anyopt": true}})"},
        {"$late(1)", R"({"input": true, "bindings": {"late": true}})"},
        // A host function that takes its context is opaque.
        {"$ctx(a)", R"({"input": true, "bindings": {"ctx": true}})"},
        // A known function that takes its context escaping as a value lets kept contexts be read.
        {"($g := function() { a }; $g(); $str)", R"({"input": true, "bindings": {"str": true}})"},
        {"($g := function() { a }; $g(); $h)", R"({"input": {"a": true}, "bindings": {"h": true}})"},
        // A known name the expression binds is not the host function.
        {"($h := function() { 1 }; $h(a))", R"({"input": {"a": true}, "bindings": {}})"},
        {"($h := function() { 1 }; $h(a); $x)", R"({"input": true, "bindings": {"x": true}})"},
    };
    expect_all(cases, hosts);
    // Unknown to an analysis without them.
    EXPECT_EQ(analysed("$h(a)"), R"({"input":true,"bindings":{"h":true}})");

    // The same through the host functions of evaluation bindings.
    Bindings bindings;
    // `v` is a plain value and the other two are functions. The overload taking bindings has to
    // tell them apart, so that `$h(a)` reads a whole without being opaque and `$v` is an ordinary
    // read.
    bindings.value("v", json::Value(1));
    bindings.function("h", std::make_shared<const host::HostFunction>(host_function()));
    bindings.function("ctx", std::make_shared<const host::HostFunction>(host_function("", true)));
    auto ast = parse_expression("$h(a) + $v");
    ASSERT_TRUE(ast);
    EXPECT_EQ(text_of(reads::analyse(*ast->root, bindings).serialize()),
              R"({"input":{"a":true},"bindings":{"h":true,"v":true}})");
    ast = parse_expression("$ctx(a)");
    ASSERT_TRUE(ast);
    EXPECT_EQ(text_of(reads::analyse(*ast->root, bindings).serialize()), R"({"input":true,"bindings":{"ctx":true}})");
}

// Names bound for the evaluation hide the built-ins of those names, as evaluation finds them in
// its root frame before it looks at the table: each is analysed as what it is bound to.
TEST(ReadsAnalysis, NamesBoundForTheEvaluationHideBuiltins) {
    Hosts hosts;
    for (const char* name : {"lookup", "sum", "map", "uppercase", "eval"})
        hosts.emplace_back(Text(name), host_function());
    hosts.emplace_back(Text("string"), host_function("", true));  // takes its context: opaque
    // Values are passed by name alone, as the analysis does not need what they hold. `$` is among
    // them to show that binding it changes nothing: `$$.a` still reads the input.
    const Vec<Text> values{Text("keys"), Text("count"), Text("$")};
    struct Case {
        const char* expr;
        const char* hidden;  // analysed with the names above bound
        const char* plain;   // analysed with nothing bound
    };
    const Case cases[] = {
        // A host function receives its arguments whole, and reads no context.
        {R"($lookup(a, "x"))", R"({"input": {"a": true}, "bindings": {"lookup": true}})",
         R"({"input": {"a": {"x": true}}, "bindings": {}})"},
        {"$sum($)", R"({"input": true, "bindings": {"sum": true}})", R"({"input": true, "bindings": {}})"},
        {"$map(items, function($v) { $v.total })", R"({"input": {"items": true}, "bindings": {"map": true}})",
         R"({"input": {"items": {"total": true}}, "bindings": {}})"},
        {"a.$uppercase()", R"({"input": {"a": {}}, "bindings": {"uppercase": true}})",
         R"({"input": {"a": {}}, "bindings": {}})"},
        {"a ~> $uppercase", R"({"input": {"a": true}, "bindings": {"uppercase": true}})",
         R"({"input": {"a": true}, "bindings": {}})"},
        // One that takes its context reads it whole.
        {"$string(a)", R"({"input": true, "bindings": {"string": true}})", R"({"input": {"a": true}, "bindings": {}})"},
        // "$eval" bound to a function of the caller evaluates no text: it reads no other binding.
        {R"($eval("a"))", R"({"bindings": {"eval": true}})",
         R"({"input": true, "bindings": {}, "everyBinding": true})"},
        // Values: read as far as their paths go; called, they are opaque.
        {"$keys.x + $count(b)", R"({"input": true, "bindings": {"count": true, "keys": {"x": true}}})",
         R"({"input": {"b": {}}, "bindings": {}})"},
        // Evaluation consults the name of a path that yields no function: the built-in, which
        // takes its context, escapes as a value there; the host function does not.
        {"lookup(a)", R"({"input": {"a": true, "lookup": true}, "bindings": {"lookup": true}})",
         R"({"input": true, "bindings": {}})"},
        // A name the expression binds in reach still wins; "$" is never bound for an evaluation.
        {"($count := function($x) { $x }; $count(items))", R"({"input": {"items": true}, "bindings": {}})",
         R"({"input": {"items": true}, "bindings": {}})"},
        {"$$.a", R"({"input": {"a": true}, "bindings": {}})", R"({"input": {"a": true}, "bindings": {}})"},
    };
    // One tree is analysed twice with the same table, first with the names bound and then with
    // none, so a difference between the two results can come only from the bindings.
    for (const Case& c : cases) {
        auto ast = parse_expression(c.expr);
        ASSERT_TRUE(ast) << c.expr;
        EXPECT_EQ(text_of(reads::analyse(*ast->root, hosts, values, builtins()).serialize()),
                  text_of(test::parse_json(c.hidden)))
            << c.expr;
        EXPECT_EQ(text_of(reads::analyse(*ast->root, {}, {}, builtins()).serialize()),
                  text_of(test::parse_json(c.plain)))
            << c.expr;
    }
}

TEST(ReadsAnalysis, EvaluationBindingsHideBuiltinsOfTheirNames) {
    Bindings bindings;
    // `min` hides a built-in by a plain value and `lookup` hides one by a function. `other`
    // matches no built-in and `$` still means the input, so these two supply the cases in which
    // nothing is hidden.
    bindings.value("min", test::parse_json(R"({"x": 5})"));
    bindings.function("lookup", std::make_shared<const host::HostFunction>(host_function()));
    bindings.value("$", json::Value(1));
    bindings.function("other", std::make_shared<const host::HostFunction>(host_function()));
    struct Case {
        const char* expr;
        const char* reads;  // analysed with the bindings
        bool hides;         // a binding hides a built-in the expression may look up
        const char* cut;    // the input read for an evaluation with them
    };
    const Case cases[] = {
        {R"($lookup(a, "x"))", R"({"input": {"a": true}, "bindings": {"lookup": true}})", true, R"({"a": true})"},
        {"$min.x + a", R"({"input": {"a": true}, "bindings": {"min": {"x": true}}})", true, R"({"a": true})"},
        {"$other(a) + $max(b)", R"({"input": {"a": true, "b": true}, "bindings": {"other": true}})", false,
         R"({"a": true, "b": true})"},
        {"$$.a", R"({"input": {"a": true}, "bindings": {}})", false, R"({"a": true})"},
        // Text evaluated by "$eval" may look up any name.
        {R"($eval("1"))", R"({"input": true, "bindings": {}, "everyBinding": true})", true, "true"},
    };
    for (const Case& c : cases) {
        auto compiled = Expression::compile(c.expr);
        ASSERT_TRUE(compiled) << c.expr;
        const ast::Node& root = *compiled->ast().root;
        EXPECT_EQ(text_of(reads::analyse(root, bindings).serialize()), text_of(test::parse_json(c.reads))) << c.expr;
        // Takes the whole compiled expression and not just its root. The answer depends on the
        // names the expression may look up: `$other(a) + $max(b)` hides nothing, although `min`
        // and `lookup` are bound as well.
        EXPECT_EQ(reads::hides_builtin(compiled->ast(), bindings), c.hides) << c.expr;
        EXPECT_EQ(text_of(reads::input_read(root, bindings).to_json()), text_of(test::parse_json(c.cut))) << c.expr;
        // Without bindings nothing can be hidden, not even for `$eval`, whose text could name any
        // built-in.
        EXPECT_FALSE(reads::hides_builtin(compiled->ast(), Bindings{})) << c.expr;
    }
}

// "a<from>" to "a<to>", joined by `sep`.
std::string names_path(std::size_t to, std::string_view sep = ".", std::size_t from = 1) {
    // `names_path(3)` gives `a1.a2.a3` and `names_path(4, ", ", 3)` gives `a3, a4`; the separator
    // goes before each name but the first.
    std::string out;
    for (std::size_t i = from; i <= to; ++i) out += (i > from ? std::string(sep) : "") + "a" + std::to_string(i);
    return out;
}

TEST(ReadsAnalysis, PathsFollowAtMostAHundredNames) {
    // a1 ... a100 nested, the last read whole.
    std::string expected = "true";
    // Wraps from the innermost name outwards, a100 first and a1 last. The index is unsigned, so
    // the loop has to end on reaching 0 and not below it.
    for (std::size_t i = 100; i >= 1; --i) expected = "{\"a" + std::to_string(i) + "\":" + expected + "}";
    expected = "{\"input\":" + expected + ",\"bindings\":{}}";
    EXPECT_EQ(analysed(names_path(100)), expected);
    EXPECT_EQ(analysed(names_path(101)), expected);  // nothing recorded of a101
    EXPECT_EQ(analysed(names_path(103)), expected);
    // The written form of such a read is accepted back.
    EXPECT_EQ(round_trip(expected), expected);
}

TEST(ReadsAnalysis, PlaceSetsHoldAtMost256Places) {
    auto expected = [](std::size_t n, std::string_view each) {
        std::vector<std::string> names;
        for (std::size_t i = 1; i <= n; ++i) names.push_back("a" + std::to_string(i));
        // A read set writes its names in byte order, which is not counting order: a1, a10, a100
        // and a101 come before a2. Sorting the strings yields the same order.
        std::sort(names.begin(), names.end());
        std::string out = "{\"input\":{";
        for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ",\"" : "\"") + names[i] + "\":" + std::string(each);
        return out + "},\"bindings\":{}}";
    };
    // 256 alternatives pass their places on; the 257th reads them all whole instead.
    EXPECT_EQ(analysed("[" + names_path(256, ", ") + "].x"), expected(256, "{\"x\":true}"));
    // Past the limit the places are given up and recorded as read whole, so the later `.x` adds
    // nothing and all 257 names end in `true`.
    EXPECT_EQ(analysed("[" + names_path(257, ", ") + "].x"), expected(257, "true"));
    // Also when two sets of places that fit are united.
    EXPECT_EQ(analysed("$append([" + names_path(128, ", ") + "], [" + names_path(256, ", ", 129) + "]).x"),
              expected(256, "{\"x\":true}"));
    // The lists hold 128 and 129 places, each well under the limit. It is their union of 257 that
    // passes it, by one more than in the check before.
    EXPECT_EQ(analysed("$append([" + names_path(128, ", ") + "], [" + names_path(257, ", ", 129) + "]).x"),
              expected(257, "true"));
}

// Analyses an expression nested far deeper than the stack of a small thread allows without
// moving to fresh segments.
TEST(ReadsAnalysis, DeepExpressionsOnASmallStack) {
    std::string expr = "x";
    // The first round gives `[(a0 ? x : b).c]`, and each further round puts the text so far where
    // x stood. So a149 ends up outermost and x innermost, with a `.c` applied to it at each level.
    for (int i = 0; i < 150; ++i) expr = "[(a" + std::to_string(i) + " ? " + expr + " : b).c]";
    auto ast = parse_expression(expr);
    ASSERT_TRUE(ast) << ast.error().message();
    // A thread function receives one pointer, which has to carry both the tree to read and the
    // place for the result. The object lives in this frame, which outlasts the thread because of
    // the join below.
    struct Job {
        const ast::Node* root;
        std::string result;
    } job{ast->root.get(), {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 128 shifted left by 10 is 131,072 bytes. `std::thread` has no setting for the stack size,
    // hence the POSIX calls.
    pthread_attr_setstacksize(&attr, 128u << 10);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto& j = *static_cast<Job*>(p);
                      j.result = text_of(reads::analyse(*j.root, {}, {}, builtins()).serialize());
                      return nullptr;
                  },
                  &job),
              0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    // The two searches cover both ends of the nesting: a149 is the outermost condition, and the
    // chain of c beneath x shows that steps applied outside reached the innermost branch.
    EXPECT_NE(job.result.find("\"a149\":true"), std::string::npos);
    EXPECT_NE(job.result.find("\"x\":{\"c\":{\"c\":"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Parsing JSON input with the analysed read

class ValueSource : public value::Source {
public:
    explicit ValueSource(value::Value v) : v_(std::move(v)) {}
    // Pushes one value, the root of an already parsed document, so the evaluation sees a source of
    // a single item. The empty return value means success.
    std::expected<void, Text> read(value::Sink& sink) override {
        sink.push(v_);
        return {};
    }

private:
    value::Value v_;
};

// The result of an expression over a document, as JSON text ("undefined" or the error's code).
std::string evaluate(std::string_view expr, const document::Document& doc, const Bindings& bindings = {}) {
    auto compiled = Expression::compile(expr);
    if (!compiled) return "does not compile";
    ValueSource source(doc.root);
    value::JsonBuilder builder;
    auto out = compiled->evaluate_source_to(source, bindings, Options{}, builder);
    // Errors are reduced to their code, so runs over the cut and the full document also agree when
    // both fail in the same way.
    if (!out) return std::string(out.error().code());
    return *out ? text_of(**out) : "undefined";
}

TEST(ReadsCut, InputParsedWithTheAnalysedReadKeepsWhatTheExpressionReads) {
    const char* text = R"({
        "order": {"id": 7, "items": [{"total": 3, "sku": "x", "qty": 2}, {"total": 40, "sku": "y", "qty": 1}],
                  "customer": {"name": "Ann", "address": {"city": "Oslo"}}},
        "a": {"b": {"c": 1, "d": 2}, "c": [1, 2], "e": true},
        "flags": [true, false], "other": {"big": [1, 2, 3]}
    })";
    struct Case {
        const char* expr;
        const char* kept;
    };
    // Fields are kept in the order of the document, not of the read: items comes before customer
    // although the expression names customer first. An object read only as far as its path is left
    // as `{}`; in `a.b.%.c`, b is emptied but stays, so that its parent can be reached. An
    // expression that reads no input at all still leaves an empty object.
    const Case cases[] = {
        {"order.items[0].total", R"({"order":{"items":[{"total":3},{"total":40}]}})"},
        {"order.items[total > 10].sku", R"({"order":{"items":[{"total":3,"sku":"x"},{"total":40,"sku":"y"}]}})"},
        {"order.items[qty > 1]",
         R"({"order":{"items":[{"total":3,"sku":"x","qty":2},{"total":40,"sku":"y","qty":1}]}})"},
        {"($v := a.b; $v.c)", R"({"a":{"b":{"c":1}}})"},
        {"a.b.%.c", R"({"a":{"b":{},"c":[1,2]}})"},
        {"(a ?? order).id", R"({"order":{"id":7},"a":{}})"},
        {"{\"who\": order.customer.name, \"n\": order.items.qty}",
         R"({"order":{"items":[{"qty":2},{"qty":1}],"customer":{"name":"Ann"}}})"},
        {"($f := function($o) { $o.city }; $f(order.customer.address))",
         R"({"order":{"customer":{"address":{"city":"Oslo"}}}})"},
        {"flags[0] ? a.e : other", R"({"a":{"e":true},"flags":[true,false],"other":{"big":[1,2,3]}})"},
        {"$x", "{}"},
        {"5", "{}"},
    };
    auto full = document::Document::parse(text);
    ASSERT_TRUE(full);
    for (const Case& c : cases) {
        auto ast = parse_expression(c.expr);
        ASSERT_TRUE(ast) << c.expr;
        // The analysis steers the parser here: `input_read` gives the input's share of the read
        // set, and `parse_cut` leaves out the fields that lie outside it.
        auto cut = document::Document::parse_cut(text, reads::input_read(*ast->root));
        ASSERT_TRUE(cut) << c.expr;
        EXPECT_EQ(evaluate("$", **cut), c.kept) << c.expr;
        // The property the cut rests on: the expression must give the same result over the reduced
        // document as over the full one. The check above only says which fields were left.
        EXPECT_EQ(evaluate(c.expr, **cut), evaluate(c.expr, **full)) << c.expr;
    }
    // An expression that reads the whole input keeps it all.
    auto ast = parse_expression("**");
    ASSERT_TRUE(ast);
    EXPECT_TRUE(reads::input_read(*ast->root).is_whole());
}

// A host function that gives back its arguments, an undefined one as null.
class Echo final : public host::HostCallable {
public:
    Result<std::optional<json::Value>> call(host::JsonArgs args, host::HostCall&) const override {
        json::Value out = json::Value::array();
        // Each argument adds one entry, with null in place of an undefined one, so positions are
        // kept. The values are moved out of the arguments, which are not used again here.
        for (auto& a : args) out.as_array().push_back(a ? std::move(*a) : json::Value());
        return out;
    }
};

TEST(ReadsCut, BindingsThatHideBuiltinsReceiveWhatTheyAreGiven) {
    const char* text = R"({"a": {"x": 1, "y": [2, {"z": 3}]}, "items": [{"total": 4, "n": 5}], "s": "t", "u": 6})";
    auto echo = std::make_shared<host::HostFunction>();
    echo->callable = std::make_shared<const Echo>();
    echo->arity = 2;
    auto full = document::Document::parse(text);
    ASSERT_TRUE(full);
    const char* expressions[] = {
        R"($lookup(a, "x"))",
        "$sum($)",
        "$map(items, function($v) { $v.total })",
        "$keys(a).x",
        "$filter(items, function($v) { $v.n > 1 }).total",
        "a ~> $single()",
        "$count(items) + $exists(a.q)",
        "s.$uppercase()",
        "$single(items).n",
    };
    for (const char* expr : expressions) {
        auto compiled = Expression::compile(expr);
        ASSERT_TRUE(compiled) << expr;
        // Every built-in the expression looks up is hidden by the echo.
        Bindings bindings;
        // Goes through the variable names of the compiled expression and binds the echo to those
        // that name a built-in; other names stay unbound.
        for (const Text& name : compiled->ast().variables)
            for (const eval::Native& n : functions::table())
                if (n.name == name) bindings.function(name, echo);
        ASSERT_TRUE(reads::hides_builtin(compiled->ast(), bindings)) << expr;
        // The bindings must be given here as well as to the evaluation, since they change what is
        // read: the built-in `$lookup(a, "x")` needs only a.x, while the echo needs all of a.
        auto cut = document::Document::parse_cut(text, reads::input_read(*compiled->ast().root, bindings));
        ASSERT_TRUE(cut) << expr;
        EXPECT_EQ(evaluate(expr, **cut, bindings), evaluate(expr, **full, bindings)) << expr;
    }
    // The cut made without the bindings loses what the echo is given.
    Bindings lookup;
    lookup.function("lookup", echo);
    auto compiled = Expression::compile(R"($lookup(a, "x"))");
    ASSERT_TRUE(compiled);
    // With no bindings given, the analysis takes `$lookup` for the built-in and records a.x alone.
    // The echo is then handed `{"x":1}`, and the y beside it is gone.
    auto cut = document::Document::parse_cut(text, reads::input_read(*compiled->ast().root));
    ASSERT_TRUE(cut);
    EXPECT_EQ(evaluate(R"($lookup(a, "x"))", **cut, lookup), R"([{"x":1},"x"])");
    EXPECT_EQ(evaluate(R"($lookup(a, "x"))", **full, lookup), R"([{"x":1,"y":[2,{"z":3}]},"x"])");
}

TEST(ReadsCut, AReadInItsJsonFormCutsTheSameWay) {
    auto read = reads::ReadSeed{}.parse(test::parse_json(R"({"a": {"b": true}, "n": {}})"));
    ASSERT_TRUE(read);
    // A read of fields applies to each element of an array, here the top-level one. b is read
    // whole and keeps its array, while c and z are dropped. n is read as `{}`: the plain number 5
    // stays, but the object in the second element loses its field.
    auto doc = document::Document::parse_cut(R"([{"a":{"b":[1],"c":2},"n":5,"z":0},{"n":{"deep":1}}])", *read);
    ASSERT_TRUE(doc);
    EXPECT_EQ(evaluate("$", **doc), R"([{"a":{"b":[1]},"n":5},{"n":{}}])");
}

}  // namespace
