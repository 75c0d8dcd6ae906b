// The IR walker, the reversal of sequences inside lookbehinds, and deep copies.
#include <gtest/gtest.h>

#include "ir_dump.hpp"

namespace ir = qivra_regex::ir;
using regex_test::dump;

namespace {

// Returns a string, so it can't use the ASSERT macros, which need a void function; after a failed
// parse it returns early by hand.
std::string reversed(std::string_view pattern, std::string_view flags = "") {
    auto r = regex_test::parse(pattern, flags);
    EXPECT_TRUE(r);
    if (!r) return "";
    // Compares the parser's flag with a plain text search. This holds only while the patterns
    // passed in use these openers as syntax, not escaped or inside a class.
    EXPECT_EQ(r->saw_lookbehind,
              pattern.find("(?<=") != std::string_view::npos || pattern.find("(?<!") != std::string_view::npos);
    ir::reverse_lookbehind_cats(r->root);
    return dump(r->root.as<ir::Cat>().nodes[0]);
}

// The nearest enclosing lookaround decides the order: a lookahead inside a lookbehind keeps its
// sequence, and a lookbehind inside a lookahead reverses its own.
TEST(Ir, ReverseCatsInsideLookbehindsOnly) {
    EXPECT_EQ(reversed("(?<=ab)"), "Lookbehind(Cat[b, a])");
    EXPECT_EQ(reversed("(?=ab)"), "Lookahead(Cat[a, b])");
    EXPECT_EQ(reversed("(?<=x(?=ab))"), "Lookbehind(Cat[Lookahead(Cat[a, b]), x])");
    EXPECT_EQ(reversed("(?=x(?<=ab))"), "Lookahead(Cat[x, Lookbehind(Cat[b, a])])");
    // Every sequence is turned at its own level, so the loop moves before `a`, and bc and de
    // become cb and ed. The order of the alternatives, which sets their priority, stays.
    EXPECT_EQ(reversed("(?<!a(bc|de)*)f"),
              "Cat[NegLookbehind(Cat[Loop(Group(Alt(Cat[c, b], Cat[e, d]),0),{0,},g0..1), a],g0..1), f]");
    // Only Cat nodes are turned: the w moves to the front, but the string xy keeps its spelling.
    EXPECT_EQ(reversed("(?<=[\\q{xy|z}]w)", "v"), "Lookbehind(Cat[w, Strings[xy,z]])");
    EXPECT_EQ(reversed("(?<=a|bc)"), "Lookbehind(Alt(a, Cat[c, b]))");
}

TEST(Ir, WalkerOrderAndLookbehindFlag) {
    auto r = regex_test::parse("a(?<=b(?=c))", "");
    ASSERT_TRUE(r);
    std::string pre, post;
    // A lookaround is reported with the flag of its surroundings and its contents with its own. So
    // the lookbehind is E-, the b in it b+, the lookahead in it E+, and c is c- again.
    ir::MutWalker pre_walk{[&](ir::Node& n, bool lb) {
                               pre += n.is<ir::Char>() ? dump(n) : std::string("E");
                               pre += lb ? "+" : "-";
                           },
                           false};
    pre_walk.process(r->root);
    EXPECT_EQ(pre, "E-E-a-E-E+b+E+c-E-");  // the last E is the Goal
    ir::MutWalker post_walk{[&](ir::Node& n, bool lb) {
                                if (n.is<ir::Char>()) post += dump(n) + (lb ? "+" : "-");
                            },
                            true};
    post_walk.process(r->root);
    EXPECT_EQ(post, "a-b+c-");
}

// Replacing the loop by its body and then finding z instead of a shows that the walker goes on
// into the new node, not into the children of the old one.
TEST(Ir, PreorderCallbackMayReplaceTheNode) {
    auto r = regex_test::parse("(?:ab)*c", "");
    ASSERT_TRUE(r);
    ir::MutWalker walker{[](ir::Node& n, bool) {
                             // The source lives inside the node being assigned, so the assignment
                             // must take the value before it gives up the old contents.
                             if (n.is<ir::Loop>()) n = std::move(*n.as<ir::Loop>().loopee);
                             else if (n.is<ir::Char>() && n.as<ir::Char>().c == 'a') n = ir::Char{'z'};
                         },
                         false};
    walker.process(r->root);
    EXPECT_EQ(dump(r->root), "Cat[Cat[Cat[z, b], c], Goal]");
}

// Builds from the inside out: after n rounds the x lies n levels below the root.
ir::Node nested_loops(ir::Arena& arena, std::size_t levels) {
    ir::Node n = ir::Char{'x'};
    for (std::size_t i = 0; i < levels; ++i) n = ir::Loop{ir::box(arena, std::move(n)), {0, std::nullopt, true}, {}};
    return n;
}

TEST(Ir, TryDuplicate) {
    // The deepest node 100 levels below is copied; 101 is refused.
    ir::Arena arena;
    auto copy = nested_loops(arena, 100).try_duplicate(arena);
    ASSERT_TRUE(copy);
    EXPECT_EQ(dump(*copy), dump(nested_loops(arena, 100)));
    EXPECT_FALSE(nested_loops(arena, 101).try_duplicate(arena));

    auto r = regex_test::parse("a[^b-d]\\b(?!x)(?:y|\\1)+.$", "m");
    ASSERT_TRUE(r);
    // The copy is made in the arena of the parsed tree, so both belong to the same one.
    auto dup = r->root.try_duplicate(r->arena);
    ASSERT_TRUE(dup);
    EXPECT_EQ(dump(*dup), dump(r->root));

    auto la = regex_test::parse("(?<!x)", "");
    auto la_copy = la->root.try_duplicate(la->arena);
    ASSERT_TRUE(la_copy);
    EXPECT_EQ(dump(*la_copy), "Cat[NegLookbehind(x), Goal]");

    // Class strings and capture groups make the whole copy fail, however deep they sit; callers
    // must be ready to go on without a copy. The v flag is needed for \q.
    for (const char* refused : {"a[\\q{bc}]", "(a)", "(?=(a))", "(?:(a))*"}) {
        auto p = regex_test::parse(refused, "v");
        ASSERT_TRUE(p) << refused;
        EXPECT_FALSE(p->root.try_duplicate(p->arena)) << refused;
    }
}

// No nodes give Empty and one node is returned without a wrapper. More alternatives nest to the
// right, which keeps the first one outermost.
TEST(Ir, MakeCatAndMakeAlt) {
    using qivra_regex::parse::make_alt;
    using qivra_regex::parse::make_cat;
    ir::Arena arena;
    std::vector<ir::Node> none;
    EXPECT_EQ(dump(make_cat(arena, std::move(none))), "Empty");
    std::vector<ir::Node> none2;
    EXPECT_EQ(dump(make_alt(arena, std::move(none2))), "Empty");
    std::vector<ir::Node> one;
    one.push_back(ir::Char{'a'});
    EXPECT_EQ(dump(make_alt(arena, std::move(one))), "a");
    std::vector<ir::Node> three;
    for (char c : {'a', 'b', 'c'}) three.push_back(ir::Char{static_cast<std::uint32_t>(c)});
    EXPECT_EQ(dump(make_alt(arena, std::move(three))), "Alt(a, Alt(b, c))");
}

}  // namespace
