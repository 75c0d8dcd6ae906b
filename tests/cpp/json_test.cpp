// JSON values and the JSON text writers.
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace qivra_core;
using json::Value;

// Pairs go in one by one, so the object keeps the order of the braces, and a repeated key would
// replace the earlier value. The elements of an initializer list are const, so the values are
// copied in, not moved.
Value obj(std::initializer_list<std::pair<const char*, Value>> entries) {
    json::Object o;
    for (const auto& [k, v] : entries) o.insert(Text(k), v);
    return Value(std::move(o));
}

Value arr(std::initializer_list<Value> items) { return Value(json::Array(items)); }

// Writes into a fresh Text, so the result is the output of a single write with nothing before it.
std::string written(const Value& v, bool pretty = false) {
    Text out;
    json::write(out, v, pretty);
    return std::string(out);
}

TEST(Json, IntegersHaveOneRepresentation) {
    // A non-negative integer is held as Unsigned whatever its C++ type, so 5, 5LL and 5u are one
    // value. Signed is left for negative numbers such as -5.
    EXPECT_EQ(Value(5).kind(), json::Kind::Unsigned);
    EXPECT_EQ(Value(5LL), Value(5u));
    EXPECT_EQ(Value(-5).kind(), json::Kind::Signed);
    // Equality also looks at the representation: the integer 1 and the double 1.0 differ, even
    // though write prints a double such as 2.0 without a fraction.
    EXPECT_NE(Value(1), Value(1.0));
    // JSON has no text for NaN or the infinities, so number() turns them into null.
    EXPECT_TRUE(Value::number(std::nan("")).is_null());
    EXPECT_TRUE(Value::number(-std::numeric_limits<double>::infinity()).is_null());
    // The largest 64-bit integer, 2^64 - 1, has no exact double; the nearest one is 2^64, which
    // ends in 616 instead of 615.
    EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).to_double(), 18446744073709551616.0);
}

TEST(Json, ObjectsKeepInsertionOrderAndReplaceInPlace) {
    json::Object o;
    EXPECT_TRUE(o.insert(Text("b"), Value(1)));
    EXPECT_TRUE(o.insert(Text("a"), Value(2)));
    // A false result means the key was there already: "b" takes the value 3 but stays in front of
    // "a".
    EXPECT_FALSE(o.insert(Text("b"), Value(3)));
    EXPECT_EQ(written(Value(o)), R"({"b":3,"a":2})");
}

TEST(Json, CopiesAreDeepAndIndependent) {
    Value a = obj({{"k", arr({1, "x"})}});
    Value b = a;
    // The change is made two levels down, so a copy that shared its inner array would show the
    // third element in both texts.
    b.as_object().find("k")->as_array().push_back(Value(true));
    EXPECT_EQ(written(a), R"({"k":[1,"x"]})");
    EXPECT_EQ(written(b), R"({"k":[1,"x",true]})");
}

TEST(Json, CopiesOfAStringShareItsText) {
    const std::string text(1000, 'x');
    Value a(text);
    Value b = a;
    Value c = obj({{"k", arr({a, b})}});
    const Value copy = c;
    // string_identity tells whether two values hold the same stored text, which comparing
    // characters can't show. Sharing has to survive the nested copy below as well, from a into an
    // array, an object and then the copy of that object.
    EXPECT_EQ(b.string_identity(), a.string_identity());
    EXPECT_EQ(copy.as_object().find("k")->as_array()[1].string_identity(), a.string_identity());
    // A value built anew from the same characters gets a text of its own, yet stays equal, since
    // equality goes by content.
    EXPECT_NE(Value(text).string_identity(), a.string_identity());
    EXPECT_EQ(Value(text), a);
    // The text outlives the value it was made for.
    a = Value(1);
    // From here b and copy are the remaining holders of the shared text.
    c = Value();
    EXPECT_EQ(b.as_string(), text);
    EXPECT_EQ(copy.as_object().find("k")->as_array()[0].as_string(), text);
}

TEST(Json, KeysHoldShortTextsInPlaceAndShareLongOnes) {
    // Every size about the in-place limit keeps its text, through copies and moves.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, json::Key::kInline - 1, json::Key::kInline,
                          json::Key::kInline + 1, std::size_t{1000}}) {
        const std::string text(n, 'k');
        json::Key k(text);
        EXPECT_EQ(k.view(), text);
        // A null identity marks a key held in place. The limit is inclusive: a text of exactly
        // kInline bytes is still in place, one byte more is shared.
        EXPECT_EQ(k.identity() == nullptr, n <= json::Key::kInline);
        // The copy is taken before the move, because k may not be relied on to hold its text
        // afterwards.
        json::Key copy = k;
        json::Key moved = std::move(k);
        EXPECT_EQ(copy.view(), text);
        EXPECT_EQ(moved.view(), text);
        EXPECT_EQ(Value(moved).as_string(), text);
    }
    // A long key made of a string shares its text with it and with every copy, and outlives it.
    const std::string text(1000, 'x');
    Value s(text);
    json::Key k = json::Key::of(s);
    EXPECT_EQ(k.identity(), s.string_identity());
    Value c = obj({{"a", Value(1)}});
    c.as_object().insert(k, s);
    // The value this key is made from is a temporary that ends with the statement, so the key has
    // to keep the text itself; being short, it sits in place and has no identity.
    c.as_object().insert(json::Key::of(Value("short")), Value(2));
    const Value copy = c;
    EXPECT_EQ(copy.as_object().at_position(1).key.identity(), s.string_identity());
    EXPECT_EQ(Value(copy.as_object().at_position(1).key).string_identity(), s.string_identity());
    EXPECT_EQ(copy.as_object().at_position(2).key.identity(), nullptr);
    // Drops the string, the key and the first object, leaving copy as the one holder of the long
    // text for the lookup and the write below.
    s = Value();
    k = json::Key();
    c = Value();
    EXPECT_EQ(copy.as_object().find(text)->as_string(), text);
    EXPECT_EQ(written(copy), "{\"a\":1,\"" + text + "\":\"" + text + "\",\"short\":2}");
}

TEST(Json, CompactAndPrettyLayout) {
    Value v = obj({{"a", arr({1, 2})}});
    EXPECT_EQ(written(v), R"({"a":[1,2]})");
    // Pretty output indents by two spaces a level, puts every element on its own line and adds a
    // space after the colon. Empty arrays and objects stay closed on one line, also when nested.
    EXPECT_EQ(written(v, true), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(written(arr({}), true), "[]");
    EXPECT_EQ(written(Value::object(), true), "{}");
    EXPECT_EQ(written(obj({{"e", arr({})}, {"o", Value::object()}}), true), "{\n  \"e\": [],\n  \"o\": {}\n}");
    EXPECT_EQ(written(arr({nullptr, true, false, -3, "s"})), R"([null,true,false,-3,"s"])");
}

TEST(Json, WriteUsesEcmaScriptNumbers) {
    EXPECT_EQ(written(Value(0.1 + 0.2)), "0.30000000000000004");
    EXPECT_EQ(written(Value(1e21)), "1e+21");
    EXPECT_EQ(written(Value(2.0)), "2");
    EXPECT_EQ(written(Value(1e-7)), "1e-7");
    // Integers are printed from their own digits: going through a double would turn this one into
    // 18446744073709551616.
    EXPECT_EQ(written(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    // The magnitude of the smallest signed value, 2^63, doesn't fit in a signed 64-bit integer, so
    // simply negating it before printing would overflow.
    EXPECT_EQ(written(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(Json, CompactUsesTheLibraryFloatLayout) {
    // Unlike write, compact keeps a double recognizable: 10.0 keeps its ".0" and -0.0 its sign.
    // Plain notation covers 1e-5 up to 1e15 in these cases, while 1e-6 and 1e16 switch to an
    // exponent.
    struct Case {
        double x;
        const char* text;
    } cases[] = {
        {10.0, "10.0"},
        {1e16, "1e+16"},
        {1e-6, "1e-6"},
        {1e-5, "0.00001"},
        {1.5, "1.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e15, "1000000000000000.0"},
        {1.5e16, "1.5e+16"},
        {-2.5e-7, "-2.5e-7"},
        {-0.0, "-0.0"},
        {123456.789, "123456.789"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::compact(Value(c.x)), c.text) << c.text;
    EXPECT_EQ(json::compact(obj({{"a", 1}, {"b", arr({"x", nullptr})}})), R"({"a":1,"b":["x",null]})");
}

TEST(Json, StringEscapes) {
    Text out;
    json::write_json_string(out, "tab\there \x1b esc \xc3\xa9 \x7f \"q\" \\ \b\f\n\r \x01");
    EXPECT_EQ(out, "\"tab\\there \\u001b esc \xc3\xa9 \x7f \\\"q\\\" \\\\ \\b\\f\\n\\r \\u0001\"");
    Text key;
    json::write(key, obj({{"a\nb", 1}}), false);
    EXPECT_EQ(key, R"({"a\nb":1})");
}

// The writer finds the bytes to escape many at a time: each byte value, at every offset of a text
// longer than two blocks (and in its tail), among plain bytes that include non-ASCII ones, is written
// as the byte-by-byte rule says.
TEST(Json, EveryByteIsEscapedWhereverItStands) {
    auto by_byte = [](std::string_view s) {
        std::string out;
        for (const char ch : s) {
            // Without the cast, bytes from 0x80 up could be negative where char is signed, and
            // would then count as control bytes below.
            const auto c = static_cast<unsigned char>(ch);
            static constexpr char kHex[] = "0123456789abcdef";
            switch (c) {
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                default:
                    if (c < 0x20) out += std::string("\\u00") + kHex[c >> 4] + kHex[c & 15];
                    else out += ch;
            }
        }
        return out;
    };
    const std::string plain = "abc\x7f\xc3\xa9xyz\xe2\x82\xac 0123456789~!\x80\xff#$%&'()*+,-./:;<=>?@[]^_`{|}";
    for (int byte = 0; byte < 256; ++byte)
        for (std::size_t at = 0; at < 40; ++at) {
            std::string s = plain.substr(0, 40);
            s[at] = static_cast<char>(byte);
            // For at = 0 the second byte lands at 39, for at = 26 both fall on the same place, and
            // for at = 39 it lands at 20, before the first.
            s[39 - at / 2] = static_cast<char>(byte);  // a second one, before or after the first
            Text out;
            json::write_json_string_chars(out, s);
            ASSERT_EQ(std::string(out), by_byte(s)) << "byte " << byte << " at " << at;
        }
}

TEST(Json, DeepValuesAreWrittenCopiedAndDropped) {
    Value v = Value(1);
    for (int i = 0; i < 100000; ++i) {
        json::Array a;
        // Moving the nest into its new wrapper keeps a step cheap; copying it would repeat all the
        // levels built so far. The result is 100000 arrays deep, which copying, comparing, writing
        // and destroying must get through without running out of stack.
        a.push_back(std::move(v));
        v = Value(std::move(a));
    }
    Value copy = v;
    EXPECT_TRUE(copy == v);
    Text out;
    json::write(out, v, false);
    // 100000 opening brackets, the digit 1 and 100000 closing brackets.
    EXPECT_EQ(out.size(), 200001u);
}

// A bounded compact text is the start of the whole one, cut at a character boundary, and writing it
// writes only a little past the bound (a number's text, or the escapes of the last bytes of a
// string), whatever the size of the value.
TEST(Json, CompactWithinWritesOnlyTheStart) {
    const std::size_t max = 100;
    json::Object wide;
    for (int i = 0; i < 100000; ++i) wide.insert(Text("k" + std::to_string(i)), Value(i));
    const Value cases[] = {
        Value(json::Array(1000000, Value(-1.25e-7))),
        Value(std::move(wide)),
        Value(std::string(1000000, '\n')),
        Value(std::string(97, 'x') + "\u00e9\u00e9"),  // the cut falls inside a character
        arr({Value(std::string(1000000, 'y')), 1}),
        obj({{std::string(1000000, 'k').c_str(), 1}}),
        arr({arr({}), obj({}), Value(""), Value(nullptr), Value(true)}),  // short: whole
    };
    for (const Value& v : cases) {
        const Text whole = json::compact(v);
        // The seven bytes already present must stay untouched and don't count toward the bound,
        // hence the 7 taken off below.
        Text out("before:");
        const bool cut = json::append_compact_within(out, v, max);
        EXPECT_EQ(cut, whole.size() > max);
        if (cut) {
            EXPECT_TRUE(std::string_view(whole).starts_with(std::string_view(out).substr(7)));
            EXPECT_LE(out.size() - 7, max);
            // A UTF-8 character has at most four bytes, so moving back to its start gives up at
            // most three bytes of the bound.
            EXPECT_GE(out.size() - 7, max - 3);
            // The first byte left out must not be a continuation byte (binary 10xxxxxx), or the
            // cut would split a character.
            EXPECT_NE(static_cast<unsigned char>(whole[out.size() - 7]) & 0xC0, 0x80u);
        } else {
            EXPECT_EQ(out, "before:" + whole);
        }
        Text until;
        EXPECT_EQ(json::append_compact_until(until, v, max), whole.size() > max);
        EXPECT_LE(until.size(), 6 * max + 32);
    }
}

TEST(Json, LargeObjectsFindEveryKey) {
    json::Object o;
    for (int i = 0; i < 1000; ++i) o.insert(Text("k" + std::to_string(i)), Value(i));
    for (int i = 0; i < 1000; ++i) {
        const Value* v = o.find("k" + std::to_string(i));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, Value(i));
    }
    EXPECT_EQ(o.find("k1000"), nullptr);
    EXPECT_TRUE(o.erase("k10"));
    EXPECT_EQ(o.find("k10"), nullptr);
    EXPECT_EQ(*o.find("k11"), Value(11));
    // Erasing closes the gap: k11 moves from position 11 to 10, and k999 from 999 to 998. Lookups
    // by key have to follow that shift, and replacing k999 must not append a second entry.
    EXPECT_EQ(o.at_position(10).key, "k11");
    EXPECT_FALSE(o.insert(Text("k999"), Value(-1)));
    EXPECT_EQ(o.at_position(998).value, Value(-1));
}

}  // namespace
