// The built-in library beyond what the case tables express: the table built once under concurrent
// first use, the random generator without a seed, and bodies called directly with arguments no
// signature lets through (partial applications can hand those over), including NaN and infinities.
#include "functions/builtins.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include "eval/eval.hpp"
#include "eval/function_values.hpp"
#include "eval/native.hpp"
#include "expression.hpp"

namespace {

using namespace qivra_core;
using value::Items;
using value::Value;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Result<std::optional<json::Value>> evaluate(std::string_view expr, const Options& options = {}) {
    auto compiled = Expression::compile(expr);
    if (!compiled) return std::unexpected(compiled.error());
    return compiled->evaluate_with(Bindings{}, options);
}

// An evaluator and a root frame for calling bodies directly.
struct Direct {
    eval::Evaluator evaluator{Options{}, functions::table(), Rc<value::Shared>(), nullptr};
    Rc<eval::Frame> root = eval::Frame::make_root(Value());
    Value input;

    const eval::Native& native(std::string_view name) const {
        for (const eval::Native& n : functions::table())
            if (n.name == name) return n;
        ADD_FAILURE() << "no built-in " << name;
        return functions::table().front();
    }

    Result<Value> call(std::string_view name, Items args) {
        const eval::Call call{input, *root};
        return native(name).fn(evaluator, std::move(args), call);
    }

    Value function(std::string_view name) const {
        const eval::Native* n = &native(name);
        return value::make_function<value::NativeFunction>([&](value::NativeFunction& f) { f.native = n; });
    }
};

Items list(std::initializer_list<Value> values) { return Items(values.begin(), values.end()); }

Value array(std::initializer_list<Value> values) { return Value::array_with_flags(list(values), 0); }

Value object(std::initializer_list<std::pair<std::string_view, Value>> fields) {
    value::Entries entries;
    for (const auto& [k, v] : fields) entries.insert(Str(k), v);
    return Value::object(std::move(entries));
}

std::string code_of(const Result<Value>& r) { return r ? std::string("ok") : std::string(r.error().code()); }

TEST(BuiltinTable, RowsAndRecordsAgree) {
    const auto rows = functions::rows();
    const auto& records = functions::table();
    ASSERT_EQ(rows.size(), 65u);
    ASSERT_EQ(records.size(), 65u);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(std::string(rows[i].name));
        EXPECT_TRUE(names.insert(rows[i].name).second) << "duplicate name";
        EXPECT_EQ(records[i].name, rows[i].name);
        ASSERT_TRUE(records[i].signature.has_value());
        EXPECT_EQ(records[i].signature->text, rows[i].signature);
        EXPECT_EQ(records[i].fn, rows[i].fn);
        ASSERT_EQ(records[i].params.size(), rows[i].param_count);
        // The arity is the parameter count, except for $string, whose prettify flag a callback
        // must never receive.
        const std::size_t expected = rows[i].name == "string" ? 1 : rows[i].param_count;
        EXPECT_EQ(records[i].arity, expected);
    }
    EXPECT_EQ(records[0].name, "sum");
    EXPECT_EQ(records[5].name, "string");
    EXPECT_EQ(records[64].name, "toMillis");
    for (std::string_view zero : {"zip", "random", "millis"}) EXPECT_TRUE(names.count(zero));
}

// In a fresh process, 16 threads make their first built-in calls at the same moment; exactly one
// build runs and every thread reads the same records.
TEST(BuiltinTableDeathTest, BuiltOnceUnderConcurrentFirstUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (functions::build_count() != 0) _exit(2);
            constexpr int kThreads = 16;
            std::atomic<int> waiting{kThreads};
            std::atomic<int> good{0};
            std::atomic<const void*> seen{nullptr};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    waiting.fetch_sub(1);
                    while (waiting.load() > 0) {}
                    // Half the threads go through an evaluation, half ask for the table itself.
                    const void* address = nullptr;
                    bool ok = true;
                    if (t % 2 == 0) {
                        auto r = evaluate("$sum([1, 2]) + $count([1])");
                        ok = r && *r && (*r)->to_double() == 4;
                        address = &functions::table();
                    } else {
                        address = &functions::table();
                        ok = functions::table().size() == 65;
                    }
                    const void* expected = nullptr;
                    if (!seen.compare_exchange_strong(expected, address) && expected != address) ok = false;
                    if (ok) good.fetch_add(1);
                });
            }
            for (auto& th : threads) th.join();
            _exit(good.load() == kThreads && functions::build_count() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BuiltinRandom, UnseededDrawsLieInTheUnitInterval) {
    auto r = evaluate("[1..2000].($random())");
    ASSERT_TRUE(r && *r);
    std::set<double> distinct;
    for (const json::Value& v : (*r)->as_array()) {
        const double x = v.to_double();
        EXPECT_GE(x, 0.0);
        EXPECT_LT(x, 1.0);
        distinct.insert(x);
    }
    EXPECT_GT(distinct.size(), 1990u);
    // Two unseeded evaluations start from different clock readings.
    auto a = evaluate("$random()");
    auto b = evaluate("$random()");
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_NE((*a)->to_double(), (*b)->to_double());
}

TEST(BuiltinRandom, DrawsAreMultiplesOfTwoToTheMinus53BelowOne) {
    Direct d;
    for (std::uint64_t start : {std::uint64_t{1}, std::uint64_t{0x8000000000000000ULL}, ~std::uint64_t{0},
                                std::uint64_t{0x2545F4914F6CDD1DULL}}) {
        d.evaluator.random_state() = start;
        for (int i = 0; i < 100000; ++i) {
            const double x = functions::numeric::draw(d.evaluator);
            ASSERT_GE(x, 0.0);
            ASSERT_LT(x, 1.0);
            ASSERT_EQ(std::ldexp(x, 53), std::trunc(std::ldexp(x, 53)));
            ASSERT_NE(d.evaluator.random_state(), 0u);
        }
    }
    // An unseeded state is seeded from the clock by the first draw.
    d.evaluator.random_state() = 0;
    functions::numeric::draw(d.evaluator);
    EXPECT_NE(d.evaluator.random_state(), 0u);
}

TEST(BuiltinNumeric, DecimalShift) {
    using functions::numeric::shift;
    const struct {
        double x, n, expected;
    } cases[] = {
        {1.005, 2, 100.5},  {123.456, -2, 1.23456}, {0, 5, 0},       {-0.0, 5, 0},
        {-1.5e-7, 7, -1.5}, {1e21, -21, 1},         {100, -2, 1},    {1.7976931348623157e308, -308, 1.7976931348623157},
        {1e300, 10, kInf},  {-1e300, 10, -kInf},    {5e-324, -1, 0}, {2, 1e7, kInf},
        {2, -1e7, 0},       {-2, 1e300, -kInf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " shifted by " + std::to_string(c.n));
        EXPECT_EQ(shift(c.x, c.n), c.expected);
    }
    EXPECT_FALSE(std::signbit(shift(-0.0, 3)));
    EXPECT_TRUE(std::signbit(shift(-2, -1e7)));
    for (double n : {0.5, -1.5, kInf, -kInf, kNaN}) EXPECT_TRUE(std::isnan(shift(2, n))) << n;
    for (double x : {kInf, -kInf, kNaN}) EXPECT_TRUE(std::isnan(shift(x, 1))) << x;
}

TEST(BuiltinNumeric, RadixLiteralsRoundToTheNearestFloat) {
    using functions::numeric::radix_literal;
    EXPECT_EQ(radix_literal("0x1F"), 31.0);
    EXPECT_EQ(radix_literal("0b0"), 0.0);
    // Beyond 53 bits: halves go to the even neighbour unless a lower bit is set.
    EXPECT_EQ(radix_literal("0x20000000000001"), 9007199254740992.0);
    EXPECT_EQ(radix_literal("0x20000000000003"), 9007199254740996.0);
    EXPECT_EQ(radix_literal("0x10000000000000800"), 18446744073709551616.0);
    EXPECT_EQ(radix_literal("0x10000000000000801"), 18446744073709555712.0);
    EXPECT_EQ(radix_literal("0o" + std::string(341, '7') + "7"), kInf);  // 1026 bits
    for (std::string_view bad : {"0x", "0b2", "0o9", "x1", "00x1", "0x1 ", "0xg", "0c1", "1x1", ""})
        EXPECT_FALSE(radix_literal(bad).has_value()) << bad;
}

TEST(BuiltinNumeric, NonFiniteNumbers) {
    Direct d;
    const Value inf = Value::number(kInf);
    const Value nan = Value::number(kNaN);
    EXPECT_EQ(code_of(d.call("sum", list({array({Value::number(1), inf})}))), "D1001");
    EXPECT_EQ(code_of(d.call("average", list({array({inf, Value::number(1)})}))), "D1001");
    EXPECT_EQ(code_of(d.call("round", list({inf}))), "D1001");
    EXPECT_EQ(code_of(d.call("string", list({inf}))), "D3001");
    EXPECT_EQ(code_of(d.call("string", list({nan}))), "D3001");
    EXPECT_EQ(code_of(d.call("string", list({array({inf})}))), "D1001");
    EXPECT_EQ(code_of(d.call("boolean", list({array({Value::number(0), inf})}))), "D1001");
    EXPECT_EQ(code_of(d.call("not", list({inf}))), "D1001");
    EXPECT_EQ(code_of(d.call("clone", list({object({{"a", array({inf})}})}))), "D1001");
    EXPECT_EQ(code_of(d.call("power", list({Value::number(2), nan}))), "D3061");

    // NaN: written null by a copy, false as a truth value, passed through by rounding.
    auto copy = d.call("clone", list({array({nan, Value::number(0.5)})}));
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->is_array());
    EXPECT_TRUE(copy->as_array().items()[0].is_null());
    EXPECT_EQ(copy->as_array().items()[1].as_number(), 0.5);
    auto truth = d.call("boolean", list({nan}));
    ASSERT_TRUE(truth);
    EXPECT_FALSE(truth->as_bool());
    auto rounded = d.call("round", list({nan, Value::number(2)}));
    ASSERT_TRUE(rounded);
    EXPECT_TRUE(std::isnan(rounded->as_number()));
    auto base = d.call("formatBase", list({nan, Value::number(2)}));
    ASSERT_TRUE(base);
    EXPECT_EQ(base->as_string(), "NaN");
    auto radix = d.call("formatBase", list({Value::number(5), nan}));
    ASSERT_FALSE(radix);
    EXPECT_EQ(radix.error().code(), "D3100");
    // A NaN among the numbers wins, as in ECMAScript's Math.max.
    auto largest = d.call("max", list({array({Value::number(1), nan, Value::number(3)})}));
    ASSERT_TRUE(largest);
    EXPECT_TRUE(std::isnan(largest->as_number()));
    // A NaN precision counts as 0.
    auto half = d.call("round", list({Value::number(2.5), nan}));
    ASSERT_TRUE(half);
    EXPECT_EQ(half->as_number(), 2);
}

TEST(BuiltinBodies, ArgumentsNoSignatureLetThrough) {
    Direct d;
    // $string's prettify flag is on only for the boolean true.
    auto compact = d.call("string", list({object({{"a", Value::number(1)}}), Value::number(1)}));
    ASSERT_TRUE(compact);
    EXPECT_EQ(compact->as_string(), "{\"a\":1}");
    // Aggregations skip items that are not numbers and give undefined for non-arrays.
    auto sum = d.call("sum", list({array({Value::number(1), Value::string("2"), Value::number(3)})}));
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->as_number(), 4);
    auto none = d.call("max", list({array({Value::string("a")})}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_undefined());
    for (std::string_view name : {"sum", "max", "min", "average"}) {
        auto r = d.call(name, list({Value::number(5)}));
        ASSERT_TRUE(r) << name;
        EXPECT_TRUE(r->is_undefined()) << name;
    }
    // $number refuses values it cannot cast; a function has no JSON form for the detail.
    auto null_number = d.call("number", list({Value::null()}));
    ASSERT_FALSE(null_number);
    EXPECT_EQ(null_number.error().code(), "D3030");
    ASSERT_NE(null_number.error().detail("value"), nullptr);
    auto function_number = d.call("number", list({d.function("sum")}));
    ASSERT_FALSE(function_number);
    EXPECT_EQ(function_number.error().detail("value"), nullptr);
    EXPECT_NE(function_number.error().detail("index"), nullptr);
    // A missing key looks up the empty name.
    auto looked = d.call("lookup", list({object({{"", Value::number(7)}}), Value::number(1)}));
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->as_number(), 7);
    // A top-level function copies to the empty string.
    auto copied = d.call("clone", list({d.function("sum")}));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->as_string(), "");
    // $reduce with a function argument that is not a function, or no function at all.
    EXPECT_EQ(code_of(d.call("reduce", list({array({Value::number(1)}), Value::number(2)}))), "D3050");
    EXPECT_EQ(code_of(d.call("reduce", list({array({Value::number(1)})}))), "D3050");
    // Walkers calling a value that is not a function fail with T1006 once they have an item.
    EXPECT_EQ(code_of(d.call("map", list({array({Value::number(1)}), Value::number(2)}))), "T1006");
    EXPECT_EQ(code_of(d.call("each", list({object({{"a", Value::null()}})}))), "T1006");
    // $each and $sift of something that is not an object have no fields to visit.
    auto each = d.call("each", list({Value::number(3), d.function("abs")}));
    ASSERT_TRUE(each);
    EXPECT_TRUE(each->is_array() && each->as_array().items().empty());
}

// Every body of the table, called with argument lists of every shape, returns a value or an error:
// no crash, no undefined behaviour.
TEST(BuiltinBodies, EveryBodyIsTotal) {
    Direct d;
    const Value samples[] = {
        Value(),
        Value::null(),
        Value::boolean(true),
        Value::number(0),
        Value::number(-2.5),
        Value::number(kNaN),
        Value::number(kInf),
        Value::number(-kInf),
        Value::number(1e300),
        Value::string(""),
        Value::string("0x1F"),
        array({}),
        array({Value::number(1), Value::string("a"), array({Value::null()})}),
        Value::sequence(list({Value::number(1), Value::number(2)})),
        object({}),
        object({{"k", Value::number(1)}, {"u", Value()}}),
        d.function("abs"),
        d.function("string"),
    };
    std::size_t calls = 0;
    for (const eval::Native& n : functions::table()) {
        if (n.name == "random" || n.name == "shuffle") continue;  // only the generator's state changes
        SCOPED_TRACE(std::string(n.name));
        // A value and an error will both do: the call has to come back with one of them.
        const auto call = [&](Items args) { static_cast<void>(d.call(n.name, std::move(args))); };
        call(Items());
        for (const Value& a : samples) {
            call(list({a}));
            for (const Value& b : samples) {
                call(list({a, b}));
                call(list({a, b, b, a}));
                calls += 2;
            }
        }
    }
    EXPECT_GT(calls, 10000u);
}

TEST(BuiltinClone, CopiesShareNoContainerWithTheSource) {
    Direct d;
    const Value inner = array({Value::number(1)});
    const Value nested = object({{"x", inner}});
    const Value source = array({nested, inner});
    auto r = d.call("clone", list({source}));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->is_array());
    EXPECT_NE(r->payload(), source.payload());
    EXPECT_EQ(r->as_array().flags, 0);
    const Items& items = r->as_array().items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(items[0].payload(), nested.payload());
    EXPECT_NE(items[1].payload(), inner.payload());
    const Value* x = items[0].as_object().borrow().find("x");
    ASSERT_NE(x, nullptr);
    EXPECT_NE(x->payload(), inner.payload());
    EXPECT_NE(x->payload(), items[1].payload());  // one source array, two copies
    auto equal = r->deep_eq_at(source, 0);
    ASSERT_TRUE(equal);
    EXPECT_TRUE(*equal);
}

}  // namespace

#include <random>

#include "functions/text_search.hpp"

namespace {

// The search of the text built-ins goes a window at a time: it finds what a plain search finds,
// at every offset, with needles across window borders and longer than a window.
TEST(TextSearch, AgreesWithAPlainSearch) {
    std::mt19937 rng(7);
    qivra_core::value::Poll none;
    for (int round = 0; round < 20; ++round) {
        const std::size_t size = (round % 4 == 0) ? (3u << 20) + rng() % 1000 : rng() % 5000;
        std::string text(size, 'a');
        for (char& c : text) c = "ab"[rng() % 16 == 0];
        std::string needle;
        switch (round % 5) {
            case 0: needle = "b"; break;
            case 1: needle = std::string(1 + rng() % 40, 'a') + "b"; break;
            case 2: needle = "zz"; break;  // nowhere
            default: {
                // A piece of the text itself, often across the border of the first window.
                const std::size_t length = 1 + rng() % std::min<std::size_t>(size, (round % 2) ? (3u << 19) : 64);
                const std::size_t at =
                    size > (1u << 20) + length ? (1u << 20) - length / 2 : rng() % (size - length + 1);
                needle = text.substr(at, length);
            }
        }
        for (std::size_t from : {std::size_t{0}, size / 3, size, size + 1}) {
            const auto found = qivra_core::functions::find_text(text, needle, from, none);
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, std::string_view(text).find(needle, from)) << "round " << round << " from " << from;
        }
    }
}

}  // namespace
