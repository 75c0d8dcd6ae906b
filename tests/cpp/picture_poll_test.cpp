// Work on long pictures and on long texts read by them stops when the evaluation's poll says so:
// each analysis, writer and reader, with a poll that stops at its first check, gives the poll's
// error (and leaves its output as it was); with a poll that never stops, the same results as
// without one.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "pictures/datetime_format.hpp"
#include "pictures/datetime_parse.hpp"
#include "pictures/decimal_picture.hpp"
#include "pictures/integer_picture.hpp"
#include "pictures/number_format.hpp"
#include "qivra_regex/regex.hpp"
#include "test_support.hpp"

namespace {

using namespace qivra_core;
using pictures::Poll;
using test::CountingPoll;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The search of a reading, without limits.
class PlainSearch final : public datetime::Search {
public:
    Result<std::optional<qivra_regex::Match>> find(const qivra_regex::Regex& regex, std::string_view text) override {
        auto found = qivra_regex::Matches(regex, text).next();
        if (!found) return std::nullopt;
        return std::move(*found);
    }
};

// Each case runs one piece of work under a poll and says what it made: its text, or its error's
// code.
struct Case {
    const char* name;
    std::function<std::string(Poll*)> run;
};

template <class T>
std::string code_or(const Result<T>& r, const std::function<std::string(const T&)>& show) {
    return r ? show(*r) : "error " + std::string(r.error().code());
}

std::string code_or(const std::optional<Error>& e, std::string_view text) {
    return e ? "error " + std::string(e->code()) : std::string(text);
}

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

TEST(PicturePoll, EveryLongLoopStopsAtThePoll) {
    const pictures::Symbols symbols;
    const std::string grouped = repeat("#,", 15000) + "0";
    const auto wide_number = pictures::analyse_picture(repeat("0", 30000) + "." + repeat("0,", 15000) + "0", symbols);
    // Digits of another family, which are written one by one.
    const auto wide_integer = pictures::analyse_integer_picture(repeat("\u0660", 30000));
    const auto irregular = pictures::analyse_integer_picture(repeat("#,#.", 10000) + "0");
    const auto words = pictures::analyse_integer_picture("w");
    const auto markers = datetime::analyse_datetime_picture(repeat("[Y]", 10000));
    const auto reader = datetime::build_reader("[Y]");
    // Widths: zeros written up to a million places, and a million thousands in roman numerals.
    const auto padded_year = datetime::analyse_datetime_picture("[Y,1000000]");
    const auto zeros = pictures::analyse_integer_picture(repeat("0", 1000000));
    const auto roman = pictures::analyse_integer_picture("I");
    ASSERT_TRUE(wide_number && wide_integer && irregular && words && markers && reader && padded_year && zeros &&
                roman);
    const auto show_text = std::function<std::string(const Text&)>([](const Text& t) { return std::string(t); });
    const auto show_number =
        std::function<std::string(const double&)>([](const double& d) { return std::to_string(d); });

    const Case cases[] = {
        {"decimal analysis",
         [&](Poll* p) {
             return code_or(pictures::analyse_picture(grouped, symbols, p),
                            std::function<std::string(const pictures::Picture&)>([](const pictures::Picture& a) {
                                return std::to_string(a.positive.regular_grouping);
                            }));
         }},
        {"number writing",
         [&](Poll* p) {
             Text out = "kept";
             const auto e = pictures::format_number(*wide_number, 1.5, out, p);
             return code_or(e, "") + " " + std::to_string(out.size());
         }},
        {"integer analysis",
         [&](Poll* p) {
             return code_or(pictures::analyse_integer_picture(grouped, p),
                            std::function<std::string(const pictures::IntegerFormat&)>(
                                [](const pictures::IntegerFormat& f) { return std::to_string(f.regular); }));
         }},
        {"integer writing",
         [&](Poll* p) { return code_or(pictures::format_integer_with(*wide_integer, 7, p), show_text); }},
        {"irregular grouping",
         [&](Poll* p) { return code_or(pictures::format_integer_with(*irregular, 7, p), show_text); }},
        {"digits read",
         [&](Poll* p) { return code_or(pictures::read_integer(*wide_integer, repeat("1", 30000), p), show_number); }},
        {"words read",
         [&](Poll* p) {
             return code_or(pictures::read_integer(*words, repeat("one ", 10000) + "one", p), show_number);
         }},
        {"date/time analysis",
         [&](Poll* p) {
             return code_or(datetime::analyse_datetime_picture(repeat("x]]", 15000), p),
                            std::function<std::string(const datetime::DateTimePicture&)>(
                                [](const datetime::DateTimePicture& d) { return std::to_string(d.size()); }));
         }},
        {"marker analysis",
         [&](Poll* p) {
             return code_or(
                 datetime::analyse_datetime_picture("[Y" + repeat("0", 30000) + "," + repeat("1", 30000) + "]", p),
                 std::function<std::string(const datetime::DateTimePicture&)>(
                     [](const datetime::DateTimePicture& d) { return std::to_string(d.size()); }));
         }},
        {"date/time writing",
         [&](Poll* p) {
             Text out = "kept";
             const auto e = datetime::write_datetime(out, &*markers, {}, kNoLimit, 0, p);
             return code_or(e, "") + " " + std::to_string(out.size());
         }},
        {"date/time width",
         [&](Poll* p) {
             Text out = "kept";
             const auto e = datetime::write_datetime(out, &*padded_year, {}, kNoLimit, 0, p);
             return code_or(e, "") + " " + std::to_string(out.size());
         }},
        {"integer width", [&](Poll* p) { return code_or(pictures::format_integer_with(*zeros, 7, p), show_text); }},
        {"roman thousands", [&](Poll* p) { return code_or(pictures::format_integer_with(*roman, 1e9, p), show_text); }},
        {"reader building",
         [&](Poll* p) {
             return code_or(datetime::build_reader(repeat("x", 30000), p),
                            std::function<std::string(const datetime::DateTimeReader&)>(
                                [](const datetime::DateTimeReader& r) { return std::to_string(r.entries.size()); }));
         }},
        {"timestamp read",
         [&](Poll* p) {
             PlainSearch search;
             return code_or(datetime::parse_datetime(*reader, repeat("1", 30000), search, 0, p),
                            std::function<std::string(const std::optional<double>&)>(
                                [](const std::optional<double>& d) { return d ? std::to_string(*d) : "none"; }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string unpolled = c.run(nullptr);
        EXPECT_EQ(unpolled.rfind("error D1012", 0), std::string::npos) << unpolled;
        CountingPoll never(1 << 30);
        EXPECT_EQ(c.run(&never.poll), unpolled);
        EXPECT_GT(never.checks, 0);
        CountingPoll first(1);
        const std::string stopped = c.run(&first.poll);
        EXPECT_EQ(stopped.substr(0, 11), "error D1012");
        if (stopped.size() > 11) {
            EXPECT_EQ(stopped, "error D1012 4");  // the output left as it was
        }
        EXPECT_EQ(first.checks, 1);
    }
}

// The compile of a reader's expression asks the poll too: a picture whose analysis takes few steps
// but whose expression takes many (a long run of one literal character) stops inside the compile.
TEST(PicturePoll, TheReadersCompileStopsAtThePoll) {
    const std::string picture = repeat("x", 50000);
    CountingPoll never(1 << 30);
    ASSERT_TRUE(datetime::analyse_datetime_picture(picture, &never.poll));
    const int analysis = never.checks;
    CountingPoll all(1 << 30);
    ASSERT_TRUE(datetime::build_reader(picture, &all.poll));
    ASSERT_GT(all.checks, 2 * analysis + 20);  // the escaping, then the compile's own checks
    CountingPoll late(all.checks - 5);
    const auto stopped = datetime::build_reader(picture, &late.poll);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code(), "D1012");
    EXPECT_EQ(late.checks, all.checks - 5);
}

}  // namespace
