// The processed syntax tree: paths and stages, parent slots, tail calls, scoped blocks, numbering,
// the walkers, and the errors of processing.
#include "syntax/process.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <pthread.h>
#include <thread>

#include "expression.hpp"
#include "test_support.hpp"

namespace {

using namespace qivra_core;
using ast::Node;
using ast::NodeKind;

// A refused expression comes back as text starting with `error`, so its case fails with the code
// and message in view instead of reading a root that is not there.
std::string tree(std::string_view text) {
    auto r = parse_expression(text);
    if (!r) return "error " + std::string(r.error().code()) + ": " + std::string(r.error().message());
    return std::string(r->root->dump());
}

struct TreeCase {
    const char* text;
    const char* dump;
};

// Neighbouring cases differ by one construct, so a changed dump points at one rule. A minus before
// a literal folds into the number, while `-(1)` keeps a `neg` node. `a[0]` is marked `const` and
// `a[b = 1]` is not. `$x[0]` alone holds a `pred`, but once `#$i` follows, the variable becomes a
// path step with a `filter`.
TEST(Process, PathsStagesAndBindings) {
    const TreeCase cases[] = {
        {"a", "(path a)"},
        {"a.b", "(path a b)"},
        {R"(a."b c")", "(path a `b c`)"},
        {"-1", "-1"},
        {"-(1)", "(neg (block 1))"},
        {"a[0]", "(path (a [filter const 0]))"},
        {"a[b = 1]", "(path (a [filter (= (path b) 1)]))"},
        {"a[[1,2]]", "(path (a [filter const (array 1 2)]))"},
        {"$x[0]", "($x [pred const 0])"},
        {"$x#$i", "(path ($x #$i {tuple}))"},
        {"$x[0]#$i", "(path ($x [filter const 0] [#$i] {tuple}))"},
        {"a#$i[0]", "(path (a #$i [filter const 0] {tuple}))"},
        {"a@$x.b", "(path (a @$x {tuple}) b)"},
        {"a^(b, >c)", "(path a (sort (< (path b)) (> (path c))))"},
        {"a{b: c}", "(path a {group ((path b) (path c))})"},
        {"$x{b: c}", "($x {group ((path b) (path c))})"},
        {"[1].a", "(path (array 1 {cons}) a)"},
        {"a.[b]", "(path a (array (path b) {cons}))"},
        {"[1]", "(array 1)"},
        {"a[]", "(path[] (a []) [])"},
        {"f(?, 1)", "(partial (path f) ? 1)"},
        {"f(1)", "(call (path f) 1)"},
        {"a ~> $f", "(~> (path a) $f)"},
        {"a ?? b", "(?? (path a) (path b))"},
        {"a ?: b", "(?: (path a) (path b))"},
        {"$x := 1", "(:= $x 1)"},
    };
    for (const TreeCase& c : cases) EXPECT_EQ(tree(c.text), c.dump) << c.text;
}

// A `%!n` reads the slot labelled `!n`. In `a.b.%.%` the first reference finds label 0 on b, and
// the second goes one step further back, to label 1 on a. In the last case b is bound with `@`, so
// it is passed over and the label lands on a.
TEST(Process, ParentSlots) {
    const TreeCase cases[] = {
        {"a.b.%", "(path a (b {slot 0 !0} {tuple}) %!0)"},
        {"a.b.%.%", "(path (a {slot 1 !1} {tuple}) (b {slot 0 !0} {tuple}) %!0 %!1)"},
        // Both references reach b and share its label.
        {"a.b.(%.x + %.y)",
         "(path a (b {slot 1 !0} {tuple}) (block (+ (path %!0 x {ancestry 0}) (path %!0 y {ancestry 1}) "
         "{ancestry 0 1}) {ancestry 0 1}))"},
        // A reference in a filter names the parent of the filtered step's items.
        {"a.b[%.c]", "(path a (b [filter (path %!0 c {ancestry 0})] {slot 0 !0} {ancestry 0} {tuple}))"},
        {"a@$x.b@$y.%", "(path (a @$x {slot 0 !0} {tuple}) (b @$y {tuple}) %!0)"},
    };
    for (const TreeCase& c : cases) EXPECT_EQ(tree(c.text), c.dump) << c.text;
}

// A call is wrapped in `thunk` when the lambda returns its result as it is; `1 + $f($n)` still has
// an addition to do, so the call stays plain. `block!` marks a block that itself binds a name or
// calls `$eval`. A binding inside a nested lambda belongs to the block in that lambda, as the last
// case shows.
TEST(Process, TailCallsAndScopedBlocks) {
    const TreeCase cases[] = {
        {"function($n){$n = 0 ? 0 : $f($n - 1)}", "(lambda ($n) (? (= $n 0) 0 (thunk (call $f (- $n 1)))))"},
        {"function($n){1 + $f($n)}", "(lambda ($n) (+ 1 (call $f $n)))"},
        {"function($n){($x := 1; $f($x))}", "(lambda ($n) (block! (:= $x 1) (thunk (call $f $x))))"},
        {"function($n){$f($n)[0]}", "(lambda ($n) (call $f $n [pred const 0]))"},
        {"function($n){$f($n)[]}", "(lambda ($n) (call $f $n []))"},
        {"function($n){$n ?: $f($n)}", "(lambda ($n) (?: $n (thunk (call $f $n))))"},
        // Filtered, grouped or kept results are not tail positions.
        {"function(){($f())[1]}", "(lambda () (block (call $f) [pred const 1]))"},
        {"function(){(true ? $f() : 0)[0]}", "(lambda () (block (? true (call $f) 0) [pred const 0]))"},
        {"($x := 1; $x)", "(block! (:= $x 1) $x)"},
        {"($f())", "(block (call $f))"},
        {"($f(); $eval(\"1\"))", "(block! (call $f) (call $eval \"1\"))"},
        {"(function(){($y := 1)})", "(block (lambda () (block! (:= $y 1))))"},
    };
    for (const TreeCase& c : cases) EXPECT_EQ(tree(c.text), c.dump) << c.text;
}

// The dump shows every kind of node and attribute that the cases above do not.
TEST(Process, DumpOfTheOtherNodesAndAttributes) {
    const TreeCase cases[] = {
        {"/ab+c/im", "/ab+c/im"},
        {R"("q\"\n" & null & true & false)", R"((& (& (& "q\"\n" null) true) false))"},
        {"`a-b`.`c`.`d1`", "(path `a-b` c d1)"},
        {"*.**", "(path * **)"},
        {"function($x, $y)<nn:n>{$x}", "(lambda ($x $y) <nn:n> $x)"},
        {R"(| a | {"b": 1}, ["c"] |)", R"((transform (path a) (object "b" 1) (array "c")))"},
        {R"(| a | {"b": 1} |)", R"((transform (path a) (object "b" 1)))"},
        {R"(/** @label "l" @message "m" @id "i" */ a)", R"((path (a {annotation label="l" message="m" id="i"})))"},
        {"$x ~> $f(?)", "(~> $x (partial $f ?))"},
    };
    for (const TreeCase& c : cases) EXPECT_EQ(tree(c.text), c.dump) << c.text;
    // The detailed dump adds each node's byte span, position in UTF-16 units and number.
    auto r = parse_expression("\"\xc3\xa9\" & a[0]");  // "é" & a[0]
    ASSERT_TRUE(r);
    // The é takes two bytes but one UTF-16 unit, so the string literal spans bytes 0 to 4 while
    // its position, counted just past the token, is 3. The ampersand ends at unit 5 and the name a
    // at unit 7. Ids follow the dump, parents before children.
    EXPECT_EQ(std::string(r->root->dump_detailed()),
              "(& @0-11 pos 5 id 0 (\"\xc3\xa9\" @0-4 pos 3 id 1) "
              "(path @7-11 pos 7 id 2 (a @7-11 pos 7 id 3 [filter const (0 @9-10 pos 9 id 4)])))");
}

struct ErrorCase {
    const char* text;
    const char* code;
    std::uint64_t position;
    const char* token;  // nullptr: not checked
};

TEST(Process, Errors) {
    // Positions are counted just past the offending token: `a.1` gives 3, and the second opening
    // brace of the double grouping gives 9. When a step cannot supply a parent, the error points
    // at that step and not at the `%`: `$x.%` gives 2 and names `variable`.
    const ErrorCase cases[] = {
        {"a.true", "S0213", 6, nullptr},
        {"a.1", "S0213", 3, nullptr},
        {"1 +", "S0207", 3, "(end)"},
        {"", "S0207", 0, "(end)"},
        {"a[0]@$x", "S0215", 5, nullptr},
        {"a^(b)@$x", "S0216", 6, nullptr},
        {R"(a{"k":1}{"j":2})", "S0210", 9, nullptr},
        {R"($x{"k":1}[0])", "S0209", 10, nullptr},
        {"%", "S0217", 1, "parent"},
        {"$x.%", "S0217", 2, "variable"},
        {"**.%", "S0217", 2, "descendant"},
    };
    for (const ErrorCase& c : cases) {
        auto r = parse_expression(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().code(), c.code) << c.text;
        EXPECT_EQ(r.error().position(), c.position) << c.text;
        if (c.token) {
            EXPECT_EQ(r.error().token(), Text(c.token)) << c.text;
        }
    }
    // The refused literal travels with the error as a JSON value of its own type, a boolean here
    // and a number in the next check.
    auto literal = parse_expression("a.true");
    EXPECT_EQ(*literal.error().detail("value"), json::Value(true));
    EXPECT_EQ(*parse_expression("a.1").error().detail("value"), json::Value(1));
}

TEST(Process, NumberingAndPositions) {
    // The emoji takes four bytes and two UTF-16 units, so the name ends at byte 10 but at unit 8.
    // Its id is 3 because the `&`, the literal and the enclosing path are numbered first.
    auto r = parse_expression("\"\xf0\x9f\x98\x80\" & a");  // "😀" & a
    ASSERT_TRUE(r);
    const Node& name = r->root->rhs().last_step();
    EXPECT_EQ(name.kind, NodeKind::Name);
    EXPECT_EQ(name.offset, 10u);
    EXPECT_EQ(name.position, 8u);
    EXPECT_EQ(name.id, 3u);
    EXPECT_EQ(r->root->id, 0u);
    auto negative = parse_expression("-1");
    EXPECT_EQ(negative->root->span, (ast::Span{0, 2}));
    EXPECT_EQ(negative->root->number, -1);
    EXPECT_EQ(parse_expression("a.b")->source, "a.b");
}

TEST(Process, ChildOrder) {
    // Payload children first, then filters, then group pairs.
    auto r = parse_expression("$f(1, 2)[3]{\"k\": 4}");
    ASSERT_TRUE(r);
    std::vector<std::string> seen;
    r->root->walk([&](const Node& n) { seen.push_back(std::string(n.dump())); });
    // The walk visits the root before its children, so the first entry is the dump of the whole
    // call and the rest are its descendants.
    EXPECT_EQ(seen.front(), std::string(r->root->dump()));
    EXPECT_EQ((std::vector<std::string>(seen.begin() + 1, seen.end())),
              (std::vector<std::string>{"$f", "1", "2", "3", "\"k\"", "4"}));
    auto cond = parse_expression("a ? b");
    int children = 0;
    cond->root->for_each_child([&](const Node&) { ++children; });
    EXPECT_EQ(children, 2);
    EXPECT_EQ(ast::type_name(NodeKind::Negate), "unary");
    EXPECT_EQ(ast::type_name(NodeKind::Placeholder), "operator");
    EXPECT_EQ(ast::type_name(NodeKind::Call), "function");
}

TEST(Process, WalkMutSkipsSharedDefinitions) {
    auto r = parse_expression("function($x){$x + 1}");
    ASSERT_TRUE(r);
    auto held = r->root->lambda;  // a function value would hold the definition like this
    int visited = 0;
    // While `held` is a second owner of the definition, the walk stops at the lambda node, since a
    // change to the body would show through the other owner.
    r->root->walk_mut([&](Node&) { ++visited; });
    EXPECT_EQ(visited, 1);
    // With the other owner gone the walk enters the body: the lambda, the `+`, `$x` and the
    // literal make four. The parameter list adds no node.
    held.reset();
    visited = 0;
    r->root->walk_mut([&](Node&) { ++visited; });
    EXPECT_EQ(visited, 4);
}

using qivra_core::test::on_small_stack;

TEST(Process, DeepExpressionsOnASmallStack) {
    on_small_stack([] {
        std::string text = std::string(999, '(') + "1" + std::string(999, ')');
        auto r = parse_expression(text);
        ASSERT_TRUE(r) << r.error().message();
        std::size_t nodes = 0;
        r->root->walk([&](const Node&) { ++nodes; });
        EXPECT_EQ(nodes, 1000u);
        std::string paths = "a";
        // Each round wraps the text so far in a block and adds a filtered step, so the nesting
        // runs through blocks and paths alike.
        for (int i = 0; i < 400; ++i) paths = "(" + paths + ").b[c]";
        EXPECT_TRUE(parse_expression(paths));
    });
}

TEST(Process, APollStopsTheCompileInAnyPass) {
    // A poll that fails at its k-th check: the parser, the processing and the final walk each step
    // it, so as k grows the compile stops in each of them in turn, and then completes.
    struct Stop {
        int checks = 0;
        int at = 0;
    };
    std::string text = "[";
    for (int i = 0; i < 20'000; ++i) text += "a.b, ";
    text += "1]";
    bool completed = false;
    for (int at = 1; at < 100 && !completed; ++at) {
        Stop stop{0, at};
        value::Poll poll;
        poll.context = &stop;
        poll.check = [](void* c) -> std::optional<Error> {
            Stop& s = *static_cast<Stop*>(c);
            // The test is for equality, so the poll fails once per compile. A pass that dropped
            // that error would carry on to success, and the lower bound on `at` below would then
            // catch it.
            if (++s.checks == s.at) return Error("D1012");
            return std::nullopt;
        };
        auto r = parse_expression(text, &poll);
        if (r) {
            // A compile completes once `at` is greater than the number of checks it makes. 200,000
            // steps at one check per 4096 give about 48 checks, so the first success comes shortly
            // after 45 and well before the loop's limit of 100.
            completed = true;
            // One check every 4096 steps of the three passes, which take some 200,000 steps
            // together (80,000 symbols, then 60,000 nodes made and 60,000 walked).
            EXPECT_GT(at, 45);
            EXPECT_EQ(r->root->children.size(), 20'001u);
        } else {
            EXPECT_EQ(r.error().code(), "D1012");
        }
    }
    EXPECT_TRUE(completed);
}

TEST(Process, OneTreeReadByManyThreads) {
    auto r = parse_expression("a.b[c > 1].{\"x\": $sum(d.e), \"y\": f ? g : h}");
    ASSERT_TRUE(r);
    const ast::Ast& tree = *r;
    std::vector<std::thread> threads;
    std::atomic<int> total{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                int n = 0;
                tree.root->walk([&](const Node&) { ++n; });
                total += n;
            }
        });
    for (auto& t : threads) t.join();
    // The 1600 walks add the same node count when all threads see the same tree, so the total must
    // divide by 1600.
    EXPECT_EQ(total % (8 * 200), 0);
}

}  // namespace
