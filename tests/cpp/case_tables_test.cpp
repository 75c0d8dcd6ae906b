// The generated case tables: images of one code point, the code points that map to themselves,
// and the two properties of the final-sigma rule.
#include "functions/case_tables.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qivra_core::casing;

TEST(CaseTables, Images) {
    struct Row {
        char32_t c;
        std::string_view upper, lower;
    };
    const Row rows[] = {
        {U'a', "A", ""},
        {U'Z', "", "z"},
        {U'\u00DF', "SS", ""},                  // full mapping: one to two
        {U'\u0130', "", "i\u0307"},             // SpecialCasing's unconditional lowercase
        {U'\u0390', "\u0399\u0308\u0301", ""},  // one to three
        {U'\u01C5', "\u01C4", "\u01C6"},        // titlecase goes both ways
        {U'\u019B', "\uA7DC", ""},              // a pair cased in 17.0 only
        {U'\uA7DC', "", "\u019B"},
        {U'\U00010428', "\U00010400", ""},
        {U'\U0001E922', "\U0001E900", ""},
        {U'\u03A3', "", "\u03C3"},  // final sigma is the caller's rule
        {U'1', "", ""},
        {U'\U0010FFFF', "", ""},
        {U'\U0001F600', "", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(UPPER_MAP.map(r.c), r.upper) << std::hex << static_cast<unsigned>(r.c);
        EXPECT_EQ(LOWER_MAP.map(r.c), r.lower) << std::hex << static_cast<unsigned>(r.c);
    }
}

TEST(CaseTables, FinalSigmaProperties) {
    EXPECT_TRUE(in_ranges(CASED, U'A'));
    EXPECT_TRUE(in_ranges(CASED, U'\u03C3'));
    EXPECT_TRUE(in_ranges(CASED, U'\u02B0'));  // a modifier letter counted as lowercase
    EXPECT_FALSE(in_ranges(CASED, U'1'));
    EXPECT_FALSE(in_ranges(CASED, U'\U0010FFFF'));
    EXPECT_TRUE(in_ranges(CASE_IGNORABLE, U'\''));
    EXPECT_TRUE(in_ranges(CASE_IGNORABLE, U'.'));
    EXPECT_TRUE(in_ranges(CASE_IGNORABLE, U'\u0301'));
    EXPECT_FALSE(in_ranges(CASE_IGNORABLE, U'a'));
    EXPECT_FALSE(in_ranges(CASE_IGNORABLE, U' '));
}

}  // namespace
