// Deep equality of values and conversion from JSON values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_test_util.hpp"
#include "value/lazy.hpp"
#include "value/value.hpp"

namespace {

using namespace qivra_core;
using namespace qivra_core::value;

// For comparisons that must finish. Tests that expect an error, such as the nesting limit, call
// deep_eq_at themselves and look at the result.
bool equal(const Value& a, const Value& b) { return a.deep_eq_at(b, 0).value(); }

Value list(std::initializer_list<Value> items) { return Value::array_with_flags(Items(items), 0); }

// Inserts the entries in the order given, so a test can build the same fields in two orders.
Value obj(std::initializer_list<std::pair<const char*, Value>> entries) {
    Entries e;
    for (const auto& [k, v] : entries) e.insert(Str(k), v);
    return Value::object(std::move(e));
}

// Wraps the number 1 in the given number of arrays: nested(0) is the bare number, and nested(2) is
// [[1]], with the number at depth 2.
Value nested(int levels) {
    Value v = Value::number(1);
    for (int i = 0; i < levels; ++i) v = list({v});
    return v;
}

// Numbers compare as doubles do, so NaN differs from itself and the two zeros are equal. Undefined
// equals undefined but not null.
TEST(Equality, Scalars) {
    const double nan = std::nan("");
    EXPECT_FALSE(equal(Value::number(nan), Value::number(nan)));
    EXPECT_TRUE(equal(Value::number(0.0), Value::number(-0.0)));
    EXPECT_FALSE(equal(Value::string("a"), Value::number(1)));
    EXPECT_TRUE(equal(Value(), Value()));
    EXPECT_FALSE(equal(Value::null(), Value()));
    EXPECT_TRUE(equal(Value::string("x"), Value::string("x")));
    EXPECT_FALSE(equal(Value::boolean(true), Value::boolean(false)));
}

// Field order does not matter, but both the number of fields and their names do. An array never
// equals an object, even when one of them is empty.
TEST(Equality, Containers) {
    EXPECT_TRUE(equal(obj({{"a", Value::number(1)}, {"b", Value::null()}}),
                      obj({{"b", Value::null()}, {"a", Value::number(1)}})));
    EXPECT_FALSE(equal(obj({{"a", Value::number(1)}}), obj({{"a", Value::number(1)}, {"b", Value::null()}})));
    // Same size and same value under different keys, so comparing counts or values alone would not
    // tell them apart.
    EXPECT_FALSE(equal(obj({{"a", Value::number(1)}}), obj({{"b", Value::number(1)}})));
    EXPECT_TRUE(equal(list({Value::number(1), Value::string("x")}), list({Value::number(1), Value::string("x")})));
    EXPECT_FALSE(equal(list({Value::number(1)}), list({Value::number(1), Value::number(2)})));
    EXPECT_FALSE(equal(list({Value::number(1)}), obj({})));
}

// Both functions have the same contents, so only identity can tell a from b. Each is allocated
// with new and given a destroy that deletes it to match.
TEST(Equality, FunctionsEqualOnlyThemselves) {
    static auto destroy = [](FunctionData* f) noexcept { delete f; };
    auto* f1 = new FunctionData{};
    f1->destroy = destroy;
    auto* f2 = new FunctionData{};
    f2->destroy = destroy;
    Value a = Value::function(f1), b = Value::function(f2);
    EXPECT_TRUE(equal(a, a));
    EXPECT_FALSE(equal(a, b));
}

TEST(Equality, NestingLimit) {
    Value deep1000 = nested(999), other1000 = nested(999);    // containers at depths 0..998, plus the number
    EXPECT_TRUE(equal(list({deep1000}), list({other1000})));  // 1000 levels
    // Two more arrays around 999 make 1001, at depths 0 to 1000, and the one at depth 1000 is over
    // the limit. The pair above ends with its innermost array at depth 999 and passes.
    Value deep1001 = list({list({deep1000})});
    auto r = deep1001.deep_eq_at(list({list({other1000})}), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "U1001");
    EXPECT_EQ(r.error().message(), "A value is nested more than 1000 levels deep");
    // Starts at depth 1000, so the outermost array is already too deep.
    auto same = deep1001.deep_eq_at(deep1001, 1000);
    ASSERT_FALSE(same);  // the depth check comes before the identity shortcut
}

TEST(Equality, LazyArraysEqualConstructedOnes) {
    // The reference carries the shared owner along with the pointer to the node, which keeps the
    // JSON tree alive while the lazy value reads from it.
    auto owner = std::make_shared<json::Value>(test::parse_json(R"([1,"a",{"k":[true,null]}])"));
    Value lazy = Value::lazy(JsonRef{owner, owner.get()}, Shared::make());
    // Makes sure the array has not been converted yet; otherwise the test would compare two
    // ordinary arrays.
    ASSERT_NE(lazy.as_array().lazy, nullptr);
    Value built =
        list({Value::number(1), Value::string("a"), obj({{"k", list({Value::boolean(true), Value::null()})}})});
    // Both orders are compared, since the lazy side can be on the left or on the right.
    EXPECT_TRUE(equal(lazy, built));
    EXPECT_TRUE(equal(built, lazy));
}

// 20000 equal items leave no early difference to end on, so the comparison runs long enough to
// poll at least three times.
TEST(Equality, PollCanStopALongComparison) {
    Items many;
    for (int i = 0; i < 20000; ++i) many.push_back(Value::number(i));
    Value a = Value::array_with_flags(many, 0), b = Value::array_with_flags(many, 0);
    int calls = 0;
    Poll poll;
    poll.context = &calls;
    // The lambda captures nothing and reaches the counter through context. Its third call returns
    // an error, which the comparison must hand back as its own result.
    poll.check = [](void* ctx) -> std::optional<Error> {
        int& n = *static_cast<int*>(ctx);
        if (++n == 3) return Error("D1012").with("value", 5);
        return std::nullopt;
    };
    auto r = a.deep_eq_at(b, 0, &poll);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "D1012");
    // Exactly three calls show that the comparison stopped at the error and did not poll again.
    EXPECT_EQ(calls, 3);
}

// Integers become doubles: 18446744073709551615 is 2^64 - 1 and rounds up to 2^64. A whole number
// such as 2.0 goes back to JSON as the integer 2.
TEST(Conversion, FromJson) {
    Value v = Value::from_json(
        test::parse_json(R"({"n":9007199254740993,"u":18446744073709551615,"f":2.0,"a":[{"k":1},{"k":2}],"s":"t"})"));
    const Entries& e = v.as_object().borrow();
    EXPECT_EQ(v.as_object().state, ObjectState::Complete);
    EXPECT_EQ(e.at_position(0).key, "n");
    EXPECT_EQ(e.find("n")->as_number(), 9007199254740992.0);
    EXPECT_EQ(e.find("u")->as_number(), 18446744073709551616.0);
    EXPECT_EQ(e.find("f")->to_json_at(0), json::Value(2));
    Items& arr = e.find("a")->as_array().items();
    EXPECT_EQ(e.find("a")->as_array().flags, 0);
    // Equal keys of sibling objects share one string.
    EXPECT_EQ(arr[0].as_object().borrow().at_position(0).key.raw(),
              arr[1].as_object().borrow().at_position(0).key.raw());
}

// JSON output drops the sign of negative zero, and NaN, which JSON cannot express, becomes null.
TEST(Conversion, ToJsonAt) {
    EXPECT_EQ(Value::number(-0.0).to_json_at(0), json::Value(0));
    EXPECT_EQ(Value::number(0.5).to_json_at(0), json::Value(0.5));
    EXPECT_TRUE(Value::number(std::nan("")).to_json_at(0).is_null());
    EXPECT_EQ(Value::boolean(true).to_json_at(0), json::Value(true));
    EXPECT_TRUE(Value::null().to_json_at(0).is_null());
}

}  // namespace
