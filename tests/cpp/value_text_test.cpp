// JSON text of run-time values: numbers, strings, undefined and functions, layout, limits, nesting.
#include "value/value_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <pthread.h>

#include "test_support.hpp"
#include "value/lazy.hpp"
#include "value/output.hpp"
#include "value/value.hpp"

namespace {

using namespace qivra_core;
using namespace qivra_core::value;

// Passed wherever size is not under test, so that only the range and nesting errors can make a
// write fail.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

using qivra_core::test::on_small_stack;

using test::arr;
using test::function_value;
using test::nested_arrays;
using test::obj;

Text text(const Value& v, bool pretty = false, std::uint64_t limit = kUnlimited) {
    auto r = stringify(v, pretty, limit);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : Text("<error>");
}

TEST(ValueTextNumbers, FifteenDigitsForFractionsShortestForIntegers) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        const char* text;
    };
    // The sum 0.1 + 0.2 is the double 0.30000000000000004, which fifteen significant digits round
    // to 0.3. Whole numbers are not cut that way: 123456789012345680000 keeps its seventeen
    // significant digits. Negative zero loses its sign, and NaN becomes null instead of an error.
    const Case cases[] = {
        {0.1 + 0.2, "0.3"},
        {1.0 / 3, "0.333333333333333"},
        {-2.0 / 3, "-0.666666666666667"},
        {-0.0, "0"},
        {100, "100"},
        {1e21, "1e+21"},
        {1e-7, "1e-7"},
        {123456789012345680000.0, "123456789012345680000"},
        {std::nan(""), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(Value::number(c.x)), c.text) << c.x;

    // The result output keeps every digit.
    auto full = value::to_json(Value::number(0.1 + 0.2));
    ASSERT_TRUE(full.has_value());
    Text out;
    json::write(out, *full, false);
    EXPECT_EQ(out, "0.30000000000000004");

    // Unlike NaN, an infinity fails the whole write, even as the second item of an array. The
    // message and the "value" detail both show it as null, since JSON has no infinity.
    for (double x : {inf, -inf}) {
        auto r = stringify(arr({Value::number(1), Value::number(x)}), false, kUnlimited);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code(), "D1001");
        EXPECT_EQ(r.error().message(), "Number out of range: null");
        ASSERT_NE(r.error().detail("value"), nullptr);
        EXPECT_TRUE(r.error().detail("value")->is_null());
    }
}

TEST(ValueTextKinds, StringsUndefinedAndFunctions) {
    EXPECT_EQ(text(Value::string("a\tb\x1b\xC3\xA9\"")), "\"a\\tb\\u001b\xC3\xA9\\\"\"");
    EXPECT_EQ(text(Value()), "null");
    EXPECT_EQ(text(function_value()), "\"\"");
    // In an array an undefined item becomes null, so the items after it keep their positions; in
    // an object, below, the whole member is dropped.
    EXPECT_EQ(text(arr({Value(), function_value(), Value::number(std::nan(""))})), R"([null,"",null])");
    EXPECT_EQ(text(obj({{"u", Value()}, {"f", function_value()}, {"n", Value::null()}, {"b", Value::boolean(false)}})),
              R"({"f":"","n":null,"b":false})");
    EXPECT_EQ(text(obj({{"u", Value()}})), "{}");
}

TEST(ValueTextLayout, CompactAndPretty) {
    Value v = obj({{"a", arr({Value::number(1), Value::number(2)})}, {"b", obj({})}, {"c", arr({})}});
    EXPECT_EQ(text(v), R"({"a":[1,2],"b":{},"c":[]})");
    EXPECT_EQ(text(v, true), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
    EXPECT_EQ(text(arr({}), true), "[]");
    EXPECT_EQ(text(obj({}), true), "{}");
    EXPECT_EQ(text(obj({{"u", Value()}}), true), "{}");
    // Same layout as the JSON writer at a given start depth.
    Text at_depth;
    // The start depth indents only the lines after the first: at depth 2 the item sits at depth 3,
    // six spaces, and the closing bracket at depth 2, four spaces.
    ASSERT_TRUE(write_json(at_depth, arr({Value::number(1)}), true, 2, kUnlimited).has_value());
    EXPECT_EQ(at_depth, "[\n      1\n    ]");
}

TEST(ValueTextWrapper, OuterWrapperStandsForItsFirstItem) {
    EXPECT_EQ(text(Value::array(Items{obj({{"a", Value::number(1)}}), Value::number(2)})), R"({"a":1})");
    EXPECT_EQ(text(Value::array(Items{})), "[]");
    // Without the flag the array is written as is.
    EXPECT_EQ(text(Value::sequence(Items{Value::number(1), Value::number(2)})), "[1,2]");
}

TEST(ValueTextLimits, WholeBufferCheckedAfterEachValue) {
    // The fatal assertion returns from this lambda only, so the checks after a failing call still
    // run.
    auto fails = [](Result<Text> r, const char* message) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code(), "U1001");
        EXPECT_EQ(r.error().message(), message);
    };
    // The quotes count: "abc" takes 5 bytes, so a limit of 4 fails and a limit of exactly 5
    // passes.
    fails(stringify(Value::string("abc"), false, 4), "A string would exceed the size limit of 4 bytes");
    EXPECT_EQ(text(Value::string("abc"), false, 5), R"("abc")");
    fails(stringify(arr({}), false, 1), "A string would exceed the size limit of 1 bytes");
    EXPECT_EQ(text(arr({}), false, 2), "[]");
    // The layout counts as well: 2 bytes for the brace and line break, 2 of indent, 3 for the key,
    // 2 for the colon and space, 3 for the value and 2 to close make 14.
    fails(stringify(obj({{"k", Value::string("v")}}), true, 13), "A string would exceed the size limit of 13 bytes");
    EXPECT_EQ(text(obj({{"k", Value::string("v")}}), true, 14), "{\n  \"k\": \"v\"\n}");

    // The text already in the buffer counts; the write stops at the first item that crosses.
    Text buffer("xxxx");
    // Four bytes already there, the bracket and "aa" make 9, within 10; the comma and "bb" bring
    // it to 14, so "cc" is never written. What was written before the error stays in the buffer.
    auto r = write_json(buffer, arr({Value::string("aa"), Value::string("bb"), Value::string("cc")}), false, 0, 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(buffer, R"(xxxx["aa","bb")");
}

TEST(ValueTextNesting, ThousandLevels) {
    Value ok = nested_arrays(1000, Value::number(1));
    // A thousand opening brackets, one digit and a thousand closing brackets.
    EXPECT_EQ(text(ok).size(), 2001u);
    auto deep = stringify(nested_arrays(1001, Value::number(1)), false, kUnlimited);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().code(), "U1001");
    EXPECT_EQ(deep.error().message(), "A value is nested more than 1000 levels deep");
    // Empty containers count as levels too, objects like arrays.
    EXPECT_FALSE(stringify(nested_arrays(1000, obj({})), false, kUnlimited).has_value());
    Value objects = Value::number(1);
    for (int i = 0; i < 1000; ++i) objects = obj({{"k", objects}});
    EXPECT_TRUE(stringify(objects, false, kUnlimited).has_value());
    EXPECT_FALSE(stringify(obj({{"k", objects}}), false, kUnlimited).has_value());
}

TEST(ValueTextLazy, JsonLevelsAreRead) {
    json::Object inner;
    inner.insert(Text("x"), json::Value(0.5));
    json::Object root;
    root.insert(Text("list"), json::Value(json::Array{json::Value(1), json::Value("s"), json::Value(nullptr)}));
    root.insert(Text("inner"), json::Value(std::move(inner)));
    root.insert(Text("big"), json::Value(9007199254740993ull));
    auto owner = std::make_shared<json::Value>(json::Value(std::move(root)));
    // The reference carries the shared owner beside the raw pointer into it, which keeps the
    // parsed JSON alive while levels are still to be read.
    Value v = Value::lazy(JsonRef{owner, owner.get()}, Shared::make());
    // The integer 9007199254740993 is 2^53 + 1, which no double holds, so it is written as its
    // neighbour 9007199254740992.
    EXPECT_EQ(text(v), R"({"list":[1,"s",null],"inner":{"x":0.5},"big":9007199254740992})");
    EXPECT_EQ(v.as_object().state, ObjectState::Complete);
}

TEST(ValueTextDeep, NestedWritesOnASmallStack) {
    on_small_stack([] {
        // At 999 levels the nesting limit is not reached, so what is tried here is the stack
        // depth. The values are also built and destroyed inside the lambda, on the same small
        // stack.
        Value arrays = nested_arrays(999, Value::string("x"));
        auto r = stringify(arrays, true, kUnlimited);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->front(), '[');
        Value objects = Value::number(1);
        for (int i = 0; i < 999; ++i) objects = obj({{"k", objects}});
        auto o = stringify(objects, false, kUnlimited);
        ASSERT_TRUE(o.has_value());
        // Each level adds six bytes, five for the brace, key and colon and one for the closing
        // brace, around the single digit: 5995 in all.
        EXPECT_EQ(o->size(), 999u * 6 + 1);
    });
}

}  // namespace
