// Work that grows with a value weighs on the evaluation's poll by its size: after comparing,
// hashing, looking up or copying a long text, the next step asks the deadline, however few steps
// were counted since it last asked. The poll's check is replaced by one that counts how often it
// is asked (and never stops anything), so that the tests count checks instead of measuring time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "eval/eval.hpp"
#include "eval/host.hpp"
#include "expression.hpp"
#include "run.hpp"
#include "syntax/lexer.hpp"
#include "test_support.hpp"
#include "value/lazy.hpp"
#include "value/poll.hpp"
#include "value/value.hpp"

namespace {

using namespace qivra_core;
using test::CountingPoll;

constexpr std::size_t kLong = 1 << 20;  // a text whose comparison outweighs Poll::kEvery steps
constexpr std::size_t kTimes = 50;      // iterations of each loop below

// `s` and `t`, two texts of `length` bytes that differ in their last byte; `o` an object keyed by
// `s`, `b` an object holding `s` (read field by field from its JSON form).
Bindings texts(std::size_t length) {
    const std::string s = std::string(length - 1, 'a') + "b";
    const std::string t = std::string(length - 1, 'a') + "c";
    json::Object o;
    o.insert(Text(s), json::Value(1));
    json::Object b;
    b.insert(Text("s"), json::Value(std::string_view(s)));
    Bindings bindings;
    bindings.value("s", json::Value(std::string_view(s)))
        .value("t", json::Value(std::string_view(t)))
        .value("o", json::Value(std::move(o)))
        .value("b", json::Value(std::move(b)));
    return bindings;
}

// The checks an evaluation of `body` kTimes over makes, with a cancel flag that is never set (so
// that the evaluator polls) and the counting check in place of the flag's.
std::size_t checks_of(const std::string& body, const Bindings& bindings) {
    const std::string source = "$map([1.." + std::to_string(kTimes) + "], function($i){ " + body + " })";
    auto compiled = Expression::compile(source);
    EXPECT_TRUE(compiled) << source;
    if (!compiled) return 0;
    Options options;
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    detail::Run run(compiled->ast(), options, Rc<value::Shared>(), nullptr);
    CountingPoll counting;
    run.evaluator.poller().check = counting.poll.check;
    run.evaluator.poller().context = &counting;
    auto r = run.evaluate(value::Value(), bindings);
    EXPECT_TRUE(r) << source << ": " << (r ? "" : r.error().message());
    return static_cast<std::size_t>(counting.checks);
}

TEST(Weigh, LongTextWorkMakesTheNextStepAsk) {
    // Each iteration evaluates a handful of nodes: counted by steps alone, the whole loop asks a
    // few times at most. Weighed by the bytes each reads, it asks at least once per iteration.
    const char* const bodies[] = {
        "$s = $t",                    // equality of two texts of the same length
        "$s != $t",                   //
        "$s < $t",                    // ordering
        "$s >= $t",                   //
        "$s in ['x', $t]",            // membership
        "$lookup($o, $s)",            // a field looked up by a long name
        "$o.$lookup($, $s)",          //
        "{$s: 1} = {$t: 1}",          // object keys hashed and looked up
        "[$s] = [$t]",                // texts inside arrays compared deeply
        "$b.s = $t",                  // a long text read from a JSON level, then compared
        "$length($string({$s: 1}))",  // a long key written as JSON text
    };
    const Bindings bindings = texts(kLong);
    // Binding the long texts (copied a piece at a time) asks too: counted apart.
    const std::size_t binding = checks_of("$i", bindings);
    for (const char* body : bodies) EXPECT_GE(checks_of(body, bindings), binding + kTimes - 1) << body;
    // The same shapes over short texts ask as rarely as their steps alone make them: once, at the
    // first node.
    const Bindings short_texts = texts(8);
    for (const char* body : bodies) EXPECT_LE(checks_of(body, short_texts), 2u) << body;
}

TEST(Weigh, DeepEqualityAsksBetweenLongTexts) {
    // Equal texts in separate strings: every comparison reads them whole.
    const std::string text(kLong, 'x');
    value::Items a, b;
    for (std::size_t i = 0; i < 8; ++i) {
        a.push_back(value::Value::string(text));
        b.push_back(value::Value::string(text));
    }
    const value::Value x = value::Value::array_with_flags(std::move(a), 0);
    const value::Value y = value::Value::array_with_flags(std::move(b), 0);
    CountingPoll counting;
    auto same = x.deep_eq_at(y, 0, &counting.poll);
    ASSERT_TRUE(same);
    EXPECT_TRUE(*same);
    // After each of the first seven texts, the step of the next item asks.
    EXPECT_GE(static_cast<std::size_t>(counting.checks), 7u);
}

TEST(Weigh, TheLexerStepsByTheBytesItPasses) {
    // One name of 4 MiB, a string literal and a comment as long: each is cut a piece at a time.
    const std::string name(4 << 20, 'a');
    for (const std::string& source : {"$" + name, "'" + name + "'", "/*" + name + "*/ 1", "`" + name + "`", name}) {
        CountingPoll counting;
        lexer::Lexer lex(source, &counting.poll);
        lexer::Token token;
        auto scanned = lex.next(token, true);
        ASSERT_TRUE(scanned);
        EXPECT_TRUE(*scanned);
        EXPECT_GE(static_cast<std::size_t>(counting.checks), (4u << 20) / value::BytePoll::kPiece - 1)
            << source.substr(0, 2);
    }
}

TEST(Weigh, LongNumberLiteralsReadAsTheirValue) {
    // Read from a short form of their digits: the same double as the whole literal gives.
    struct Case {
        std::string literal;
        std::optional<double> value;  // nothing: out of range (S0102)
    };
    const std::string many_ones(5000, '1');
    const std::string zeros(5000, '0');
    const Case cases[] = {
        {"1" + zeros, std::nullopt},                         // 1e5000: out of range
        {"0." + zeros + "1", 0.0},                           // below the least double
        {"1" + std::string(300, '0') + "." + zeros, 1e300},  // trailing zeros in the fraction
        {"0.1" + zeros + "e1", 1.0},                         // 0.1e1
        {"1" + zeros + "e-5000", 1.0},                       //
        {"12345" + zeros + "e-5004", 1.2345},                //
        {many_ones + "e-4999", 10.0 / 9.0},                  // digits far past the significant ones
        {"0." + zeros + many_ones + "e5001", 10.0 / 9.0},
    };
    for (const Case& c : cases) {
        auto compiled = Expression::compile(c.literal);
        if (!c.value) {
            ASSERT_FALSE(compiled) << c.literal.substr(0, 20);
            EXPECT_EQ(compiled.error().code(), "S0102");
            continue;
        }
        ASSERT_TRUE(compiled) << c.literal.substr(0, 20);
        auto r = compiled->evaluate_with(Bindings{}, Options{});
        ASSERT_TRUE(r) << c.literal.substr(0, 20) << ": " << r.error().message();
        ASSERT_TRUE(r->has_value());
        EXPECT_DOUBLE_EQ((*r)->to_double(), *c.value) << c.literal.substr(0, 20);
    }
}

TEST(Weigh, HashedAPieceAtATimeAsAtOnce) {
    std::string text;
    for (std::size_t n = 0; n <= 300; ++n) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{16}, std::size_t{17}, std::size_t{64}}) {
            PieceHash hashing(text, 42);
            while (!hashing.done()) hashing.step(piece);
            EXPECT_EQ(hashing.bytes_hash(), hash_bytes(text, 42)) << n << " " << piece;
            PieceHash seeded(text);
            while (!seeded.done()) seeded.step(piece);
            EXPECT_EQ(seeded.text_hash(), hash_text(text)) << n << " " << piece;
        }
        text.push_back(static_cast<char>('a' + n % 26));
    }
}

TEST(Weigh, ANewLongKeyIsHashedAndCopiedUnderThePoll) {
    const std::string key(16 * kLong, 'k');
    // Hashing it and copying it each weigh its bytes.
    const int weight = static_cast<int>(2 * key.size() / value::Poll::kBytesPerStep / value::Poll::kEvery);
    value::Keys keys;
    CountingPoll counting;
    auto made = keys.get_polled(key, &counting.poll);
    ASSERT_TRUE(made);
    EXPECT_GE(counting.checks, weight - 2);
    EXPECT_EQ(made->view(), key);
    EXPECT_EQ(made->hash(), hash_text(key));
    EXPECT_EQ(keys.get(key).raw(), made->raw());  // interned: found again by either road
    auto again = keys.get_polled(key, &counting.poll);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->raw(), made->raw());

    value::Keys other;
    CountingPoll stopping(3);
    auto stopped = other.get_polled(key, &stopping.poll);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code(), "D1012");
    EXPECT_EQ(stopping.checks, 3);  // ended where the poll stopped it
    EXPECT_EQ(other.size(), 0u);
}

// A host function that notes how often the evaluation's poll had asked when each call began.
class NotesChecks final : public host::HostCallable {
public:
    mutable std::vector<int> at_entry;
    Result<std::optional<json::Value>> call(host::JsonArgs, host::HostCall& call) const override {
        at_entry.push_back(static_cast<CountingPoll*>(call.poll->context)->checks);
        return json::Value(1);
    }
};

TEST(Weigh, ALongArgumentOfAHostFunctionIsCopiedUnderThePoll) {
    // Between two calls, the second's argument is copied: its bytes weigh as the copy goes, so the
    // poll asks all along it, not once after it.
    Bindings bindings = texts(4 * kLong);
    auto notes = std::make_shared<NotesChecks>();
    auto function = std::make_shared<host::HostFunction>();
    function->callable = notes;
    bindings.function("f", function);
    const int copy = static_cast<int>(4 * kLong / value::Poll::kBytesPerStep / value::Poll::kEvery);
    for (const char* body : {"$f($s)", "$f([{$s: 1}])"}) {  // a long string, a long key
        notes->at_entry.clear();
        checks_of(body, bindings);
        ASSERT_EQ(notes->at_entry.size(), kTimes) << body;
        EXPECT_GE(notes->at_entry[1] - notes->at_entry[0], copy - 2) << body;
    }
}

}  // namespace
