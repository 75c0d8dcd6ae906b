// Unicode 17.0 tables, property name lookup and case mappings.
#include "unicode.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace ut = qivra_regex::unicodetables;
namespace un = qivra_regex::unicode;
using qivra_regex::codepointset::CodePointSet;
using qivra_regex::codepointset::Interval;
using un::PropertyKind;
using Kind = un::PropertyLookup::Kind;

namespace {

// The tests check the Unicode tables from the bottom up: first their sizes and shape, then name
// lookup on top of them, then the case mappings and the closures built from those mappings. A
// TableRef is a start and a count into a shared array, RANGES for code point sets and
// EMOJI_SEQUENCES for string properties, so several names can point at one table. Exact counts tie
// the tests to one Unicode version and have to be updated along with the tables. Where a result
// can be derived independently, a loop over all code points recomputes it and compares.
std::size_t pairs(std::span<const ut::TableRef> tables) {
    std::size_t n = 0;
    for (const auto& t : tables) n += t.count;
    return n;
}

// The defaults stand for a bare property name outside v mode. Properties of strings need v set to
// true, otherwise they come back as NotFound.
un::PropertyLookup lookup(std::string_view name, PropertyKind kind = PropertyKind::Lone, bool v = false) {
    return un::unicode_property_from_str(name, kind, v);
}

// Compares address and length instead of contents, so it passes only if both names lead to the
// same stored table. Two failed lookups do not count as equal, because both kinds must be
// CodePoints.
bool same_table(const un::PropertyLookup& a, const un::PropertyLookup& b) {
    return a.kind == Kind::CodePoints && b.kind == Kind::CodePoints && a.code_points.data() == b.code_points.data() &&
           a.code_points.size() == b.code_points.size();
}

TEST(UnicodeTables, SizesOfTheFamilies) {
    EXPECT_EQ(pairs(ut::BINARY_TABLES), 12606u);
    EXPECT_EQ(pairs(ut::CATEGORY_TABLES), 6635u);
    EXPECT_EQ(pairs(ut::SCRIPT_TABLES), 1717u);
    std::size_t own = 0, own_pairs = 0;
    for (std::size_t i = 0; i < ut::SCRIPT_COUNT; ++i) {
        // A script without extension data of its own reuses the range table of the script, start
        // included. Only entries with a different start are counted, so shared ranges are not
        // added up twice.
        if (ut::SCRIPT_EXTENSION_TABLES[i].start != ut::SCRIPT_TABLES[i].start) {
            own += 1;
            own_pairs += ut::SCRIPT_EXTENSION_TABLES[i].count;
        }
    }
    EXPECT_EQ(own, 101u);
    EXPECT_EQ(own_pairs, 1169u);

    // The last number is the sum of the six before it: 1400 + 12 + 259 + 665 + 3 + 1614 = 3953.
    // The array needs one entry for each string property, because the loop below indexes it up to
    // STRING_PROPERTY_COUNT.
    const std::size_t expected[] = {1400, 12, 259, 665, 3, 1614, 3953};
    for (std::size_t i = 0; i < ut::STRING_PROPERTY_COUNT; ++i) EXPECT_EQ(ut::STRING_TABLES[i].count, expected[i]);
    // RGI_Emoji is the six lists concatenated in order.
    EXPECT_EQ(ut::STRING_TABLES[6].start, 0u);
    // Each list must begin where the previous one ends: with list 0 at 0, list 1 starts at 1400
    // and list 2 at 1412. A gap or overlap would make the combined list wrong.
    for (std::size_t i = 1; i < 6; ++i)
        EXPECT_EQ(ut::STRING_TABLES[i].start, ut::STRING_TABLES[i - 1].start + ut::STRING_TABLES[i - 1].count);
}

TEST(UnicodeTables, EveryRangeTableIsInSetForm) {
    // A failed ASSERT leaves only this lambda, so the remaining tables are still checked.
    auto check = [](const ut::TableRef& t) {
        for (std::uint32_t i = 0; i < t.count; ++i) {
            const Interval& iv = ut::RANGES[t.start + i];
            ASSERT_LE(iv.first, iv.last);
            ASSERT_LE(iv.last, 0x10FFFFu);
            // The entry before the first range belongs to another table or does not exist, so it
            // must not be compared.
            if (i != 0) {
                // Ranges are inclusive and must leave a gap of at least one code point. After a
                // range ending at 0x45 the next may start at 0x47 but not at 0x46, since touching
                // ranges have to be merged.
                ASSERT_GT(iv.first, ut::RANGES[t.start + i - 1].last + 1);
            }
        }
    };
    for (const auto& t : ut::BINARY_TABLES) check(t);
    for (const auto& t : ut::CATEGORY_TABLES) check(t);
    for (const auto& t : ut::SCRIPT_TABLES) check(t);
    for (const auto& t : ut::SCRIPT_EXTENSION_TABLES) check(t);
}

TEST(UnicodeTables, TellingTables) {
    auto table = [](std::string_view name, PropertyKind kind = PropertyKind::Lone) {
        auto r = lookup(name, kind);
        return std::vector<Interval>(r.code_points.begin(), r.code_points.end());
    };
    using L = std::vector<Interval>;
    EXPECT_EQ(table("Any"), (L{{0, 0x10FFFF}}));
    EXPECT_EQ(table("ASCII"), (L{{0, 0x7F}}));
    EXPECT_EQ(table("AHex"), (L{{0x30, 0x39}, {0x41, 0x46}, {0x61, 0x66}}));
    // Surrogates are kept as ordinary code points, so the tables are not limited to what UTF-8 can
    // encode.
    EXPECT_EQ(table("Cs"), (L{{0xD800, 0xDFFF}}));
    EXPECT_EQ(table("Line_Separator"), (L{{0x2028, 0x2028}}));
    EXPECT_EQ(table("Paragraph_Separator"), (L{{0x2029, 0x2029}}));
    // Cn and Assigned are complements, so their ranges alternate. Assigned begins at 0 and Cn ends
    // at 0x10FFFF, which gives both the same number of ranges. U+10FFFE and U+10FFFF are
    // noncharacters, so Assigned stops at 0x10FFFD.
    auto cn = table("Cn");
    EXPECT_EQ(cn.size(), 735u);
    EXPECT_EQ(cn.back().last, 0x10FFFFu);
    auto assigned = table("Assigned");
    EXPECT_EQ(assigned.size(), 735u);
    EXPECT_EQ(assigned.back().last, 0x10FFFDu);
    EXPECT_EQ(table("Zzzz", PropertyKind::Script).size(), 733u);
    EXPECT_EQ(table("Zzzz", PropertyKind::ScriptExtensions).size(), 733u);
}

TEST(UnicodeLookup, NamesAndAliases) {
    EXPECT_TRUE(same_table(lookup("Alpha"), lookup("Alphabetic")));
    // Matching is case-sensitive, unlike the loose matching some regex engines allow.
    EXPECT_EQ(lookup("alpha").kind, Kind::NotFound);
    EXPECT_EQ(lookup("ALPHA").kind, Kind::NotFound);
    EXPECT_TRUE(same_table(lookup("L"), lookup("L", PropertyKind::GeneralCategory)));
    EXPECT_TRUE(same_table(lookup("L"), lookup("Letter", PropertyKind::GeneralCategory)));
    EXPECT_TRUE(same_table(lookup("Mark"), lookup("M")));
    EXPECT_TRUE(same_table(lookup("Mark"), lookup("Combining_Mark")));
    EXPECT_TRUE(same_table(lookup("cntrl"), lookup("Cc")));
    EXPECT_TRUE(same_table(lookup("digit"), lookup("Nd")));
    EXPECT_TRUE(same_table(lookup("punct"), lookup("P")));
    EXPECT_TRUE(same_table(lookup("space"), lookup("White_Space")));
    EXPECT_TRUE(same_table(lookup("Qaac", PropertyKind::Script), lookup("Coptic", PropertyKind::Script)));
    EXPECT_TRUE(same_table(lookup("Qaai", PropertyKind::Script), lookup("Inherited", PropertyKind::Script)));
    EXPECT_TRUE(same_table(lookup("Grek", PropertyKind::Script), lookup("Greek", PropertyKind::Script)));
    // A script name has to come with its property; alone it is not a property.
    EXPECT_EQ(lookup("Greek").kind, Kind::NotFound);
    // Sidetic entered Unicode in 17.0, so older tables fail here.
    EXPECT_EQ(lookup("Sidetic", PropertyKind::Script).kind, Kind::CodePoints);
    EXPECT_EQ(lookup("Sidt", PropertyKind::ScriptExtensions).kind, Kind::CodePoints);
    // Values do not cross name spaces.
    EXPECT_EQ(lookup("Alphabetic", PropertyKind::GeneralCategory).kind, Kind::NotFound);
    EXPECT_EQ(lookup("L", PropertyKind::Script).kind, Kind::NotFound);
    EXPECT_EQ(lookup("RGI_Emoji", PropertyKind::GeneralCategory, true).kind, Kind::NotFound);
    EXPECT_EQ(lookup("").kind, Kind::NotFound);
    // A valid name with one more character must not match by its prefix.
    EXPECT_EQ(lookup("Changes_When_NFKC_Casefolded_").kind, Kind::NotFound);
    // Properties of strings only with v.
    EXPECT_EQ(lookup("RGI_Emoji").kind, Kind::NotFound);
    auto rgi = lookup("RGI_Emoji", PropertyKind::Lone, true);
    // Fatal, because sequences is read only for a result of this kind.
    ASSERT_EQ(rgi.kind, Kind::Sequences);
    EXPECT_EQ(rgi.sequences.size(), 3953u);
    EXPECT_EQ(lookup("Basic_Emoji", PropertyKind::Lone, true).sequences.size(), 1400u);
    // Lowercase (binary) and Lowercase_Letter (Ll) differ: U+00AA is in the first only.
    auto lower = CodePointSet::from_sorted(lookup("Lowercase").code_points);
    auto ll = CodePointSet::from_sorted(lookup("Ll").code_points);
    EXPECT_TRUE(lower.contains(0xAA));
    EXPECT_FALSE(ll.contains(0xAA));
    // The numbers identify values, so inserting or reordering entries changes them.
    EXPECT_EQ(ut::unicode_property_value_general_category_from_str("Separator"), 37);
    EXPECT_EQ(ut::unicode_property_value_script_from_str("Adlm"), 0);
    EXPECT_EQ(ut::unicode_property_value_script_from_str("Zzzz"), 174);
    // A found name can yield 0, as Adlm does, so a caller must not take 0 for a missing name.
    EXPECT_FALSE(ut::unicode_property_value_script_from_str("Zzz"));
}

TEST(UnicodeLookup, AllNamesOfEachFamilyResolve) {
    // 98 binary names, 80 category names, 344 script names, 7 string property names.
    auto count = [](const ut::NameIndex& idx) { return static_cast<std::size_t>(idx.by_length[idx.longest + 1]); };
    EXPECT_EQ(count(ut::BINARY_INDEX), 98u);
    EXPECT_EQ(count(ut::CATEGORY_INDEX), 80u);
    EXPECT_EQ(count(ut::SCRIPT_INDEX), 344u);
    EXPECT_EQ(count(ut::STRING_INDEX), 7u);
    // Round trip: each stored script name must be found again and give its own value, which also
    // exercises every name length in the index.
    for (std::size_t i = 0; i < count(ut::SCRIPT_INDEX); ++i)
        EXPECT_EQ(ut::find_name(ut::SCRIPT_INDEX, ut::SCRIPT_INDEX.names[i].name), ut::SCRIPT_INDEX.names[i].value);
}

TEST(UnicodeStrings, ListsKeepThePrefixRuleAndHoldNoDuplicates) {
    // The seventh list is left out because it is the same six lists joined.
    for (std::size_t p = 0; p < 6; ++p) {
        const ut::TableRef t = ut::STRING_TABLES[p];
        // Cleared for each list, so duplicates are looked for within one list and not across
        // lists.
        std::set<std::vector<std::uint32_t>> seen;
        for (std::uint32_t i = 0; i < t.count; ++i) {
            auto cps = un::sequence_code_points(ut::EMOJI_SEQUENCES[t.start + i]);
            std::vector<std::uint32_t> s(cps.begin(), cps.end());
            ASSERT_GE(s.size(), 1u);
            ASSERT_LE(s.size(), 10u);
            // Takes each proper prefix: for A B C these are A and A B. A sequence of one code
            // point has none.
            for (std::size_t k = 1; k < s.size(); ++k) {
                std::vector<std::uint32_t> prefix(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k));
                // A prefix that is in the list must come earlier.
                bool later = false;
                // Only entries after i are searched, since a prefix found before i already obeys
                // the rule.
                for (std::uint32_t j = i + 1; j < t.count; ++j) {
                    auto o = un::sequence_code_points(ut::EMOJI_SEQUENCES[t.start + j]);
                    // With both end iterators std::equal compares lengths too, so a longer entry
                    // that merely starts the same way is no match.
                    later = later || std::equal(o.begin(), o.end(), prefix.begin(), prefix.end());
                }
                ASSERT_FALSE(later);
            }
            ASSERT_TRUE(seen.insert(s).second);
        }
    }
    // List 4 opens with the flag of England: a black flag, the tag letters g b e n g and the
    // closing tag U+E007F.
    auto first = un::sequence_code_points(ut::EMOJI_SEQUENCES[ut::STRING_TABLES[4].start]);
    EXPECT_EQ(std::vector<std::uint32_t>(first.begin(), first.end()),
              (std::vector<std::uint32_t>{0x1F3F4, 0xE0067, 0xE0062, 0xE0065, 0xE006E, 0xE0067, 0xE007F}));
}

TEST(UnicodeCase, FoldAndUppercase) {
    EXPECT_EQ(un::fold(0x41), 0x61u);
    // The Kelvin sign folds to k, so a non-ASCII code point can have an ASCII image.
    EXPECT_EQ(un::fold(0x212A), 0x6Bu);
    EXPECT_EQ(un::fold(0x1E9E), 0xDFu);
    // U+0130 has only a multi-character and a Turkic folding, neither of them a simple one, so it
    // stays as it is.
    EXPECT_EQ(un::fold(0x130), 0x130u);
    EXPECT_EQ(un::fold(0x100), 0x101u);
    EXPECT_EQ(un::fold(0x101), 0x101u);
    EXPECT_EQ(un::fold(0x10FFFF), 0x10FFFFu);
    EXPECT_EQ(un::fold(0), 0u);
    EXPECT_EQ(un::uppercase(0x131), 0x49u);
    EXPECT_EQ(un::uppercase(0x17F), 0x53u);
    EXPECT_EQ(un::uppercase(0x1C5), 0x1C4u);
    // The full uppercase of ß is two letters, which a one-to-one mapping cannot hold.
    EXPECT_EQ(un::uppercase(0xDF), 0xDFu);
    EXPECT_EQ(un::uppercase(0x16EBB), 0x16EA0u);
    EXPECT_EQ(un::uppercase(0x61), 0x41u);
}

TEST(UnicodeCase, TablesMapTheStatedNumbersOfCodePointsAndAreIdempotent) {
    std::size_t folded = 0, uppered = 0;
    // Both maps are keyed by the image, and the set holds the code points that move to it.
    std::map<std::uint32_t, std::set<std::uint32_t>> fold_classes, upper_classes;
    for (std::uint32_t c = 0; c <= 0x10FFFF; ++c) {
        const std::uint32_t f = un::fold(c), u = un::uppercase(c);
        folded += f != c;
        uppered += u != c;
        if (f != c) {
            // The image must map to itself. Otherwise it would belong to a second class and could
            // not serve as the key of this one.
            ASSERT_EQ(un::fold(f), f);
            fold_classes[f].insert(c);
        }
        if (u != c) {
            ASSERT_EQ(un::uppercase(u), u);
            upper_classes[u].insert(c);
        }
    }
    EXPECT_EQ(folded, 1512u);
    EXPECT_EQ(uppered, 1505u);
    // expand_code_point lists exactly the class: the image and everything mapping onto it.
    for (auto* classes : {&fold_classes, &upper_classes}) {
        // The address tells which map is being walked: folding goes with unicode mode, uppercasing
        // with the other.
        const bool unicode = classes == &fold_classes;
        for (auto& [image, members] : *classes) {
            std::set<std::uint32_t> cls = members;
            // The image maps to itself and was therefore skipped above, so it is added here.
            cls.insert(image);
            ASSERT_LE(cls.size(), 4u);
            for (std::uint32_t c : cls) {
                // Every member must expand to the whole class, whichever one the search starts
                // from.
                const auto variants = un::expand_code_point(c, true, unicode);
                auto v = variants.view();
                ASSERT_EQ(std::set<std::uint32_t>(v.begin(), v.end()), cls) << std::hex << c;
                ASSERT_TRUE(std::is_sorted(v.begin(), v.end()));
            }
        }
    }
}

TEST(UnicodeCase, ExpandCodePoint) {
    using V = std::vector<std::uint32_t>;
    auto expand = [](std::uint32_t c, bool icase, bool unicode) {
        const auto variants = un::expand_code_point(c, icase, unicode);
        auto v = variants.view();
        return V(v.begin(), v.end());
    };
    EXPECT_EQ(expand(0x73, true, true), (V{0x53, 0x73, 0x17F}));
    EXPECT_EQ(expand(0x6B, true, true), (V{0x4B, 0x6B, 0x212A}));
    EXPECT_EQ(expand(0x73, true, false), (V{0x53, 0x73, 0x17F}));
    // The Kelvin sign is its own uppercase and k goes to K, so without unicode the two never meet.
    EXPECT_EQ(expand(0x212A, true, false), (V{0x212A}));
    EXPECT_EQ(expand(0x6B, true, false), (V{0x4B, 0x6B}));
    // Dotless i (U+0131) uppercases to I, which puts it in the same class as i.
    EXPECT_EQ(expand(0x69, true, false), (V{0x49, 0x69, 0x131}));
    EXPECT_EQ(expand(0x3B8, true, true), (V{0x398, 0x3B8, 0x3D1, 0x3F4}));
    EXPECT_EQ(expand(0x345, true, true), (V{0x345, 0x399, 0x3B9, 0x1FBE}));
    EXPECT_EQ(expand(0x345, true, false), (V{0x345, 0x399, 0x3B9, 0x1FBE}));
    // Without icase the code point is returned alone, whatever the unicode argument.
    EXPECT_EQ(expand(0x73, false, true), (V{0x73}));
    EXPECT_EQ(expand(0x31, true, true), (V{0x31}));
}

TEST(UnicodeCase, AddIcaseCodePoints) {
    using L = std::vector<Interval>;
    auto closure = [](std::initializer_list<Interval> ivs) {
        CodePointSet s;
        for (auto iv : ivs) s.add(iv);
        auto r = un::add_icase_code_points(std::move(s));
        return L(r.intervals().begin(), r.intervals().end());
    };
    EXPECT_EQ(closure({{0x61, 0x61}}), (L{{0x41, 0x41}, {0x61, 0x61}}));
    // Closing works from any member: the Kelvin sign brings in k through its fold and then K.
    EXPECT_EQ(closure({{0x212A, 0x212A}}), (L{{0x4B, 0x4B}, {0x6B, 0x6B}, {0x212A, 0x212A}}));
    EXPECT_EQ(closure({}), L{});
    EXPECT_EQ(closure({{0x30, 0x39}}), (L{{0x30, 0x39}}));
    // \w closes over ſ (U+017F) and the Kelvin sign.
    auto w = closure({{0x30, 0x39}, {0x41, 0x5A}, {0x5F, 0x5F}, {0x61, 0x7A}});
    EXPECT_EQ(w, (L{{0x30, 0x39}, {0x41, 0x5A}, {0x5F, 0x5F}, {0x61, 0x7A}, {0x17F, 0x17F}, {0x212A, 0x212A}}));
    // Every member's fold class is in the closure, and nothing else: compare against fold().
    CodePointSet s;
    // Theta has a class of four, 0x100 to 0x105 alternates upper and lower case, and the capitals
    // from 0x1E900 have their partners in a separate range.
    s.add({0x3B8, 0x3B8});
    s.add({0x100, 0x105});
    s.add({0x1E900, 0x1E903});
    // s is passed without a move because the loop below still reads it.
    CodePointSet r = un::add_icase_code_points(s);
    for (std::uint32_t c = 0; c <= 0x10FFFF; ++c) {
        bool meets = false;
        for (const auto& iv : s.intervals())
            for (std::uint32_t x = iv.first; x <= iv.last; ++x) meets = meets || un::fold(x) == un::fold(c);
        ASSERT_EQ(r.contains(c), meets) << std::hex << c;
    }
}

TEST(UnicodeCase, AddIcaseCodePointsOfAsciiSetsMatchesFoldClasses) {
    // Sets within ASCII take a path of their own; their closure is every code point whose fold
    // is the fold of a member. The code points folding onto ASCII, found once by brute force:
    std::vector<std::uint32_t> onto_ascii;
    // The result is ASCII itself plus U+017F and U+212A.
    for (std::uint32_t c = 0; c <= 0x10FFFF; ++c)
        if (un::fold(c) < 0x80) onto_ascii.push_back(c);
    // The ranges need not be sorted, as add() builds the set. 0x40 to 0x5B reaches one character
    // past each end of A-Z, 0x5B to 0x60 lies between the two cases and holds no letter, and 0x4B
    // and 0x73 each bring in one code point outside ASCII.
    std::vector<std::vector<Interval>> sets = {
        {{0x61, 0x7A}, {0x30, 0x39}},
        {{0x2E, 0x2E}, {0x25, 0x25}, {0x2B, 0x2D}, {0x5F, 0x5F}},
        {{0x00, 0x7F}},
        {{0x4B, 0x4B}},
        {{0x73, 0x73}},
        {{0x40, 0x5B}},
        {{0x5B, 0x60}},
        {{0x7F, 0x7F}},
    };
    for (std::uint32_t c = 0; c < 0x80; ++c) sets.push_back({{c, c}});
    for (const auto& ivs : sets) {
        CodePointSet s;
        for (auto iv : ivs) s.add(iv);
        const CodePointSet r = un::add_icase_code_points(s);
        // Indexed by fold value. The folds of ASCII members stay below 0x80, so a set with other
        // members must not be added to the list above.
        std::vector<bool> image(0x80, false);
        for (const auto& iv : s.intervals())
            for (std::uint32_t x = iv.first; x <= iv.last; ++x) image[un::fold(x)] = true;
        // Counts the members found among the listed code points; comparing it with the size of r
        // exposes extras without scanning all of Unicode for each set. For 0x4B the members are K,
        // k and U+212A, so 3 is expected.
        std::uint32_t expected = 0;
        for (std::uint32_t c : onto_ascii) {
            const bool member = image[un::fold(c)];
            expected += member;
            ASSERT_EQ(r.contains(c), member) << std::hex << ivs.front().first << " " << c;
        }
        EXPECT_EQ(r.size(), expected) << std::hex << ivs.front().first;  // nothing else
    }
}

}  // namespace
