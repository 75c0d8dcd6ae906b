// Number texts: the ECMAScript layout, the JSON library layout, JSON numbers, casts and reading.
#include "base/number_text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>

#include "json/json.hpp"

namespace {

using namespace qivra_core;
using value::js_number;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One double and the exact text `js_number` must give for it. The layout, length and locale tests
// share these rows, so a new row is checked in all three.
struct JsCase {
    double x;
    const char* text;
};

// The rows sit on both sides of each switch of layout: 1.23e20 is still written in plain digits
// while 1e21 takes an exponent, and 1e-6 is still a plain fraction while 1e-7 is not. Minus zero
// loses its sign. The digits are the fewest that read back to the same double, hence "5e-324" for
// the smallest one.
const JsCase kJsCases[] = {
    {0.0, "0"},
    {-0.0, "0"},
    {100, "100"},
    {-2.5, "-2.5"},
    {0.1, "0.1"},
    {0.1 + 0.2, "0.30000000000000004"},
    {1e20, "100000000000000000000"},
    {1.23e20, "123000000000000000000"},
    {1e21, "1e+21"},
    {-1e21, "-1e+21"},
    {1.5e21, "1.5e+21"},
    {1e-6, "0.000001"},
    {1.234e-6, "0.000001234"},
    {1e-7, "1e-7"},
    {1.5e-7, "1.5e-7"},
    {123.456, "123.456"},
    {9007199254740992.0, "9007199254740992"},
    {9007199254740994.0, "9007199254740994"},
    {5e-324, "5e-324"},
    {1.7976931348623157e308, "1.7976931348623157e+308"},
    {kNaN, "NaN"},
    {kInf, "Infinity"},
    {-kInf, "-Infinity"},
};

TEST(NumberText, JsNumberLayout) {
    for (const JsCase& c : kJsCases) {
        EXPECT_EQ(js_number(c.x), c.text) << c.text;
        EXPECT_EQ(value::js_number_length(c.x), std::string_view(c.text).size()) << c.text;
    }
}

TEST(NumberText, LengthMatchesTheTextOverEveryLayout) {
    // Doubles from bit patterns spread over every exponent, both signs, and their neighbours in
    // decimal scale: every branch of the layout (plain, fraction, leading zeros, exponent of one to
    // three digits).
    std::uint64_t bits = 0x9E3779B97F4A7C15ULL;
    // A xorshift generator from a fixed nonzero seed: the state never becomes zero, and each run
    // tests the same doubles, so a failure repeats.
    for (int i = 0; i < 200000; ++i) {
        bits ^= bits << 13;
        bits ^= bits >> 7;
        bits ^= bits << 17;
        double x = 0;
        std::memcpy(&x, &bits, sizeof x);
        // Patterns with all exponent bits set are infinities or NaN. An infinity can still arise
        // below, when `x * 1e6` overflows, and its length is then checked as well.
        if (!std::isfinite(x)) continue;
        for (double y : {x, std::round(x * 1e6) / 1e6, x * 1e-300, std::nextafter(x, 0.0)})
            ASSERT_EQ(value::js_number_length(y), js_number(y).size()) << js_number(y);
    }
    // Numbers of a few decimals (prices, ratios), their neighbours and sums that leave the grid.
    const double powers[] = {1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    for (int i = 0; i < 200000; ++i) {
        bits ^= bits << 13;
        bits ^= bits >> 7;
        bits ^= bits << 17;
        // `m` stays below 1e11, so the double holds it exactly. With m = 12345 and a divisor of
        // 1e2, `x` is 123.45; the next double up and a third of it usually need many more digits.
        const double m = static_cast<double>(bits % 100000000000ULL);
        const double x = m / powers[i % 9];
        for (double y : {x, -x, std::nextafter(x, 1e300), x + 0.1, x / 3})
            ASSERT_EQ(value::js_number_length(y), js_number(y).size()) << js_number(y);
    }
    // The ends go past what a double holds: 1e-324 rounds to zero, and at e = 308 the factor
    // 9.87654321 overflows and is skipped, while 1.5e308 is still finite.
    for (int e = -324; e <= 308; ++e) {
        const double x = std::pow(10.0, e);
        for (double y : {x, -x, 1.5 * x, 9.87654321 * x}) {
            if (!std::isfinite(y)) continue;
            ASSERT_EQ(value::js_number_length(y), js_number(y).size()) << js_number(y);
        }
    }
}

TEST(NumberText, IndependentOfTheLocale) {
    // A locale with a decimal comma must not change any number text.
    const char* locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"};
    // A null name only asks for the current locale. The answer is copied because later `setlocale`
    // calls may overwrite the storage it points to.
    std::string previous = std::setlocale(LC_ALL, nullptr);
    int tried = 0;
    for (const char* name : locales) {
        if (!std::setlocale(LC_ALL, name)) continue;
        ++tried;
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
        for (const JsCase& c : kJsCases) EXPECT_EQ(js_number(c.x), c.text) << name;
        EXPECT_EQ(json::compact(json::Value(2.5)), "2.5");
        EXPECT_EQ(read_decimal("2.5"), 2.5);
        EXPECT_EQ(value::round_to_15_digits(0.1 + 0.2), 0.3);
    }
    // The locale belongs to the whole process, so it is put back before the skip below can leave
    // the test.
    std::setlocale(LC_ALL, previous.c_str());
    if (tried == 0) GTEST_SKIP() << "no locale with a decimal comma is installed (scripts/setup makes one)";
}

// Whole doubles become JSON integers only below 2^53 in size. 2^53 itself stays a float, since
// 2^53 + 1 would round to the same double. NaN and the infinities, which JSON cannot write, become
// null.
TEST(NumberText, JsonNumber) {
    EXPECT_EQ(json::Value::integral_or_float(3.0), json::Value(3));
    EXPECT_EQ(json::Value::integral_or_float(-0.0), json::Value(0));
    EXPECT_EQ(json::Value::integral_or_float(-0.0).kind(), json::Kind::Unsigned);
    EXPECT_EQ(json::Value::integral_or_float(-7.0), json::Value(-7));
    EXPECT_EQ(json::Value::integral_or_float(2.5), json::Value(2.5));
    EXPECT_EQ(json::Value::integral_or_float(9007199254740992.0), json::Value(9007199254740992.0));
    EXPECT_EQ(json::Value::integral_or_float(9007199254740991.0), json::Value(9007199254740991LL));
    EXPECT_EQ(json::Value::integral_or_float(1e300).kind(), json::Kind::Float);
    EXPECT_TRUE(json::Value::integral_or_float(kNaN).is_null());
    EXPECT_TRUE(json::Value::integral_or_float(kInf).is_null());
    EXPECT_TRUE(json::Value::integral_or_float(-kInf).is_null());
}

TEST(NumberText, RoundTo15Digits) {
    EXPECT_EQ(value::round_to_15_digits(0.1 + 0.2), 0.3);
    EXPECT_EQ(js_number(value::round_to_15_digits(1.0 / 3)), "0.333333333333333");
    EXPECT_EQ(value::round_to_15_digits(5e-324), 5e-324);
    EXPECT_EQ(value::round_to_15_digits(-2.5), -2.5);
    // 0.1234567890123455 lies just below its halfway point in binary: the exact value decides.
    EXPECT_EQ(js_number(value::round_to_15_digits(0.1234567890123455)), "0.123456789012345");
}

TEST(NumberText, SaturatingCasts) {
    EXPECT_EQ(saturating_i64(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_i64(-1e300), std::numeric_limits<std::int64_t>::min());
    // This is 2^63, one more than the largest 64-bit integer, so it must clamp; -2^63 on the next
    // line is exactly the smallest and fits.
    EXPECT_EQ(saturating_i64(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_i64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(saturating_i64(kNaN), 0);
    EXPECT_EQ(saturating_i64(kInf), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_i64(-2.7), -2);
    EXPECT_EQ(saturating_u64(-1.0), 0u);
    EXPECT_EQ(saturating_u64(1e20), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_u64(3.9), 3u);
    EXPECT_EQ(saturating_i32(3e9), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturating_i32(-3e9), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturating_i32(kNaN), 0);
}

TEST(NumberText, ReadDecimal) {
    // 2^53 + 1 lies halfway between two doubles, and the tie goes to the even one, 2^53.
    EXPECT_EQ(read_decimal("9007199254740993"), 9007199254740992.0);
    EXPECT_EQ(read_decimal("1e400"), std::nullopt);
    EXPECT_EQ(read_decimal("-1e400"), std::nullopt);
    // The exponent alone is in range, but the value is about 1.23e309, so overflow has to be
    // judged on the whole number.
    EXPECT_EQ(read_decimal("123456789e301"), std::nullopt);
    // Too small is not a failure as too large is: the result is a zero that keeps the sign of the
    // text. Since -0.0 == 0.0, only `signbit` can tell the two zeros apart.
    auto tiny = read_decimal("1e-400");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(*tiny, 0.0);
    EXPECT_FALSE(std::signbit(*tiny));
    auto negative_tiny = read_decimal("-0.000001e-400");
    ASSERT_TRUE(negative_tiny);
    EXPECT_TRUE(std::signbit(*negative_tiny));
    EXPECT_EQ(read_decimal("0.0000000000000000000001e-320"), 0.0);
    EXPECT_EQ(read_decimal("5e-324"), 5e-324);
    EXPECT_EQ(read_decimal("-0"), 0.0);
    EXPECT_TRUE(std::signbit(*read_decimal("-0")));
}

}  // namespace
