// The array and object built-ins and $type beyond what the case tables express: infinite numbers
// (no JSON input holds one), the time limit inside one long call, pending JSON arrays counted
// without being read, nesting deeper than any native stack, and the hash of $distinct agreeing
// with deep equality.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "eval/eval.hpp"
#include "eval/function_values.hpp"
#include "expression.hpp"
#include "functions/builtins.hpp"
#include "functions/deep_hash.hpp"
#include "json/json_reader.hpp"
#include "value/lazy.hpp"

namespace {

using namespace qivra_core;
using value::Items;
using value::Value;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An evaluator and a root frame for calling bodies directly.
struct Direct {
    explicit Direct(const Options& options = {})
        : evaluator(options, functions::table(), Rc<value::Shared>(), nullptr) {}

    eval::Evaluator evaluator;
    Rc<eval::Frame> root = eval::Frame::make_root(Value());
    Value input;

    Result<Value> call(std::string_view name, Items args) {
        for (const eval::Native& n : functions::table())
            if (n.name == name) return n.fn(evaluator, std::move(args), eval::Call{input, *root});
        ADD_FAILURE() << "no built-in " << name;
        return Value();
    }
};

Items list(std::initializer_list<Value> values) { return Items(values.begin(), values.end()); }
Value array(std::initializer_list<Value> values) { return Value::array_with_flags(list(values), 0); }
Value num(double x) { return Value::number(x); }
Value text(std::string_view s) { return Value::string(s); }

Value object(std::initializer_list<std::pair<std::string_view, Value>> fields) {
    value::Entries entries;
    for (const auto& [k, v] : fields) entries.insert(Str(k), v);
    return Value::object(std::move(entries));
}

std::string code_of(const Result<Value>& r) { return r ? std::string("ok") : std::string(r.error().code()); }

TEST(Collections, InfiniteNumbers) {
    Direct d;
    const Value inf = num(kInf);
    // Met while every item so far is a number: out of range.
    for (const Value& items : {array({inf, num(1)}), array({num(1), num(-kInf)})}) {
        auto r = d.call("sort", list({items}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "D1001");
        EXPECT_EQ(r.error().message(), "Number out of range: null");
    }
    // After something that is not a number: neither all numbers nor all texts.
    EXPECT_EQ(code_of(d.call("sort", list({array({text("a"), inf})}))), "D3070");
    EXPECT_EQ(code_of(d.call("sort", list({array({num(kNaN), inf})}))), "D3070");
    auto type = d.call("type", list({num(-kInf)}));
    ASSERT_FALSE(type);
    EXPECT_EQ(type.error().message(), "Number out of range: null");
    // Deep equality has no trouble with infinities.
    auto kept = d.call("distinct", list({array({inf, inf, num(-kInf)})}));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->as_array().items().size(), 2u);
}

// The argument an error names, by its 1-based position.
TEST(Collections, ErrorsNameTheirArgument) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"$sort([1, 'a'])", 1},
        {"$sort([1, 2], 5)", 2},
        {"$zip()", 1},
        {"$keys(1, 2)", 2},
    };
    for (const auto& [source, index] : cases) {
        auto outcome = Expression::compile(source)->evaluate_with(Bindings{}, Options{});
        ASSERT_FALSE(outcome) << source;
        const json::Value* detail = outcome.error().detail("index");
        ASSERT_TRUE(detail) << source;
        EXPECT_EQ(*detail, json::Value(index)) << source;
    }
}

// The sort of numbers is stable and ascending, whatever the signs, magnitudes and repeats; 0 and
// -0 are equal and keep their input order.
TEST(Collections, NumbersSortStably) {
    Direct d;
    std::mt19937 rng(11);
    const double pool[] = {0.0, -0.0, 1.0, -1.0, 5e-324, -5e-324, 1e308, -1e308, 0.5, -0.5, 3.0, 2.0};
    for (const std::size_t n : {2u, 3u, 17u, 1000u, 5000u}) {
        Items items;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = rng() % 3 == 0
                                 ? pool[rng() % std::size(pool)]
                                 : std::ldexp(static_cast<double>(rng()) - 2147483648.0, int(rng() % 40) - 20);
            items.push_back(num(x));
        }
        Items expected = items;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Value& a, const Value& b) { return a.as_number() < b.as_number(); });
        auto got = d.call("sort", list({Value::array_with_flags(items, 0)}));
        ASSERT_TRUE(got);
        const Items& sorted = got->as_array().items();
        ASSERT_EQ(sorted.size(), n);
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(sorted[i].as_number()),
                      std::bit_cast<std::uint64_t>(expected[i].as_number()))
                << "n " << n << " at " << i;
    }
}

// A timeout that has expired before a long call starts ends the call with D1012: each body polls
// the time limit inside its loop.
TEST(Collections, TimeLimitHoldsInsideOneCall) {
    Options options;
    options.timeout = Timeout{0, 1000000};  // 1 ms
    Direct d(options);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    constexpr std::size_t n = 50000;
    Items numbers, objects, nested;
    for (std::size_t i = 0; i < n; ++i) {
        numbers.push_back(num(static_cast<double>((i * 7919) % n)));
        objects.push_back(object({{"k", num(static_cast<double>(i))}}));
        nested.push_back(array({object({{"x", num(1)}})}));
    }
    const Value many = Value::array_with_flags(numbers, 0);
    const Value records = Value::array_with_flags(objects, 0);
    const Value deep = Value::array_with_flags(nested, 0);
    // Equal items: the comparisons of deep equality poll too.
    const Value same = Value::array_with_flags(Items(n, array({num(1), num(2)})), 0);

    EXPECT_EQ(code_of(d.call("distinct", list({many}))), "D1012");
    EXPECT_EQ(code_of(d.call("distinct", list({same}))), "D1012");
    EXPECT_EQ(code_of(d.call("sort", list({many}))), "D1012");
    EXPECT_EQ(code_of(d.call("shuffle", list({many}))), "D1012");
    EXPECT_EQ(code_of(d.call("zip", list({many, many}))), "D1012");
    EXPECT_EQ(code_of(d.call("keys", list({records}))), "D1012");
    EXPECT_EQ(code_of(d.call("keys", list({deep}))), "D1012");
    EXPECT_EQ(code_of(d.call("spread", list({deep}))), "D1012");
    EXPECT_EQ(code_of(d.call("merge", list({records}))), "D1012");
    for (const char* walker : {"sum", "max", "min", "average", "reverse", "clone", "string", "boolean"})
        EXPECT_EQ(code_of(d.call(walker, list({many}))), "D1012") << walker;
    EXPECT_EQ(code_of(d.call("append", list({many, many}))), "D1012");
    EXPECT_EQ(code_of(d.call("spread", list({records}))), "D1012");
    // Equal hashes of long items: hashing them polls too.
    EXPECT_EQ(code_of(d.call("distinct", list({Value::array_with_flags(Items(8, many), 0)}))), "D1012");
    Items texts;
    for (std::size_t i = 0; i < n; ++i) texts.push_back(text("t"));
    EXPECT_EQ(code_of(d.call("join", list({Value::array_with_flags(texts, 0), text(",")}))), "D1012");
    EXPECT_EQ(code_of(d.call("sort", list({Value::array_with_flags(texts, 0)}))), "D1012");

    // Long texts: every byte loop of the text built-ins polls, a piece of the text at a time.
    std::string long_text;
    while (long_text.size() < (1u << 21)) long_text += "ab  %41\u00e9 ";
    const Value s = text(long_text);
    for (const char* name :
         {"uppercase", "lowercase", "trim", "encodeUrl", "encodeUrlComponent", "base64encode", "base64decode"})
        EXPECT_EQ(code_of(d.call(name, list({s}))), "D1012") << name;
    std::string escaped;
    while (escaped.size() < (1u << 21)) escaped += "%41";
    const Value escapes = text(escaped);
    EXPECT_EQ(code_of(d.call("decodeUrl", list({escapes}))), "D1012");
    EXPECT_EQ(code_of(d.call("decodeUrlComponent", list({escapes}))), "D1012");
    EXPECT_EQ(code_of(d.call("pad", list({text("x"), num(5e6), text("ab")}))), "D1012");
    for (const char* name : {"contains", "substringBefore", "substringAfter", "split"})
        EXPECT_EQ(code_of(d.call(name, list({s, text("no such text")}))), "D1012") << name;
    EXPECT_EQ(code_of(d.call("replace", list({s, text("ab"), text("x")}))), "D1012");
}

// A pending array over a parsed JSON array is counted without reading its items.
TEST(Collections, PendingJsonArraysAreCountedWithoutReading) {
    Direct d;
    auto lazy = [](const char* json_text) {
        auto owner = std::make_shared<const json::Value>(*json::parse(json_text));
        return Value::lazy(value::JsonRef{owner, owner.get()}, value::Shared::make());
    };
    auto unread = [](const Value& v) { return v.as_array().lazy && !v.as_array().lazy->filled; };

    for (std::string_view name : {"reverse", "sort", "shuffle", "distinct"}) {
        const Value one = lazy("[[1, 2]]");
        auto r = d.call(name, list({one}));
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->payload(), one.payload()) << name << ": the argument itself";
        EXPECT_TRUE(unread(one)) << name;
    }
    const Value rows = lazy("[1, 2, 3]");
    const Value none = lazy("[[]]");
    const Value empty = Value::array_with_flags(Items(), 0);
    auto zipped = d.call("zip", list({rows, empty}));
    ASSERT_TRUE(zipped);
    EXPECT_TRUE(zipped->as_array().items().empty());
    EXPECT_TRUE(unread(rows));
    // Read once rows are built.
    auto built = d.call("zip", list({rows, none}));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->as_array().items().size(), 1u);
    EXPECT_FALSE(unread(rows));
}

// Arrays nested far deeper than the native stack could recurse are walked on the walk's own stack.
TEST(Collections, DeeplyNestedArrays) {
    Direct d;
    Value v = object({{"a", num(1)}});
    for (int i = 0; i < 200000; ++i) v = array({v});
    auto keys = d.call("keys", list({v}));
    ASSERT_TRUE(keys);
    ASSERT_TRUE(keys->is_array());
    ASSERT_EQ(keys->as_array().items().size(), 1u);
    EXPECT_EQ(keys->as_array().items()[0].as_string(), "a");
    auto spread = d.call("spread", list({v}));
    ASSERT_TRUE(spread);
    ASSERT_EQ(spread->as_array().items().size(), 1u);
    EXPECT_TRUE(spread->as_array().items()[0].is_object());
}

// Random small values in which equal ones are frequent: few distinct scalars, key orders and
// zeros of both signs, NaN, shared and separate containers, and functions.
class Generator {
public:
    explicit Generator(std::uint32_t seed, const Value& function) : rng_(seed), function_(function) {}

    Value make(int depth) {
        switch (pick(depth > 2 ? 6 : 9)) {
            case 0: return Value();
            case 1: return Value::null();
            case 2: return Value::boolean(pick(2) == 1);
            case 3: {
                static const double numbers[] = {0.0, -0.0, 1.0, kNaN, kInf, 1e-300};
                return num(numbers[pick(6)]);
            }
            case 4: {
                static const char* texts[] = {"", "a", "b", "ab"};
                return text(texts[pick(4)]);
            }
            case 5: return function_;
            case 6:
            case 7: {
                Items items;
                const std::size_t n = pick(3);
                for (std::size_t i = 0; i < n; ++i) items.push_back(make(depth + 1));
                return Value::array_with_flags(std::move(items), static_cast<std::uint8_t>(pick(2)));
            }
            default: {
                static const char* keys[] = {"x", "y", "z"};
                value::Entries entries;
                const std::size_t n = pick(3);
                const std::size_t start = pick(3);
                for (std::size_t i = 0; i < n; ++i) entries.insert(Str(keys[(start + i) % 3]), make(depth + 1));
                return Value::object(std::move(entries));
            }
        }
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    std::mt19937 rng_;
    Value function_;
};

TEST(Collections, DistinctAgreesWithALinearScanOfDeepEquality) {
    Direct d;
    const Value function = value::make_function<value::NativeFunction>(
        [](value::NativeFunction& f) { f.native = &functions::table().front(); });
    Generator generate(2024, function);
    std::size_t equal_pairs = 0;
    for (int round = 0; round < 300; ++round) {
        Items items;
        for (int i = 0; i < 40; ++i) items.push_back(generate.make(0));
        if (round % 3 == 0) items.push_back(items[round % items.size()]);  // the same container twice

        Items expected;
        for (const Value& item : items) {
            bool seen = false;
            for (const Value& k : expected) {
                if (*item.deep_eq_at(k, 0)) {
                    seen = true;
                    value::Poll none;
                    EXPECT_EQ(*functions::deep_hash(item, none), *functions::deep_hash(k, none));
                    ++equal_pairs;
                    break;
                }
            }
            if (!seen) expected.push_back(item);
        }
        auto got = d.call("distinct", list({Value::array_with_flags(items, 0)}));
        ASSERT_TRUE(got);
        const Items& kept = got->as_array().items();
        ASSERT_EQ(kept.size(), expected.size()) << "round " << round;
        for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].payload(), expected[i].payload());
    }
    EXPECT_GT(equal_pairs, 1000u);
}

}  // namespace
