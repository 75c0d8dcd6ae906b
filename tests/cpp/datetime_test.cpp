// Date/time pictures and timestamps beyond the case tables: the ISO 8601 scanner against the
// regular expression it stands for, round trips over random instants, the direct default writer
// against the analysed default picture, the analysed form of pictures, and limits that JSON cases
// cannot reach (the time limit inside a search, a cancelled search, huge texts).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "eval/eval.hpp"
#include "eval/function_values.hpp"
#include "expression.hpp"
#include "functions/builtins.hpp"
#include "pictures/calendar.hpp"
#include "pictures/civil.hpp"
#include "pictures/datetime_format.hpp"
#include "pictures/datetime_parse.hpp"
#include "pictures/datetime_picture.hpp"
#include "pictures/iso8601.hpp"
#include "qivra_regex/regex.hpp"

namespace {

using namespace qivra_core;
namespace dt = qivra_core::datetime;

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// A search without time limit, as a test runs it.
class PlainSearch final : public dt::Search {
public:
    Result<std::optional<qivra_regex::Match>> find(const qivra_regex::Regex& regex, std::string_view text) override {
        auto found = qivra_regex::Matches(regex, text).next();
        if (!found) return std::nullopt;
        return std::move(*found);
    }
};

std::string text_of(const Result<Text>& r) { return r ? std::string(*r) : "error " + std::string(r.error().code()); }

Result<std::optional<json::Value>> run(std::string_view source, const Options& options = {},
                                       const Bindings& bindings = {}) {
    auto compiled = Expression::compile(source);
    if (!compiled) return std::unexpected(compiled.error());
    return compiled->evaluate_with(bindings, options);
}

}  // namespace

// The civil calendar agrees with a day-by-day walk across leap years and the era boundaries.
TEST(Civil, DaysAndDatesAgreeDayByDay) {
    std::int64_t days = dt::days_from_civil(-801, 1);
    for (std::int64_t year = -801; year <= 2401; ++year)
        for (std::int64_t month = 1; month <= 12; ++month) {
            ASSERT_EQ(dt::days_from_civil(year, month), days) << year << "-" << month;
            for (std::int64_t day = 1; day <= dt::days_in_month(year, month); ++day, ++days) {
                const dt::CivilDate date = dt::civil_from_days(days);
                ASSERT_EQ(date.year, year);
                ASSERT_EQ(date.month, month);
                ASSERT_EQ(date.day, day);
            }
        }
    EXPECT_EQ(dt::days_from_civil(1970, 1), 0);
    EXPECT_EQ(dt::iso_weekday(0), 4);
    EXPECT_EQ(dt::civil_from_days(100000000).year, 275760);
    EXPECT_EQ(dt::civil_from_days(-100000000).year, -271821);
}

// The ISO scanner accepts exactly the texts of the expression
//   ^\d{4}(?:-[01]\d(?:-[0-3]\d)?)?(?:T[0-2]\d:[0-5]\d:[0-5]\d)?(?:\.\d+)?(?:[+-][0-2]\d:?[0-5]\d|Z)?$
// with an offset only after a time, over valid timestamps with characters changed, dropped and
// repeated.
TEST(Iso8601, ScannerAcceptsWhatTheExpressionMatches) {
    auto regex = qivra_regex::Regex::compile(
        "^(\\d{4})(?:-([01]\\d)(?:-([0-3]\\d))?)?(?:T([0-2]\\d):([0-5]\\d):([0-5]\\d))?(?:\\.(\\d+))?"
        "(?:([+-])([0-2]\\d):?([0-5]\\d)|(Z))?$");
    ASSERT_TRUE(regex);
    const std::string seeds[] = {"2024-03-01T12:30:00.250+01:00",
                                 "2024-03-01T12:30:00Z",
                                 "2024-03-01T12:30:00-0130",
                                 "2024-03",
                                 "2024.5",
                                 "2024-12-31T24:00:00",
                                 "1970"};
    const std::string alphabet = "0123456789-+:.TZtz 9";
    std::mt19937_64 rng(24);
    std::size_t accepted = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string t = seeds[rng() % std::size(seeds)];
        const int edits = static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !t.empty(); ++e) {
            const std::size_t at = rng() % t.size();
            switch (rng() % 3) {
                case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
                case 1: t.erase(at, 1 + rng() % 3); break;
                default: t.insert(at, t.substr(at, 1 + rng() % 3)); break;
            }
        }
        const auto found = qivra_regex::Matches(*regex, t).next();
        ASSERT_TRUE(found);
        bool matches = found->has_value();
        if (matches) {
            const auto& m = **found;
            const bool time = m.captures[3].has_value();
            const bool offset = m.captures[7].has_value() || m.captures[10].has_value();
            matches = time || !offset;
        }
        const auto read = dt::parse_iso8601(t);
        ASSERT_EQ(read.has_value(), matches) << t;
        if (read) {
            ++accepted;
            // Years 0000 to 9999, an offset of at most 29:59.
            if (!std::isnan(*read)) {
                EXPECT_LE(std::fabs(*read), 2.6e14) << t;
            }
        } else {
            EXPECT_EQ(read.error().code(), "D3110");
        }
    }
    EXPECT_GT(accepted, 20000u);
}

// Every instant of the years 0 to 9999 reads back from what $fromMillis writes, by the default
// picture and by pictures of names, ordinals, days of the year and twelve-hour clocks.
TEST(DateTime, RoundTripsThroughWritingAndReading) {
    struct Row {
        const char* picture;
        const char* timezone;
    };
    const Row rows[] = {
        {"[Y0001]-[M01]-[D01] [H01]:[m01]:[s01].[f001] [Z]", "+0530"},
        {"[Y0001]-[M01]-[D01] [H01]:[m01]:[s01].[f001] [Z]", "-1145"},
        {"[FNn], [D1o] [MNn] [Y0001] [h]:[m01]:[s01].[f001] [P]", nullptr},
        {"[Y0001]-[d001] [H01]:[m01]:[s01].[f001]", nullptr},
        {"[F] [D] [MN] [Y0001] [H]:[m]:[s].[f001]", nullptr},
        {"[Y0001][M01][D01][H01][m01][s01][f001]", nullptr},
        {"[Dwo] [MNn,3-3] [Y0001] [H]:[m]:[s].[f001] [z]", "+0100"},
    };
    const double lo = -62167219200000.0 + 86400000.0, hi = 253402300799999.0 - 86400000.0;
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> pick(lo, hi);
    PlainSearch search;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.picture);
        auto reader = dt::build_reader(row.picture);
        ASSERT_TRUE(reader) << reader.error().code();
        for (int i = 0; i < 3000; ++i) {
            const double x = std::floor(pick(rng));
            const auto written = dt::from_millis(
                row.picture, row.timezone ? std::optional<std::string_view>(row.timezone) : std::nullopt, kNoLimit, x);
            ASSERT_TRUE(written);
            const auto read = dt::parse_datetime(*reader, *written, search, 0);
            ASSERT_TRUE(read && *read) << *written;
            ASSERT_EQ(**read, x) << *written;
        }
    }
    for (int i = 0; i < 20000; ++i) {
        const double x = std::floor(pick(rng));
        const auto written = dt::from_millis(std::nullopt, std::nullopt, kNoLimit, x);
        ASSERT_TRUE(written);
        const auto read = dt::parse_iso8601(*written);
        ASSERT_TRUE(read);
        ASSERT_EQ(*read, x) << *written;
    }
}

// The direct writer of the default picture in UTC makes the text the analysed default picture
// makes, over the whole range, and gives way to it near the size limit.
TEST(DateTime, DefaultWriterAgreesWithTheDefaultPicture) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> pick(-8.64e15, 8.64e15);
    const double edges[] = {0, -1, 8.64e15, -8.64e15, 253402300800000, -62167219200000, -62167219200001, 0.5, -0.5};
    for (int i = 0; i < 20000 + static_cast<int>(std::size(edges)); ++i) {
        const double x = i < static_cast<int>(std::size(edges)) ? edges[i] : pick(rng);
        Text direct, analysed;
        ASSERT_FALSE(dt::write_datetime(direct, nullptr, {}, kNoLimit, x));
        ASSERT_FALSE(dt::write_datetime(analysed, &dt::default_picture(), {}, kNoLimit, x));
        ASSERT_EQ(direct, analysed) << x;
    }
    for (std::size_t limit = 0; limit < 30; ++limit) {
        Text direct, analysed;
        const auto a = dt::write_datetime(direct, nullptr, {}, limit, 1e12);
        const auto b = dt::write_datetime(analysed, &dt::default_picture(), {}, limit, 1e12);
        ASSERT_EQ(a.has_value(), b.has_value()) << limit;
        EXPECT_EQ(direct, analysed);
        if (a) {
            EXPECT_EQ(a->code(), "U1001");
        }
    }
}

// The analysed form of markers: presentations, names, widths, year digits and fixed widths.
TEST(DateTimePicture, MarkersAnalyse) {
    auto parts =
        dt::analyse_datetime_picture("[D1o]|[MNn,3-3]|[ M 01 ]|[Y,*-2]|[Y,2]|[Y,-4]|[H01][m01]|[Z]|[Z0101t]|[MNx]");
    ASSERT_TRUE(parts);
    std::vector<const dt::Marker*> m;
    for (const dt::Part& p : *parts)
        if (p.is_marker()) m.push_back(&*p.marker);
    ASSERT_EQ(m.size(), 11u);
    EXPECT_EQ(m[0]->presentation1, "1");
    EXPECT_EQ(m[0]->presentation2, U'o');
    EXPECT_TRUE(m[0]->integer_format->ordinal);
    EXPECT_EQ(m[1]->names, pictures::NameCase::Title);
    EXPECT_EQ(m[1]->width->min, 3u);
    EXPECT_EQ(m[1]->width->max, 3u);
    EXPECT_FALSE(m[1]->integer_format);
    EXPECT_EQ(m[2]->component, U'M');
    EXPECT_EQ(m[2]->presentation1, "01");
    EXPECT_EQ(m[3]->year_digits, 2);
    EXPECT_FALSE(m[3]->width->min);
    EXPECT_EQ(m[3]->integer_format->mandatory_digits, 2u);
    EXPECT_EQ(m[4]->year_digits, 2);
    EXPECT_EQ(m[5]->year_digits, 4);
    EXPECT_EQ(m[6]->integer_format->fixed_width, 2u);
    EXPECT_FALSE(m[7]->integer_format->fixed_width);
    EXPECT_EQ(m[8]->presentation1, "01:01");
    EXPECT_TRUE(m[8]->integer_format->regular);
    EXPECT_EQ(m[9]->presentation2, U't');
    EXPECT_EQ(m[9]->integer_format->mandatory_digits, 4u);
    EXPECT_EQ(m[10]->names, pictures::NameCase::Upper);
    // "[[" and "]]" outside markers; a "[" of "[[" keeps the markers around it apart.
    auto brackets = dt::analyse_datetime_picture("[H01][[[m01]]]]");
    ASSERT_TRUE(brackets);
    ASSERT_EQ(brackets->size(), 4u);
    EXPECT_EQ((*brackets)[1].literal, "[");
    EXPECT_EQ((*brackets)[3].literal, "]]");
    EXPECT_FALSE((*brackets)[0].marker->integer_format->fixed_width);
}

// Infinite and NaN millis, infinite timezones and huge widths fail cleanly.
TEST(DateTime, NonFiniteInputsFail) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (double x : {kInf, -kInf, std::nan("")}) {
        const auto r = dt::from_millis(std::nullopt, std::nullopt, kNoLimit, x);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "D1001");
    }
    const std::string huge = "+" + std::string(400, '9');
    EXPECT_EQ(text_of(dt::from_millis("[Z]", huge, kNoLimit, 0)), "error D1001");
    EXPECT_EQ(text_of(dt::from_millis("[Y,99999999999999999999999]", std::nullopt, 1000000, 0)), "error U1001");
    const double months = dt::calendar_millis(2000, 1e8, 1, 0, 0, 0, 0);
    EXPECT_TRUE(std::isnan(months));
    EXPECT_TRUE(std::isnan(dt::calendar_millis(2000, 0, kInf, 0, 0, 0, 0)));
    EXPECT_EQ(dt::calendar_millis(2000, 13, 0, 0, 0, 0, 0), 980899200000.0);  // 2001-01-31: both carry
}

// A search by picture runs under the evaluation's time limit and cancel flag: it ends from inside.
TEST(DateTime, SearchByPictureStopsOnTheTimeLimitAndCancel) {
    std::string text;
    for (int i = 0; i < 60; ++i) text += "one ";
    text += "on";
    Bindings bindings;
    bindings.value("t", json::Value(std::string_view(text)));
    const char* source = "$toMillis($t, '[Yw][Mw][Dw][Hw][mw][sw][dw][Fw][Ww][ww]')";
    Options timed;
    timed.timeout = Timeout{0, 20000000};  // 20 ms
    const auto start = std::chrono::steady_clock::now();
    const auto r = run(source, timed, bindings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "D1012");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    Options cancelled;
    cancelled.cancel = std::make_shared<const std::atomic<bool>>(true);
    const auto c = run(source, cancelled, bindings);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code(), "U1003");
}

// Timestamps of ten megabytes: read or refused without running out of stack or memory.
TEST(DateTime, HugeTimestamps) {
    const std::string digits(10 << 20, '7');
    const auto fraction = dt::parse_iso8601("2024-01-01T00:00:00." + digits);
    ASSERT_TRUE(fraction);
    EXPECT_EQ(*fraction, 1704067200777.0);
    const auto junk = dt::parse_iso8601(digits);
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().code(), "D3110");
    for (const char* picture : {"[Y]", "[Y]-[M]", "[f]", "[Z]", "[MNn]"}) {
        Bindings bindings;
        bindings.value("t", json::Value(std::string_view(digits)));
        const auto r = run(std::string("$toMillis($t, '") + picture + "')", {}, bindings);
        if (!r) {
            EXPECT_EQ(r.error().code(), "U1001") << picture;
        }
    }
}

// The clock built-ins called with every argument list drawn from a pool of awkward values, as a
// partial application can hand them over without a signature test: nothing crashes, a first
// argument of the wrong type gives undefined, and whatever comes back is a value or an error.
TEST(DateTime, AnyArgumentListIsSafe) {
    const double inf = std::numeric_limits<double>::infinity();
    value::Items values = {value::Value(), value::Value::null(), value::Value::boolean(true)};
    for (double x : {0.0, -0.0, -0.5, 1e300, -8.64e15, 8.64e15 + 1, inf, std::nan("")})
        values.push_back(value::Value::number(x));
    const std::string digits(400, '9');
    for (const std::string& s :
         {std::string(""), std::string("["), std::string("[]"), std::string("]]"),
          std::string("[Y,99999999999999999999999-*]"), std::string("[Z00001]"), std::string("[F,0-0][MNn,*-0]"),
          std::string("[Dwo][YI][Ma][xNn][P][z]"), std::string("+") + digits, std::string("-0030"),
          std::string("2024-02-30T24:00:00Z"), std::string("\xF0\x90"), std::string("[Y]\xCE"),
          std::string("\xCE\xA3\xF0"), std::string("twenty-third March MMXVIII")})
        values.push_back(value::Value::string(s));
    values.push_back(value::Value::array_with_flags(value::Items{value::Value::string("[Y]")}, 0));

    Options options;
    options.now = 1700000000000;
    options.max_string_length = 4096;
    eval::Evaluator evaluator(options, functions::table(), Rc<value::Shared>(), nullptr);
    Rc<eval::Frame> root = eval::Frame::make_root(value::Value());
    const value::Value input;
    const eval::Call call{input, *root};
    for (const char* name : {"now", "millis", "fromMillis", "toMillis"}) {
        const eval::Native* native = nullptr;
        for (const eval::Native& n : functions::table())
            if (n.name == name) native = &n;
        ASSERT_TRUE(native) << name;
        const std::size_t arity = std::min<std::size_t>(native->arity, 3);
        std::size_t total = 1;
        for (std::size_t k = 0; k < arity; ++k) total *= values.size();
        for (std::size_t code = 0; code < total; ++code) {
            value::Items args;
            for (std::size_t k = 0, c = code; k < arity; ++k, c /= values.size())
                args.push_back(values[c % values.size()]);
            auto r = native->fn(evaluator, args, call);
            const std::string_view n = name;
            if ((n == "fromMillis" && !args[0].is_number()) || (n == "toMillis" && !args[0].is_string())) {
                EXPECT_TRUE(r && r->is_undefined()) << name << " #" << code;
            }
            if (!r) {
                EXPECT_FALSE(r.error().code().empty()) << name;
            } else if (r->is_string()) {
                EXPECT_LE(r->as_string().size(), 4096u + 64) << name;
            }
        }
    }
}
