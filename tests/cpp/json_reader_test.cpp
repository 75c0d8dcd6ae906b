// The JSON text reader: values, numbers, strings, errors and their positions, cuts, nesting, and
// the public conformance files.
#include "json/json_reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/number_text.hpp"
#include "json/json.hpp"

namespace {

using namespace qivra_core;
using json::Value;

// Builds a json::Value from the reader's calls, keeping only the fields named by `keep`: dotted
// paths of field names from the root ("b.c"; array levels add nothing to a path). A kept path keeps
// its whole value; a field on the way to a kept path keeps only what leads there. An empty `keep`
// keeps everything.
class CutBuilder {
public:
    explicit CutBuilder(std::vector<std::string> keep = {}) : keep_(std::move(keep)) {}

    void null() { put(Value()); }
    void boolean(bool b) { put(Value(b)); }
    void number_unsigned(std::uint64_t n) { put(Value(static_cast<unsigned long long>(n))); }
    void number_signed(std::int64_t n) {
        EXPECT_LT(n, 0) << "only negative integers are signed";
        put(Value(static_cast<long long>(n)));
    }
    void number_float(double x) { put(Value(x)); }
    void string(std::string_view s) { put(Value(s)); }
    void begin_array() { open(Value::array()); }
    void end_array() { close(); }
    void begin_object() { open(Value::object()); }
    void end_object() { close(); }
    bool key(std::string_view k) {
        Open& top = open_.back();
        std::string path = top.path.empty() ? std::string(k) : top.path + "." + std::string(k);
        bool whole = top.whole;
        bool leads = false;
        for (const auto& kept : keep_) {
            whole = whole || kept == path;
            leads = leads || kept.starts_with(path + ".");
        }
        if (!whole && !leads) return false;
        top.key = Text(k);
        field_path_ = std::move(path);
        field_whole_ = whole;
        return true;
    }

    Value& result() { return root_; }

private:
    struct Open {
        Value container;
        Text key;
        std::string path;
        bool whole;
    };

    void open(Value container) {
        std::string path;
        bool whole = keep_.empty();
        if (!open_.empty()) {
            const Open& top = open_.back();
            path = top.container.is_array() ? top.path : field_path_;
            whole = top.container.is_array() ? top.whole : field_whole_;
        }
        open_.push_back(Open{std::move(container), Text(), std::move(path), whole});
    }

    void close() {
        Value done = std::move(open_.back().container);
        open_.pop_back();
        put(std::move(done));
    }

    void put(Value v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return;
        }
        Open& top = open_.back();
        if (top.container.is_array()) top.container.as_array().push_back(std::move(v));
        else top.container.as_object().insert(std::move(top.key), std::move(v));
    }

    std::vector<std::string> keep_;
    std::vector<Open> open_;
    std::string field_path_;
    bool field_whole_ = false;
    Value root_;
};

// Counts the reader's calls; keeps every field unless told otherwise.
struct Counter {
    std::size_t events = 0;
    std::size_t max_depth = 0;
    std::size_t depth = 0;
    bool keep_fields = true;

    void null() { ++events; }
    void boolean(bool) { ++events; }
    void number_unsigned(std::uint64_t) { ++events; }
    void number_signed(std::int64_t) { ++events; }
    void number_float(double) { ++events; }
    void string(std::string_view) { ++events; }
    void begin_array() { open(); }
    void end_array() { --depth; }
    void begin_object() { open(); }
    void end_object() { --depth; }
    bool key(std::string_view) {
        ++events;
        return keep_fields;
    }
    void open() {
        ++events;
        max_depth = std::max(max_depth, ++depth);
    }
};

// The compact text of what `text` reads to with this cut, or the error's display text.
std::string read_cut(std::string_view text, std::vector<std::string> keep = {}) {
    CutBuilder b(std::move(keep));
    auto r = json::read(text, b);
    if (!r) return "error: " + std::string(r.error().display());
    return std::string(json::compact(b.result()));
}

// The value of `text` read with every field kept.
std::expected<Value, json::ReadError> read_all(std::string_view text) {
    CutBuilder b;
    if (auto r = json::read(text, b); !r) return std::unexpected(r.error());
    return std::move(b.result());
}

std::string error_of(std::string_view text) {
    auto r = json::parse(text);
    if (r) return "parsed: " + std::string(json::compact(*r));
    return std::string(r.error().display());
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(JsonReaderValues, ReadsEveryKindOfValue) {
    struct Case {
        std::string_view text;
        const char* compact;
    } cases[] = {
        {"null", "null"},
        {" true ", "true"},
        {"\t\r\n false \n", "false"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"[ 1 , -2 , 3.5 , \"x\" , null , [ ] , { } ]", R"([1,-2,3.5,"x",null,[],{}])"},
        {R"({"a":{"b":[true,{"c":null}]},"d":"e"})", R"({"a":{"b":[true,{"c":null}]},"d":"e"})"},
        {"{\n  \"a\" : 1 ,\r\n  \"b\" :\t[ 2 ]\n}", R"({"a":1,"b":[2]})"},
        {R"("")", R"("")"},
        // A repeated key keeps the last value at the first key's position.
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"":0})", R"({"":0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_cut(c.text), c.compact) << c.text;
}

TEST(JsonReaderValues, ParseBuildsTheSameValues) {
    auto v = json::parse(R"({"n":[0,-1,2.5,18446744073709551615],"s":"a\"b","o":{"t":true,"f":false,"z":null}})");
    ASSERT_TRUE(v) << v.error().display();
    const json::Object& o = v->as_object();
    const json::Array& n = o.find("n")->as_array();
    ASSERT_EQ(n.size(), 4u);
    EXPECT_EQ(n[0], Value(0u));
    EXPECT_EQ(n[1], Value(-1));
    EXPECT_EQ(n[2], Value(2.5));
    EXPECT_EQ(n[3], Value(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(o.find("s")->as_string(), "a\"b");
    EXPECT_EQ(json::compact(*o.find("o")), R"({"t":true,"f":false,"z":null})");
}

TEST(JsonReaderNumbers, IntegersFloatsAndTheirBoundaries) {
    struct Case {
        const char* text;
        Value expected;
    } cases[] = {
        {"0", Value(0u)},
        {"7", Value(7u)},
        {"-7", Value(-7)},
        {"9007199254740993", Value(9007199254740993ULL)},  // kept exact: it fits in 64 bits
        {"9999999999999999999", Value(9999999999999999999ULL)},
        {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"-9223372036854775807", Value(-9223372036854775807LL)},
        {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", Value(-9223372036854775809.0)},
        {"-18446744073709551616", Value(-18446744073709551616.0)},
        {"123456789012345678901234567890", Value(1.2345678901234568e29)},
        {"1.5", Value(1.5)},
        {"-0.25", Value(-0.25)},
        {"0.0", Value(0.0)},
        {"1E2", Value(100.0)},
        {"1e+2", Value(100.0)},
        {"25e-1", Value(2.5)},
        {"0.1", Value(0.1)},
        {"0.30000000000000004", Value(0.30000000000000004)},
        {"1e22", Value(1e22)},
        {"1e23", Value(1e23)},
        {"9007199254740993.0", Value(9007199254740992.0)},
        {"1.7976931348623157e308", Value(1.7976931348623157e308)},
        {"4.9e-324", Value(4.9e-324)},
        {"1e-400", Value(0.0)},
        {"0e999999999999", Value(0.0)},
        {"123.456e-2", Value(1.23456)},
    };
    for (const auto& c : cases) {
        auto v = read_all(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().display();
        EXPECT_EQ(*v, c.expected) << c.text;
    }
    // Negative zeros stay negative.
    for (const char* text : {"-0", "-0.0", "-1e-400", "-0e5"}) {
        auto v = read_all(text);
        ASSERT_TRUE(v) << text;
        ASSERT_EQ(v->kind(), json::Kind::Float) << text;
        EXPECT_TRUE(std::signbit(v->as_float())) << text;
        EXPECT_EQ(v->as_float(), 0.0) << text;
    }
    EXPECT_FALSE(std::signbit(read_all("1e-400")->as_float()));
}

TEST(JsonReaderNumbers, OutOfRangeFails) {
    for (const char* text : {"1e400", "-1e400", "[1.8e308]"})
        EXPECT_TRUE(error_of(text).starts_with("number out of range")) << text << ": " << error_of(text);
    EXPECT_EQ(error_of("[0, " + repeat("9", 400) + "]"), "number out of range at line 1 column 5");
    EXPECT_EQ(error_of("{\"a\":\n -1e999}"), "number out of range at line 2 column 2");
}

// The quick path for short decimals must round exactly as the general reader does.
TEST(JsonReaderNumbers, FloatsMatchTheDecimalReader) {
    std::mt19937_64 rng(12345);
    auto digits = [&](std::size_t n, bool leading_nonzero) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            char d = static_cast<char>('0' + rng() % 10);
            if (i == 0 && leading_nonzero && d == '0') d = '1';
            s += d;
        }
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string text = rng() % 2 ? "-" : "";
        const std::size_t int_len = 1 + rng() % 12;
        text += int_len == 1 && rng() % 3 == 0 ? "0" : digits(int_len, true);
        const bool fraction = rng() % 4 != 0;
        if (fraction) text += "." + digits(1 + rng() % 12, false);
        if (!fraction || rng() % 2) {
            text += rng() % 2 ? "e" : "E";
            const int e = static_cast<int>(rng() % 70) - 35;
            if (e >= 0 && rng() % 2) text += "+";
            text += std::to_string(e);
        }
        auto v = json::parse(text);
        ASSERT_TRUE(v) << text;
        ASSERT_EQ(v->kind(), json::Kind::Float) << text;
        const auto expected = read_decimal(text);
        ASSERT_TRUE(expected) << text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v->as_float()), std::bit_cast<std::uint64_t>(*expected)) << text;
    }
}

TEST(JsonReaderStrings, EscapesAndSurrogates) {
    struct Case {
        const char* text;
        std::string decoded;
    } cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("a\u0041\u00e9\u20AC")", "aA\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD834\uDd1e!")", "\xF0\x9D\x84\x9E!"},
        {R"("\u0000")", std::string("\0", 1)},
        // Lone surrogates become U+FFFD; what follows a lone high half is read on its own.
        {R"("\ud800")", "\xEF\xBF\xBD"},
        {R"("\ud800x")", "\xEF\xBF\xBDx"},
        {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
        {R"("\ud800\u0041")",
         "\xEF\xBF\xBD"
         "A"},
        {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {R"("\ud800\ue000")", "\xEF\xBF\xBD\xEE\x80\x80"},
        {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
        {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F"},
        {"\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().display();
        EXPECT_EQ(std::string(v->as_string()), c.decoded) << c.text;
    }
}

// Every kind of byte that ends a plain run, at every offset of the eight-byte scan.
TEST(JsonReaderStrings, RunEndsAtEveryOffset) {
    struct Stop {
        std::string raw;
        std::string decoded;  // empty: an error
        const char* error;
    } stops[] = {
        {"\\n", "\n", nullptr},
        {"\\\"", "\"", nullptr},
        {"\\u00e9", "\xC3\xA9", nullptr},
        {"\xC3\xA9", "\xC3\xA9", nullptr},
        {"\xE2\x82\xAC", "\xE2\x82\xAC", nullptr},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", nullptr},
        {"\x01", "", "control character in string"},
        {"\x1F", "", "control character in string"},
        {"\n", "", "control character in string"},
        {"\xFF", "", "invalid UTF-8"},
        {"\x80", "", "invalid UTF-8"},
        {"\\q", "", "invalid escape"},
    };
    for (std::size_t before = 0; before < 20; ++before)
        for (const auto& s : stops) {
            const std::string head(before, 'a');
            const std::string text = "\"" + head + s.raw + "0123456789\"";
            auto v = json::parse(text);
            if (s.error) {
                ASSERT_FALSE(v) << text;
                EXPECT_EQ(v.error().message, s.error) << text;
                const std::size_t column = before + 2 + (s.raw[0] == '\\');  // the escape's letter
                EXPECT_EQ(v.error().column, column) << text;
            } else {
                ASSERT_TRUE(v) << text;
                EXPECT_EQ(std::string(v->as_string()), head + s.decoded + "0123456789") << text;
            }
        }
}

// String views point into the text when nothing needs decoding, and stay correct when one reader
// decodes many strings into its scratch buffer.
TEST(JsonReaderStrings, ViewsIntoTheTextOrTheScratchBuffer) {
    struct Views {
        std::string_view text;
        std::vector<bool> inside;
        std::vector<std::string> seen;
        void null() {}
        void boolean(bool) {}
        void number_unsigned(std::uint64_t) {}
        void number_signed(std::int64_t) {}
        void number_float(double) {}
        void begin_array() {}
        void end_array() {}
        void begin_object() {}
        void end_object() {}
        void string(std::string_view s) { note(s); }
        bool key(std::string_view k) {
            note(k);
            return true;
        }
        void note(std::string_view s) {
            inside.push_back(s.data() >= text.data() && s.data() <= text.data() + text.size());
            seen.emplace_back(s);
        }
    };
    json::Reader reader;
    for (int round = 0; round < 2; ++round) {
        const std::string text = R"({"plain":"abc","e\u0073c":"x\ty","long":")" + std::string(300, 'z') + R"(\n"})";
        Views h{text, {}, {}};
        ASSERT_TRUE(reader.read(text, h));
        EXPECT_EQ(h.seen,
                  (std::vector<std::string>{"plain", "abc", "esc", "x\ty", "long", std::string(300, 'z') + "\n"}));
        EXPECT_EQ(h.inside, (std::vector<bool>{true, true, false, false, true, false}));
    }
}

TEST(JsonReaderErrors, MessagesAndPositions) {
    struct Case {
        std::string text;
        const char* display;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"  \n ", "EOF while parsing a value at line 2 column 2"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"\"a\"\n\n  ]", "trailing characters at line 3 column 3"},
        {std::string("\"a\"\0", 4), "trailing characters at line 1 column 4"},
        {"[", "EOF while parsing a value at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 3"},
        {"[1,]", "expected value at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 2"},
        {R"({"a")", "EOF while parsing an object at line 1 column 5"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 6"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 7"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"a":1,})", "key must be a string at line 1 column 8"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a":1])", "expected `,` or `}` at line 1 column 7"},
        {"[tru]", "invalid literal at line 1 column 5"},
        {"nul", "EOF while parsing a value at line 1 column 4"},
        {"nulL", "invalid literal at line 1 column 4"},
        {"True", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a number at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a number at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a number at line 1 column 3"},
        {"[1e+]", "invalid number at line 1 column 5"},
        {".5", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {"[1.5x]", "expected `,` or `]` at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 5"},
        {"\"a\\", "EOF while parsing a string at line 1 column 4"},
        {R"("a\x")", "invalid escape at line 1 column 4"},
        {R"("\u12G4")", "invalid unicode code point at line 1 column 6"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 6"},
        {R"("\ud800\u12G4")", "invalid unicode code point at line 1 column 12"},
        {"\"a\tb\"", "control character in string at line 1 column 3"},
        {"\"\xC3\xA9\xFF\"", "invalid UTF-8 at line 1 column 3"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 at line 1 column 2"},      // an encoded surrogate
        {"\"\xC0\xAF\"", "invalid UTF-8 at line 1 column 2"},          // overlong
        {"\"\xE0\x80\xAF\"", "invalid UTF-8 at line 1 column 2"},      // overlong
        {"\"\xE2\x82\"", "invalid UTF-8 at line 1 column 2"},          // cut short
        {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 at line 1 column 2"},  // beyond U+10FFFF
        {"\"\xE2\x82", "invalid UTF-8 at line 1 column 2"},
        {"[\xFF]", "invalid UTF-8 at line 1 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte order mark is no whitespace
        {"[\"\xC3\xBC\", \xC3\xA9]", "expected value at line 1 column 7"},
        {"[1,\n  2,\n  x]", "expected value at line 3 column 3"},
        {"[1,\r\n x]", "expected value at line 2 column 2"},
        {"[\f1]", "expected value at line 1 column 2"},
        {"\n\"\xE2\x82\xAC\xE2\x82\xAC\" 3", "trailing characters at line 2 column 6"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.display) << c.text;
}

// Skipped values are checked as fully as kept ones.
TEST(JsonReaderCut, SkippedValuesAreValidated) {
    struct Case {
        std::string value;  // the skipped field's value
        const char* message;
    } cases[] = {
        {"[1,]", "expected value"},
        {"[1 2]", "expected `,` or `]`"},
        {"[1}", "expected `,` or `]`"},
        {R"({"x":1])", "expected `,` or `}`"},
        {R"({"x" 1})", "expected `:`"},
        {R"({"x":1,})", "key must be a string"},
        {"{x:1}", "key must be a string"},
        {"tru", "invalid literal"},
        {"nulll", "expected `,` or `}`"},
        {"01", "invalid number"},
        {"-", "invalid number"},
        {"1.", "invalid number"},
        {"1e+", "invalid number"},
        {R"("\x")", "invalid escape"},
        {R"("\u00Z0")", "invalid unicode code point"},
        {"\"a\x01\"", "control character in string"},
        {"\"\xC3\"", "invalid UTF-8"},
        {"[\"\xF5\x80\x80\x80\"]", "invalid UTF-8"},
        {"[[[[1]]]", "expected `,` or `]`"},
        {"[{\"a\":[{}]]}", "expected `,` or `}`"},
        {"[\xFF]", "invalid UTF-8"},
    };
    for (const auto& c : cases) {
        const std::string text = R"({"a":1,"b":)" + c.value + "}";
        CutBuilder b({"a"});
        auto r = json::read(text, b);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, c.message) << text;
    }
    // Positions inside a skipped value are exact.
    EXPECT_EQ(read_cut("{\"a\":1,\n\"b\":[{\"c\":\"\\x\"}]}", {"a"}), "error: invalid escape at line 2 column 13");
    // Numbers out of range are only checked for grammar when skipped.
    EXPECT_EQ(read_cut(R"({"a":1,"b":[1e400]})", {"a"}), R"({"a":1})");
}

TEST(JsonReaderCut, KeepsOnlyWhatTheHandlerAsksFor) {
    struct Case {
        const char* text;
        std::vector<std::string> keep;
        const char* compact;
    } cases[] = {
        {R"({"a":1,"b":{"c":[1]}})", {"a"}, R"({"a":1})"},
        {R"({"a":1,"b":{"c":[1],"d":2}})", {"b.c"}, R"({"b":{"c":[1]}})"},
        {R"({"b":{"c":{"x":[{"y":1}],"z":"\u0041"}},"a":[1]})", {"b"}, R"({"b":{"c":{"x":[{"y":1}],"z":"A"}}})"},
        // Arrays of objects are cut alike, record by record.
        {R"([{"id":1,"x":{"deep":[1,2,{"y":3}]},"name":"n"},{"name":"m","z":null,"id":2},{}])",
         {"id", "name"},
         R"([{"id":1,"name":"n"},{"name":"m","id":2},{}])"},
        {R"({"o":[{"k":1,"s":2},{"s":3,"k":[4]}]})", {"o.k"}, R"({"o":[{"k":1},{"k":[4]}]})"},
        // A key written with escapes matches its decoded name.
        {R"({"\u0061":1,"b":2,"\u00e9t\u00e9":3})", {"a", "\xC3\xA9t\xC3\xA9"}, "{\"a\":1,\"\xC3\xA9t\xC3\xA9\":3}"},
        // Skipped values of every kind, including ones with escapes, exotic numbers and nesting.
        {R"({"s":"a\"b\\\u00e9\ud83d\ude00","n":-12.5e-3,"m":[18446744073709551616,-0,1E+9],"l":[true,false,null],)"
         R"("o":{"x":{"y":[[],{}]}},"e":[],"f":{},"a":"kept"})",
         {"a"},
         R"({"a":"kept"})"},
        {"{ \"x\" : [ 1 , { \"y\" : 2 } ] ,\n \"a\" : 1 }", {"a"}, R"({"a":1})"},
        {R"({"x":1,"y":2})", {"nothing"}, "{}"},
        // Repeated keys are all reported; the builder keeps the last value.
        {R"({"a":1,"b":2,"a":3})", {"a"}, R"({"a":3})"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_cut(c.text, c.keep), c.compact) << c.text;
}

TEST(JsonReaderCut, NothingInsideASkippedValueReachesTheHandler) {
    Counter h;
    h.keep_fields = false;
    ASSERT_TRUE(json::read(R"([{"a":[1,2,{"b":"c"}],"d":{"e":null}},{"f":"g"}])", h));
    // The array, two objects and three keys.
    EXPECT_EQ(h.events, 6u);
    EXPECT_EQ(h.max_depth, 2u);
}

std::string nested(std::size_t n, std::string_view open, std::string_view close, std::string_view inner = "1") {
    return repeat(open, n) + std::string(inner) + repeat(close, n);
}

TEST(JsonReaderNesting, AllowanceOfKeptContainers) {
    EXPECT_TRUE(json::parse(nested(127, "[", "]")));
    EXPECT_EQ(error_of(nested(128, "[", "]")), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(json::parse(nested(127, "{\"k\":", "}")));
    EXPECT_EQ(error_of(nested(128, "{\"k\":", "}")), "recursion limit exceeded at line 1 column 636");
    EXPECT_EQ(error_of(nested(128, "[\n", "]")), "recursion limit exceeded at line 128 column 1");
    EXPECT_EQ(error_of(nested(1000, "[", "]")), "recursion limit exceeded at line 1 column 128");

    json::ReadOptions small;
    small.nesting_allowance = 3;
    EXPECT_TRUE(json::parse("[{\"a\":1}]", small));
    EXPECT_FALSE(json::parse("[{\"a\":[]}]", small));
}

// With a large allowance kept values go deep without overflowing the native stack.
TEST(JsonReaderNesting, LargeAllowanceGoesDeep) {
    json::ReadOptions deep;
    deep.nesting_allowance = 200001;
    Counter h;
    ASSERT_TRUE(json::read(nested(100000, "[{\"k\":", "}]"), h, deep));
    EXPECT_EQ(h.max_depth, 200000u);
}

// Skipped values do not count against the allowance and are walked without recursion.
TEST(JsonReaderNesting, SkippedValuesAnyDepth) {
    for (std::size_t depth : {1000u, 100000u}) {
        const std::string text =
            R"({"deep":)" + nested(depth / 2, "[{\"x\":", "}]", "[\"\\u0041\",-1.5e3]") + R"(,"a":1})";
        EXPECT_EQ(read_cut(text, {"a"}), R"({"a":1})") << depth;
        // The same value with one bracket wrong at the bottom fails where it goes wrong.
        const std::string bad = R"({"deep":)" + nested(depth / 2, "[{\"x\":", "}]", "[1}") + R"(,"a":1})";
        EXPECT_EQ(read_cut(bad, {"a"}),
                  "error: expected `,` or `]` at line 1 column " + std::to_string(9 + 6 * (depth / 2) + 2));
        // And a kept read of it stops at the allowance.
        EXPECT_EQ(error_of(text), "recursion limit exceeded at line 1 column " + std::to_string(9 + 6 * 63));
    }
}

// The public conformance files: y_ must parse, n_ must fail (kept and skipped), i_ may do either;
// none may crash or hang.
TEST(JsonReaderConformance, PublicTestFiles) {
    const std::filesystem::path dir = std::filesystem::path(QIVRA_TEST_DATA) / "json-conformance" / "test_parsing";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no conformance files at " << dir;

    auto load = [](const std::filesystem::path& path) {
        std::string bytes;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
            std::fclose(f);
        }
        return bytes;
    };

    std::size_t accepted = 0, refused = 0, either = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const std::string text = load(entry.path());
        auto r = json::parse(text);
        if (name.starts_with("y_")) {
            EXPECT_TRUE(r) << name << ": " << (r ? "" : std::string(r.error().display()));
            ++accepted;
        } else if (name.starts_with("n_")) {
            ++refused;
            if (!r) {
                EXPECT_FALSE(r.error().message.empty()) << name;
                EXPECT_GE(r.error().line, 1u) << name;
                EXPECT_GE(r.error().column, 1u) << name;
            } else {
                ADD_FAILURE() << name << " was accepted";
            }
            // As a skipped field the text must be refused just the same.
            EXPECT_NE(read_cut("{\"skip\":" + text + "}", {"kept"}).substr(0, 6), "{}") << name;
        } else if (name.starts_with("i_")) {
            ++either;
            if (!r) {
                EXPECT_FALSE(r.error().message.empty()) << name;
            }
            read_cut("{\"skip\":" + text + "}", {"kept"});
        }
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
    RecordProperty("either", static_cast<int>(either));

    auto value_of = [&](const char* name) {
        auto r = json::parse(load(dir / name));
        return r ? json::compact(*r) : Text("error");
    };
    EXPECT_EQ(value_of("y_string_surrogates_U+1D11E_MUSICAL_SYMBOL_G_CLEF.json"), "[\"\xF0\x9D\x84\x9E\"]");
    EXPECT_EQ(value_of("y_string_accepted_surrogate_pair.json"), "[\"\xF0\x90\x90\xB7\"]");
    EXPECT_EQ(value_of("y_object_duplicated_key.json"), R"({"a":"c"})");
    EXPECT_EQ(value_of("y_number_negative_zero.json"), "[-0.0]");
    EXPECT_EQ(value_of("y_structure_lonely_int.json"), "42");
    EXPECT_EQ(value_of("y_number_real_capital_e_pos_exp.json"), "[100.0]");
    EXPECT_EQ(value_of("y_string_unicode_escaped_double_quote.json"), R"(["\""])");
}

}  // namespace
