// The JSON reader's skipped values against its kept ones: the same text read once keeping a field
// and once skipping it must be accepted or refused alike, with the same message and position. The
// cases sit the bytes that end a string scan, escapes, UTF-8, numbers and brackets at every offset
// of the scan's 8- and 16-byte blocks, at the end of the text, and past 64 levels of nesting.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "json/json_reader.hpp"

namespace {

using namespace qivra_core;

// Writes what the reader reports as text; keeps every field, or only those named "k".
class Recorder {
public:
    explicit Recorder(bool keep_all) : keep_all_(keep_all) {}

    void null() { out_ += 'n'; }
    void boolean(bool b) { out_ += b ? 't' : 'f'; }
    void number_unsigned(std::uint64_t n) { out_ += "u" + std::to_string(n); }
    void number_signed(std::int64_t n) { out_ += "i" + std::to_string(n); }
    void number_float(double x) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "d%a", x);
        out_ += buf;
    }
    void string(std::string_view s) { out_ += "s" + std::to_string(s.size()) + ":" + std::string(s); }
    void begin_array() { out_ += '['; }
    void end_array() { out_ += ']'; }
    void begin_object() { out_ += '{'; }
    void end_object() { out_ += '}'; }
    bool key(std::string_view k) {
        out_ += "k" + std::to_string(k.size()) + ":" + std::string(k);
        return keep_all_ || k == "k";
    }

    const std::string& events() const { return out_; }

private:
    bool keep_all_;
    std::string out_;
};

// "ok <events>" or "error <message> at line L column C". Kept containers may nest as deep as
// skipped ones, so the two readings differ only in what they skip.
std::string outcome(std::string_view text, bool keep_all) {
    Recorder r(keep_all);
    json::ReadOptions deep;
    deep.nesting_allowance = std::size_t{1} << 20;
    auto result = json::read(text, r, deep);
    if (!result) return "error " + std::string(result.error().display());
    return "ok " + r.events();
}

std::string kept(std::string_view text) { return outcome(text, true); }
std::string skipped(std::string_view text) { return outcome(text, false); }

// The error part of an outcome ("" when it succeeded).
std::string error_part(const std::string& o) { return o.starts_with("error ") ? o.substr(6) : ""; }

// Kept and skipped readings of `text` agree: both succeed, or both fail with the same message at
// the same place. A number beyond the float range is the one fault only a kept value can have.
void expect_agree(const std::string& text) {
    const std::string k = kept(text), s = skipped(text);
    if (k.find("number out of range") != std::string::npos) return;
    EXPECT_EQ(error_part(k), error_part(s)) << "text: " << text;
    EXPECT_EQ(k.starts_with("ok"), s.starts_with("ok")) << "text: " << text;
}

// What ends a run of plain characters in a string, and what a kept reading decodes it to.
struct Stop {
    std::string raw;
    std::string decoded;  // for `error` == nullptr
    const char* error;    // the message, when `raw` is invalid
    std::size_t at;       // the fault's offset in `raw`, in characters
};

const std::vector<Stop>& stops() {
    static const std::vector<Stop> all = {
        {"", "", nullptr, 0},  // the closing quote itself
        {"\\n", "\n", nullptr, 0},
        {"\\\\", "\\", nullptr, 0},
        {"\\\"", "\"", nullptr, 0},
        {"\\/", "/", nullptr, 0},
        {"\\u00e9", "\xC3\xA9", nullptr, 0},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80", nullptr, 0},
        {"\\ud800", "\xEF\xBF\xBD", nullptr, 0},                       // a lone high half
        {"\\udc00\\ud800x", "\xEF\xBF\xBD\xEF\xBF\xBDx", nullptr, 0},  // a lone low half, then a high one
        {"\xC3\xA9", "\xC3\xA9", nullptr, 0},
        {"\xE2\x82\xAC", "\xE2\x82\xAC", nullptr, 0},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", nullptr, 0},
        {"\x7F", "\x7F", nullptr, 0},
        {"\x01", "", "control character in string", 0},
        {"\x1F", "", "control character in string", 0},
        {"\t", "", "control character in string", 0},
        {std::string(1, '\0'), "", "control character in string", 0},
        {"\xFF", "", "invalid UTF-8", 0},
        {"\x80", "", "invalid UTF-8", 0},
        {"\xC3"
         "a",
         "", "invalid UTF-8", 0},                      // a lead byte without its continuation
        {"\xED\xA0\x80", "", "invalid UTF-8", 0},      // an encoded surrogate
        {"\xE0\x80\xAF", "", "invalid UTF-8", 0},      // overlong
        {"\xF4\x90\x80\x80", "", "invalid UTF-8", 0},  // beyond U+10FFFF
        {"\\q", "", "invalid escape", 1},
        {"\\u12G4", "", "invalid unicode code point", 4},
        {"\\ud800\\uZ000", "", "invalid unicode code point", 8},
    };
    return all;
}

// Each stop after 0 to 40 plain bytes (so at every offset of two 16-byte blocks and of the 8-byte
// and byte-by-byte tails), in a field that is kept and in one that is skipped.
TEST(JsonSkipStrings, StopsAtEveryOffset) {
    for (std::size_t before = 0; before <= 40; ++before)
        for (const Stop& stop : stops()) {
            const std::string head(before, 'a');
            const std::string text = "{\"s\":\"" + head + stop.raw + "0123456789\",\"k\":1}";
            const std::string k = kept(text), s = skipped(text);
            if (stop.error) {
                // Line 1; the column counts `{"s":"`, the plain bytes and the stop's own characters.
                const std::string where =
                    std::string(stop.error) + " at line 1 column " + std::to_string(7 + before + stop.at);
                EXPECT_EQ(error_part(k), where) << text;
                EXPECT_EQ(error_part(s), where) << text;
            } else {
                const std::string value = head + stop.decoded + "0123456789";
                EXPECT_EQ(k, "ok {k1:ss" + std::to_string(value.size()) + ":" + value + "k1:ku1}") << text;
                EXPECT_EQ(s, "ok {k1:sk1:ku1}") << text;
            }
        }
}

// The text ends right after the stop: with the closing quote (a string that ends exactly at the
// end of the input), or inside the string, inside an escape or inside a character.
TEST(JsonSkipStrings, StopsAtTheEndOfTheText) {
    for (std::size_t before = 0; before <= 40; ++before)
        for (const Stop& stop : stops()) {
            const std::string body = std::string(before, 'a') + stop.raw;
            if (!stop.error) {
                EXPECT_EQ(kept("\"" + body + "\""), "ok s" + std::to_string(before + stop.decoded.size()) + ":" +
                                                        std::string(before, 'a') + stop.decoded);
            }
            for (const std::string& text : {"{\"s\":\"" + body + "\"", "{\"s\":\"" + body, "{\"s\":\"" + body + "\\",
                                            "{\"s\":\"" + body + "\\u00"})
                expect_agree(text);
            // Cut inside each character of the stop.
            for (std::size_t cut = 1; cut < stop.raw.size(); ++cut)
                expect_agree("{\"s\":\"" + body.substr(0, before + cut));
        }
}

// Escapes and multi-byte characters that straddle two blocks, in runs long enough to cross
// several, kept and skipped.
TEST(JsonSkipStrings, RunsOfEscapesAndCharactersAcrossBlocks) {
    const char* units[] = {"\\u00e9",        "\\n", "\\\\", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                           "\\ud83d\\ude00", "ab"};
    for (std::size_t shift = 0; shift < 16; ++shift)
        for (const char* a : units)
            for (const char* b : units) {
                std::string body(shift, 'x');
                for (int i = 0; i < 12; ++i) body += i % 2 ? a : b;
                const std::string text = "[{\"s\":\"" + body + "\",\"k\":\"" + body + "\"}]";
                const std::string s = skipped(text);
                EXPECT_TRUE(s.starts_with("ok")) << text << ": " << s;
                EXPECT_EQ(s.substr(s.find("k1:k")), kept(text).substr(kept(text).find("k1:k"))) << text;
            }
}

// Numbers of every shape, valid and not, at every offset of a block and at the end of the text.
TEST(JsonSkipNumbers, AtEveryOffsetAndAtTheEnd) {
    const char* numbers[] = {"0",
                             "-0",
                             "7",
                             "-12",
                             "1234567890123456789",
                             "123456789012345678901234",
                             "0.5",
                             "-3.25",
                             "1e5",
                             "1E+5",
                             "2.5e-300",
                             "1e400",
                             "12345678.87654321e-12",
                             "01",
                             "-",
                             "-a",
                             "1.",
                             "1.e5",
                             ".5",
                             "1e",
                             "1e+",
                             "1e+x",
                             "1.5x",
                             "0x1",
                             "--1",
                             "+1"};
    for (std::size_t pad = 0; pad <= 20; ++pad)
        for (const char* n : numbers) {
            const std::string head = "{\"p\":\"" + std::string(pad, 'a') + "\",\"n\":";
            expect_agree(head + n + ",\"k\":1}");
            expect_agree(head + "[" + n + "," + n + "]}");
            expect_agree(head + n + "}");
            expect_agree(head + n);
        }
    // A skipped number is checked for its grammar only, so one beyond the float range passes.
    EXPECT_EQ(skipped(R"({"n":[1e400,-1e400],"k":1})"), "ok {k1:nk1:ku1}");
    EXPECT_EQ(error_part(kept(R"({"n":[1e400],"k":1})")), "number out of range at line 1 column 7");
}

// Mixed arrays and objects nested past 64 levels (the walk keeps the kinds of the first 64 open
// containers in a register and the rest on a stack): after each close the walk must know whether
// it is back in an object (a key comes next) or in an array. One level at a time gets the other
// kind's continuation, which must fail exactly where a kept reading fails.
TEST(JsonSkipNesting, KindsOfEveryLevel) {
    std::mt19937 rng(26);
    for (std::size_t depth : {1u, 2u, 63u, 64u, 65u, 66u, 127u, 128u, 129u, 200u}) {
        std::vector<bool> object(depth);
        for (std::size_t i = 0; i < depth; ++i) object[i] = rng() % 2;
        auto build = [&](std::size_t wrong) {
            std::string s = "{\"a\":";
            for (std::size_t i = 0; i < depth; ++i) s += object[i] ? "{\"x\":" : "[";
            s += "0";
            for (std::size_t i = depth; i-- > 0;) {
                s += object[i] ? "}" : "]";
                if (i == 0) break;
                const bool as_object = (i - 1 == wrong) != object[i - 1];
                s += as_object ? ",\"y\":2" : ",2";
            }
            return s + ",\"k\":1}";
        };
        const std::string good = build(depth);
        EXPECT_EQ(skipped(good), "ok {k1:ak1:ku1}") << depth;
        EXPECT_TRUE(kept(good).starts_with("ok")) << depth;
        for (std::size_t wrong = 0; wrong + 1 < depth; ++wrong) {
            const std::string bad = build(wrong);
            const std::string s = skipped(bad);
            EXPECT_TRUE(s.starts_with("error")) << depth << " " << wrong;
            EXPECT_EQ(s, kept(bad)) << depth << " " << wrong;
        }
        // A wrong closing bracket at each level.
        for (std::size_t level = 0; level<depth; level += depth> 8 ? 7 : 1) {
            std::string s = "{\"a\":";
            for (std::size_t i = 0; i < depth; ++i) s += object[i] ? "{\"x\":" : "[";
            s += "0";
            for (std::size_t i = depth; i-- > 0;) s += (i == level) != object[i] ? "}" : "]";
            s += "}";
            EXPECT_EQ(skipped(s), kept(s)) << depth << " " << level;
        }
    }
}

// Texts cut and changed at random, from records of every kind of value: the skipped reading agrees
// with the kept one on every one of them.
TEST(JsonSkipAgreement, ChangedTexts) {
    const std::string seeds[] = {
        R"({"a":{"b":[1,-2.5e3,"x\"y",{"c":null,"d":[true,false]}],"e":"caf\u00e9 )"
        "\xE2\x82\xAC"
        R"("},"k":1})",
        R"({"items":[{"sku":"SKU-205","price":297.14,"quantity":2},{"sku":"\ud83d\ude00","price":0,"quantity":-1}],"k":[]})",
        "{ \"s\" : \"" + std::string(30, 'q') + "\\u0041\\n\" ,\n \"n\" : [ 0.5 , 1E+9 , -0 ] , \"k\" : { } }",
    };
    const char* pieces[] = {"\"", "\\", "\\u", "\\ud800", "{",    "}",    "[",    "]",    ",",    ":",   " ",
                            "0",  "-",  ".",   "e",       "\xC3", "\xA9", "\xFF", "\x01", "null", "tru", "1e999"};
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[rng() % 3];
        for (int changes = 1 + static_cast<int>(rng() % 3); changes > 0; --changes) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 4) {
                case 0: text.erase(at, 1 + rng() % 3); break;
                case 1: text.insert(at, pieces[rng() % std::size(pieces)]); break;
                case 2: text[at] = static_cast<char>(rng()); break;
                default: text.resize(at); break;
            }
            if (text.empty()) text = "{";
        }
        expect_agree(text);
        if (HasFailure()) break;  // one text is enough to look at
    }
}

// Every conformance file as a skipped field's value fails exactly where its kept reading does.
TEST(JsonSkipAgreement, ConformanceFiles) {
    const std::filesystem::path dir = std::filesystem::path(QIVRA_TEST_DATA) / "json-conformance" / "test_parsing";
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string bytes;
        if (std::FILE* f = std::fopen(entry.path().c_str(), "rb")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
            std::fclose(f);
        }
        for (std::size_t pad = 0; pad < 16; ++pad)
            expect_agree("{\"s\":" + std::string(pad, ' ') + bytes + ",\"k\":1}");
        ++files;
    }
    EXPECT_GT(files, 300u);
}

}  // namespace
