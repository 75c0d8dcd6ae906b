// Order-by against a model of its contract: a top-down merge sort (left half floor(n / 2) long, a
// tie keeps the left item) that evaluates each key the first time a comparison needs it and stops
// at the first failure, of a key or of a comparison. A host function stands for the key, records
// which items it was asked about, in order, and can give numbers, texts, nothing, or fail.
#include "eval/sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "expression.hpp"

namespace {

using namespace qivra_core;

using HostResult = Result<std::optional<json::Value>>;

// The key of one item: a number, a text, nothing, or a failure.
struct Key {
    enum Kind { Number, Text, Nothing, Fails } kind = Nothing;
    double number = 0;
    std::string text;
};

class KeyHost final : public host::HostCallable {
public:
    explicit KeyHost(std::vector<Key> keys) : keys_(std::move(keys)) {}
    HostResult call(host::JsonArgs args, host::HostCall&) const override {
        const std::size_t i = static_cast<std::size_t>(args.at(0)->to_double());
        asked.push_back(i);
        const Key& k = keys_.at(i);
        switch (k.kind) {
            case Key::Number: return std::optional<json::Value>(json::Value(k.number));
            case Key::Text: return std::optional<json::Value>(json::Value(std::string_view(k.text)));
            case Key::Nothing: return std::optional<json::Value>();
            case Key::Fails: break;
        }
        return std::unexpected(Error("D3001").with("value", static_cast<std::uint64_t>(i)));
    }
    mutable std::vector<std::size_t> asked;

private:
    std::vector<Key> keys_;
};

// What the contract says: the items asked about, then the sorted items or the failure's code.
struct Outcome {
    std::vector<std::size_t> asked;
    std::vector<std::size_t> order;
    std::string error;
};

class Model {
public:
    Model(const std::vector<Key>& keys, bool descending)
        : keys_(keys), descending_(descending), known_(keys.size(), false) {}

    Outcome run() {
        std::vector<std::size_t> items(keys_.size()), scratch(keys_.size());
        for (std::size_t i = 0; i < items.size(); ++i) items[i] = i;
        if (items.size() >= 2) sort(items.data(), scratch.data(), items.size());
        if (out_.error.empty()) out_.order = items;
        return out_;
    }

private:
    bool key(std::size_t i) {
        if (known_[i]) return true;
        known_[i] = true;
        out_.asked.push_back(i);
        if (keys_[i].kind == Key::Fails) out_.error = "D3001";
        return out_.error.empty();
    }
    // 1: a goes after b; 0: it does not; -1: the comparison failed.
    int after(std::size_t a, std::size_t b) {
        if (!key(a) || !key(b)) return -1;
        const Key& x = keys_[a];
        const Key& y = keys_[b];
        if (x.kind == Key::Nothing) return y.kind == Key::Nothing ? 0 : 1;
        if (y.kind == Key::Nothing) return 0;
        if (x.kind != y.kind) {
            out_.error = "T2007";
            return -1;
        }
        int c = x.kind == Key::Number ? (x.number > y.number) - (x.number < y.number)
                                      : (x.text > y.text) - (x.text < y.text);
        if (descending_) c = -c;
        return c > 0 ? 1 : 0;
    }
    bool sort(std::size_t* data, std::size_t* scratch, std::size_t n) {
        if (n <= 1) return true;
        const std::size_t half = n / 2;
        if (!sort(data, scratch, half) || !sort(data + half, scratch, n - half)) return false;
        std::size_t i = 0, j = half, o = 0;
        while (i < half && j < n) {
            const int later = after(data[i], data[j]);
            if (later < 0) return false;
            scratch[o++] = later ? data[j++] : data[i++];
        }
        while (i < half) scratch[o++] = data[i++];
        while (j < n) scratch[o++] = data[j++];
        for (std::size_t k = 0; k < n; ++k) data[k] = scratch[k];
        return true;
    }

    const std::vector<Key>& keys_;
    bool descending_;
    std::vector<bool> known_;
    Outcome out_;
};

Outcome evaluate(const std::vector<Key>& keys, bool descending) {
    auto host = std::make_shared<KeyHost>(keys);
    auto function = std::make_shared<host::HostFunction>();
    function->callable = host;
    function->arity = 1;
    json::Array items;
    for (std::size_t i = 0; i < keys.size(); ++i) items.push_back(json::Value(static_cast<std::uint64_t>(i)));
    Bindings bindings;
    bindings.value("items", json::Value(std::move(items)));
    bindings.function("key", function);
    auto compiled = Expression::compile(descending ? "[$items^(>$key($))]" : "[$items^($key($))]");
    EXPECT_TRUE(compiled.has_value());
    Outcome out;
    auto result = compiled->evaluate_with(bindings, Options{});
    out.asked = host->asked;
    if (!result) {
        out.error = std::string(result.error().code());
    } else if (*result) {
        for (const json::Value& v : (*result)->as_array()) out.order.push_back(static_cast<std::size_t>(v.to_double()));
    }
    return out;
}

Key number(double n) { return Key{Key::Number, n, {}}; }
Key text(std::string t) { return Key{Key::Text, 0, std::move(t)}; }

// Key patterns by item count: ties, texts, items without a key, and one odd key at some place.
struct Pattern {
    const char* name;
    std::vector<Key> (*make)(std::size_t n);
};

const Pattern kPatterns[] = {
    {"numbers with ties",
     [](std::size_t n) {
         std::vector<Key> k;
         for (std::size_t i = 0; i < n; ++i) k.push_back(number(static_cast<double>((i * 7) % 5) - 2));
         return k;
     }},
    {"texts with ties and missing keys",
     [](std::size_t n) {
         std::vector<Key> k;
         for (std::size_t i = 0; i < n; ++i) k.push_back(i % 4 == 3 ? Key{} : text("k" + std::to_string((i * 5) % 3)));
         return k;
     }},
    {"a text among numbers, in the middle",
     [](std::size_t n) {
         std::vector<Key> k;
         for (std::size_t i = 0; i < n; ++i) k.push_back(i == n / 2 ? text("odd") : number(static_cast<double>(n - i)));
         return k;
     }},
    {"a text among numbers, last",
     [](std::size_t n) {
         std::vector<Key> k;
         for (std::size_t i = 0; i < n; ++i) k.push_back(i + 1 == n ? text("odd") : number(static_cast<double>(i % 3)));
         return k;
     }},
    {"a key that fails, in the middle",
     [](std::size_t n) {
         std::vector<Key> k;
         for (std::size_t i = 0; i < n; ++i)
             k.push_back(i == n / 2 ? Key{Key::Fails, 0, {}} : number(static_cast<double>(i)));
         return k;
     }},
    {"a key that fails after a text",
     [](std::size_t n) {
         std::vector<Key> k;
         for (std::size_t i = 0; i < n; ++i)
             k.push_back(i == 0 ? Key{Key::Fails, 0, {}} : i == n - 1 ? text("odd") : number(static_cast<double>(i)));
         return k;
     }},
};

TEST(OrderBy, KeysAreAskedForAndSortedAsTheLazyMergeSortDoes) {
    for (const Pattern& p : kPatterns) {
        for (std::size_t n = 2; n <= 40; ++n) {
            for (bool descending : {false, true}) {
                const std::vector<Key> keys = p.make(n);
                const Outcome want = Model(keys, descending).run();
                const Outcome got = evaluate(keys, descending);
                const std::string where =
                    std::string(p.name) + ", " + std::to_string(n) + " items" + (descending ? ", descending" : "");
                EXPECT_EQ(got.asked, want.asked) << where;
                EXPECT_EQ(got.error, want.error) << where;
                EXPECT_EQ(got.order, want.order) << where;
            }
        }
    }
}

// The sort by one term whose keys cannot fail to compare (shared by order-by and the plans), on
// lists long enough for every pass of the polled sorts: the order of a stable sort of the keys
// (numbers by value with 0 and -0 equal, texts by UTF-16 code units), reversed by `descending`
// with ties kept in order, and the items without a key last in their order; the same with a poll
// that checks as without one. A poll that stops ends the sort with its error.
TEST(OrderBy, OneTermOrderIsAStableSortOfTheKeys) {
    std::mt19937 rng(7);
    const double numbers[] = {0.0, -0.0, 1.0, -1.0, 2.5, -2.5, 1e300, -1e300, 5e-324, -5e-324, 7.0, 1e21};
    // Texts of 40 bytes and more weigh on the poll as they are compared.
    const std::string texts[] = {"",
                                 "a",
                                 "B",
                                 "ab",
                                 "\xc3\xa9",
                                 "\xef\xbd\x81",
                                 "\xf0\x9f\x98\x80",
                                 "z",
                                 "a\x01",
                                 std::string(40, 'a') + "\xc3\xa9",
                                 std::string(40, 'a') + "z"};
    auto never = [](void*) -> std::optional<Error> { return std::nullopt; };
    for (const std::size_t n : {4095u, 4097u, 12289u, 70000u}) {
        for (const bool strings : {false, true}) {
            std::vector<value::Scalar> keys(n);
            for (value::Scalar& k : keys) {
                if (rng() % 10 == 0) continue;  // no key
                k = strings ? value::Scalar::text_of(texts[rng() % std::size(texts)])
                            : value::Scalar::number_of(rng() % 3 == 0 ? numbers[rng() % std::size(numbers)]
                                                                      : static_cast<double>(rng() % 200) - 100.0);
            }
            for (const bool descending : {false, true}) {
                std::vector<std::size_t> want, missing;
                for (std::size_t i = 0; i < n; ++i)
                    (keys[i].kind == value::Kind::Undefined ? missing : want).push_back(i);
                std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
                    const value::Scalar &x = descending ? keys[b] : keys[a], &y = descending ? keys[a] : keys[b];
                    return strings ? value::js_string_cmp(x.text, y.text) < 0 : x.number < y.number;
                });
                want.insert(want.end(), missing.begin(), missing.end());
                for (const bool polled : {false, true}) {
                    SCOPED_TRACE(std::to_string(n) + (strings ? " texts" : " numbers") +
                                 (descending ? ", descending" : "") + (polled ? ", polled" : ""));
                    value::Poll poll;
                    if (polled) poll.check = never;
                    auto got = eval::one_term_order(
                        n, strings, descending, [&](std::size_t i) { return keys[i]; }, poll);
                    ASSERT_TRUE(got);
                    EXPECT_TRUE(std::equal(got->begin(), got->end(), want.begin(), want.end()));
                }
            }
            value::Poll stopping;
            stopping.check = [](void*) -> std::optional<Error> { return Error("U1003"); };
            auto stopped = eval::one_term_order(
                n, strings, false, [&](std::size_t i) { return keys[i]; }, stopping);
            ASSERT_FALSE(stopped);
            EXPECT_EQ(stopped.error().code(), "U1003");
        }
    }
}

// A check that counts its calls and stops the sort at call `stop_at` (0: never).
struct Checks {
    std::size_t calls = 0;
    std::size_t stop_at = 0;
    static std::optional<Error> check(void* self) {
        Checks& c = *static_cast<Checks*>(self);
        ++c.calls;
        if (c.calls == c.stop_at) return Error("U1003");
        return std::nullopt;
    }
    value::Poll poll() {
        value::Poll p;
        p.check = check;
        p.context = this;
        return p;
    }
};

// The polled sort of long texts: every comparison weighs as much text as it may walk, so the sort
// asks the deadline after a bounded amount of work, within a run of thousands of items and within a
// merge pass; a check that says stop ends the sort with its error, and nothing is compared after
// it. Counted with a comparison of numbers that says it walks 64 KB of text (a check's worth).
TEST(OrderBy, PolledSortOfLongTextsAsksAfterEveryComparisonAndStops) {
    for (const std::size_t n : {3000u, 4100u}) {  // one run; runs and a merge pass
        std::mt19937 rng(11);
        std::vector<int> shuffled(n);
        std::iota(shuffled.begin(), shuffled.end(), 0);
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        std::size_t compared = 0;
        auto less = [&](int a, int b) {
            ++compared;
            return a / 2 < b / 2;  // ties, to see that the order of equal items is kept
        };
        auto walked = [](int, int) { return std::size_t{value::Poll::kEvery} * value::Poll::kBytesPerStep; };

        Checks counted;
        value::Poll poll = counted.poll();
        Vec<int> list(shuffled.begin(), shuffled.end());
        ASSERT_TRUE(eval::sort_polled(list, less, poll, walked));
        std::vector<int> want = shuffled;
        std::stable_sort(want.begin(), want.end(), [](int a, int b) { return a / 2 < b / 2; });
        EXPECT_TRUE(std::equal(list.begin(), list.end(), want.begin(), want.end())) << n;
        EXPECT_GE(counted.calls, compared) << n;  // no comparison without its check

        // Stopped at its first check, inside the first run, inside the last pass.
        const std::size_t total = counted.calls;
        for (const std::size_t at : {std::size_t{1}, std::size_t{50}, total - 5}) {
            SCOPED_TRACE(std::to_string(n) + " items, stopped at check " + std::to_string(at));
            Checks stopping{0, at};
            value::Poll p = stopping.poll();
            Vec<int> again(shuffled.begin(), shuffled.end());
            compared = 0;
            std::size_t compared_at_stop = 0;
            auto watched = [&](int a, int b) {
                if (stopping.calls >= at && compared_at_stop == 0) compared_at_stop = compared;
                return less(a, b);
            };
            Result<void> stopped = eval::sort_polled(again, watched, p, walked);
            ASSERT_FALSE(stopped);
            EXPECT_EQ(stopped.error().code(), "U1003");
            EXPECT_EQ(stopping.calls, at);    // asked no more once told to stop
            EXPECT_EQ(compared_at_stop, 0u);  // and compared nothing after
            EXPECT_LT(compared, at);          // at most one comparison per check before it
        }
    }
}

// The same through order-by's sort by one term, over the keys of 4100 items (a run and a merge
// pass) that view one 16 KB text: every comparison walks all of it, a quarter of a check's worth.
TEST(OrderBy, OneTermOrderOfLongTextsAsksAfterBoundedWorkAndStops) {
    constexpr std::size_t kComparisonsPerCheck = 4;
    const std::string text(std::size_t{value::Poll::kEvery} * value::Poll::kBytesPerStep / kComparisonsPerCheck, 'x');
    const std::size_t n = 4100;
    auto key = [&](std::size_t) { return value::Scalar::text_of(text); };
    Checks counted;
    value::Poll poll = counted.poll();
    auto order = eval::one_term_order(n, true, false, key, poll);
    ASSERT_TRUE(order);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ((*order)[i], i);  // all equal: kept in order
    // A comparison sort compares at least n - 1 times.
    EXPECT_GE(counted.calls, (n - 1) / kComparisonsPerCheck);

    Checks stopping{0, 10};
    value::Poll p = stopping.poll();
    auto stopped = eval::one_term_order(n, true, true, key, p);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code(), "U1003");
    EXPECT_EQ(stopping.calls, 10u);
}

}  // namespace
