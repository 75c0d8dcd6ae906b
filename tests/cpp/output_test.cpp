// Result output within a size budget: costs, limits, nesting, unread JSON levels, input failures.
#include "value/output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <pthread.h>

#include "fake_host.hpp"
#include "json_test_util.hpp"
#include "test_support.hpp"
#include "value/lazy.hpp"
#include "value/value.hpp"

namespace {

using namespace qivra_core;
using namespace qivra_core::value;

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

using qivra_core::test::on_small_stack;

using test::arr;
using test::CountingPoll;
using test::FakeHost;
using test::function_value;
using test::nested_arrays;
using test::obj;

Text text_of(const json::Value& j) {
    Text out;
    json::write(out, j, false);
    return out;
}

// The budget a value takes: what an unlimited write spends.
std::uint64_t cost_of(const Value& v) {
    JsonBuilder b;
    std::uint64_t budget = kUnlimited;
    auto r = write_spending(v, b, budget, 0);
    EXPECT_TRUE(r.has_value());
    return kUnlimited - budget;
}

// Counts what it builds and records the numbers it is given. Its output is the compact text, so a
// test can see exactly what got built.
struct CountingBuilder {
    using Output = Text;
    using Object = Vec<std::pair<Text, Text>>;
    int scalars = 0, arrays = 0, objects = 0;
    std::vector<double> numbers;

    Text null() {
        ++scalars;
        return Text("null");
    }
    Text boolean(bool b) {
        ++scalars;
        return Text(b ? "true" : "false");
    }
    Text number(double x) {
        ++scalars;
        numbers.push_back(x);
        return js_number(x);
    }
    Text string(std::string_view s) {
        ++scalars;
        Text out;
        json::write_json_string(out, s);
        return out;
    }
    Text end_array(Vec<Text>&& items) {
        ++arrays;
        Text out("[");
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
        return out + "]";
    }
    Object object(std::size_t capacity) {
        Object o;
        o.reserve(capacity);
        return o;
    }
    void insert(Object& o, std::string_view key, Text&& v) { o.emplace_back(Text(key), std::move(v)); }
    Text end_object(Object&& o) {
        ++objects;
        Text out("{");
        for (std::size_t i = 0; i < o.size(); ++i) {
            if (i) out += ",";
            json::write_json_string(out, o[i].first);
            out += ":" + o[i].second;
        }
        return out + "}";
    }
};
static_assert(Builder<CountingBuilder>);

struct CostCase {
    const char* name;
    std::function<Value()> make;
    std::uint64_t cost;
    const char* written;
};

TEST(OutputBudget, CostsAndLimits) {
    const double inf = std::numeric_limits<double>::infinity();
    const CostCase cases[] = {
        {"string", [] { return Value::string("abc"); }, 5, R"("abc")"},
        {"newline counted raw", [] { return Value::string("a\nb"); }, 5, R"("a\nb")"},
        {"utf8 bytes", [] { return Value::string("\xC3\xA9"); }, 4, "\"\xC3\xA9\""},
        {"null", [] { return Value::null(); }, 4, "null"},
        {"true", [] { return Value::boolean(true); }, 4, "true"},
        {"false", [] { return Value::boolean(false); }, 5, "false"},
        {"integer", [] { return Value::number(100); }, 3, "100"},
        {"fraction", [] { return Value::number(-1.5); }, 4, "-1.5"},
        {"minus zero", [] { return Value::number(-0.0); }, 1, "0"},
        {"exponent", [] { return Value::number(1e21); }, 5, "1e+21"},
        {"NaN", [] { return Value::number(std::nan("")); }, 4, "null"},
        {"Infinity", [=] { return Value::number(inf); }, 4, "null"},
        {"-Infinity", [=] { return Value::number(-inf); }, 4, "null"},
        {"empty array", [] { return arr({}); }, 2, "[]"},
        {"one item", [] { return arr({Value::number(1)}); }, 3, "[1]"},
        {"two items",
         [] {
             return arr({Value::number(1), Value::number(2)});
         },
         5, "[1,2]"},
        {"undefined item", [] { return arr({Value()}); }, 6, "[null]"},
        {"function item", [] { return arr({function_value()}); }, 6, "[null]"},
        {"infinite item",
         [=] {
             return arr({Value::number(inf), Value::number(std::nan(""))});
         },
         11, "[null,null]"},
        {"empty object", [] { return obj({}); }, 2, "{}"},
        {"one entry",
         [] {
             return obj({{"a", Value::number(1)}});
         },
         7, R"({"a":1})"},
        {"undefined entry",
         [] {
             return obj({{"a", Value()}});
         },
         1, "{}"},
        {"function entry",
         [] {
             return obj({{"a", Value::number(1)}, {"f", function_value()}});
         },
         7, R"({"a":1})"},
        {"nested",
         [] {
             return obj({{"xs", arr({Value::string("a"), Value::null()})}, {"o", obj({{"k", Value::boolean(false)}})}});
         },
         33, R"({"xs":["a",null],"o":{"k":false}})"},
    };
    for (const CostCase& c : cases) {
        SCOPED_TRACE(c.name);
        Value v = c.make();
        auto fits = to_json(output::Output{v, c.cost});
        ASSERT_TRUE(fits.has_value()) << fits.error().message();
        ASSERT_TRUE(fits->has_value());
        EXPECT_EQ(text_of(**fits), c.written);

        auto over = to_json(output::Output{v, c.cost - 1});
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error().code(), "U1001");
        EXPECT_EQ(over.error().message(), output::spent_message(c.cost - 1));

        // The same budget spent directly leaves nothing.
        std::uint64_t budget = c.cost;
        JsonBuilder b;
        ASSERT_TRUE(write_spending(v, b, budget, 0).has_value());
        EXPECT_EQ(budget, 0u);
    }
    auto small = to_json(output::Output{Value::string("abc"), 4});
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().message(), "The result would exceed the size limit of 4 bytes");
}

TEST(OutputBudget, JsonNumbersFromTheBuilder) {
    struct NumberCase {
        double x;
        json::Kind kind;
    };
    const NumberCase cases[] = {
        {-0.0, json::Kind::Unsigned},
        {3, json::Kind::Unsigned},
        {-3, json::Kind::Signed},
        {1.5, json::Kind::Float},
        {9007199254740992.0, json::Kind::Float},
        {9007199254740991.0, json::Kind::Unsigned},
    };
    for (const NumberCase& c : cases) {
        auto r = to_json(output::Output{Value::number(c.x), kUnlimited});
        ASSERT_TRUE(r.has_value() && r->has_value());
        EXPECT_EQ((*r)->kind(), c.kind) << c.x;
        EXPECT_EQ((*r)->to_double(), c.x);
    }
    // A key inserted again keeps its place and takes the new value.
    JsonBuilder b;
    json::Object o = b.object(2);
    b.insert(o, "a", json::Value(1));
    b.insert(o, "b", json::Value(2));
    b.insert(o, "a", json::Value(3));
    EXPECT_EQ(text_of(b.end_object(std::move(o))), R"({"a":3,"b":2})");
}

TEST(OutputBudget, UndefinedAndFunctionResultsGiveNothing) {
    for (const Value& v : {Value(), function_value()}) {
        auto r = to_json(output::Output{v, 0});
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
        EXPECT_FALSE(value::to_json(v).has_value());
        EXPECT_FALSE(to_json_detail(v).value().has_value());
    }
}

// The value of an error detail is kept whole, long strings too, within a budget of 256 MiB of
// JSON text; past it, or nested too deep, it is left out.
TEST(OutputBudget, ErrorDetailsAreWholeWithinTheirBudget) {
    auto detail = [](const Value& v) { return to_json_detail(v).value(); };
    const std::string long_text = std::string(1000000, 'x') + "\u00e9";
    auto s = detail(Value::string(long_text));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->as_string(), long_text);
    Items numbers;
    for (int i = 0; i < 100000; ++i) numbers.push_back(Value::number(i));
    auto kept = detail(Value::array_with_flags(numbers, 0));
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->as_array().size(), 100000u);
    EXPECT_EQ(kept->as_array()[99999], json::Value(99999));

    // One string of 2^20 - 2 bytes, shared by every item, costs 2^20 with its quotes: 255 of them
    // and the array (256 bytes) fit in 2^28 bytes, 256 do not.
    const Value mib = Value::string(std::string((std::size_t{1} << 20) - 2, 'm'));
    ASSERT_EQ(kDetailBudget, std::uint64_t{1} << 28);
    Items items(255, mib);
    auto fits = detail(Value::array_with_flags(items, 0));
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->as_array().size(), 255u);
    EXPECT_EQ(fits->as_array()[254].as_string(), mib.as_string());
    fits.reset();
    items.push_back(mib);
    EXPECT_FALSE(detail(Value::array_with_flags(items, 0)).has_value());
}

// A long string of a detail is copied a piece at a time under the poll, and once the poll stops
// it the write ends soon, with the poll's error, however much is left.
TEST(OutputBudget, ErrorDetailsCopyLongStringsUnderThePoll) {
    const Value text = Value::string(std::string(std::size_t{10} << 20, 'x'));  // 160 pieces of 64 KiB
    CountingPoll whole(1000000);
    ASSERT_TRUE(to_json_detail(text, &whole.poll).has_value());
    EXPECT_GE(whole.checks, 100);

    CountingPoll stopping(3);
    auto stopped = to_json_detail(text, &stopping.poll);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code(), "D1012");
    EXPECT_EQ(stopping.checks, 3);

    // Many long strings: none copied once the poll has stopped, and the next item ends the write.
    Items texts(1000, text);
    CountingPoll among(3);
    auto many = to_json_detail(Value::array_with_flags(texts, 0), &among.poll);
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error().code(), "D1012");
    EXPECT_EQ(among.checks, 4);

    // Short strings weigh by their bytes: 64 KiB each asks the poll at about every item. (Distinct
    // strings: one held in many places is copied once.)
    Items shorter;
    for (int i = 0; i < 500; ++i) shorter.push_back(Value::string(std::string(std::size_t{64} << 10, 's')));
    CountingPoll weighed(1000000);
    ASSERT_TRUE(to_json_detail(Value::array_with_flags(shorter, 0), &weighed.poll).has_value());
    EXPECT_GE(weighed.checks, 250);
}

TEST(OutputBudget, JsonKeepsHostTagsAndOneTextPerLongString) {
    const Value tagged = Value::string("short").with_host_tag(5);
    const Value long_tagged = Value::string(std::string(Texts::kMinBytes, 'x')).with_host_tag(6);
    const Value long_plain = Value::string(std::string(Texts::kMinBytes, 'y'));
    const Value untagged = Value::string(std::string(Texts::kMinBytes - 1, 'z'));
    const Value v = arr({tagged, long_tagged, long_plain, untagged, long_tagged, long_plain, untagged});
    auto written = value::to_json(v);
    ASSERT_TRUE(written && written->is_array());
    const json::Array& a = written->as_array();
    EXPECT_EQ(a[0].host_tag(), 5u);
    EXPECT_EQ(a[1].host_tag(), 6u);
    EXPECT_EQ(a[2].host_tag(), 0u);
    EXPECT_EQ(a[4].host_tag(), 6u);
    EXPECT_EQ(a[1].string_identity(), a[4].string_identity());
    EXPECT_EQ(a[2].string_identity(), a[5].string_identity());
    EXPECT_NE(a[3].string_identity(), a[6].string_identity());  // short: copied, as cheap as a look-up
    // The same through the error details' writer.
    auto detail = to_json_detail(v);
    ASSERT_TRUE(detail && *detail);
    EXPECT_EQ((*detail)->as_array()[1].host_tag(), 6u);
    EXPECT_EQ((*detail)->as_array()[1].string_identity(), (*detail)->as_array()[4].string_identity());

    // Back from JSON, the strings keep their tags: made whole, or read lazily from a level.
    const Value back = Value::from_json(*written);
    EXPECT_EQ(back.as_array().items()[0].host_tag(), 5u);
    EXPECT_EQ(back.as_array().items()[1].host_tag(), 6u);
    EXPECT_EQ(back.as_array().items()[1].string_data(), back.as_array().items()[4].string_data());
    auto level = std::make_shared<const json::Value>(*written);
    const Value lazy = Value::lazy(JsonRef{level, level.get()}, Shared::make());
    EXPECT_EQ(lazy.as_array().items()[0].host_tag(), 5u);
    EXPECT_EQ(lazy.as_array().items()[4].host_tag(), 6u);
    // An unread level is written from the JSON itself: its strings are those of the level.
    auto again = value::to_json(Value::lazy(JsonRef{level, level.get()}, Shared::make()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->as_array()[1].string_identity(), a[1].string_identity());
    EXPECT_EQ(again->as_array()[0].host_tag(), 5u);
}

TEST(OutputBudget, JsonKeysKeepHostTagsAndOneTextPerLongKey) {
    // Keys of objects as a value holds them: a tagged key keeps its tag, short as it may be; a
    // long key is one text in every object that holds it, shared with a string of the same
    // payload; any other key is copied.
    const Value short_tagged = Value::string("k").with_host_tag(7);
    const Value long_key = Value::string(std::string(Texts::kMinBytes, 'l')).with_host_tag(8);
    auto object = [&](int i) {
        Entries entries;
        entries.insert(short_tagged.string_handle(), Value::number(i));
        entries.insert(long_key.string_handle(), Value::number(i));
        entries.insert(Str("plain"), Value::number(i));
        return Value::object(std::move(entries));
    };
    const Value v = arr({object(1), object(2), long_key});
    for (bool polled : {false, true}) {
        auto written = polled ? to_json_detail(v) : Result<std::optional<json::Value>>(value::to_json(v));
        ASSERT_TRUE(written && *written) << polled;
        const json::Array& a = (*written)->as_array();
        std::vector<const json::Key*> keys[2];
        for (int k = 0; k < 2; ++k)
            for (const auto& e : a[k].as_object()) keys[k].push_back(&e.key);
        ASSERT_EQ(keys[0].size(), 3u);
        EXPECT_EQ(keys[0][0]->view(), "k");
        EXPECT_EQ(keys[0][0]->host_tag(), 7u);
        EXPECT_EQ(keys[0][1]->host_tag(), 8u);
        EXPECT_EQ(keys[0][1]->identity(), keys[1][1]->identity());
        EXPECT_EQ(keys[0][1]->identity(), a[2].string_identity());
        EXPECT_EQ(keys[0][2]->host_tag(), 0u);
        EXPECT_EQ(keys[0][2]->view(), "plain");
    }
}

TEST(OutputBudget, FailedWriteBuildsOnlyWhatFit) {
    // [1,2,3,4] costs 5 for the array and 1 per item: a budget of 7 builds two numbers and stops.
    Value v = arr({Value::number(1), Value::number(2), Value::number(3), Value::number(4)});
    CountingBuilder b;
    std::uint64_t budget = 7;
    auto r = write_spending(v, b, budget, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().nested);
    EXPECT_EQ(b.scalars, 2);
    EXPECT_EQ(b.arrays, 0);
    EXPECT_EQ(budget, 0u);

    // An object stops at the key that does not fit, before its value is built.
    Value o = obj({{"a", Value::number(1)}, {"long", Value::string("xyz")}});
    CountingBuilder ob;
    budget = 1 + 5 + 1 + 7;  // the object, "a":1, and one byte short of the key "long"
    ASSERT_FALSE(write_spending(o, ob, budget, 0).has_value());
    EXPECT_EQ(ob.scalars, 1);
    EXPECT_EQ(ob.objects, 0);
    EXPECT_EQ(budget, 7u);

    // With enough budget the builder gets everything, in order.
    CountingBuilder full;
    budget = 30;
    auto all = write_spending(o, full, budget, 0);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(**all, R"({"a":1,"long":"xyz"})");
    EXPECT_EQ(budget, 30u - 20u);
}

TEST(OutputNesting, DepthLimitAndItsInteractionWithTheBudget) {
    const Text nesting = "A value is nested more than 1000 levels deep";
    Value ok = nested_arrays(1000, Value::number(1));  // the number itself is at depth 1000
    auto r = to_json(output::Output{ok, kUnlimited});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(text_of(**r).size(), 2001u);
    EXPECT_EQ(cost_of(ok), 2001u);

    Value deep = nested_arrays(1001, Value::number(1));
    auto too_deep = to_json(output::Output{deep, kUnlimited});
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().code(), "U1001");
    EXPECT_EQ(too_deep.error().message(), nesting);
    EXPECT_FALSE(value::to_json(deep).has_value());
    EXPECT_FALSE(to_json_detail(deep).value().has_value());
    // Even an empty array is refused at depth 1000.
    EXPECT_FALSE(value::to_json(nested_arrays(1000, arr({}))).has_value());

    // The budget runs out before depth 1000 is reached.
    auto spent = to_json(output::Output{deep, 1999});
    ASSERT_FALSE(spent.has_value());
    EXPECT_EQ(spent.error().message(), "The result would exceed the size limit of 1999 bytes");

    // Objects count the same way, and a start depth counts too.
    Value objects = Value::number(1);
    for (int i = 0; i < 1000; ++i) objects = obj({{"k", objects}});
    EXPECT_TRUE(value::to_json(objects).has_value());
    JsonBuilder b;
    std::uint64_t budget = kUnlimited;
    auto from_one = write_spending(objects, b, budget, 1);
    ASSERT_FALSE(from_one.has_value());
    EXPECT_TRUE(from_one.error().nested);
}

TEST(OutputNesting, TooLargeErrorText) {
    int made = 0;
    auto maker = [&] {
        ++made;
        return Text("spent");
    };
    Error nested = TooLarge{true, std::nullopt}.error(maker);
    EXPECT_EQ(nested.code(), "U1001");
    EXPECT_EQ(nested.message(), "A value is nested more than 1000 levels deep");
    EXPECT_EQ(made, 0);
    EXPECT_EQ((TooLarge{false, std::nullopt}.error(maker).message()), "spent");
    EXPECT_EQ(made, 1);
}

// A parsed JSON document with containers at several levels and numbers of every kind.
std::shared_ptr<json::Value> sample_document() {
    json::Array list;
    list.push_back(json::Value(1));
    list.push_back(json::Value(-2));
    list.push_back(json::Value(0.5));
    list.push_back(json::Value(nullptr));
    list.push_back(json::Value("t\tx"));
    json::Object inner;
    inner.insert(Text("deep"), json::Value(json::Array{json::Value(true), json::Value(false)}));
    inner.insert(Text("empty"), json::Value::object());
    json::Object root;
    root.insert(Text("list"), json::Value(std::move(list)));
    root.insert(Text("inner"), json::Value(std::move(inner)));
    root.insert(Text("big"), json::Value(9007199254740993ull));
    return std::make_shared<json::Value>(json::Value(std::move(root)));
}

// The same document as complete run-time values.
Value materialize(const json::Value& j) {
    switch (j.kind()) {
        case json::Kind::Array: {
            Items items;
            for (const json::Value& e : j.as_array()) items.push_back(materialize(e));
            return Value::array_with_flags(std::move(items), 0);
        }
        case json::Kind::Object: {
            Entries entries;
            for (const auto& f : j.as_object()) entries.insert(Str(f.key), materialize(f.value));
            return Value::object(std::move(entries));
        }
        default: {
            auto owner = std::make_shared<json::Value>(j);
            return Value::lazy(JsonRef{owner, owner.get()}, Shared::make());
        }
    }
}

TEST(OutputJsonLevels, UnreadLevelsAreWrittenWithoutConverting) {
    auto doc = sample_document();
    Value lazy = Value::lazy(JsonRef{doc, doc.get()}, Shared::make());
    Value plain = materialize(*doc);
    const std::uint64_t cost = cost_of(plain);
    EXPECT_EQ(cost_of(lazy), cost);
    ASSERT_EQ(lazy.as_object().state, ObjectState::Unread);

    auto fits = to_json(output::Output{lazy, cost});
    ASSERT_TRUE(fits.has_value());
    auto expected = to_json(output::Output{plain, cost});
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(**fits, **expected);
    EXPECT_EQ(text_of(**fits), R"({"list":[1,-2,0.5,null,"t\tx"],"inner":{"deep":[true,false],"empty":{}},)"
                               R"("big":9007199254740992})");
    EXPECT_FALSE(to_json(output::Output{lazy, cost - 1}).has_value());
    EXPECT_EQ(lazy.as_object().state, ObjectState::Unread);
    EXPECT_EQ(lazy.as_object().entries.size(), 0u);

    // A partly read object goes through its entries; its unread children still take the shortcut.
    Value list = read_field(lazy.as_object(), "list");
    ASSERT_EQ(lazy.as_object().state, ObjectState::Partial);
    EXPECT_EQ(cost_of(lazy), cost);
    EXPECT_EQ(lazy.as_object().state, ObjectState::Complete);
    EXPECT_FALSE(list.as_array().lazy->filled);

    // An unread array level, and an integer beyond 2^53 reaching the builder as its nearest float.
    json::Array numbers;
    numbers.push_back(json::Value(9007199254740993ull));
    numbers.push_back(json::Value(-9007199254740993ll));
    numbers.push_back(json::Value(std::numeric_limits<std::uint64_t>::max()));
    auto numbers_doc = std::make_shared<json::Value>(json::Value(std::move(numbers)));
    Value level = Value::lazy(JsonRef{numbers_doc, numbers_doc.get()}, Shared::make());
    CountingBuilder b;
    std::uint64_t budget = kUnlimited;
    ASSERT_TRUE(write_spending(level, b, budget, 0).has_value());
    EXPECT_FALSE(level.as_array().lazy->filled);
    EXPECT_EQ(b.numbers, (std::vector<double>{9007199254740992.0, -9007199254740992.0, 18446744073709551616.0}));
    auto as_json = value::to_json(level);
    ASSERT_TRUE(as_json.has_value());
    EXPECT_EQ(as_json->as_array()[0].kind(), json::Kind::Float);
    EXPECT_EQ(as_json->as_array()[0].as_float(), 9007199254740992.0);
    // Costed by the text of the float: "9007199254740992" and so on, not the original digits.
    EXPECT_EQ(kUnlimited - budget, 4u + 16 + 17 + 20);
}

TEST(OutputJsonLevels, NestingLimitAppliesToUnreadLevels) {
    json::Value doc = json::Value(1);
    for (int i = 0; i < 1001; ++i) doc = json::Value(json::Array{std::move(doc)});
    auto owner = std::make_shared<json::Value>(std::move(doc));
    Value deep = Value::lazy(JsonRef{owner, owner.get()}, Shared::make());
    auto r = to_json(output::Output{deep, kUnlimited});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "A value is nested more than 1000 levels deep");
    // One level in, it fits, still written from the JSON value.
    Value inner = Value::lazy(JsonRef{owner, &owner->as_array()[0]}, Shared::make());
    JsonBuilder b;
    std::uint64_t budget = kUnlimited;
    ASSERT_TRUE(write_spending(inner, b, budget, 0).has_value());
    EXPECT_FALSE(inner.as_array().lazy->filled);
    EXPECT_EQ(kUnlimited - budget, 2001u);
}

TEST(OutputInputFailure, ReadFailureUnlessTheResultIsTooLarge) {
    // A host array whose every read fails.
    FakeHost host(test::parse_json("[1]"));
    host.fail_with = Text("disk gone");
    Rc<Shared> shared = Shared::make();
    Value input = host.input(*shared);
    // The write itself reads the array: it reads as empty and records the failure.
    auto r = to_json(output::Output{input, 100, shared.get()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "U1004");
    EXPECT_EQ(r.error().message(), "The input could not be read: disk gone");

    // A result that does not fit reports that instead, and so does one nested too deep.
    auto big = to_json(output::Output{input, 1, shared.get()});
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().code(), "U1001");
    Value deep = nested_arrays(1001, Value::null());
    auto nested = to_json(output::Output{deep, kUnlimited, shared.get()});
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().message(), "A value is nested more than 1000 levels deep");

    // Even an absent result reports the failure; without `shared` nothing is checked.
    auto absent = to_json(output::Output{Value(), 0, shared.get()});
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().code(), "U1004");
    auto unchecked = to_json(output::Output{input, 100});
    ASSERT_TRUE(unchecked.has_value());
    EXPECT_EQ(text_of(**unchecked), "[]");
}

TEST(OutputDeep, NestedWritesOnASmallStack) {
    on_small_stack([] {
        Value arrays = nested_arrays(999, Value::string("x"));
        auto r = to_json(output::Output{arrays, kUnlimited});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(text_of(**r).size(), 999u * 2 + 3);

        Value objects = Value::number(1);
        for (int i = 0; i < 999; ++i) objects = obj({{"k", objects}, {"u", Value()}});
        auto detail = to_json_detail(objects);
        ASSERT_TRUE(detail.has_value() && detail->has_value());

        json::Value doc = json::Value(1);
        for (int i = 0; i < 999; ++i) doc = json::Value(json::Array{std::move(doc)});
        auto owner = std::make_shared<json::Value>(std::move(doc));
        // Its lazy form is written from the JSON value, level by level.
        Value lazy = Value::lazy(JsonRef{owner, owner.get()}, Shared::make());
        CountingBuilder b;
        std::uint64_t budget = kUnlimited;
        ASSERT_TRUE(write_spending(lazy, b, budget, 0).has_value());
        EXPECT_EQ(b.arrays, 999);
        EXPECT_FALSE(lazy.as_array().lazy->filled);
        // Whole, and a deep write that runs out of budget midway.
        EXPECT_TRUE(value::to_json(lazy).has_value());
        EXPECT_FALSE(to_json(output::Output{lazy, 1000}).has_value());
    });
}

}  // namespace
