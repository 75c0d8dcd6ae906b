// Paths, predicates, order-by and group-by beyond the case tables: the shortcuts give the results
// of the full evaluation, tracers see predicates as documented, inputs are never changed, and the
// merge sort keeps its contract.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "eval/sort.hpp"
#include "expression.hpp"
#include "json/json_reader.hpp"
#include "run.hpp"
#include "value/document.hpp"

namespace {

using namespace qivra_core;

// A tracer that records the predicate hooks and ignores everything else.
class Recorder final : public audit::QuietTracer {
public:
    std::string filters;  // "b" begin, "i<position><+|->" each item, "e" end
    std::size_t nodes = 0;

    void enter(const ast::Node&, const value::Inspect&) override { ++nodes; }
    void filter_begin(const ast::Node&) override { filters += "b"; }
    void filter_item(const ast::Node&, std::size_t position, const value::Inspect&, bool selected) override {
        filters += "i" + std::to_string(position) + (selected ? "+" : "-");
    }
    void filter_end(const ast::Node&) override { filters += "e"; }
};

// The outcome of an evaluation as text: the result's JSON, "undefined", or the error's record.
std::string outcome(const Expression& e, const value::Value& input, const Bindings& bindings, const Options& options,
                    audit::Tracer* tracer) {
    detail::Run run(e.ast(), options, Rc<value::Shared>(), tracer);
    Result<value::Value> r = run.evaluate(input, bindings);
    if (!r) return "error " + std::string(r.error().code()) + " " + std::string(r.error().debug());
    std::optional<json::Value> j = value::to_json(*r);
    return j ? std::string(json::compact(*j)) : "undefined";
}

json::Value read_cases(const char* name) {
    std::ifstream in(std::string(QIVRA_TEST_DATA) + "/../cases/" + name);
    std::stringstream text;
    text << in.rdbuf();
    auto cases = json::parse(text.str());
    EXPECT_TRUE(cases) << name;
    return cases ? *cases : json::Value(json::Array());
}

// With a tracer attached no shortcut is taken (plain field paths, literals, constant subtrees and
// predicates, objects with literal keys, bare string keys), so every case of the tables must come
// out the same both ways.
TEST(Paths, ShortcutsMatchTheFullEvaluation) {
    for (const char* file :
         {"paths.json", "predicates.json", "sort.json", "constructors.json", "wildcards.json", "constants.json"}) {
        const json::Value cases = read_cases(file);
        ASSERT_TRUE(cases.is_array());
        for (const json::Value& c : cases.as_array()) {
            const json::Object& o = c.as_object();
            const std::string_view expr = o.find("expr")->as_string();
            auto compiled = Expression::compile(expr);
            if (!compiled) continue;
            Bindings bindings;
            if (const json::Value* b = o.find("bindings"))
                for (const auto& e : b->as_object()) bindings.value(e.key, e.value);
            Options options;
            if (const json::Value* opts = o.find("options")) {
                if (const json::Value* m = opts->as_object().find("max_array_length"))
                    options.max_array_length = static_cast<std::size_t>(m->to_double());
                if (const json::Value* s = opts->as_object().find("seed"))
                    options.seed = static_cast<std::uint64_t>(s->to_double());
            }
            const json::Value* in = o.find("input");
            const value::Value input = in ? value::Value::from_json(*in) : value::Value();
            Recorder tracer;
            EXPECT_EQ(outcome(*compiled, input, bindings, options, nullptr),
                      outcome(*compiled, input, bindings, options, &tracer))
                << file << ": " << expr;
        }
    }
}

TEST(Paths, TracerSeesEveryItemOfEvaluatedPredicates) {
    struct Case {
        const char* expr;
        const char* filters;
        const char* result;
    };
    const Case cases[] = {
        // A constant predicate is evaluated once per item when traced.
        {"[1, 2, 3][true]", "bi0+i1+i2+e", "[1,2,3]"},
        {"[1, 2, 3][[2, 0]]", "bi0+i1-i2+e", "[1,3]"},
        {"[1, 2, 3][$ > 1]", "bi0-i1+i2+e", "[2,3]"},
        // A number literal is an index: never evaluated, never reported.
        {"[1, 2, 3][1]", "", "2"},
        {"[1, 2, 3][-1][0]", "", "3"},
        // The end is reported also when a predicate fails.
        {"[1, 2][$ > 1 ? $nothing() : false]", "bi0-e", "error T1006"},
    };
    for (const Case& c : cases) {
        auto compiled = Expression::compile(c.expr);
        ASSERT_TRUE(compiled) << c.expr;
        Recorder tracer;
        const std::string out = outcome(*compiled, value::Value(), Bindings(), Options(), &tracer);
        EXPECT_EQ(out.substr(0, std::string_view(c.result).size()), c.result) << c.expr;
        EXPECT_EQ(tracer.filters, c.filters) << c.expr;
    }
}

// Sums the flags of every array in a value: input arrays carry none.
unsigned flags_in(const value::Value& v) {
    unsigned sum = 0;
    if (v.is_array()) {
        sum += v.as_array().flags;
        for (const value::Value& item : v.as_array().items()) sum += flags_in(item);
    } else if (v.is_object()) {
        for (const auto& e : v.as_object().borrow()) sum += flags_in(e.value);
    }
    return sum;
}

// Documents are cached and evaluated again and again: no evaluation may change them.
TEST(Paths, EvaluationsLeaveTheirInputUnchanged) {
    auto doc = document::Document::parse(
        R"({"a": [{"b": [1], "k": "x"}, {"b": [[2, 3]], "k": "y"}, {"b": 4, "k": "x"}], "c": [5], "d": {"e": [6]}})");
    ASSERT_TRUE(doc);
    const value::Value& root = (*doc)->root;
    const std::string before = std::string(json::compact(*value::to_json(root)));
    const char* const exprs[] = {
        "a.b[]",
        "c[]",
        "d.e[]",
        "a[0].b[]",
        "a.b",
        "a#$i.b",
        "a[[0, 0]]#$i",
        "a[[0, 0]]#$i.$i",
        "a^(>k)#$i",
        "a{k: b}",
        "a#$i{k: $i}",
        "a@$o.b.%",
        "*",
        "**",
        "a.[b]",
        "a.[b][]",
        "$.a[k = \"x\"][]",
    };
    for (const char* expr : exprs) {
        auto compiled = Expression::compile(expr);
        ASSERT_TRUE(compiled) << expr;
        const std::string first = outcome(*compiled, root, Bindings(), Options(), nullptr);
        const std::string second = outcome(*compiled, root, Bindings(), Options(), nullptr);
        EXPECT_EQ(first, second) << expr;
        EXPECT_EQ(std::string(json::compact(*value::to_json(root))), before) << expr;
        EXPECT_EQ(flags_in(root), 0u) << expr;
    }
}

TEST(MergeSort, StableWithTheDocumentedComparisons) {
    struct Item {
        int key;
        char name;
    };
    Vec<Item> items = {{2, 'a'}, {1, 'b'}, {2, 'c'}, {0, 'd'}, {1, 'e'}};
    std::string seen;
    auto sorted = eval::merge_sort(std::move(items), [&](const Item& l, const Item& r) -> Result<bool> {
        seen += l.name;
        seen += r.name;
        seen += ' ';
        return l.key > r.key;
    });
    ASSERT_TRUE(sorted);
    std::string order;
    for (const Item& i : *sorted) order += i.name;
    EXPECT_EQ(order, "dbeac");
    // Halves of floor(n / 2): [a b] and [c [d e]], merged left element first.
    EXPECT_EQ(seen, "ab de cd ce bd be ae ac ");

    // "Left goes after right" for every pair fixes the order all the same.
    Vec<int> three = {3, 1, 2};
    auto always = eval::merge_sort(std::move(three), [](int, int) -> Result<bool> { return true; });
    ASSERT_TRUE(always);
    EXPECT_EQ(*always, (Vec<int>{2, 1, 3}));
}

TEST(MergeSort, FirstErrorEndsTheSort) {
    Vec<int> values = {5, 4, 3, 2, 1, 0};
    int calls = 0;
    auto sorted = eval::merge_sort(std::move(values), [&](int l, int r) -> Result<bool> {
        ++calls;
        if (l == 3 || r == 3) return std::unexpected(Error("T2008"));
        return l > r;
    });
    ASSERT_FALSE(sorted);
    EXPECT_EQ(sorted.error().code(), "T2008");
    // [5 4 3] splits into [5] and [4 3], so 4 with 3 is the first comparison, and the last.
    EXPECT_EQ(calls, 1);

    Vec<int> short_list = {7};
    auto one = eval::merge_sort(std::move(short_list),
                                [](int, int) -> Result<bool> { return std::unexpected(Error("T2008")); });
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, Vec<int>{7});
}

}  // namespace
