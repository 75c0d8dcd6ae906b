// The offending value of an error: kept whole as its detail within the budget, and quoted by its
// message, as a bounded start of its JSON text, also when it is too large to keep.
#include "value/error_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "test_support.hpp"
#include "value/lazy.hpp"
#include "value/output.hpp"

namespace {

using namespace qivra_core;
using namespace qivra_core::value;
using test::arr;
using test::function_value;
using test::nested_arrays;
using test::obj;

// What a message quotes of a text `full`: all of it up to kMaxQuote bytes, else its first bytes
// up to the last character boundary within them, and "…".
std::string quote_of(std::string_view full) {
    if (full.size() <= error::kMaxQuote) return std::string(full);
    std::size_t keep = error::kMaxQuote;
    while (keep > 0 && (static_cast<unsigned char>(full[keep]) & 0xC0) == 0x80) --keep;
    return std::string(full.substr(0, keep)) + "\u2026";
}

// The compact text of the whole detail of `v`, as a message would start to quote it.
std::string detail_text(const Value& v) { return std::string(json::compact(*value::to_json(v))); }

Value many(std::size_t n, const Value& item) { return Value::array_with_flags(Items(n, item), 0); }

// The quote of a value is the start of the text of its detail, for every kind, without writing
// the rest: undefined items as null, undefined and function entries left out, numbers as the
// detail has them, unread JSON levels as they stand.
TEST(ErrorValue, QuoteIsTheStartOfTheDetailText) {
    json::Object entry;
    entry.insert(Text("k\u00e9y"), json::Value(0.5));
    entry.insert(Text("float"), json::Value(2.0));                    // the value holds 2
    entry.insert(Text("big"), json::Value(18446744073709551615ULL));  // the value holds 2^64
    auto json_doc = std::make_shared<json::Value>(json::Array(3000, json::Value(std::move(entry))));
    const Value cases[] = {
        Value::string("short"),
        Value::string(std::string(100000, 'x')),
        Value::string(std::string(4093, 'x') + "\u20AC\u20AC"),  // a character across the bound
        Value::string(std::string(3000, '"')),                   // escapes, cut inside one
        Value::number(0.1 + 0.2),
        Value::number(1e21),
        Value::number(-0.0),
        Value::number(std::nan("")),
        Value::boolean(false),
        Value::null(),
        many(100000, Value::number(12.5)),
        many(5000, arr({Value(), function_value(), Value::string("\u00e9")})),
        many(3000, obj({{"a", Value()}, {"b", function_value()}, {"c", Value::number(1)}})),
        obj({{std::string(6000, 'k').c_str(), Value::number(1)}}),
        Value::lazy(JsonRef{json_doc, json_doc.get()}, Shared::make()),
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto quoted = quote(cases[i]);
        ASSERT_TRUE(quoted.has_value() && quoted->has_value());
        if (cases[i].is_array() && cases[i].as_array().lazy) {
            EXPECT_FALSE(cases[i].as_array().lazy->filled);
        }
        EXPECT_EQ(std::string(**quoted), quote_of(detail_text(cases[i])));
    }
    for (const Value& none : {Value(), function_value()}) EXPECT_FALSE(quote(none).value().has_value());
}

// A value within the budget becomes the detail, whole; one too large or too deep is not kept, and
// the message quotes the start of it instead of saying "undefined".
TEST(ErrorValue, AttachedWholeOrQuoted) {
    Error small("D1002");
    const Value text = Value::string(std::string(100000, 'x'));
    EXPECT_FALSE(attach_value(small, "value", text, nullptr));
    ASSERT_NE(small.detail("value"), nullptr);
    EXPECT_EQ(small.detail("value")->as_string(), text.as_string());
    EXPECT_EQ(std::string(small.message()), "Cannot negate a non-numeric value: " + quote_of(detail_text(text)));

    // 256 items of a shared string that costs 2^20 bytes with its quotes: past the 2^28 budget.
    const Value mib = Value::string(std::string((std::size_t{1} << 20) - 2, 'm'));
    const Value deep = nested_arrays(3000, Value::number(1));
    for (const Value& v : {many(256, mib), deep}) {
        Error e("T2011");
        EXPECT_FALSE(attach_value(e, "value", v, nullptr));
        EXPECT_EQ(e.detail("value"), nullptr);
        const std::string message(e.message());
        const std::string start = "The insert/update clause of the transform expression must evaluate to an object: ";
        EXPECT_EQ(message, start + std::string(*quote(v).value()));
        EXPECT_TRUE(
            message.starts_with(start + (v.is_array() && v.as_array().items()[0].is_string() ? "[\"mmm" : "[[[")));
        EXPECT_EQ(message.size(), start.size() + error::kMaxQuote + 3);
        EXPECT_TRUE(message.ends_with("\u2026"));
    }

    Error none("T2011");
    EXPECT_FALSE(attach_value(none, "value", function_value(), nullptr));
    EXPECT_EQ(std::string(none.message()),
              "The insert/update clause of the transform expression must evaluate to an object: undefined");
}

// The poll stops the detail and the quote alike, and its error is the outcome.
TEST(ErrorValue, ThePollStopsTheWork) {
    Poll poll;
    poll.check = [](void*) -> std::optional<Error> { return Error("D1012"); };
    Error e("D1002");
    auto stop = attach_value(e, "value", many(100000, Value::number(1)), &poll);
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->code(), "D1012");
    EXPECT_EQ(e.detail("value"), nullptr);

    // Entries left out write nothing: the poll bounds the walk over them.
    Entries undefined;
    for (int i = 0; i < 100000; ++i) undefined.insert(Str(std::string("u").append(std::to_string(i)).c_str()), Value());
    Poll stopping;
    stopping.check = [](void*) -> std::optional<Error> { return Error("D1012"); };
    auto quoted = quote(Value::object(std::move(undefined)), &stopping);
    ASSERT_FALSE(quoted.has_value());
    EXPECT_EQ(quoted.error().code(), "D1012");
}

}  // namespace
