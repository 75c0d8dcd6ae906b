// Audited evaluation: the collector's tree at each level, capture, snippets, the record's JSON form,
// hashes, the timestamp and the explanation.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "audit/collector.hpp"
#include "audit/explain.hpp"
#include "audit/snippet.hpp"
#include "base/utf.hpp"
#include "expression.hpp"
#include "json/json_reader.hpp"
#include "run.hpp"
#include "test_support.hpp"
#include "value/capture.hpp"
#include "value/output.hpp"

namespace {

using namespace qivra_core;
using audit::AuditLevel;

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

std::string text_of(const json::Value& v) {
    Text t;
    json::write(t, v, false);
    return std::string(t);
}

struct Audit {
    Expression::Audited run;
    json::Value record;
    audit::explain::Explanation explanation;
    std::string text;

    const json::Value& root() const { return *record.as_object().find("root"); }
    const json::Value& header() const { return *record.as_object().find("header"); }
};

Audit audited(std::string_view expr, std::optional<std::string_view> input, AuditLevel level = AuditLevel::Decisions,
              audit::CaptureLimits limits = {}, Options options = {}) {
    auto compiled = Expression::compile(expr);
    EXPECT_TRUE(compiled.has_value()) << expr;
    std::shared_ptr<const json::Value> in;
    if (input) in = std::make_shared<const json::Value>(parse(*input));
    if (!options.now) options.now = 1700000000000;
    Audit a{compiled->evaluate_audited(in, Bindings(), options, level, limits), {}, {}, {}};
    a.record = audit::to_json(a.run.audit);
    a.explanation = audit::explain::explain(a.run.audit);
    a.text = std::string(audit::explain::to_text(a.explanation));
    return a;
}

// The value at a path of keys and indexes, as compact text ("absent" when missing).
std::string at(const json::Value& v, std::initializer_list<std::variant<const char*, int>> path) {
    const json::Value* p = &v;
    for (const auto& step : path) {
        if (std::holds_alternative<const char*>(step)) {
            if (!p->is_object()) return "absent";
            p = p->as_object().find(std::get<const char*>(step));
        } else {
            const auto i = static_cast<std::size_t>(std::get<int>(step));
            if (!p->is_array() || i >= p->as_array().size()) return "absent";
            p = &p->as_array()[i];
        }
        if (!p) return "absent";
    }
    return text_of(*p);
}

TEST(Audit, ComparisonRecordHeaderAndExplanation) {
    Audit a = audited("a = 1", R"({"a": 1})");
    EXPECT_EQ(text_of(a.root()),
              R"({"node":0,"kind":"binary","op":"=","span":{"start":0,"end":5},"source":"a = 1","output":true,)"
              R"("outcome":"true","operands":[1,1]})");
    EXPECT_EQ(at(a.header(), {"engine"}), R"("qivra-core 0.19.0")");
    EXPECT_EQ(at(a.header(), {"expressionHash"}), R"("38c2b90a1ce5cbd0")");
    EXPECT_EQ(at(a.header(), {"inputHash"}), R"("9c3e82dd6fcae8b1")");
    EXPECT_EQ(at(a.header(), {"timestamp"}), R"("2023-11-14T22:13:20.000Z")");
    EXPECT_EQ(at(a.header(), {"level"}), R"("decisions")");
    EXPECT_EQ(at(a.header(), {"result"}), "true");
    EXPECT_EQ(at(a.record, {"nodeCount"}), "1");
    EXPECT_EQ(at(a.record, {"truncated"}), "false");
    EXPECT_EQ(a.text, "result: true\n\xE2\x9C\x94 a = 1 \xE2\x86\x92 true (1 = 1)\n");
    // Keys in their order.
    std::string keys;
    for (const auto& e : a.header().as_object()) keys += std::string(e.key) + ",";
    EXPECT_EQ(keys, "engine,expressionHash,inputHash,timestamp,durationMs,level,result,");
}

TEST(Audit, Hashes) {
    EXPECT_EQ(audit::input_hash(nullptr), "cbf29ce484222325");
    EXPECT_EQ(audit::fnv1a_hex("items[price > 10]"), "0af058bbd31a1013");
    const json::Value one_float = parse(R"({"a": 1.0})");
    EXPECT_EQ(audit::input_hash(&one_float), "9c3e82dd6fcae8b1");
    const json::Value big = parse(R"({"a": 1e21})");
    EXPECT_EQ(audit::input_hash(&big), "751117602f107e3e");
    EXPECT_EQ(audit::fnv1a_hex(R"({"a":1e+21})"), "751117602f107e3e");
}

TEST(Audit, TheInputHashIsOverTheWholeTextWrittenAPieceAtATime) {
    // Strings longer than a piece, with escapes across the cuts, long keys and nesting: the hash is
    // that of the compact text written at once.
    std::string text = "{\"" + std::string(70000, 'k') + "\": [\"";
    for (int i = 0; i < 30000; ++i) text += "ab\\\"\\n\\u0001é";
    text += "\", 1.5, -0, 1e21, null, true, {}, [], [[{\"x\": \"y\"}]]], \"z\": \"\"}";
    const json::Value input = parse(text);
    Text whole;
    json::write(whole, input, false);
    ASSERT_GT(whole.size(), std::size_t{200000});
    EXPECT_EQ(audit::input_hash(&input), audit::fnv1a_hex(whole));
    value::Poll none;
    EXPECT_EQ(*audit::input_hash(&input, &none), audit::fnv1a_hex(whole));

    // A poll that stops ends the hashing with its error, after a piece or so.
    struct Counted {
        int checks = 0;
    } counted;
    value::Poll stopping;
    stopping.context = &counted;
    stopping.check = [](void* c) -> std::optional<Error> {
        ++static_cast<Counted*>(c)->checks;
        return Error("D1012");
    };
    auto stopped = audit::input_hash(&input, &stopping);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code(), "D1012");
    EXPECT_EQ(counted.checks, 1);
}

TEST(Audit, Timestamps) {
    EXPECT_EQ(audit::utc_timestamp(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(audit::utc_timestamp(1700000000000), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(audit::utc_timestamp(253402300800000), "10000-01-01T00:00:00.000Z");
    EXPECT_EQ(audit::utc_timestamp(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(audit::utc_timestamp(951782400000), "2000-02-29T00:00:00.000Z");
    EXPECT_EQ(audit::utc_timestamp(std::numeric_limits<double>::infinity()), "");
}

TEST(Audit, AnnotationsAndMessages) {
    const char* expr = R"(/** @label "cheap" @message "too cheap" @id "c1" */ price > 10)";
    Audit low = audited(expr, R"({"price": 5})");
    EXPECT_EQ(at(low.root(), {"span"}), R"({"start":52,"end":62})");
    EXPECT_EQ(at(low.root(), {"checkId"}), R"("c1")");
    EXPECT_EQ(low.text,
              "result: false\n\xE2\x9C\x98 cheap \xE2\x80\x94 price > 10 \xE2\x86\x92 false (5 > 10)\n    too cheap\n");
    Audit high = audited(expr, R"({"price": 15})");
    EXPECT_EQ(high.text, "result: true\n\xE2\x9C\x94 cheap \xE2\x80\x94 price > 10 \xE2\x86\x92 true (15 > 10)\n");
    Audit missing = audited("x = 1", "{}");
    EXPECT_EQ(at(missing.root(), {"operands"}), "[null,1]");
    EXPECT_EQ(missing.explanation.lines.at(0).text, "x = 1 \xE2\x86\x92 false (undefined = 1)");
}

TEST(Audit, AndOrExplainOnlyDecidingSides) {
    Audit a = audited("a > 1 and b > 1", R"({"a": 5, "b": 0})");
    EXPECT_EQ(at(a.root(), {"children", 0, "node"}), "1");
    EXPECT_EQ(at(a.root(), {"children", 1, "node"}), "5");
    ASSERT_EQ(a.explanation.lines.size(), 1u);
    EXPECT_EQ(a.explanation.lines[0].text, "b > 1 \xE2\x86\x92 false (0 > 1)");
    EXPECT_EQ(a.explanation.lines[0].node, 5u);
    Audit in = audited(R"("a" in ["a"])", std::nullopt);
    EXPECT_EQ(at(in.root(), {"operands"}), R"(["a",["a"]])");
    EXPECT_EQ(in.explanation.lines.at(0).text, "\"a\" in [\"a\"] \xE2\x86\x92 true (\"a\" in [\"a\"])");
    Audit skipped = audited("true or x", std::nullopt);
    EXPECT_EQ(at(skipped.root(), {"shortCircuited"}), "true");
    EXPECT_EQ(
        at(skipped.root(), {"children"}),
        R"([{"node":1,"kind":"value","span":{"start":0,"end":4},"source":"true","output":true,"outcome":"true"}])");
    EXPECT_TRUE(skipped.explanation.lines.empty());
}

TEST(Audit, FilterRecords) {
    const char* input = R"({"items": [{"price": 5}, {"price": 7}, {"price": 15}]})";
    Audit a = audited("items[price > 10]", input);
    EXPECT_EQ(at(a.root(), {"filters"}),
              R"([{"node":2,"source":"price > 10","tested":3,"passed":1,"rejected":[{"price":5},{"price":7}]}])");
    EXPECT_EQ(at(a.root(), {"children"}), "absent");
    ASSERT_EQ(a.explanation.lines.size(), 1u);
    EXPECT_FALSE(a.explanation.lines[0].passed.has_value());
    EXPECT_EQ(a.explanation.lines[0].text, R"([price > 10]: 1 of 3 items passed; rejected: {"price":5}, {"price":7})");
    Audit full = audited("items[price > 10]", input, AuditLevel::Full);
    int twos = 0;
    std::function<void(const json::Value&)> count = [&](const json::Value& n) {
        if (at(n, {"node"}) == "2") ++twos;
        if (const json::Value* c = n.as_object().find("children"))
            for (const json::Value& x : c->as_array()) count(x);
    };
    count(full.root());
    EXPECT_EQ(twos, 3);
    audit::CaptureLimits one;
    one.max_rejected = 1;
    Audit capped = audited("items[price > 10]", input, AuditLevel::Decisions, one);
    EXPECT_EQ(at(capped.root(), {"filters", 0, "rejected"}), R"([{"price":5}])");
}

TEST(Audit, BranchesBindingsAndNumberTexts) {
    Audit none = audited("false ? 1", std::nullopt);
    EXPECT_EQ(at(none.root(), {"branch"}), R"("none")");
    EXPECT_EQ(none.text, "result: undefined\n\xE2\x80\xA2 false ? 1 \xE2\x86\x92 undefined [no branch]\n");
    EXPECT_EQ(at(none.header(), {"result"}), "absent");
    Audit bind = audited("$x := 5", std::nullopt);
    EXPECT_EQ(at(bind.root(), {"binding"}), R"("$x")");
    EXPECT_EQ(bind.explanation.lines.at(0).text, "$x := 5 = 5");
    EXPECT_EQ(audited("$x := 1e16", std::nullopt).explanation.lines.at(0).text, "$x := 1e16 = 1e16");
    EXPECT_EQ(audited("$x := 9007199254740992", std::nullopt).explanation.lines.at(0).text,
              "$x := 9007199254740992 = 9007199254740992.0");
}

TEST(Audit, Errors) {
    Audit a = audited(R"(1 + (2 + "x"))", std::nullopt);
    ASSERT_FALSE(a.run.result.has_value());
    const std::string code(a.run.result.error().code());
    const std::string message(a.run.result.error().message());
    json::Object want;
    want.insert(Text("code"), json::Value(code));
    want.insert(Text("message"), json::Value(message));
    EXPECT_EQ(at(a.header(), {"error"}), text_of(json::Value(std::move(want))));
    EXPECT_EQ(at(a.header(), {"result"}), "absent");
    EXPECT_EQ(a.text, "result: error " + code + ": " + message + "\n\xE2\x80\xA2 1 + (2 + \"x\") \xE2\x86\x92 error " +
                          code + ": " + message + "\n  \xE2\x80\xA2 (2 + \"x\") \xE2\x86\x92 error " + code + ": " +
                          message + "\n    \xE2\x80\xA2 2 + \"x\" \xE2\x86\x92 error " + code + ": " + message + "\n");
    EXPECT_EQ(at(a.root(), {"outcome"}), R"("error")");
    Options small;
    small.max_result_size = 6;
    Audit big = audited("[1, 2, 3]", std::nullopt, AuditLevel::Decisions, {}, small);
    ASSERT_FALSE(big.run.result.has_value());
    EXPECT_EQ(big.run.result.error().code(), "U1001");
    EXPECT_EQ(big.run.result.error().message(), "The result would exceed the size limit of 6 bytes");
    EXPECT_EQ(at(big.root(), {"outcome"}), R"("value")");
}

TEST(Audit, LevelsAndNodeLimit) {
    Audit off = audited("a = 1", R"({"a": 1})", AuditLevel::Off);
    EXPECT_EQ(off.text, "result: true\n");
    EXPECT_EQ(at(off.record, {"root"}), "absent");
    EXPECT_EQ(at(off.record, {"nodeCount"}), "0");
    EXPECT_EQ(at(off.header(), {"result"}), "true");
    audit::CaptureLimits none;
    none.max_nodes = 0;
    Audit lone = audited("a = 1", R"({"a": 1})", AuditLevel::Full, none);
    EXPECT_EQ(at(lone.root(), {"children"}), "absent");
    EXPECT_EQ(at(lone.record, {"nodeCount"}), "1");
    EXPECT_EQ(at(lone.record, {"truncated"}), "true");
    audit::CaptureLimits three;
    three.max_nodes = 3;
    Audit cut = audited("a.b = 1", R"({"a": {"b": 1}})", AuditLevel::Full, three);
    EXPECT_EQ(at(cut.root(), {"children", 0, "node"}), "2");
    EXPECT_EQ(at(cut.root(), {"children", 1, "node"}), "3");
    EXPECT_EQ(at(cut.root(), {"children", 2}), "absent");
    EXPECT_EQ(at(cut.record, {"nodeCount"}), "3");
    EXPECT_EQ(at(cut.record, {"truncated"}), "true");
    Audit full = audited("a = 1", R"({"a": 1})", AuditLevel::Full);
    EXPECT_EQ(at(full.root(), {"input"}), R"({"a":1})");
    EXPECT_EQ(at(full.root(), {"children", 0, "kind"}), R"("path")");
    EXPECT_EQ(at(full.root(), {"children", 0, "children", 0, "op"}), R"("a")");
}

TEST(Audit, CapturedValues) {
    Audit all = audited("$", "[0,1,2,3,4,5,6,7,8,9,10,11]");
    EXPECT_EQ(at(all.header(), {"result"}), R"([0,1,2,3,4,5,6,7,8,9,"… 2 more"])");
    EXPECT_EQ(all.explanation.result, R"([0,1,2,3,4,5,6,7,8,9,"… 2 more"])");
    std::string e201;
    for (int i = 0; i < 201; ++i) e201 += "\xC3\xA9";
    Audit s = audited("s", "{\"s\": \"" + e201 + "\"}", AuditLevel::Full);
    EXPECT_EQ(at(s.root(), {"output"}), "\"" + e201.substr(0, 400) + "\xE2\x80\xA6\"");

    using test::arr;
    using test::obj;
    audit::CaptureLimits l;
    l.max_items = 1;
    EXPECT_EQ(text_of(*value::capture(obj({{"a", value::Value::number(1.0)}, {"b", value::Value::number(2.0)}}), l)),
              R"({"a":1,"…":"1 more"})");
    EXPECT_EQ(text_of(*value::capture(arr({value::Value(), value::Value::number(1.0)}), audit::CaptureLimits{})),
              "[null,1]");
    EXPECT_FALSE(value::capture(value::Value(), l).has_value());
    EXPECT_EQ(text_of(*value::capture(obj({{"u", value::Value()}, {"b", value::Value::number(2.0)}}), l)),
              R"({"…":"1 more"})");
    audit::CaptureLimits flat;
    flat.max_depth = 0;
    EXPECT_EQ(text_of(*value::capture(arr({value::Value::number(1.0)}), flat)), R"("…")");
    EXPECT_EQ(text_of(*value::capture(value::Value::number(3.0), flat)), "3");
    EXPECT_EQ(text_of(*value::capture(value::Value::number(0.5), flat)), "0.5");
    EXPECT_EQ(text_of(*value::capture(value::Value::number(9007199254740992.0), flat)), "9007199254740992");
    EXPECT_EQ(value::capture(value::Value::number(9007199254740992.0), flat)->kind(), json::Kind::Float);
    EXPECT_EQ(text_of(*value::capture(test::function_value(), flat)), R"("<function>")");
    EXPECT_EQ(text_of(*value::capture(test::nested_arrays(5, value::Value::number(1.0)), audit::CaptureLimits{})),
              R"([[[["…"]]]])");
    // Long keys are cut like strings; a cut key that repeats an earlier one is left out.
    audit::CaptureLimits keys;
    keys.max_string = 2;
    EXPECT_EQ(text_of(*value::capture(obj({{"abc", value::Value::number(1.0)},
                                           {"abd", value::Value::number(2.0)},
                                           {"x", value::Value::number(3.0)}}),
                                      keys)),
              R"({"ab…":1,"x":3})");
}

TEST(Audit, Snippets) {
    EXPECT_EQ(audit::snippet("$a  +\n/* note */ $b", 0, 19, 200), "$a + $b");
    EXPECT_EQ(audit::snippet("a/*x*/b", 0, 7, 200), "ab");
    EXPECT_EQ(audit::snippet("a /* open", 0, 9, 200), "a");
    EXPECT_EQ(audit::snippet("price > 10", 0, 10, 5), "price\xE2\x80\xA6");
    EXPECT_EQ(audit::snippet("\xC3\xA9x", 0, 1, 200), "");
    EXPECT_EQ(audit::snippet("abc", 2, 9, 200), "");
    EXPECT_EQ(audit::snippet("abc", 2, 1, 200), "");
    Audit a = audited(R"("é" = a)", R"({"a": "é"})", AuditLevel::Full);
    EXPECT_EQ(at(a.root(), {"span"}), R"({"start":0,"end":8})");  // bytes; the Python entry counts characters
}

// The snippet as its definition reads: comments removed left to right (an open one drops the
// rest), the rest split at runs of white space and joined by single blanks, then cut.
std::string plain_snippet(std::string_view source, std::size_t start, std::size_t end, std::size_t max_source) {
    auto boundary = [&](std::size_t at) {
        return at == source.size() || !utf::is_continuation(static_cast<unsigned char>(source[at]));
    };
    if (end > source.size() || start > end || !boundary(start) || !boundary(end)) return "";
    std::string_view range = source.substr(start, end - start);
    std::string bare;
    for (;;) {
        const std::size_t open = range.find("/*");
        bare += range.substr(0, open);
        if (open == std::string_view::npos) break;
        const std::size_t close = range.find("*/", open + 2);
        if (close == std::string_view::npos) break;
        range.remove_prefix(close + 2);
    }
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < bare.size();) {
        if (const std::size_t n = utf::white_space_at(bare, i)) {
            if (!pieces.back().empty()) pieces.emplace_back();
            i += n;
        } else {
            pieces.back() += bare[i++];
        }
    }
    std::string joined;
    for (const std::string& p : pieces) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += p;
    }
    std::size_t chars = 0, i = 0;
    for (; i < joined.size() && chars < max_source; ++chars)
        for (++i; i < joined.size() && utf::is_continuation(static_cast<unsigned char>(joined[i]));) ++i;
    return i < joined.size() ? joined.substr(0, i) + "\xE2\x80\xA6" : joined;
}

// One Snippets serves every range of a text, each snippet looking at no more of its range than it
// shows (and the long stretches of white space and comments once): whatever it keeps from one
// range for the next, each snippet is the one its definition gives.
TEST(Audit, SnippetsOfEveryRangeOfATextAsDefined) {
    const std::string gap = std::string(70, ' ') + "/* c */\t" + std::string(70, '\n');
    const std::vector<std::string> texts = {
        "$a  +\n/* note */ $b",
        "a/*x*/b /*/ c */d/**/ e*/f",
        "(x " + gap + "/ y) /" + gap + "* z",  // a range may end at the "/" of a "/*"
        "x" + gap + "/* left open " + gap,
        "\xC3\xA9\xE3\x80\x80\xC2\xA0\xC3\xA9 " + gap + "\xE2\x80\xA8 b/c*d",
        "/*" + gap + "*/" + gap + "q" + gap,
    };
    for (const std::string& text : texts) {
        for (const std::size_t max_source : {0, 1, 3, 200}) {
            audit::Snippets many;
            for (std::size_t start = 0; start <= text.size(); ++start)
                for (std::size_t end = 0; end <= text.size() + 1; ++end)
                    ASSERT_EQ(std::string(many.make(text, start, end, max_source)),
                              plain_snippet(text, start, end, max_source))
                        << "[" << start << ", " << end << ") max " << max_source << " of \"" << text << "\"";
        }
    }
}

// The snippets of 900 nested spans of a text that is mostly one run of blanks: the run is read
// once, not once per span. Each snippet weighs on the poll what it read, and the next step asks
// when that used up the count: the first snippet, and only a few after it.
TEST(Audit, NestedSpansCostTheirSnippetsNotTheirLengths) {
    constexpr std::size_t kDepth = 900;
    const std::string text =
        std::string(kDepth, '(') + "1" + std::string(std::size_t{1} << 20, ' ') + std::string(kDepth, ')');
    test::CountingPoll counting;
    audit::Snippets snippets;
    std::vector<std::string> made;
    for (std::size_t level = kDepth + 1; level-- > 0;) {
        made.emplace_back(snippets.make(text, level, text.size() - level, 200, &counting.poll));
        (void)counting.poll.step();
    }
    EXPECT_EQ(made.front(), "1");
    EXPECT_EQ(made[3], "(((1 )))");
    EXPECT_EQ(made.back(), std::string(200, '(') + "\xE2\x80\xA6");
    EXPECT_LE(counting.checks, 5);
}

// Every record of an annotated node that ran many times quotes one text of its snippet, label and
// message, as do the explanation's lines: the JSON forms share them rather than copy them.
TEST(Audit, RecordsShareTheTextsTheyQuote) {
    const std::string label(1000, 'L'), message(1000, 'M');
    Audit a = audited("[1..5].(/** @label \"" + label + "\" @message \"" + message + "\" */ $ > 3)", std::nullopt);
    const json::Value lines = audit::explain::to_json(a.explanation);
    std::vector<const void*> labels, messages, sources, line_messages;
    for (const audit::AuditNode& block : a.run.audit.root->children) {  // each "( ... )" is true or false
        const audit::AuditNode& n = block.children.front();
        ASSERT_TRUE(n.label && n.message);
        EXPECT_EQ(n.label->view(), label);
        labels.push_back(n.label->json().string_identity());
        messages.push_back(n.message->json().string_identity());
        sources.push_back(n.source.json().string_identity());
    }
    ASSERT_EQ(labels.size(), 5u);
    for (const json::Value& line : lines.as_object().find("lines")->as_array())
        if (const json::Value* m = line.as_object().find("message")) line_messages.push_back(m->string_identity());
    EXPECT_EQ(line_messages.size(), 3u);  // the three false comparisons
    for (const auto* shared : {&labels, &messages, &sources, &line_messages})
        EXPECT_EQ(std::count(shared->begin(), shared->end(), shared->front()), std::ptrdiff_t(shared->size()));
    EXPECT_EQ(line_messages.front(), messages.front());
    const json::Value& first = a.root().as_object().find("children")->as_array().front();
    const json::Value& compared = first.as_object().find("children")->as_array().front();
    EXPECT_EQ(compared.as_object().find("label")->string_identity(), labels.front());
}

TEST(Audit, DeepRecursionAtFull) {
    test::on_small_stack([] {
        Options options;
        options.max_depth = 100000;
        Audit a = audited("($f := function($n) { $n > 0 ? 1 + $f($n - 1) : 0 }; $f(15000))", std::nullopt,
                          AuditLevel::Full, {}, options);
        ASSERT_TRUE(a.run.result.has_value());
        EXPECT_EQ(text_of(**a.run.result), "15000");
        EXPECT_EQ(at(a.record, {"nodeCount"}), "10000");
        EXPECT_GT(a.text.size(), 0u);
    });
}

// The nodes of a record's tree, depth first, without recursion (trees may be very deep).
template <class Visit>
void each_node(const json::Value& root, Visit visit) {
    std::vector<std::pair<const json::Value*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        visit(*node, depth);
        if (const json::Value* c = node->as_object().find("children"))
            for (auto it = c->as_array().rbegin(); it != c->as_array().rend(); ++it) todo.emplace_back(&*it, depth + 1);
    }
}

// A call in tail position is recorded as the call it stands for, where it was written: under the
// node that handed it on, which takes its value; the wrapper the evaluator makes of it never shows.
TEST(Audit, TailCallsAppearAsTheirCalls) {
    const char* expr = R"($map(["a","b"], function($v){ $v = "b" ? $uppercase($v) : $v }))";
    Audit a = audited(expr, std::nullopt, AuditLevel::Full);
    EXPECT_EQ(a.text,
              "result: [\"a\",\"B\"]\n"
              "\xE2\x80\xA2 $v = \"b\" ? $uppercase($v) : $v \xE2\x86\x92 \"a\" [else]\n"
              "  \xE2\x9C\x98 $v = \"b\" \xE2\x86\x92 false (\"a\" = \"b\")\n"
              "\xE2\x80\xA2 $v = \"b\" ? $uppercase($v) : $v \xE2\x86\x92 \"B\" [then]\n"
              "  \xE2\x9C\x94 $v = \"b\" \xE2\x86\x92 true (\"b\" = \"b\")\n");
    // The second application: the condition holds the call, which holds its procedure and argument.
    EXPECT_EQ(at(a.root(), {"children", 4, "output"}), R"("B")");
    EXPECT_EQ(at(a.root(), {"children", 4, "children", 1, "op"}), R"("$uppercase")");
    EXPECT_EQ(at(a.root(), {"children", 4, "children", 1, "output"}), R"("B")");
    EXPECT_EQ(at(a.root(), {"children", 4, "children", 1, "children", 0, "op"}), R"("$uppercase")");
    EXPECT_EQ(at(a.root(), {"children", 4, "children", 1, "children", 1, "output"}), R"("b")");
    EXPECT_EQ(at(a.root(), {"children", 5}), "absent");
    std::size_t functions = 0;
    each_node(a.root(), [&](const json::Value& n, std::size_t) {
        if (at(n, {"output"}) == R"("<function>")") {
            ++functions;
            EXPECT_NE(at(n, {"kind"}), R"("condition")");
        }
    });
    EXPECT_EQ(functions, 3u);  // $map, the lambda written as its argument, $uppercase

    // Through blocks, coalescing and calls that hand on a call in turn, every node on the way
    // takes the value of the last call.
    Audit chain = audited(
        "($even := function($n){ $n = 0 ? true : $odd($n - 1) };"
        " $odd := function($n){ ($m := $n; $m = 0 ? false : ($none ?? $even($m - 1))) }; $even(3))",
        std::nullopt, AuditLevel::Full);
    ASSERT_TRUE(chain.run.result.has_value());
    EXPECT_EQ(text_of(**chain.run.result), "false");
    std::size_t calls = 0, handing = 0;
    each_node(chain.root(), [&](const json::Value& n, std::size_t) {
        const std::string kind = at(n, {"kind"});
        if (kind == R"("function")" && at(n, {"op"}) != R"("$even")" && at(n, {"op"}) != R"("$odd")") return;
        if (kind == R"("function")") ++calls;
        if (kind == R"("function")" || kind == R"("condition")" || kind == R"("block")") {
            ++handing;
            EXPECT_EQ(at(n, {"output"}), "false") << text_of(n);
        }
    });
    EXPECT_EQ(calls, 4u);  // $even(3), $odd(2), $even(1), $odd(0)
    // The root block, the calls, the conditions of $even(3) and $even(1), the blocks, condition
    // and coalescing of $odd(2), the block and condition of $odd(0).
    EXPECT_EQ(handing, 1u + 4 + 2 + 4 + 2);
}

// A failing tail call fails every node on its way to the root, also at level decisions.
TEST(Audit, FailingTailCallFailsEveryNodeOnTheWay) {
    Audit a = audited(R"($map([1,2], function($v){ $v > 1 ? $error("x") : $v }))", std::nullopt);
    const std::string fail = R"({"code":"D3137","message":"x"})";
    EXPECT_EQ(at(a.root(), {"error"}), fail);
    EXPECT_EQ(at(a.root(), {"children", 0, "outcome"}), R"("value")");
    EXPECT_EQ(at(a.root(), {"children", 1, "kind"}), R"("condition")");
    EXPECT_EQ(at(a.root(), {"children", 1, "error"}), fail);
    EXPECT_EQ(at(a.root(), {"children", 1, "branch"}), R"("then")");
    EXPECT_EQ(at(a.root(), {"children", 1, "children", 1, "op"}), R"("$error")");
    EXPECT_EQ(at(a.root(), {"children", 1, "children", 1, "error"}), fail);
    EXPECT_EQ(a.text,
              "result: error D3137: x\n"
              "\xE2\x80\xA2 $map([1,2], function($v){ $v > 1 ? $error(\"x\") : $v }) \xE2\x86\x92 error D3137: x\n"
              "  \xE2\x80\xA2 $v > 1 ? $error(\"x\") : $v \xE2\x86\x92 1 [else]\n"
              "    \xE2\x9C\x98 $v > 1 \xE2\x86\x92 false (1 > 1)\n"
              "  \xE2\x80\xA2 $v > 1 ? $error(\"x\") : $v \xE2\x86\x92 error D3137: x [then]\n"
              "    \xE2\x9C\x94 $v > 1 \xE2\x86\x92 true (2 > 1)\n"
              "    \xE2\x80\xA2 $error(\"x\") \xE2\x86\x92 error D3137: x\n");
}

// A tracer that checks that every exit closes the innermost open node, that a node handing on a
// tail call is the innermost open one that has not, and closes only after the nodes inside it, and
// that no condition of these expressions (none of which chooses a function) exits with a function
// value.
class NestingTracer final : public audit::QuietTracer {
public:
    void enter(const ast::Node& node, const value::Inspect&) override { open.push_back({&node, false}); }
    void exit(const ast::Node& node, audit::Outcome outcome) override {
        ASSERT_FALSE(open.empty());
        EXPECT_EQ(open.back().node, &node) << "node " << node.id << " closed inside node " << open.back().node->id;
        EXPECT_FALSE(open.back().handed) << "node " << node.id << " handed on a call, then closed by name";
        closed(outcome);
    }
    void handed_on(const ast::Node& node) override {
        auto it = open.rbegin();
        while (it != open.rend() && it->handed) ++it;
        ASSERT_NE(it, open.rend()) << "node " << node.id << " handed on a call when it was not open";
        EXPECT_EQ(it->node, &node) << "node " << node.id << " handed on a call inside node " << it->node->id;
        it->handed = true;
    }
    void exit_open(audit::Outcome outcome) override {
        ASSERT_FALSE(open.empty());
        EXPECT_TRUE(open.back().handed) << "node " << open.back().node->id << " closed unnamed";
        ++handed;
        closed(outcome);
    }

    struct Open {
        const ast::Node* node;
        bool handed;
    };
    std::vector<Open> open;
    std::size_t exits = 0;
    std::size_t handed = 0;

private:
    void closed(audit::Outcome outcome) {
        const ast::Node& node = *open.back().node;
        open.pop_back();
        ++exits;
        const bool chooses = node.kind == ast::NodeKind::Condition || node.kind == ast::NodeKind::Coalesce;
        if (chooses && outcome.value && outcome.value->signature_symbol() == 'f')
            ADD_FAILURE() << "node " << node.id << " gave a function";
    }
};

// Tail calls wherever functions are applied (built-ins calling back, "~>", partial application,
// predicates, $eval, calls whose arguments run tail calls of their own) and wherever they fail:
// the traced evaluation nests exactly and gives what the plain one gives.
TEST(Audit, TailCallsNestExactlyWhereverFunctionsAreApplied) {
    const char* f = "$f := function($n){ $n <= 0 ? $string($n) : $f($n - 1) }; ";
    const std::string cases[] = {
        std::string("(") + f + "$map([1, 2], $f))",
        std::string("(") + f + "$filter([1, 2], function($x){ $x = 1 ? $boolean($x) : ($x; $not($x)) }))",
        std::string("(") + f + "$reduce([1, 2, 3], function($a, $b){ $none ?? $number($f($a + $b - 6)) }))",
        std::string("(") + f + "$sort([3, 1, 2], function($a, $b){ $a > $b ? $boolean(1) : $not(1) }))",
        std::string("(") + f + "3 ~> $f)",
        std::string("(") + f + "$g := function($a, $b){ $a ? $f($b) : 0 }; $h := $g(true, ?); $h(4))",
        std::string("(") + f + "[1, 2, 3][$f($) = '0'])",
        std::string("(") + f + "$f($f(3) = '0' ? 2 : 1))",
        std::string("(") + f + "$f($count([1][$f(2) = '0']) + $number($f(1))))",
        std::string("(") + f + "$eval('($g := function($n){ $n = 0 ? \"done\" : $g($n - 1) }; $g(3))'))",
        std::string("(") + f + "$k := function($n){ $n = 0 ? $error('bottom') : $k($n - 1) }; $k(3))",
        std::string("(") + f + "$k := function($n){ $n = 0 ? 0 : $k($error('arg')) }; $k(3))",
        std::string("(") + f + "$k := function($n){ $n = 0 ? 0 : $k($n - 1) + 1 }; $k(3))",
        "(function(){ $nothing() })()",
        "(function($s){ /a/($s).match })(\"cat\")",
        "(function($s){ $substring(?, 1)($s) })(\"abc\")",
        "($id := function($x){ $x }; $one := (function(){ $id(function(){ 1 }) })(); $one())",
        // Endless, ended by the string limit after 10,000 calls.
        "($g := function($s){ $g($s & 'x') }; $g(''))",
        // Endless, ended only by the time limit.
        "($f := function($n){ $f($n + 1) }; $f(0))",
    };
    std::size_t handed = 0;
    for (const std::string& expr : cases) {
        auto compiled = Expression::compile(expr);
        ASSERT_TRUE(compiled.has_value()) << expr;
        Options options;
        options.max_string_length = 10000;
        // The last case alone runs under a time limit, which then ends both runs however slow the
        // machine is; the others end by themselves and race no clock.
        if (&expr == &cases[std::size(cases) - 1]) options.timeout = Timeout{0, 100000000};
        NestingTracer tracer;
        Result<std::optional<json::Value>> traced = std::optional<json::Value>();
        {
            detail::Run run(compiled->ast(), options, Rc<value::Shared>(), &tracer);
            auto v = run.evaluate(value::Value(), Bindings());
            if (v) traced = value::to_json_detail(*v);
            else traced = std::unexpected(std::move(v.error()));
        }
        EXPECT_TRUE(tracer.open.empty()) << expr;
        EXPECT_GT(tracer.exits, 0u) << expr;
        handed += tracer.handed;
        const auto plain = compiled->evaluate_with(Bindings(), options);
        ASSERT_EQ(plain.has_value(), traced.has_value()) << expr;
        if (plain) {
            EXPECT_EQ(plain->has_value(), traced->has_value()) << expr;
            if (plain->has_value() && traced->has_value()) {
                EXPECT_EQ(text_of(**plain), text_of(**traced)) << expr;
            }
        } else {
            EXPECT_EQ(plain.error().code(), traced.error().code()) << expr;
            // Where a timeout is noticed depends on the clock.
            if (plain.error().code() != "D1012") {
                EXPECT_EQ(plain.error().position(), traced.error().position()) << expr;
            }
        }
    }
    // The nodes that handed on a call closed without being named again.
    EXPECT_GT(handed, 0u);
}

// A text member of a record's node, or "" when it has none.
std::string_view text_member(const json::Value& node, const char* key) {
    const json::Value* v = node.as_object().find(key);
    return v && v->is_string() ? v->as_string() : std::string_view();
}

// 100,000 tail calls under audit run in the evaluator's loop: no native stack and no depth per
// call, while the record nests them all, each condition with the value (or error) of the last.
TEST(Audit, DeepTailRecursion) {
    test::on_small_stack([] {
        for (const int n : {100000, 1000}) {
            const bool fails = n == 1000;
            const std::string bottom = fails ? "$error(\"x\")" : "0";
            auto compiled = Expression::compile("($f := function($n) { $n = 0 ? " + bottom + " : $f($n - 1) }; $f(" +
                                                std::to_string(n) + "))");
            ASSERT_TRUE(compiled.has_value());
            audit::CaptureLimits limits;
            limits.max_nodes = 1000000;
            Options options;
            options.now = 0;
            auto run = compiled->evaluate_audited(nullptr, Bindings(), options, AuditLevel::Decisions, limits);
            EXPECT_EQ(run.result.has_value(), !fails);
            const json::Value record = audit::to_json(run.audit);
            std::size_t conditions = 0, calls = 0, deepest = 0;
            each_node(*record.as_object().find("root"), [&](const json::Value& node, std::size_t depth) {
                const std::string_view kind = text_member(node, "kind");
                if (kind == "function") ++calls;
                if (kind != "condition") return;
                ++conditions;
                deepest = std::max(deepest, depth);
                const json::Value* output = node.as_object().find("output");
                if (fails) {
                    EXPECT_EQ(text_member(node, "outcome"), "error");
                } else if (!output || *output != json::Value(0)) {
                    ADD_FAILURE() << text_of(node);
                }
            });
            const std::size_t levels = static_cast<std::size_t>(n) + 1;
            EXPECT_EQ(conditions, levels);
            // A failed call is kept too: then calls and conditions nest by turns under the root
            // block, down to the call of $error.
            EXPECT_EQ(calls, fails ? levels + 1 : 0);
            EXPECT_EQ(deepest, fails ? 2 * levels : levels);
            EXPECT_EQ(at(record, {"truncated"}), "false");
            // The conditions, their comparisons and the binding of $f; when failing also the root
            // block and the calls.
            EXPECT_EQ(audit::explain::explain(run.audit).lines.size(),
                      fails ? 2 * levels + 1 + 1 + calls : 2 * levels + 1);
        }
    });
}

// Chains of tail calls longer than the record can hold keep no more than it can of the nodes they
// hold open, yet every item a predicate tested along them is counted once in the record, whichever
// nodes are kept; a chain inside a predicate leaves only the predicate's record at level Decisions.
TEST(Audit, LongTailCallChainsLoseNoFilterRecord) {
    struct Case {
        const char* expr;
        AuditLevel level;
        std::uint64_t max_nodes;
        std::uint64_t tested, passed;
        bool truncated;
    };
    const char* each = "($f := function($n){ $n ? $f($n - 1 + 0 * $count([1, 2, 3][$ > 1])) : 'done' }; $f(50))";
    const char* inside = "[1, 2][($f := function($n){ $n ? $f($n - 1) : $ }; $f(100000)) > 1]";
    const Case cases[] = {
        {each, AuditLevel::Decisions, 1000000, 150, 100, false},
        {each, AuditLevel::Decisions, 6, 150, 100, true},
        {each, AuditLevel::Full, 6, 150, 100, true},
        {each, AuditLevel::Full, 40, 150, 100, true},
        {inside, AuditLevel::Decisions, 6, 2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expr) + " " + std::to_string(c.max_nodes));
        audit::CaptureLimits limits;
        limits.max_nodes = c.max_nodes;
        Audit a = audited(c.expr, std::nullopt, c.level, limits);
        ASSERT_TRUE(a.run.result.has_value());
        std::uint64_t tested = 0, passed = 0, records = 0;
        each_node(a.root(), [&](const json::Value& n, std::size_t) {
            const json::Value* f = n.as_object().find("filters");
            if (!f) return;
            for (const json::Value& r : f->as_array()) {
                ++records;
                tested += r.as_object().find("tested")->as_unsigned();
                passed += r.as_object().find("passed")->as_unsigned();
                EXPECT_LE(r.as_object().find("rejected")->as_array().size(), limits.max_rejected);
            }
        });
        EXPECT_GT(records, 0u);
        EXPECT_EQ(tested, c.tested);
        EXPECT_EQ(passed, c.passed);
        EXPECT_EQ(at(a.record, {"truncated"}), c.truncated ? "true" : "false");
        EXPECT_LE(std::stoull(at(a.record, {"nodeCount"})), c.max_nodes);
    }
}

// Nodes of texts given to $eval take their snippets and spans from those texts wherever they
// run: lambdas applied after $eval returned, through partial application, `~>` and composition, a
// nested $eval, the audited expression's lambdas called from such a text, errors and filters.
TEST(Audit, NodesOfEvaluatedTextsKeepTheirText) {
    struct Case {
        const char* expr;
        AuditLevel level;
        std::vector<std::string> nodes;  // "kind [start,end) source -> outcome", each somewhere in the tree
        std::string filters;             // the filter records of the tree, in order
        const char* input = "null";
        std::uint64_t max_nodes = audit::CaptureLimits{}.max_nodes;
    };
    const Case cases[] = {
        {R"~($eval("function($x){ $x + 1 }")(1))~",
         AuditLevel::Full,
         {"binary [14,20) $x + 1 -> value", "variable [14,16) $x -> value", "number [19,20) 1 -> value",
          "number [32,33) 1 -> value"},
         ""},
        {R"~($eval("function($x){ $x + 1 }")("s"))~", AuditLevel::Decisions, {"binary [14,20) $x + 1 -> error"}, ""},
        {R"~($eval("$eval('function($v){ $v * 2 }')")(3))~",
         AuditLevel::Full,
         {"function [0,31) $eval('function($v){ $v * 2 }') -> value", "lambda [0,22) function($v){ $v * 2 } -> value",
          "binary [14,20) $v * 2 -> value"},
         ""},
        {R"~(($f := function($x){ $x * 2 }; $eval("$f(21)")))~",
         AuditLevel::Full,
         {"function [0,6) $f(21) -> value", "binary [21,27) $x * 2 -> value"},
         ""},
        {R"~(($p := $eval("function($a, $b){ $a - $b }")(?, 1); $p(5)))~",
         AuditLevel::Full,
         {"binary [18,25) $a - $b -> value", "variable [23,25) $b -> value", "function [51,56) $p(5) -> value"},
         ""},
        {R"~(($inc := $eval("function($n){ $n + 1 }"); $times := $eval("function($n){ $n * 10 }");)~"
         R"~( [2 ~> $inc ~> $times, ($inc ~> $times)(3)]))~",
         AuditLevel::Full,
         {"binary [14,20) $n + 1 -> value", "binary [14,21) $n * 10 -> value",
          "apply [109,123) $inc ~> $times -> value"},
         ""},
        {R"~($eval("| a | {'b': 1} |")({"a": {}}))~",
         AuditLevel::Full,
         {"path [2,3) a -> value", "unary [6,14) {'b': 1} -> value"},
         ""},
        {R"~($eval("function($a){ $a[$ > 1] }")([1, 2, 3]))~",
         AuditLevel::Decisions,
         {"variable [14,23) $a[$ > 1] -> value"},
         R"~({"node":2,"source":"$ > 1","tested":3,"passed":2,"rejected":[1]})~"},
        // Predicates of two texts with one node number: the root takes both records, apart.
        {R"~(v[$ > 0].$eval("function($a){ $a[$ > 1] }")([1, 2, 3]))~",
         AuditLevel::Decisions,
         {},
         R"~({"node":2,"source":"$ > 0","tested":2,"passed":1,"rejected":[0]})~"
         R"~({"node":2,"source":"$ > 1","tested":3,"passed":2,"rejected":[1]})~",
         R"~({"v": [1, 0]})~",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        audit::CaptureLimits limits;
        limits.max_nodes = c.max_nodes;
        Audit a = audited(c.expr, c.input, c.level, limits);
        std::vector<std::string> seen;
        std::string filters;
        each_node(a.root(), [&](const json::Value& n, std::size_t) {
            seen.push_back(std::string(text_member(n, "kind")) + " [" + at(n, {"span", "start"}) + "," +
                           at(n, {"span", "end"}) + ") " + std::string(text_member(n, "source")) + " -> " +
                           std::string(text_member(n, "outcome")));
            if (const json::Value* f = n.as_object().find("filters"))
                for (const json::Value& r : f->as_array()) filters += text_of(r);
        });
        for (const std::string& want : c.nodes)
            EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want;
        EXPECT_EQ(filters, c.filters);
        // The texts compiled on the way, in order, for the spans to be read against.
        EXPECT_FALSE(a.run.audit.texts.empty());
    }
}

}  // namespace

namespace {

using namespace qivra_core;

// A tree compiled from another text takes its snippets from that text wherever its nodes run,
// and the nodes of the audited expression keep theirs while that tree runs.
TEST(AuditCollector, SnippetsOfAnotherText) {
    auto outer = Expression::compile("$eval(t)");
    auto inner = Expression::compile("x > 1");
    ASSERT_TRUE(outer && inner);
    audit::collector::AuditCollector c(audit::AuditLevel::Full, {}, audit::input_hash(nullptr));
    c.begin("$eval(t)", 0);
    const value::Value none;
    const value::InspectValue in(none);
    const value::Value yes = value::Value::boolean(true);
    const value::InspectValue out(yes);
    const ast::Node& outer_root = *outer->ast().root;
    const ast::Node& inner_root = *inner->ast().root;
    c.enter(outer_root, in);
    c.compiled(inner->ast());
    c.enter(inner_root, in);
    c.enter(outer_root.procedure(), in);  // "$eval", run inside the other text
    c.exit(outer_root.procedure(), audit::Outcome{&out, nullptr});
    c.exit(inner_root, audit::Outcome{&out, nullptr});
    c.enter(inner_root.lhs(), in);  // "x", run after the other text was left
    c.exit(inner_root.lhs(), audit::Outcome{&out, nullptr});
    c.exit(outer_root, audit::Outcome{&out, nullptr});
    audit::AuditTree t = c.finish();
    ASSERT_TRUE(t.root.has_value());
    EXPECT_EQ(t.root->source, "$eval(t)");
    EXPECT_EQ(t.root->text, 0u);
    ASSERT_EQ(t.texts.size(), 1u);
    EXPECT_EQ(t.texts[0], "x > 1");
    std::vector<std::pair<std::string, std::uint32_t>> seen;
    for (const audit::AuditNode& n : t.root->children) {
        seen.emplace_back(std::string(n.source), n.text);
        for (const audit::AuditNode& m : n.children) seen.emplace_back(std::string(m.source), m.text);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint32_t>>{{"x > 1", 1}, {"$eval", 0}, {"x", 1}}));
}

}  // namespace
