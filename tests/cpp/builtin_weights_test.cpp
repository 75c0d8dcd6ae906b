// The built-ins weigh their work on the evaluation's poll by the size of what they walk, search,
// hash or copy, so that the clock is read after a bounded amount of work whatever the sizes:
// - called many times on texts a quarter of a BytePoll piece long (short enough that no loop of
//   theirs steps the poll by itself), with one step between calls as a node would take, they make
//   the poll ask its check about once per Poll::kEvery steps of their work;
// - called once on a long text, they ask the check as they go, and stop inside the call when it
//   says so (or, for work that cannot stop, such as a hash, the step after the call asks).
// The check is a fake that counts its questions.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "eval/eval.hpp"
#include "eval/function_values.hpp"
#include "eval/regex.hpp"
#include "functions/builtins.hpp"

namespace {

using namespace qivra_core;
using value::Items;
using value::Value;

// Counts the questions of the poll; answers stop from the `stop_at`-th on.
struct FakeCheck {
    std::size_t asked = 0;
    std::size_t stop_at = SIZE_MAX;

    void install(value::Poll& poll) {
        poll.check = [](void* self) -> std::optional<Error> {
            FakeCheck& c = *static_cast<FakeCheck*>(self);
            if (++c.asked >= c.stop_at) return Error("U1003");
            return std::nullopt;
        };
        poll.context = this;
        poll.countdown = value::Poll::kEvery;
    }
};

const eval::Native& builtin(std::string_view name) {
    for (const eval::Native& n : functions::table())
        if (n.name == name) return n;
    ADD_FAILURE() << name;
    std::abort();
}

Value text(std::size_t size, char fill, std::string_view end = "b") {
    std::string s(size - end.size(), fill);
    s += end;
    return Value::string(s);
}

Value object_of(const Value& key, Value v) {
    value::Entries entries;
    entries.insert(key.string_handle(), std::move(v));
    return Value::object(std::move(entries));
}

Value array_of(Items items) { return Value::array_with_flags(std::move(items), 0); }

Value regex(std::string_view pattern) {
    auto compiled = regex::Regex::compile(pattern, "");
    EXPECT_TRUE(compiled);
    return value::make_function<value::RegexFunction>([&](value::RegexFunction& f) { f.regex = *compiled; });
}

Value num(double x) { return Value::number(x); }

struct Case {
    const char* name;  // the built-in
    // Its arguments for texts of `n` bytes, made anew for each call (so that no hash is kept).
    std::function<Items(std::size_t n)> args;
    // Pieces of work that cannot stop (a hash, keys compared, the length of a JSON text
    // measured), each weighed instead, so that the next step asks: 0 for a walk that steps as it
    // goes. With more than one, the built-in's own loop takes the step that stops it.
    std::size_t weighed = 0;
};

const Case kCases[] = {
    {"substring",
     [](std::size_t n) {
         return Items{text(n, 'a'), num(double(n) - 5), num(5)};
     }},
    {"substring",
     [](std::size_t n) {
         return Items{text(n, 'a'), num(-5), num(2)};
     }},
    {"substring",
     [](std::size_t n) {
         return Items{text(n, 'a', "\u00e9b"), num(double(n) - 5), num(5)};
     }},
    {"length", [](std::size_t n) { return Items{text(n, 'a')}; }},
    {"uppercase", [](std::size_t n) { return Items{text(n, 'a')}; }},
    {"lowercase", [](std::size_t n) { return Items{text(n, 'a')}; }},
    {"trim", [](std::size_t n) { return Items{text(n, 'a')}; }},
    {"pad",
     [](std::size_t n) {
         return Items{text(n, 'a'), num(double(n) + 1)};
     }},
    {"substringBefore",
     [](std::size_t n) {
         return Items{text(n, 'a'), Value::string("b")};
     }},
    {"substringAfter",
     [](std::size_t n) {
         return Items{text(n, 'a'), Value::string("b")};
     }},
    {"contains",
     [](std::size_t n) {
         return Items{text(n, 'a'), Value::string("b")};
     }},
    {"split",
     [](std::size_t n) {
         return Items{text(n, 'a'), Value::string("b")};
     }},
    {"replace",
     [](std::size_t n) {
         return Items{text(n, 'a'), Value::string("b"), Value::string("c")};
     }},
    {"join",
     [](std::size_t n) {
         return Items{array_of({text(n, 'a'), text(n, 'a')}), Value::string(",")};
     }},
    {"string", [](std::size_t n) { return Items{object_of(Value::string("k"), text(n, 'a'))}; }},
    {"number", [](std::size_t n) { return Items{text(n, '0', "1")}; }},
    {"base64encode", [](std::size_t n) { return Items{text(n, 'a')}; }},
    {"base64decode", [](std::size_t n) { return Items{text(n, 'a')}; }},
    {"encodeUrl", [](std::size_t n) { return Items{text(n, 'a')}; }},
    {"encodeUrlComponent", [](std::size_t n) { return Items{text(n, 'a')}; }},
    {"decodeUrl", [](std::size_t n) { return Items{text(n, 'a')}; }},
    {"decodeUrlComponent", [](std::size_t n) { return Items{text(n, 'a')}; }},
    {"formatNumber",
     [](std::size_t n) {
         return Items{num(1), text(n, '#', "0")};
     }},
    {"formatInteger",
     [](std::size_t n) {
         return Items{num(1), text(n, '0', "0")};
     }},
    {"toMillis",
     [](std::size_t n) {
         std::string stamp = "2020-01-01T00:00:00.";
         stamp.resize(n, '0');
         return Items{Value::string(stamp)};
     }},
    {"fromMillis",
     [](std::size_t n) {
         std::string zone(n - 1, ' ');
         return Items{num(0), Value::string("[Y]"), Value::string(zone + "1")};
     }},
    {"match",
     [](std::size_t n) {
         return Items{text(n, 'a'), regex("b")};
     }},
    {"contains",
     [](std::size_t n) {
         return Items{text(n, 'a'), regex("b")};
     }},
    {"contains",
     [](std::size_t n) {
         return Items{text(n, 'a'), regex("a*b")};
     }},
    {"contains",
     [](std::size_t n) {
         return Items{text(n, 'a'), regex("[b-z]")};
     }},
    {"replace",
     [](std::size_t n) {
         return Items{text(n, 'a'), regex("b"), Value::string("c")};
     }},
    {"split",
     [](std::size_t n) {
         return Items{text(n, 'a'), regex("b")};
     }},
    {"distinct",
     [](std::size_t n) {
         return Items{array_of({text(n, 'a'), text(n, 'a', "c")})};
     },
     2},
    {"merge",
     [](std::size_t n) {
         return Items{array_of({object_of(text(n, 'a'), num(1)), object_of(text(n, 'a', "c"), num(2))})};
     },
     2},
    {"keys", [](std::size_t n) { return Items{object_of(text(n, 'a'), num(1))}; }, 1},
    {"clone", [](std::size_t n) { return Items{object_of(Value::string("k"), text(n, 'a'))}; }, 1},
};

class BuiltinWeights : public ::testing::Test {
protected:
    eval::Evaluator evaluator{Options{}, functions::table(), Rc<value::Shared>(), nullptr};
    Rc<eval::Frame> root = eval::Frame::make_root(Value());
    Value input;
    eval::Call call{input, *root};

    Result<Value> run(const Case& c, std::size_t n) { return builtin(c.name).fn(evaluator, c.args(n), call); }
};

TEST_F(BuiltinWeights, ShortTextsBringTheNextQuestionNearer) {
    constexpr std::size_t kSize = value::BytePoll::kPiece / 4;
    constexpr std::size_t kCalls = 64;
    // Steps of the work of all the calls, at one per kBytesPerStep bytes of each text: the
    // questions they are worth, of which at least half must be asked.
    constexpr std::size_t kWorth = kCalls * kSize / value::Poll::kBytesPerStep / value::Poll::kEvery;
    static_assert(kWorth >= 8);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeCheck check;
        check.install(evaluator.poller());
        bool failed = false;
        for (std::size_t i = 0; i < kCalls && !failed; ++i) failed = !run(c, kSize) || evaluator.poller().step();
        EXPECT_FALSE(failed);
        EXPECT_GE(check.asked, kWorth / 2);
    }
}

TEST_F(BuiltinWeights, ALongTextAsksAlongTheWayAndStopsWhenTold) {
    constexpr std::size_t kSize = std::size_t{4} << 20;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        {
            // Asked at least once per megabyte of a walk, or once per piece of weighed work (by
            // the step after it).
            FakeCheck check;
            check.install(evaluator.poller());
            EXPECT_TRUE(run(c, kSize));
            EXPECT_FALSE(evaluator.poller().step());
            EXPECT_GE(check.asked, c.weighed ? c.weighed : kSize >> 20);
        }
        // Made before the check is installed: making the arguments is not the built-in's work.
        Items args = c.args(kSize);
        FakeCheck check;
        check.stop_at = 1;
        check.install(evaluator.poller());
        auto r = builtin(c.name).fn(evaluator, std::move(args), call);
        std::optional<Error> stop = r ? evaluator.poller().step() : std::optional<Error>(r.error());
        // Inside the call, unless its only work is weighed.
        EXPECT_EQ(r.has_value(), c.weighed == 1);
        EXPECT_EQ(stop ? std::string(stop->code()) : "no stop", "U1003");
        EXPECT_EQ(check.asked, 1u);
    }
}

// A regex applied at a UTF-16 index far into a long text walks to it under the poll.
TEST_F(BuiltinWeights, ARegexAtAFarIndexStops) {
    const Value subject = text(std::size_t{4} << 20, 'a');
    FakeCheck check;
    check.stop_at = 1;
    check.install(evaluator.poller());
    auto r = evaluator.callback(regex("b"), Items{subject, num(double(std::size_t{4} << 20) - 2)}, *root);
    EXPECT_EQ(r ? std::string("a value") : std::string(r.error().code()), "U1003");
}

}  // namespace
