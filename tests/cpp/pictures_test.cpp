// Number and integer pictures beyond the case tables: the analysed forms, the matcher texts, the
// 37 digit families, the evaluation's picture cache, infinite inputs (which JSON cannot carry),
// and pictures and numbers at the edges (huge fraction sizes, any characters, 1e308, 5e-324).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/number_text.hpp"
#include "base/utf.hpp"
#include "eval/eval.hpp"
#include "expression.hpp"
#include "functions/builtins.hpp"
#include "pictures/decimal_picture.hpp"
#include "pictures/integer_picture.hpp"
#include "pictures/number_format.hpp"

namespace {

using namespace qivra_core;
using pictures::IntegerKind;
using value::Items;
using value::Value;

constexpr double kInf = std::numeric_limits<double>::infinity();

using Positions = std::vector<std::size_t>;
// Copies the positions into a std::vector so that they compare directly with the brace-written
// lists in the rows.
Positions positions(const Vec<std::size_t>& v) { return Positions(v.begin(), v.end()); }

TEST(DecimalPicture, AnalysedSubPictures) {
    const pictures::Symbols symbols;
    // Integer positions run from left to right and count the digit places to the right of each
    // separator: "#,##,##0" has five after its first comma and three after its second, hence {5,
    // 3}. As 5 is not a multiple of 3 the grouping is irregular and regular is 0. "#,###,##0"
    // gives {6, 3} and a regular group of 3.
    struct Row {
        const char* picture;
        Positions integer_positions;
        // scaling keeps the number of mandatory digits written before the decimal point, while
        // min_integer may be raised afterwards: "#" has scaling 0 but min_integer 1. In the same
        // way "#e0", which has no mandatory digit before the exponent, ends with one fraction
        // digit.
        std::size_t regular, min_integer, scaling, min_fraction, max_fraction, min_exponent;
        const char* prefix;
        const char* suffix;
    };
    const Row rows[] = {
        {"#,##0.00", {3}, 3, 1, 1, 2, 2, 0, "", ""},     {"#,##,##0", {5, 3}, 0, 1, 1, 0, 0, 0, "", ""},
        {"#,###,##0", {6, 3}, 3, 1, 1, 0, 0, 0, "", ""}, {"$0.00e0", {}, 0, 1, 1, 2, 2, 1, "$", ""},
        {"#e0", {}, 0, 1, 0, 1, 1, 1, "", ""},           {".00e0", {}, 0, 0, 0, 2, 2, 1, "", ""},
        {"0 euro", {}, 0, 1, 1, 0, 0, 0, "", " euro"},   {"#", {}, 0, 1, 0, 0, 0, 0, "", ""},
        {"00.000e0", {}, 0, 2, 2, 3, 3, 1, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.picture);
        auto p = pictures::analyse_picture(row.picture, symbols);
        // An ASSERT and not an EXPECT, since the lines below dereference the result and must not
        // run on an error.
        ASSERT_TRUE(p);
        const pictures::Analysis& a = p->positive;
        EXPECT_EQ(positions(a.integer_positions), row.integer_positions);
        EXPECT_EQ(a.regular_grouping, row.regular);
        EXPECT_EQ(a.min_integer, row.min_integer);
        EXPECT_EQ(a.scaling_factor, row.scaling);
        EXPECT_EQ(a.min_fraction, row.min_fraction);
        EXPECT_EQ(a.max_fraction, row.max_fraction);
        EXPECT_EQ(a.min_exponent, row.min_exponent);
        EXPECT_EQ(a.prefix, row.prefix);
        EXPECT_EQ(a.suffix, row.suffix);
        // One sub-picture: the negative one only adds the minus sign in front.
        EXPECT_EQ(std::string_view(p->negative.prefix), "-" + std::string(row.prefix));
        EXPECT_EQ(p->negative.suffix, a.suffix);
        EXPECT_EQ(p->negative.max_fraction, a.max_fraction);
    }
    // Fraction positions count the digits between the decimal point and the separator, so they go
    // up from left to right, unlike the integer ones: three digits stand before the first comma
    // and six before the second.
    auto fraction = pictures::analyse_picture("0.000,000,0", symbols);
    ASSERT_TRUE(fraction);
    EXPECT_EQ(positions(fraction->positive.fraction_positions), (Positions{3, 6}));
    // With a second sub-picture the negative form takes its own prefix and suffix, and no minus
    // sign is put in front: the prefix is "[" and not "-[".
    auto two = pictures::analyse_picture("0;[0]", symbols);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->negative.prefix, "[");
    EXPECT_EQ(two->negative.suffix, "]");
}

TEST(DecimalPicture, SymbolsAndFamilies) {
    pictures::Symbols s;
    // The minus sign may be a text of several characters and is kept whole. The single-character
    // symbols below follow other rules.
    s.set("minus-sign", "minus ");
    // Only the first character counts for a symbol that is one code point, so the "xyz" is
    // dropped.
    s.set("zero-digit", "\u0660xyz");
    // An empty text leaves the default in place, so percent is still '%' below.
    s.set("percent", "");
    // An unknown name is ignored and changes none of the other symbols.
    s.set("no-such-symbol", "x");
    EXPECT_EQ(s.minus_sign, "minus ");
    EXPECT_EQ(s.zero_digit, U'\u0660');
    EXPECT_EQ(s.percent, U'%');
    // The optional digit sign stays '#' while the mandatory digit is now U+0660. The family is the
    // ten code points counted up from the zero digit, so its last member is U+0669.
    auto p = pictures::analyse_picture("#\u0660", s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->family[9], U'\u0669');
    EXPECT_EQ(p->negative.prefix, "minus ");
    // Family members past U+10FFFF become U+FFFD.
    pictures::Symbols high;
    // U+10FFFA plus 5 is U+10FFFF, the last code point there is. Plus 6 would be past the end, so
    // the replacement starts at index 6.
    high.set("zero-digit", "\U0010FFFA");
    auto q = pictures::analyse_picture("\U0010FFFA", high);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->family[5], U'\U0010FFFF');
    EXPECT_EQ(q->family[6], U'\uFFFD');
}

TEST(NumberFormat, WriteFixedTiesAndSizes) {
    const std::array<char32_t, 10> ascii = {U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9'};
    // Writes v with n fraction digits through a digit table. The table is an argument of the
    // writer's target, so the same routine can write other digit families.
    const auto fixed = [&](double v, std::size_t n) {
        pictures::CharBuffer out;
        pictures::Digits digits{out, ascii};
        pictures::write_fixed(v, n, digits);
        return std::string(out.begin(), out.end());
    };
    EXPECT_EQ(fixed(0.125, 2), "0.13");  // an exact tie goes away from zero
    EXPECT_EQ(fixed(2.5, 0), "3");
    EXPECT_EQ(fixed(-2.5, 0), "3");      // the magnitude only
    EXPECT_EQ(fixed(1.005, 2), "1.00");  // below the tie in binary
    // Large values are written in full, with no switch to exponent form: a 1 and 21 zeros.
    EXPECT_EQ(fixed(1e21, 0), "1000000000000000000000");
    EXPECT_EQ(fixed(kInf, 3), "Infinity");
    EXPECT_EQ(fixed(std::nan(""), 3), "NaN");
    EXPECT_EQ(fixed(5e-324, 0), "0");
    // One integer digit, the point and 70000 fraction digits make 70002 characters.
    EXPECT_EQ(fixed(1.5, 70000).size(), 70002u);  // past 65535 fraction digits, no limit
}

// Rounded values written in full agree with their scaled whole digits: the formatter writes
// those digits directly when they are short, so the two routes must never differ.
TEST(NumberFormat, FixedTextOfRoundedValuesIsTheirWholeDigits) {
    const std::array<char32_t, 10> ascii = {U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9'};
    // A fixed seed gives the same values on each run, so a failure can be repeated from the x and
    // n it prints.
    std::uint64_t state = 23;
    const auto next = [&] {
        // A linear congruential step that relies on unsigned arithmetic wrapping at 64 bits. The
        // low bits of such a generator repeat after short periods, so the shift drops 11 of them
        // and returns the upper 53.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 11;
    };
    for (int i = 0; i < 200000; ++i) {
        const std::size_t n = next() % 23;
        // The exponent runs from -50 to 49, so the values spread from far below one to far above
        // it.
        const double scale = std::ldexp(1.0, static_cast<int>(next() % 100) - 50);
        const double x = static_cast<double>(next() % (1ULL << 50)) * scale / 1e6;
        const double shifted = decimal_shift(x, static_cast<double>(n));
        const double whole = std::round(shifted);
        // The bound is 2 to the power 51. Below it a double holds each whole number exactly and
        // the cast to an integer further down is well defined. Writing the test as a negated "less
        // than" also skips a NaN.
        if (!(std::fabs(whole) < 2251799813685248.0)) continue;
        const double r = decimal_shift(whole, -static_cast<double>(n));
        pictures::CharBuffer out;
        pictures::Digits digits{out, ascii};
        pictures::write_fixed(r, n, digits);
        std::string text = std::to_string(static_cast<std::uint64_t>(whole));
        // Pads with zeros until one digit is left for the integer part: whole 5 with n 3 becomes
        // "0005" here, and the point then makes it "0.005".
        if (text.size() < n + 1) text.insert(0, n + 1 - text.size(), '0');
        if (n > 0) text.insert(text.size() - n, ".");
        ASSERT_EQ(std::string(out.begin(), out.end()), text) << x << " " << n;
    }
}

// Infinite inputs reach the body only from C++ (JSON has no infinities).
struct Direct {
    // The picture cache belongs to this evaluator, so the calls made through one Direct share it
    // and a new Direct starts with none. The cache test below counts on both.
    eval::Evaluator evaluator{Options{}, functions::table(), Rc<value::Shared>(), nullptr};
    Rc<eval::Frame> root = eval::Frame::make_root(Value());
    Value input;

    // Calls a built-in's body directly, with an undefined input and an empty root frame. Nothing
    // checks the arguments against a signature on the way, so a test may leave one out.
    Result<Value> call(eval::NativeFn fn, std::initializer_list<Value> args) {
        const eval::Call call{input, *root};
        return fn(evaluator, Items(args.begin(), args.end()), call);
    }
    // Folds each outcome into one text, so a single comparison tells a result from an error code
    // and from a value of another type.
    std::string text(eval::NativeFn fn, std::initializer_list<Value> args) {
        auto r = call(fn, args);
        if (!r) return "error " + std::string(r.error().code());
        return r->is_string() ? std::string(r->as_string()) : "not a string";
    }
};

TEST(NumberFormat, NonFiniteNumbers) {
    Direct d;
    const auto fmt = functions::numeric::format_number;
    EXPECT_EQ(d.text(fmt, {Value::number(kInf), Value::string("#,##0.00")}), "Infinity");
    EXPECT_EQ(d.text(fmt, {Value::number(-kInf), Value::string("#,##0.00")}), "-Infinity");
    // The sub-picture is chosen by sign for infinities too, so the negative one's brackets stand
    // around the word in place of a minus sign.
    EXPECT_EQ(d.text(fmt, {Value::number(-kInf), Value::string("0;(0)")}), "(Infinity)");
    EXPECT_EQ(d.text(fmt, {Value::number(kInf), Value::string("0.0e0")}), "Infinity");
    EXPECT_EQ(d.text(fmt, {Value::number(std::nan("")), Value::string("0;(0)")}), "NaN");
    // A missing picture is the empty one.
    EXPECT_EQ(d.text(fmt, {Value::number(5)}), "error D3085");
    const auto fint = functions::dates::format_integer;
    EXPECT_EQ(d.text(fint, {Value::number(kInf), Value::string("w")}), "");
    // The sign is written separately from the magnitude, and an infinite magnitude has no letters,
    // which leaves the minus sign alone.
    EXPECT_EQ(d.text(fint, {Value::number(-kInf), Value::string("a")}), "-");
    EXPECT_EQ(d.text(fint, {Value::number(kInf), Value::string("0")}), "Infinity");
    // Roman numerals have no text for an infinite value, so this one ends in an error where words
    // and letters give an empty text.
    EXPECT_EQ(d.text(fint, {Value::number(kInf), Value::string("I")}), "error U1001");
}

// Pictures of any characters and numbers at the ends of the range: no crash, no undefined
// behaviour (the sanitized build runs this too), a string or a picture error.
TEST(NumberFormat, AnyPictureAnyNumber) {
    Direct d;
    // There are more pictures here than the cache keeps of a kind, so entries are pushed out along
    // the way. The \U escape takes exactly eight hex digits, so "\U0001F6000" is one character
    // followed by a plain 0.
    const char* pictures_[] = {
        "#,##0.00",
        "0.0e0",
        "#e0",
        "0,0,0,0,0.0,0,0,0",
        "\u0660\u0661;\u0662",
        "e",
        "0e",
        "%0",
        "\u2030",
        "0.0e0;0.0e0",
        ",0",
        "0,",
        ".",
        "#.#",
        "0.#,#,#",
        "#####0.000#####e00000",
        "\U0001F6000",
        "0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
        "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000e0",
    };
    const double numbers[] = {0,          -0.0, 1,   -1, 0.5, 1e308, -1e308, 5e-324, -5e-324, 1.7976931348623157e308,
                              123456.789, 1e21, 1e-7};
    for (const char* p : pictures_)
        for (double x : numbers) {
            auto r = d.call(functions::numeric::format_number, {Value::number(x), Value::string(p)});
            // Either outcome is accepted, as many of these pictures are invalid. Only a success is
            // held to a rule: its value must be a string.
            if (r) {
                EXPECT_TRUE(r->is_string()) << p << " " << x;
            }
        }
    // 1e308 has 309 digits, and a comma after each group of three from the right makes 102
    // separators, since 308 / 3 rounds down to 102.
    EXPECT_EQ(d.text(functions::numeric::format_number, {Value::number(1e308), Value::string("#,##0")}).size(),
              309u + 102u);
}

TEST(IntegerPicture, Analyses) {
    // Separators are listed from right to left, with the number of digit places to their right.
    // Regular grouping keeps one entry for all repeats, so "#,###,##0" has only {3, ','}; the
    // irregular "#,##,##0" lists both 3 and 5. "0 000.000" is evenly spaced but mixes two
    // characters, so it is irregular as well.
    struct Row {
        const char* picture;
        IntegerKind kind;
        bool regular, ordinal;
        std::size_t mandatory, optional;
        std::vector<std::pair<std::size_t, char32_t>> separators;
    };
    // The last semicolon splits off the modifier, and only "o" makes the format ordinal. In
    // "0;x;o" the earlier semicolon and the x therefore belong to the picture itself, as
    // separators with no digit to their right.
    const Row rows[] = {
        {"#,##0", IntegerKind::Decimal, true, false, 1, 3, {{3, U','}}},
        {"#,###,##0", IntegerKind::Decimal, true, false, 1, 6, {{3, U','}}},
        {"0,0", IntegerKind::Decimal, true, false, 2, 0, {{1, U','}}},
        {"#,##,##0", IntegerKind::Decimal, false, false, 1, 5, {{3, U','}, {5, U','}}},
        {"0,", IntegerKind::Decimal, false, false, 1, 0, {{0, U','}}},
        {"0 000.000", IntegerKind::Decimal, false, false, 7, 0, {{3, U'.'}, {6, U' '}}},
        {"0;o", IntegerKind::Decimal, false, true, 1, 0, {}},
        {"0;", IntegerKind::Decimal, false, false, 1, 0, {}},
        {"0;x;o", IntegerKind::Decimal, false, true, 1, 0, {{0, U'x'}, {0, U';'}}},
        {"w;o", IntegerKind::Words, false, true, 0, 0, {}},
        {"Ww", IntegerKind::Words, false, false, 0, 0, {}},
        {"I", IntegerKind::Roman, false, false, 0, 0, {}},
        {"A", IntegerKind::Letters, false, false, 0, 0, {}},
        {"#", IntegerKind::Unsupported, false, false, 0, 0, {}},
        {"Aa", IntegerKind::Unsupported, false, false, 0, 0, {}},
        {"", IntegerKind::Unsupported, false, false, 0, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.picture);
        auto f = pictures::analyse_integer_picture(row.picture);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->kind, row.kind);
        EXPECT_EQ(f->regular, row.regular);
        EXPECT_EQ(f->ordinal, row.ordinal);
        EXPECT_EQ(f->mandatory_digits, row.mandatory);
        EXPECT_EQ(f->optional_digits, row.optional);
        std::vector<std::pair<std::size_t, char32_t>> seps;
        for (const auto& s : f->separators) seps.emplace_back(s.position, s.character);
        EXPECT_EQ(seps, row.separators);
    }
    EXPECT_EQ(pictures::analyse_integer_picture("Ww")->name_case, pictures::NameCase::Title);
    // An unsupported picture is not an error at this stage: the analysis succeeds and keeps the
    // text. The error comes when the format is used, as the matcher test shows for "x".
    EXPECT_EQ(pictures::analyse_integer_picture("#")->text, "#");
    // An ASCII zero followed by an Arabic-Indic one: all digits of a picture must come from one
    // family.
    EXPECT_EQ(pictures::analyse_integer_picture("0\u0660").error().code(), "D3131");
}

TEST(IntegerPicture, EveryDigitFamilyWritesAndReads) {
    const char32_t zeros[] = {
        0x0030, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66, 0x0CE6, 0x0D66,
        0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50,
        0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10,
    };
    for (char32_t z : zeros) {
        // For the zero U+0660 the picture is that character four times and the expected text is
        // U+0661 to U+0664, so 1234 fills the four mandatory places without padding.
        Text picture, expected;
        for (int k = 0; k < 4; ++k) utf::append_utf8(picture, z);
        for (char32_t k = 1; k <= 4; ++k) utf::append_utf8(expected, z + k);
        SCOPED_TRACE(std::string(picture));
        auto f = pictures::analyse_integer_picture(picture);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->zero_digit, z);
        auto written = pictures::format_integer_with(*f, 1234);
        ASSERT_TRUE(written);
        EXPECT_EQ(std::string_view(*written), std::string_view(expected));
        // Reads back the text just written, so writing and reading are checked against each other
        // for the same family.
        EXPECT_EQ(*pictures::read_integer(*f, *written), 1234);
        // The same family's digits mixed with ASCII ones are refused (except for ASCII itself).
        if (z != U'0') {
            EXPECT_FALSE(pictures::analyse_integer_picture(picture + "0"));
        }
    }
}

TEST(IntegerPicture, MatcherTexts) {
    const auto expression = [](const char* picture, std::optional<std::size_t> width = {}) {
        auto f = pictures::analyse_integer_picture(picture);
        EXPECT_TRUE(f);
        // The analysis does not set a width here, so the test does it by hand. A given width
        // becomes an exact count such as {2}; without one the digits end in "+".
        f->fixed_width = width;
        auto m = pictures::integer_matcher(*f);
        return m ? std::string(m->expression) : "error " + std::string(m.error().code());
    };
    EXPECT_EQ(expression("00", 2), "[0-9]{2}");
    EXPECT_EQ(expression("#,##0"), "[0-9]+");
    EXPECT_EQ(expression("0;o"), "[0-9]+(?:th|st|nd|rd)");
    EXPECT_EQ(expression("A"), "[A-Z]+");
    EXPECT_EQ(expression("a"), "[a-z]+");
    EXPECT_EQ(expression("I"), "[MDCLXVI]+");
    EXPECT_EQ(expression("i"), "[mdclxvi]+");
    EXPECT_EQ(expression("x"), "error D3130");
    // Builds the expected expression from the word table itself, in the table's order, then adds
    // "and" and the joining characters. A reordered table changes the expression's text, which is
    // why single places of the table are checked below.
    std::string words = "(?:";
    for (const auto& [word, value] : pictures::word_values()) words += std::string(word) + "|";
    words += "and|[\\-, ])+";
    EXPECT_EQ(expression("w"), words);
    ASSERT_EQ(pictures::word_values().size(), 66u);
    EXPECT_EQ(pictures::word_values()[20].first, "zeroth");
    EXPECT_EQ(pictures::word_values()[41].first, "twentieth");
    EXPECT_EQ(pictures::word_values()[65].first, "trillionth");
    EXPECT_EQ(pictures::word_values()[65].second, 1e12);
    // The matcher's reader is the format's reader.
    auto f = pictures::analyse_integer_picture("#,##0;o");
    auto m = pictures::integer_matcher(*f);
    ASSERT_TRUE(m);
    // The reader drops both the grouping comma and the ordinal ending before it reads the number.
    EXPECT_EQ(*m->read("1,234th"), 1234);
}

TEST(IntegerPicture, Words) {
    // The arguments after the number are whether a larger part stands before it and whether the
    // result is ordinal. Here 123 splits into "One Hundred" and 23, and the 23 brings its own "
    // and ".
    EXPECT_EQ(pictures::number_to_words::lookup(123, false, false), "One Hundred and Twenty-Three");
    EXPECT_EQ(pictures::number_to_words::lookup(21, false, true), "Twenty-First");
    EXPECT_EQ(pictures::number_to_words::lookup(5, true, false), " and Five");
    // Trillion is the largest name, so 1e15 is split into 1000 times 1e12 and the 1000 is put into
    // words in turn.
    EXPECT_EQ(pictures::number_to_words::lookup(1e15, false, false), "One Thousand Trillion");
    // Letters count as a, b, ... z, aa, with no digit for zero: 52 is 1 * 26 + 26, so "a" then
    // "z". Likewise 702 is 26 * 26 + 26, the last number with two letters.
    EXPECT_EQ(pictures::decimal_to_letters(U'a', 52), "az");
    EXPECT_EQ(pictures::decimal_to_letters(U'A', 702), "ZZ");
    EXPECT_EQ(pictures::decimal_to_letters(U'a', kInf), "");
    EXPECT_EQ(pictures::decimal_to_letters(U'a', -4), "");
}

TEST(IntegerPicture, JsParseInt) {
    // Follows JavaScript's parseInt in base ten: leading white space and one sign are skipped,
    // digits are read up to the first other character, and no digit at all gives NaN.
    EXPECT_TRUE(std::isnan(pictures::js_parse_int("")));
    EXPECT_TRUE(std::isnan(pictures::js_parse_int("+")));
    EXPECT_TRUE(std::isnan(pictures::js_parse_int("x1")));
    EXPECT_EQ(pictures::js_parse_int("  42"), 42);
    // White space is the Unicode kind, so an ideographic space and a no-break space are skipped as
    // well.
    EXPECT_EQ(pictures::js_parse_int("\u3000\u00a0"
                                     "7"),
              7);
    // Negative zero equals zero in a comparison, so only the sign bit can show that the minus was
    // kept.
    EXPECT_TRUE(std::signbit(pictures::js_parse_int("-0")));
    EXPECT_EQ(pictures::js_parse_int("007"), 7);
    EXPECT_EQ(pictures::js_parse_int("1e3"), 1);
    EXPECT_EQ(pictures::js_parse_int(" -0530"), -530);
    // A number of 400 digits is beyond the largest double, about 1.8e308, and becomes infinity,
    // not an error.
    EXPECT_EQ(pictures::js_parse_int(std::string(400, '9')), kInf);
}

// The picture cache: each picture is analysed once per evaluation, at most eight kept per kind,
// the oldest out first whatever was used since, failures never kept.
TEST(PictureCache, OnePictureIsAnalysedOncePerEvaluation) {
    // A thousand items with two pictures each make 2000 calls, but only two distinct pictures.
    auto e = Expression::compile(
        "$map([1..1000], function($v){ $formatNumber($v, '#,##0.00') & $formatNumber($v, '0.0e0') })");
    ASSERT_TRUE(e);
    // The count runs on through the whole process, so the tests compare differences from a
    // starting value.
    const std::size_t before = pictures::analyses_made();
    auto r = e->evaluate_with(Bindings{}, Options{});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(pictures::analyses_made() - before, 2u);
    // A second evaluation starts with an empty cache.
    ASSERT_TRUE(e->evaluate_with(Bindings{}, Options{}));
    EXPECT_EQ(pictures::analyses_made() - before, 4u);
}

TEST(PictureCache, OldestOutFirstAndFailuresNotKept) {
    Direct d;
    const auto fmt = [&](const std::string& picture, std::optional<Value> options = {}) {
        if (options)
            return d.call(functions::numeric::format_number, {Value::number(1), Value::string(picture), *options});
        return d.call(functions::numeric::format_number, {Value::number(1), Value::string(picture)});
    };
    eval::PictureCache& cache = d.evaluator.pictures();
    const std::size_t start = pictures::analyses_made();
    const auto made = [&] { return pictures::analyses_made() - start; };
    // Fills the cache with eight distinct pictures, from "0" to eight zeros, in that order of age.
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(fmt(std::string(static_cast<std::size_t>(k + 1), '0')));
    EXPECT_EQ(cache.size(), 8u);
    ASSERT_TRUE(fmt("0"));  // a hit, which does not make "0" the newest
    EXPECT_EQ(made(), 8u);
    ASSERT_TRUE(fmt("#"));  // the ninth: "0" goes
    EXPECT_EQ(cache.size(), 8u);
    // Still a hit. If the earlier use of "0" had made it newer, "00" would have been pushed out in
    // its place and this call would cost a tenth analysis.
    ASSERT_TRUE(fmt("00"));
    EXPECT_EQ(made(), 9u);
    // Analysed again because "#" replaced it. This in turn pushes out "00", now the oldest.
    ASSERT_TRUE(fmt("0"));
    EXPECT_EQ(made(), 10u);
    // Other symbols make another entry for the same text.
    value::Entries entries;
    entries.insert(Str("minus-sign"), Value::string("~"));
    ASSERT_TRUE(fmt("0", Value::object(std::move(entries))));
    EXPECT_EQ(made(), 11u);
    // A failing picture is analysed again each time and never kept.
    EXPECT_FALSE(fmt("0%%"));
    EXPECT_FALSE(fmt("0%%"));
    EXPECT_EQ(made(), 13u);
    EXPECT_EQ(cache.size(), 8u);
    // Integer pictures have their own eight.
    for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(d.call(functions::dates::format_integer, {Value::number(1), Value::string("0")}));
    // Three calls with the same integer picture add one entry to the eight decimal ones, and none
    // of those is pushed out.
    EXPECT_EQ(cache.size(), 9u);
    // The kind is part of the lookup: "0" is held both as a decimal and as an integer picture,
    // while "00" was only ever used as a decimal one and is not found here.
    EXPECT_NE(cache.find<pictures::IntegerFormat>(eval::PictureCache::Kind::Integer, "0"), nullptr);
    EXPECT_EQ(cache.find<pictures::IntegerFormat>(eval::PictureCache::Kind::Integer, "00"), nullptr);
}

}  // namespace
