// Values: kinds, arrays and objects, lazy reading of host input and JSON levels, teardown.
#include "value/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <pthread.h>

#include "fake_host.hpp"
#include "json_test_util.hpp"
#include "test_support.hpp"
#include "value/lazy.hpp"

namespace {

using namespace qivra_core;
using namespace qivra_core::value;

using qivra_core::test::FakeHost;
using qivra_core::test::on_small_stack;

// Initializer-list elements are const, so each value is copied into the list: the caller's own
// handle stays valid and the payload gains a count for each copy.
Items items_of(std::initializer_list<Value> values) { return Items(values); }

TEST(Value, KindsSymbolsAndSize) {
    EXPECT_EQ(sizeof(Value), 16u);
    EXPECT_EQ(Value().signature_symbol(), 'm');
    EXPECT_EQ(Value::null().signature_symbol(), 'l');
    EXPECT_EQ(Value::object().signature_symbol(), 'o');
    EXPECT_EQ(Value::string("a").signature_symbol(), 's');
    EXPECT_EQ(Value::sequence({}).signature_symbol(), 'a');
}

// The answer has three outcomes: true, false or an error. NaN and a string that looks like a
// number are plainly false, while infinity is an error.
TEST(Value, IsNumeric) {
    EXPECT_EQ(Value::number(1.5).is_numeric(), true);
    EXPECT_EQ(Value::number(std::nan("")).is_numeric(), false);
    EXPECT_EQ(Value::string("1").is_numeric(), false);
    auto inf = Value::number(std::numeric_limits<double>::infinity()).is_numeric();
    // This checks that the result holds an error, not that it holds false; for NaN above the
    // result holds the value false.
    ASSERT_FALSE(inf);
    EXPECT_EQ(inf.error().message(), "Number out of range: null");
}

TEST(Value, CopiesSharePayloads) {
    Value a = Value::string("text");
    Value b = a;
    EXPECT_EQ(a.payload(), b.payload());
    // One count for a and one for b: copying a value adds a handle to the same string and leaves
    // the text alone.
    EXPECT_EQ(a.string_data()->refs, 2u);
    Value arr = Value::array(items_of({Value::number(1), a}));
    // An array built with Value::array carries both flags, one built with Value::sequence only the
    // first, so the two calls are not interchangeable.
    EXPECT_EQ(arr.as_array().flags, flags::kSequence | flags::kOuterWrapper);
    EXPECT_EQ(Value::sequence({}).as_array().flags, flags::kSequence);
    Items self = arr.items_or_self();
    ASSERT_EQ(self.size(), 2u);
    EXPECT_EQ(self[1].payload(), a.payload());
    // A value that is not an array counts as a list of itself. That holds for undefined too: the
    // result has one undefined item and is not empty.
    Items one = Value().items_or_self();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].is_undefined());
}

// Wraps the number 1 from the inside out, so 2 levels give [[1]]. Each assignment drops the handle
// to the previous level, which leaves the new array as its only holder; dropping the result
// therefore frees the whole chain.
Value nested_arrays(int levels) {
    Value v = Value::number(1);
    for (int i = 0; i < levels; ++i) v = Value::array_with_flags(items_of({v}), 0);
    return v;
}

// With 256 KiB of stack and 100000 levels there are fewer than three bytes for each level, so a
// teardown that used one native frame per level could not fit. The cases cover arrays, objects and
// children held twice, and each value is destroyed inside the lambda, while still on the small
// stack.
TEST(ValueTeardown, DeepStructuresOnASmallStack) {
    on_small_stack([] {
        { Value v = nested_arrays(100000); }
        {
            Value v = Value::number(1);
            for (int i = 0; i < 100000; ++i) {
                Entries e;
                // Moving v leaves the new entry as the only holder of the previous level; v is
                // given a value again on the next line before anything reads it.
                e.insert(Str("k"), std::move(v));
                v = Value::object(std::move(e));
            }
        }
        {
            // Every level holds its child twice: the child's last count goes with the second.
            Value v = Value::number(1);
            // Counted by paths the nesting doubles at every level, so a teardown that walked a
            // child once per handle, and not once per payload, would never finish.
            for (int i = 0; i < 100000; ++i) v = Value::array_with_flags(items_of({v, v}), 0);
        }
    });
}

TEST(ValueTeardown, SharedItemsSurvive) {
    // Locals go in reverse order, so `with` is destroyed first, while `holder` and `shared_item`
    // still have handles outside it. Its teardown may only lower their counts; `holder` then frees
    // its 500 levels by itself.
    Value shared_item = Value::array_with_flags(items_of({Value::string("kept")}), 0);
    { Value holder = nested_arrays(500), with = Value::array_with_flags(items_of({holder, shared_item}), 0); }
    ASSERT_EQ(shared_item.as_array().items().size(), 1u);
    EXPECT_EQ(shared_item.as_array().items()[0].as_string(), "kept");
    // The count was 2 while `with` lived. Being back at 1 shows that the teardown gave up exactly
    // the one handle it had.
    EXPECT_EQ(shared_item.as_array().refs, 1u);
}

// Builds {"a": 1, "b": {"c": 3}, "z": "last"}. Tests rely on this order (a at position 0, b at 1)
// and on b being the only container among the fields.
json::Value sample() {
    json::Object inner;
    inner.insert(Text("c"), json::Value(3));
    json::Object root;
    root.insert(Text("a"), json::Value(1));
    root.insert(Text("b"), json::Value(std::move(inner)));
    root.insert(Text("z"), json::Value("last"));
    return json::Value(std::move(root));
}

// The fake host counts reads of single fields and reads of whole objects apart, and the test
// follows both counts while the object goes from Partial to Complete.
TEST(ValueLazy, ScalarFieldsAreAskedForEachTimeContainersOnce) {
    FakeHost host(sample());
    {
        Rc<Shared> shared = Shared::make();
        Value in = host.input(*shared);
        ObjectData& o = in.as_object();
        EXPECT_EQ(read_field(o, "a").as_number(), 1);
        EXPECT_EQ(read_field(o, "a").as_number(), 1);
        // A scalar is not kept after a field read, so asking for "a" twice costs two reads. The
        // container "b" below is kept, so its second read costs none.
        EXPECT_EQ(host.field_reads, 2);
        Value b1 = read_field(o, "b");
        Value b2 = read_field(o, "b");
        EXPECT_EQ(host.field_reads, 3);
        EXPECT_EQ(b1.payload(), b2.payload());
        EXPECT_EQ(o.state, ObjectState::Partial);
        EXPECT_TRUE(read_field(o, "missing").is_undefined());
        // Reading the whole object keeps the container read before, at the host's position.
        const Entries& all = o.borrow();
        EXPECT_EQ(o.state, ObjectState::Complete);
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all.at_position(0).key, "a");
        EXPECT_EQ(all.at_position(1).key, "b");
        EXPECT_EQ(all.at_position(1).value.payload(), b1.payload());
        EXPECT_EQ(host.reads, 1);
        // Complete: the host is never asked again.
        EXPECT_EQ(read_field(o, "a").as_number(), 1);
        o.borrow();
        EXPECT_EQ(host.reads, 1);
        // Two reads for "a", one for "b" and one for "missing": a key the host does not have is
        // still asked for while the object is incomplete.
        EXPECT_EQ(host.field_reads, 4);
        EXPECT_FALSE(shared->failed);
    }
    // Every host object the core took is released once its values are gone.
    EXPECT_EQ(host.held(), 0u);
}

// The first field read is tried once and not answered, so the object is read whole. That makes it
// complete, and the second field comes from the entries already held, which is why both counts
// stop at 1.
TEST(ValueLazy, HostThatCannotReadByFieldIsReadWholeOnce) {
    FakeHost host(sample());
    host.answer_fields = false;
    Rc<Shared> shared = Shared::make();
    Value in = host.input(*shared);
    EXPECT_EQ(read_field(in.as_object(), "z").as_string(), "last");
    EXPECT_EQ(read_field(in.as_object(), "a").as_number(), 1);
    EXPECT_EQ(host.reads, 1);
    EXPECT_EQ(host.field_reads, 1);
}

// Both containers are taken while the host still answers. Their contents have not been read at
// that point, so the failure set afterwards strikes on the first look inside.
TEST(ValueLazy, FailedReadsRecordTheFirstTextAndReadEmpty) {
    FakeHost host(test::parse_json(R"({"list": [1], "obj": {"a": 1}})"));
    Rc<Shared> shared = Shared::make();
    Value in = host.input(*shared);
    Value list = read_field(in.as_object(), "list");
    Value obj = read_field(in.as_object(), "obj");
    ASSERT_TRUE(list.is_array() && obj.is_object());
    EXPECT_FALSE(shared->failed);
    host.fail_with = Text("boom");
    EXPECT_TRUE(list.as_array().items().empty());
    EXPECT_TRUE(shared->failed);
    // The evaluation ends with that failure: what is read after it reads as empty without asking
    // the host (a read that the poll stopped does too, so that a long walk over the input ends soon).
    const int reads = host.reads, field_reads = host.field_reads;
    host.fail_with = Text("second");
    EXPECT_TRUE(read_field(obj.as_object(), "a").is_undefined());
    EXPECT_TRUE(obj.as_object().borrow().empty());
    EXPECT_EQ(host.reads, reads);
    EXPECT_EQ(host.field_reads, field_reads);
    EXPECT_EQ(shared->failure_error().message(), "The input could not be read: boom");
    // With no failure recorded the message keeps its prefix and has nothing after the colon.
    EXPECT_EQ(Shared::make()->failure_error().message(), "The input could not be read: ");
}

TEST(ValueLazy, JsonLevels) {
    auto owner = std::make_shared<json::Value>(sample());
    Rc<Shared> shared = Shared::make();
    // The reference pairs the owner, which keeps the whole parsed tree alive, with a pointer to
    // the level this value stands for.
    Value v = Value::lazy(JsonRef{owner, owner.get()}, shared);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.as_object().state, ObjectState::Unread);
    Value b = read_field(v.as_object(), "b");
    EXPECT_EQ(read_field(b.as_object(), "c").as_number(), 3);
    owner.reset();  // the lazy values keep the parsed value alive
    EXPECT_EQ(v.as_object().borrow().size(), 3u);
    // Reading the whole level keeps the object made for "b" earlier, so handles taken before and
    // after see the same payload.
    EXPECT_EQ(v.as_object().borrow().find("b")->payload(), b.payload());

    auto empty = std::make_shared<json::Value>(json::Value::array());
    Value e = Value::lazy(JsonRef{empty, empty.get()}, shared);
    // An empty container has nothing left to read, so it is made finished at once: the array has
    // no lazy source and the object below starts Complete.
    EXPECT_EQ(e.as_array().lazy, nullptr);
    EXPECT_EQ(e.as_array().flags, 0);
    auto eo = std::make_shared<json::Value>(json::Value::object());
    EXPECT_EQ(Value::lazy(JsonRef{eo, eo.get()}, shared).as_object().state, ObjectState::Complete);
}

TEST(ValueLazy, LargeJsonObjectsFindEveryKey) {
    for (int n : {16, 17}) {
        json::Object o;
        for (int i = 0; i < n; ++i) o.insert(Text("k" + std::to_string(i)), json::Value(i));
        auto owner = std::make_shared<json::Value>(json::Value(std::move(o)));
        Value v = Value::lazy(JsonRef{owner, owner.get()}, Shared::make());
        for (int i = 0; i < n; ++i) EXPECT_EQ(read_field(v.as_object(), "k" + std::to_string(i)).as_number(), i);
        EXPECT_TRUE(read_field(v.as_object(), "nope").is_undefined());
        // Looking up scalar fields, or a key that is absent, stores nothing in the object, so it
        // is still Unread after n + 1 lookups.
        EXPECT_EQ(v.as_object().state, ObjectState::Unread);
    }
}

TEST(ValueLazy, ALongKeyHeldByManyObjectsIsMadeOnce) {
    // One long text as the key of many objects and as a string: made once, by every road that makes
    // values of JSON (whole, polled, or read a level at a time).
    const json::Value text(std::string(1000, 'k'));
    json::Array objects;
    for (int i = 0; i < 50; ++i) {
        json::Object o;
        o.insert(json::Key::of(text), text);
        objects.push_back(json::Value(std::move(o)));
    }
    const auto owner = std::make_shared<const json::Value>(json::Value(std::move(objects)));
    // Takes the first key's string as the reference and expects all 50 keys and 50 values to be
    // that same string. The reference starts afresh on each call, so strings are compared within
    // one way of making the values, not between them.
    auto check = [&](const Value& v) {
        const StrData* made = nullptr;
        for (const Value& item : v.as_array().items()) {
            ObjectData& o = item.as_object();
            // The entries are used directly below, without going through read_field or borrow, so
            // a lazy object has to be read first.
            read_object(o);
            const auto& entry = *o.entries.begin();
            if (!made) made = entry.key.raw();
            EXPECT_EQ(entry.key.raw(), made);
            EXPECT_EQ(entry.value.string_data(), made);
        }
    };
    check(Value::from_json(*owner));
    Keys keys;
    Texts texts;
    Poll poll;
    check(*Value::from_json_polled(*owner, keys, texts, poll));
    Rc<Shared> shared = Shared::make();
    Value lazy = Value::lazy(JsonRef{owner, owner.get()}, shared);
    check(lazy);
}

TEST(ValueLazy, TextsKeptWhileHeldAreLetGoOnceNoValueHoldsThem) {
    // Texts that come and go (a host's results): what no value holds any more is let go as the
    // table grows, what a value holds stays and is found again.
    Texts texts(Texts::Keep::WhileHeld);
    const json::Value kept_text(std::string(300, 'k'));
    const Str kept = texts.get(kept_text);
    std::size_t most = 0;
    // Each passing text is different and loses its last handle at the end of its round. Without
    // letting go, the table would reach 10001 texts; the largest size seen has to stay under 1000.
    for (int i = 0; i < 10000; ++i) {
        const json::Value passing(std::string(300, 'p') + std::to_string(i));
        const Str made = texts.get(passing);
        EXPECT_EQ(texts.get(passing).raw(), made.raw());  // held: found again
        most = std::max(most, texts.size());
    }
    EXPECT_LT(most, 1000u);
    EXPECT_EQ(texts.get(kept_text).raw(), kept.raw());
    // Let go of when due, also between two texts.
    texts.release_if_due();
    EXPECT_LT(texts.size(), 1000u);

    // An input's texts stay, held or not.
    Texts always;
    // Each returned handle is dropped at once, yet all 2000 different texts are still counted: the
    // default mode does not depend on who holds them.
    for (int i = 0; i < 2000; ++i) always.get(json::Value(std::string(300, 'a') + std::to_string(i)));
    EXPECT_EQ(always.size(), 2000u);
}

TEST(ValueLazy, KeysAreInternedUpToTheCapacity) {
    Keys keys;
    Str a = keys.get("name"), b = keys.get("name");
    EXPECT_EQ(a.raw(), b.raw());
    // The loop ends only because every generated key is new and adds one to the table until it is
    // full.
    for (int i = 0; keys.size() < Keys::kCapacity; ++i) keys.get("key" + std::to_string(i));
    Str x = keys.get("one more"), y = keys.get("one more");
    EXPECT_EQ(x, y);
    // A full table still answers, but with a new string each time: equal in text, not the same
    // object. Keys taken in earlier are still found, so comparing by pointer alone is not enough
    // to tell keys apart.
    EXPECT_NE(x.raw(), y.raw());
    EXPECT_EQ(keys.get("name").raw(), a.raw());
}

}  // namespace

#include "value/inspect.hpp"

namespace {

TEST(ValueInspect, DebugTextAndViews) {
    using qivra_core::value::debug_text;
    EXPECT_EQ(debug_text(Value()), "undefined");
    EXPECT_EQ(debug_text(Value::array_with_flags(items_of({Value::number(1), Value::string("a")}), 0)), R"([1,"a"])");
    // The sum is 0.30000000000000004 as a double, so the debug text shows a rounded number.
    EXPECT_EQ(debug_text(Value::number(0.1 + 0.2)), "0.3");
    EXPECT_EQ(debug_text(Value::number(std::numeric_limits<double>::infinity())), "<invalid>");
    // The function block below comes from new, so its destroy hook has to use delete;
    // function_value in the test helpers pairs allocate with deallocate in the same way.
    static auto destroy = [](FunctionData* f) noexcept { delete f; };
    auto* f = new FunctionData{};
    f->destroy = destroy;
    Value fn = Value::function(f);
    EXPECT_EQ(debug_text(fn), "<function>");

    Value two_value = Value::number(2.0), nothing;
    InspectValue two(two_value);
    EXPECT_EQ(two.to_json(), json::Value(2));
    EXPECT_EQ(two.as_bool(), std::nullopt);
    EXPECT_EQ(two.signature_symbol(), 'n');
    Value yes = Value::boolean(false);
    // An optional that holds false, which differs from the empty one that the number 2 gives
    // above.
    EXPECT_EQ(InspectValue(yes).as_bool(), false);
    EXPECT_EQ(InspectValue(nothing).to_json(), std::nullopt);
    EXPECT_EQ(InspectValue(fn).to_json(), std::nullopt);
    Value deep = nested_arrays(1001);
    EXPECT_EQ(InspectValue(deep).to_json(), std::nullopt);
    Value text = Value::string("abc");
    // The limit counts the JSON text with its quotes: "abc" takes 5 bytes, so 5 is just enough and
    // 4 gives nothing.
    EXPECT_TRUE(InspectValue(text).to_json_within(5).has_value());
    EXPECT_FALSE(InspectValue(text).to_json_within(4).has_value());
}

}  // namespace

namespace {

// The whole input, as the entry points read it: at most one value pushed into a list.
class OneValueSource : public Source {
public:
    explicit OneValueSource(std::optional<Text> failure = std::nullopt) : failure_(std::move(failure)) {}
    // A failing source returns its text before it pushes anything. The text is copied out, so the
    // same source can be read again and fail alike.
    std::expected<void, Text> read(Sink& sink) override {
        if (failure_) return std::unexpected(*failure_);
        sink.push(Value::string("input"));
        return {};
    }

private:
    std::optional<Text> failure_;
};

TEST(ValueLazy, ASourcePushesTheWholeInput) {
    Rc<Shared> shared = Shared::make();
    Items got;
    Sink sink(got, *shared);
    OneValueSource ok;
    ASSERT_TRUE(ok.read(sink));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].as_string(), "input");
    OneValueSource failing(Text("Circular reference detected"));
    auto r = failing.read(sink);
    ASSERT_FALSE(r);
    shared->record_failure(r.error());
    // The first recorded failure stays, so the message below names the circular reference and not
    // this later text.
    shared->record_failure(Text("later"));
    EXPECT_EQ(shared->failure_error().message(), "The input could not be read: Circular reference detected");
}

// A sink's behaviour follows from what it was built on: a single slot keeps the first value, while
// entries need a key before each push and let a later value replace an earlier one.
TEST(ValueLazy, SinkModes) {
    Rc<Shared> shared = Shared::make();
    Value slot;
    Sink one(slot, *shared);
    one.push(Value::number(1));
    one.push(Value::number(2));  // the first value wins
    EXPECT_EQ(slot.as_number(), 1);
    Entries entries;
    Sink fields(entries, *shared);
    fields.push(Value::number(0));  // no key: discarded
    fields.set_key(*fields.intern("a"));
    fields.push(Value::number(1));
    fields.set_key(*fields.intern("b"));
    fields.push(Value::number(2));
    // Setting "a" again replaces 1 with 3 at position 0, so the result is a = 3, b = 2 with two
    // entries.
    fields.set_key(*fields.intern("a"));
    fields.push(Value::number(3));  // a present key keeps its place
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at_position(0).key, "a");
    EXPECT_EQ(entries.at_position(0).value.as_number(), 3);
    // Keys interned through the sink come from the shared table, so the stored key is the very
    // string the table returns.
    EXPECT_EQ(entries.at_position(0).key.raw(), shared->keys.get("a").raw());
}

}  // namespace
