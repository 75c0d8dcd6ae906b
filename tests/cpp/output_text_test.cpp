// Results written straight as JSON text agree with the JSON-value road (to_json, then json::write):
// the same text, and the same failure at every budget, poll stop, nesting depth and input failure.
#include "value/output_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/number_text.hpp"
#include "fake_host.hpp"
#include "json/json_reader.hpp"
#include "json_test_util.hpp"
#include "test_support.hpp"
#include "value/lazy.hpp"
#include "value/output.hpp"
#include "value/value.hpp"

namespace {

using namespace qivra_core;
using namespace qivra_core::value;

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

using test::arr;
using test::FakeHost;
using test::function_value;
using test::nested_arrays;
using test::obj;

// What the JSON-value road gives: the text, nothing, or the error's code and message.
std::string by_json(const output::Output& out) {
    auto r = to_json(out);
    if (!r) return "error " + std::string(r.error().code()) + ": " + std::string(r.error().message());
    if (!*r) return "nothing";
    Text t;
    json::write(t, **r, false);
    return "text " + std::string(t);
}

std::string by_text(const output::Output& out) {
    auto r = output::to_json_text(out);
    if (!r) return "error " + std::string(r.error().code()) + ": " + std::string(r.error().message());
    if (!*r) return "nothing";
    return "text " + std::string(**r);
}

Value lazy_json(json::Value j) {
    auto owner = std::make_shared<json::Value>(std::move(j));
    return Value::lazy(JsonRef{owner, owner.get()}, Shared::make());
}

json::Value parsed(std::string_view text) {
    auto j = json::parse(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j ? std::move(*j) : json::Value();
}

struct Case {
    const char* name;
    std::function<Value()> make;
};

const Case kCases[] = {
    {"undefined", [] { return Value(); }},
    {"function", [] { return function_value(); }},
    {"null", [] { return Value::null(); }},
    {"booleans",
     [] {
         return arr({Value::boolean(true), Value::boolean(false)});
     }},
    {"numbers",
     [] {
         const double inf = std::numeric_limits<double>::infinity();
         return arr({Value::number(0), Value::number(-0.0), Value::number(100), Value::number(-1.5), Value::number(0.1),
                     Value::number(1e21), Value::number(1e-7), Value::number(123.456e-3),
                     Value::number(9007199254740992.0), Value::number(-9007199254740994.0), Value::number(1e300),
                     Value::number(5e-324), Value::number(inf), Value::number(-inf), Value::number(std::nan(""))});
     }},
    {"strings",
     [] {
         return arr({Value::string(""), Value::string("a\"b\\c\n\t\x01\x1f"), Value::string("\xC3\xA9\xE2\x82\xAC"),
                     Value::string(std::string_view("nul\0in", 6))});
     }},
    {"undefined and function items",
     [] {
         return arr({Value(), function_value(), Value::number(1)});
     }},
    {"objects",
     [] {
         return obj({{"a", Value::number(1)},
                     {"u", Value()},
                     {"f", function_value()},
                     {"k\"ey", obj({{"x", arr({})}, {"e", obj({})}})},
                     {"only undefined", obj({{"u", Value()}})}});
     }},
    {"empty",
     [] {
         return arr({arr({}), obj({})});
     }},
    {"unread JSON levels",
     [] {
         return arr({lazy_json(parsed(R"({"list":[1,-2,0.5,null,"t\tx",true],"inner":{"deep":[false],"e":{}}})")),
                     lazy_json(parsed(R"([9007199254740993,-9007199254740993,18446744073709551615,1e300,-0,[]])"))});
     }},
    {"deepest that fits", [] { return nested_arrays(999, Value::string("x")); }},
    {"too deep", [] { return nested_arrays(1001, Value::null()); }},
    {"too deep unread",
     [] {
         json::Value doc = json::Value(1);
         for (int i = 0; i < 1001; ++i) doc = json::Value(json::Array{std::move(doc)});
         return lazy_json(std::move(doc));
     }},
};

TEST(OutputText, SameTextAndFailureAtEveryBudget) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Value v = c.make();
        const std::string whole = by_json(output::Output{v, kUnlimited});
        EXPECT_EQ(by_text(output::Output{v, kUnlimited}), whole);
        // Every budget from nothing to just past what the whole value costs.
        std::uint64_t cost = 0;
        if (auto j = to_json(output::Output{v, kUnlimited}); j && *j) {
            JsonBuilder b;
            std::uint64_t budget = kUnlimited;
            ASSERT_TRUE(write_spending(v, b, budget, 0).has_value());
            cost = kUnlimited - budget;
        }
        for (std::uint64_t limit = 0; limit <= std::min<std::uint64_t>(cost + 1, 3000); ++limit)
            ASSERT_EQ(by_text(output::Output{v, limit}), by_json(output::Output{v, limit})) << "limit " << limit;
    }
}

TEST(OutputText, PollStopsAtTheSameStep) {
    Value v = obj({{"xs", arr({Value::number(1), arr({Value::null(), Value::string("s")}), obj({{"u", Value()}})})},
                   {"j", lazy_json(parsed(R"({"a":[1,2],"b":{"c":3}})"))}});
    auto stop = [](void*) -> std::optional<Error> { return Error("D3141").with("message", "stopped"); };
    for (std::uint32_t at = 1; at <= 20; ++at) {
        Poll for_json{stop, nullptr, at};
        Poll for_text{stop, nullptr, at};
        EXPECT_EQ(by_text(output::Output{v, kUnlimited, nullptr, &for_text}),
                  by_json(output::Output{v, kUnlimited, nullptr, &for_json}))
            << "stop at step " << at;
    }
}

// Numbers have the text of js_number: decimals with few and many digits after the point, on both
// sides of each bound of the short form (1e-3, 2^50, nine digits), and arbitrary bit patterns.
TEST(OutputText, NumbersHaveTheirShortestText) {
    std::vector<double> xs = {0.001,
                              0.00099999,
                              0.0015,
                              0.1,
                              0.3,
                              1.5,
                              123.45,
                              99.99,
                              0.123456789,
                              0.1234567891,
                              1125899906842623.5,
                              1125899906842624.5,
                              562949953421311.75,
                              4503599627370495.5,
                              1e-7,
                              1.5e-6,
                              1e21,
                              1.7976931348623157e308,
                              5e-324,
                              2.5e-5,
                              1 / 3.0,
                              2 / 3.0};
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t r = next();
        const double scale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
        // m / 10^d for m of up to 16 digits, and a double of any bits.
        xs.push_back(static_cast<double>(r % 10000000000000000ULL) / scale[next() % 11]);
        double any;
        std::memcpy(&any, &r, sizeof any);
        if (std::isfinite(any)) xs.push_back(any);
    }
    for (double x : xs) {
        for (double v : {x, -x}) {
            auto text = output::to_json_text(output::Output{Value::number(v), kUnlimited});
            ASSERT_TRUE(text.has_value() && text->has_value());
            ASSERT_EQ(std::string(**text), std::string(js_number(v))) << std::hexfloat << v;
            // Charged exactly its length.
            ASSERT_FALSE(output::to_json_text(output::Output{Value::number(v), (*text)->size() - 1}).has_value());
        }
    }
}

// Texts weigh their bytes on the poll as they are written, whether values, keys or texts of an
// unread JSON level: a long one a piece at a time (escaping a text of one step's length could take as
// long as the whole limit), many medium ones by their sum. The poll asks about once per BytePoll piece
// of text (every Poll::kEvery * kBytesPerStep bytes for medium texts), a stop ends the write in the
// middle of a long text, and the text written is the same with a poll as without.
TEST(OutputText, TextsWeighTheirBytes) {
    const std::string long_text(std::size_t{3} << 20, 'a');
    std::string escaped(std::size_t{1} << 20, '\x01');
    const std::string medium(std::size_t{40} << 10, 'b');
    Items mediums;
    for (int i = 0; i < 200; ++i) mediums.push_back(Value::string(medium));
    json::Object level;
    level.insert(Text(long_text), json::Value(std::string_view(escaped)));
    const struct {
        const char* name;
        std::function<Value()> make;
        int checks;  // at least
    } cases[] = {
        {"one long value", [&] { return Value::string(long_text); }, 48},
        {"one long value to escape",
         [&] {
             return arr({Value::number(1), Value::string(escaped)});
         },
         16},
        {"one long key",
         [&] {
             return obj({{long_text.c_str(), Value::null()}});
         },
         48},
        {"an unread JSON level", [&] { return lazy_json(json::Value(level)); }, 64},
        {"many medium values", [&] { return Value::array_with_flags(Items(mediums), 0); }, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value v = c.make();
        test::CountingPoll counting;
        const std::string whole = by_text(output::Output{v, kUnlimited});
        EXPECT_EQ(by_text(output::Output{v, kUnlimited, nullptr, &counting.poll}), whole);
        EXPECT_GE(counting.checks, c.checks);
        // Stopped at its fourth check, the write ends there.
        test::CountingPoll stopping(4);
        EXPECT_EQ(by_text(output::Output{v, kUnlimited, nullptr, &stopping.poll}).substr(0, 12), "error D1012:");
        EXPECT_EQ(stopping.checks, 4);
    }
}

TEST(OutputText, InputFailureUnlessTheResultIsTooLarge) {
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{100}}) {
        for (bool checked : {false, true}) {
            SCOPED_TRACE(testing::Message() << "limit " << limit << (checked ? " checked" : ""));
            // Each road reads its own host array whose every read fails, which records the failure
            // as it is written.
            FakeHost host_a(test::parse_json("[1]")), host_b(test::parse_json("[1]"));
            host_a.fail_with = Text("disk gone");
            host_b.fail_with = Text("disk gone");
            Rc<Shared> shared_a = Shared::make(), shared_b = Shared::make();
            Value a = host_a.input(*shared_a), b = host_b.input(*shared_b);
            EXPECT_EQ(by_text(output::Output{a, limit, checked ? shared_a.get() : nullptr}),
                      by_json(output::Output{b, limit, checked ? shared_b.get() : nullptr}));
        }
    }
}

}  // namespace
