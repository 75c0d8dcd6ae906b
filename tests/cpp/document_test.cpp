// Documents: JSON text parsed into values under a read cut.
#include "value/document.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "json_test_util.hpp"
#include "value/lazy.hpp"

namespace {

using namespace qivra_core;
using document::Document;
using reads::Read;

// The compact JSON text of a document's root, through the JSON values of its parts.
std::string text_of(const value::Value& v);

// Calls text_of for each item, which calls back here for nested arrays, so the two functions walk
// the whole tree together. An empty array gives "[]".
std::string text_of_items(value::Items& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + text_of(items[i]);
    return out + "]";
}

// Containers are written here by hand so that the text shows the values exactly as the parser left
// them, with fields in stored order. The expected texts of the tests depend on that order.
std::string text_of(const value::Value& v) {
    switch (v.kind()) {
        case value::Kind::Array: return text_of_items(v.as_array().items());
        case value::Kind::Object: {
            std::string out = "{";
            bool first = true;
            // Keys go through the JSON string writer like string values do, so a key that needs
            // escaping still gives valid JSON text.
            for (const auto& e : v.as_object().borrow()) {
                Text key;
                json::write_json_string(key, e.key.view());
                out += (first ? "" : ",") + std::string(key) + ":" + text_of(e.value);
                first = false;
            }
            return out + "}";
        }
        case value::Kind::String: {
            Text s;
            json::write_json_string(s, v.as_string());
            return std::string(s);
        }
        // Scalars other than strings take the same conversion to JSON that results take, which
        // turns a whole number such as 7.0 into "7" rather than "7.0".
        default: {
            Text t;
            json::write(t, v.to_json_at(0), false);
            return std::string(t);
        }
    }
}

// Builds a cut that keeps the named fields, each under its own cut. Calls nest: cut_of({{"b",
// cut_of({{"d", Read::whole()}})}}) keeps only d inside b and drops every other field at both
// levels.
Read cut_of(std::initializer_list<std::pair<const char*, Read>> fields) {
    Read r = Read::fields();
    for (const auto& [name, read] : fields) r.field(name, read);
    return r;
}

// One parse: the JSON text, the cut it is read under, and the compact text the root must give
// back.
struct CutCase {
    const char* text;
    Read cut;
    const char* expected;
};

TEST(DocumentCut, KeepsOnlyWhatTheCutNames) {
    const CutCase cases[] = {
        {R"({"a":1,"b":{"c":[1]}})", cut_of({{"a", Read::whole()}}), R"({"a":1})"},
        {R"({"a":1,"b":{"c":[1],"d":2}})", cut_of({{"b", cut_of({{"d", Read::whole()}})}}), R"({"b":{"d":2}})"},
        {R"([{"a":1,"x":2},{"x":3},{"a":4}])", cut_of({{"a", Read::whole()}}), R"([{"a":1},{},{"a":4}])"},
        {R"(7)", cut_of({{"a", Read::whole()}}), "7"},
        {R"("s")", cut_of({{"a", Read::whole()}}), R"("s")"},
        {R"({"a":1,"b":2,"a":3})", cut_of({{"a", Read::whole()}, {"b", Read::whole()}}), R"({"a":3,"b":2})"},
        {R"({"\u0061":5,"b":6})", cut_of({{"a", Read::whole()}}), R"({"a":5})"},
        {R"({"a":{"deep":[1,{"x":2}]}})", cut_of({{"a", Read::whole()}}), R"({"a":{"deep":[1,{"x":2}]}})"},
        {" [ 1 , 2 ] \n", Read::whole(), "[1,2]"},
    };
    for (const CutCase& c : cases) {
        auto doc = Document::parse_cut(c.text, c.cut);
        ASSERT_TRUE(doc) << c.text << ": " << doc.error().display();
        EXPECT_EQ(text_of((*doc)->root), c.expected) << c.text;
    }
}

// Levels of every width (searched by scanning, by halving, with and without a bit per field for
// repeated keys): the kept fields, a repeated one keeping its first place and last value, and
// names that differ only past the first byte or only in length.
TEST(DocumentCut, WideLevelsKeepTheirFieldsAndRepeatedKeys) {
    // The widths lie at and just past 8 and 64, so a change to how a level is searched or how
    // repeated keys are tracked is tested on both sides of those sizes.
    for (int width : {1, 2, 8, 9, 64, 65, 70}) {
        SCOPED_TRACE(width);
        // From width 65 on the names have one or two digits, so f1 and f10 share a prefix and
        // differ in length.
        auto name = [](int i) { return "f" + std::to_string(i); };
        Read inner = Read::fields();
        for (int i = 0; i < width; ++i) inner.field(name(i), Read::whole());
        Read cut = Read::fields();
        cut.field("rows", inner);
        const int last = width - 1;
        // Each row: the last field, a near miss of it, the first field twice, then every field
        // (the last one again).
        std::string row = "{\"" + name(last) + "\":-1,\"" + name(last) + "x\":0,\"g\":0,\"f\":0,\"f0\":-2";
        for (int i = 0; i < width; ++i) row += ",\"" + name(i) + "\":" + std::to_string(i);
        row += "}";
        // For width 2 the row is {"f1":-1,"f1x":0,"g":0,"f":0,"f0":-2,"f0":0,"f1":1}. The near
        // misses go, f1 stays first with its last value 1, and f0 follows with 0, giving
        // {"f1":1,"f0":0}.
        std::string expected = "{\"" + name(last) + "\":" + std::to_string(last);
        // With width 1 the last field is f0 itself and is already written.
        if (width > 1) expected += ",\"f0\":0";
        for (int i = 1; i < last; ++i) expected += ",\"" + name(i) + "\":" + std::to_string(i);
        expected += "}";
        // The same row stands twice, so anything wrongly remembered about the keys of the first
        // row would change the second.
        auto doc = Document::parse_cut("{\"rows\":[" + row + "," + row + "]}", cut);
        ASSERT_TRUE(doc) << doc.error().display();
        EXPECT_EQ(text_of((*doc)->root), "{\"rows\":[" + expected + "," + expected + "]}");
    }
}

// The stray comma in [1,] sits inside b, which the cut drops, and the parse must still fail.
// Dropping a field saves building its value, not checking its syntax.
TEST(DocumentCut, SkippedFieldsAreStillValidated) {
    auto broken = Document::parse_cut(R"({"a":1,"b":[1,]})", cut_of({{"a", Read::whole()}}));
    ASSERT_FALSE(broken);
    EXPECT_GT(broken.error().line, 0u);
    auto trailing = Document::parse("1 2");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(std::string(trailing.error().message), "trailing characters");
    EXPECT_FALSE(Document::parse(""));
    EXPECT_FALSE(Document::parse("  "));
}

// 127 kept levels parse and 128 are refused. The thousand levels under b do not count because the
// cut drops b, so skipping must not draw on the same allowance.
TEST(DocumentCut, NestingAllowanceCountsKeptLevelsOnly) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(Document::parse(nested(127)));
    auto too_deep = Document::parse(nested(128));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(std::string(too_deep.error().message), "recursion limit exceeded");
    EXPECT_EQ(too_deep.error().line, 1u);
    std::string skipped = R"({"a":1,"b":)" + nested(1000) + "}";
    auto doc = Document::parse_cut(skipped, cut_of({{"a", Read::whole()}}));
    ASSERT_TRUE(doc);
    EXPECT_EQ(text_of((*doc)->root), R"({"a":1})");
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so it rounds to 9007199254740992. A
// number too small becomes 0 without an error, while one too large is refused.
TEST(DocumentCut, NumbersAndSharedKeys) {
    auto doc = Document::parse(R"([9007199254740993,-0,1e-400,{"k":1},{"k":2}])");
    ASSERT_TRUE(doc);
    value::Items& items = (*doc)->root.as_array().items();
    EXPECT_EQ(items[0].as_number(), 9007199254740992.0);
    // Comparing with 0.0 would pass for either zero, so the sign bit is checked instead.
    EXPECT_TRUE(std::signbit(items[1].as_number()));
    EXPECT_EQ(items[2].as_number(), 0.0);
    // Comparing raw() rather than the text shows that both objects hold the same key string, not
    // two equal ones.
    EXPECT_EQ(items[3].as_object().borrow().at_position(0).key.raw(),
              items[4].as_object().borrow().at_position(0).key.raw());
    EXPECT_EQ(items[3].as_object().state, value::ObjectState::Complete);
    EXPECT_EQ((*doc)->root.as_array().flags, 0);
    auto overflow = Document::parse("[1e400]");
    ASSERT_FALSE(overflow);
    EXPECT_EQ(std::string(overflow.error().message), "number out of range");
}

// Every accepted conformance file reads into the same values as its JSON value converted, and
// every refused one is refused with a position.
TEST(DocumentCut, ConformanceFilesReadToTheRightValues) {
    const std::filesystem::path dir = std::filesystem::path(QIVRA_TEST_DATA) / "json-conformance" / "test_parsing";
    // Stops here with a clear message, since the directory iterator would throw on a missing
    // directory.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no conformance files at " << dir;
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Read in binary and appended by length, so zero bytes and malformed UTF-8 reach the
        // parser unchanged.
        std::string text;
        if (std::FILE* f = std::fopen(entry.path().c_str(), "rb")) {
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
            std::fclose(f);
        }
        auto doc = Document::parse(text);
        // The prefix of the file name gives the verdict: y_ must be accepted and n_ refused. Files
        // with another prefix are parsed too, but either outcome passes.
        if (name.starts_with("y_")) {
            ASSERT_TRUE(doc) << name;
            auto json = json::parse(text);
            ASSERT_TRUE(json) << name;
            value::Value expected = value::Value::from_json(*json);
            // A comparison that ends in an error counts as unequal, so it fails the test with the
            // file's name.
            EXPECT_TRUE((*doc)->root.deep_eq_at(expected, 0).value_or(false)) << name;
            ++checked;
        } else if (name.starts_with("n_")) {
            ASSERT_FALSE(doc) << name;
            EXPECT_GE(doc.error().line, 1u) << name;
            EXPECT_GE(doc.error().column, 1u) << name;
        }
    }
    // Only accepted files are counted, so the test cannot pass on an empty or mostly missing set.
    EXPECT_GT(checked, 90);
}

}  // namespace
