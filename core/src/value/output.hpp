// Writing the result of an evaluation into a host structure within a size budget.
//
// The result Value is written in one depth-first pass. Before any part of the output is built it
// is charged the bytes it would take as compact JSON text, and the write stops as soon as a part
// does not fit, so an oversized result never gets built in full. The accounting makes no text:
//
//   null, true: 4; false: 5; a finite number: the length of its ECMAScript text; NaN and the
//   infinities: 4 (they are written as null); a string: its UTF-8 length + 2 (escapes are not
//   counted); an array of n items: max(n, 1) + 1, then each item; an object: 2 when it has no
//   entries at all, else 1, then for each written entry its key length + 4 plus its value.
//   Undefined and functions cost nothing and are left out at the root and as object values; as
//   array items they are written as null and cost 4.
//
// Arrays and objects nested 1000 levels deep or more fail regardless of the budget.
//
// The host side is a Builder (see the concept below), resolved at compile time. Unread levels of
// parsed JSON are written straight from the JSON value, without making run-time values for them.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "base/limits.hpp"
#include "base/number_text.hpp"
#include "base/stack.hpp"
#include "error/error.hpp"
#include "json/json.hpp"
#include "value/host.hpp"
#include "value/lazy.hpp"
#include "value/scalar.hpp"
#include "value/value.hpp"

namespace qivra_core::value {

// The bytes each part of an output is charged (see above), for whoever builds an output without
// a writer (the evaluation plans).
namespace cost {
// A value without parts; undefined and functions as the null of an array item.
inline std::uint64_t scalar(const Scalar& s) noexcept {
    switch (s.kind) {
        case Kind::Bool: return s.boolean ? 4 : 5;
        case Kind::Number: return std::isfinite(s.number) ? js_number_length(s.number) : 4;
        case Kind::String: return static_cast<std::uint64_t>(s.text.size()) + 2;
        default: return 4;
    }
}
// The most the text of a finite number takes ("-0.0000012345678901234567").
inline constexpr std::uint64_t kMaxNumberText = 25;
// At least what `scalar` charges, without working out a number's text.
inline std::uint64_t scalar_bound(const Scalar& s) noexcept {
    if (s.kind == Kind::String) return static_cast<std::uint64_t>(s.text.size()) + 2;  // the most common, inline
    return s.kind == Kind::Number ? kMaxNumberText : scalar(s);
}
inline std::uint64_t array(std::size_t n) noexcept {
    return static_cast<std::uint64_t>(std::max<std::size_t>(n, 1)) + 1;
}
inline std::uint64_t object(bool empty) noexcept { return empty ? 2 : 1; }
// An entry of an object, besides its value.
inline std::uint64_t entry(std::string_view key) noexcept { return static_cast<std::uint64_t>(key.size()) + 4; }
}  // namespace cost

// Budget of a value written into an error detail (see to_json_detail): 256 MiB of JSON text. A
// message quotes only the start of the value (see error::populate).
inline constexpr std::uint64_t kDetailBudget = 268435456;

// Why a budgeted write stopped: an array or object too deep (`nested`), the budget spent, or the
// evaluation's poll (time limit, cancel flag) with its error (`stopped`).
struct TooLarge {
    bool nested = false;
    std::optional<Error> stopped;

    // The poll's error; else U1001 with the nesting text, or with the text `spent_text()` makes
    // when the budget was spent (it is called only then).
    template <class MakeText>
    Error error(MakeText&& spent_text) const {
        if (stopped) return *stopped;
        Error e("U1001");
        if (nested) e.with("message", limits::kNestingMessage);
        else e.with("message", std::forward<MakeText>(spent_text)());
        return e;
    }
};

// What a write needs from the host side. `Output` is one finished output value; `Object` an object
// being filled. `end_array` receives the outputs of all items, in order; `end_object` turns a
// filled object into an output. `number` only ever receives finite numbers. A builder may also
// have `string_value(v)`, which then receives the strings that carry a host tag (Value::host_tag)
// and the long ones (Texts::kMinBytes or more), so that it can hand back the host's own object and
// make one output of a string the result holds in many places; and `string_json(j)`, which then
// receives the strings of unread JSON levels, for the same ends (json::Value::host_tag,
// string_identity). Likewise for keys: `insert_key(object, key, out)` then receives the keys of
// objects as their strings (the host tag in StrData::host_tag), and `insert_json_key(object, key,
// out)` the keys of unread JSON levels (json::Key::host_tag, identity).
template <class B>
concept Builder = requires(B& b, typename B::Object& object, typename B::Output&& out, Vec<typename B::Output>&& items,
                           std::string_view text, double x, bool flag, std::size_t capacity) {
    { b.null() } -> std::same_as<typename B::Output>;
    { b.boolean(flag) } -> std::same_as<typename B::Output>;
    { b.number(x) } -> std::same_as<typename B::Output>;
    { b.string(text) } -> std::same_as<typename B::Output>;
    { b.end_array(std::move(items)) } -> std::same_as<typename B::Output>;
    { b.object(capacity) } -> std::same_as<typename B::Object>;
    b.insert(object, text, std::move(out));
    { b.end_object(std::move(object)) } -> std::same_as<typename B::Output>;
};

// Builds JSON values. Integral numbers below 2^53 in magnitude become integers (-0 becomes 0). A
// string or key keeps its host tag, and a long string or key held in many places of the output is
// one JSON text.
struct JsonBuilder {
    using Output = json::Value;
    using Object = json::Object;

    json::Value null() const noexcept { return json::Value(); }
    json::Value boolean(bool b) const noexcept { return json::Value(b); }
    json::Value number(double x) const noexcept { return json::Value::integral_or_float(x); }
    json::Value string(std::string_view s) const { return json::Value(s); }
    json::Value end_array(Vec<json::Value>&& items) const { return json::Value(json::Array(std::move(items))); }
    json::Object object(std::size_t capacity) const {
        json::Object o;
        o.reserve(capacity);
        return o;
    }
    // A key already present keeps its place and takes the new value.
    void insert(json::Object& o, std::string_view key, json::Value&& v) const { o.insert(Text(key), std::move(v)); }
    // A key of an object: see insert_shared.
    void insert_key(json::Object& o, const Str& key, json::Value&& v) {
        insert_shared(o, key, std::move(v), [this](std::string_view s) { return string(s); });
    }
    // A key of an unread JSON level: itself, its text shared.
    void insert_json_key(json::Object& o, const json::Key& key, json::Value&& v) const {
        o.insert(json::Key(key), std::move(v));
    }
    json::Value end_object(json::Object&& o) const { return json::Value(std::move(o)); }
    // A tagged or long string: see shared_string.
    json::Value string_value(const Value& v) {
        return shared_string(v.string_data(), [this](std::string_view s) { return string(s); });
    }
    // The string of an unread JSON level: itself, its text shared.
    json::Value string_json(const json::Value& j) const { return j; }

protected:
    // The JSON string of `text` (a tagged or long string's payload) that `make` makes of its text,
    // with the tag a copy carries (StrData::json_tag): made once for each long string of the output.
    template <class Make>
    json::Value shared_string(const StrData* text, Make&& make) {
        const bool long_text = text->size >= Texts::kMinBytes;
        if (long_text)
            if (auto it = long_strings_.find(text); it != long_strings_.end()) return it->second;
        json::Value made = std::forward<Make>(make)(text->view()).with_host_tag(text->json_tag());
        if (long_text) long_strings_.emplace(text, made);
        return made;
    }
    // Inserts `key`: a tagged or long key as a text shared with its tag, made once for each long
    // key or string of the output (see shared_string); any other as a copy made by `make`. A key
    // whose copy `make` gave up on (a polled copy stopped) is left out.
    template <class Make>
    void insert_shared(json::Object& o, const Str& key, json::Value&& v, Make&& make) {
        const StrData* text = key.raw();
        if (text->host_tag() == 0 && text->size < Texts::kMinBytes) {
            json::Value copy = std::forward<Make>(make)(text->view());
            if (copy.is_string()) o.insert(json::Key::of(copy), std::move(v));
            return;
        }
        json::Value shared = shared_string(text, std::forward<Make>(make));
        if (shared.is_string()) o.insert(json::Key::shared_of(shared), std::move(v));
    }

private:
    // The output's long strings by their payload, which the value written holds meanwhile.
    boost::unordered_flat_map<const StrData*, json::Value> long_strings_;
};

static_assert(Builder<JsonBuilder>);

// A JsonBuilder whose copies weigh on `poll` (when given) by the bytes they copy, a long string or
// key a piece at a time (see append_polled), for values whose texts may be long: a host call's
// arguments, error details. Once the poll has stopped a copy, nothing more is copied, the writer's
// next step asks the poll again and ends the write, and `stopped` keeps the error: the caller
// looks at it first, since a write that had nothing left to step may still end as written.
class PolledJsonBuilder : public JsonBuilder {
public:
    explicit PolledJsonBuilder(Poll* poll) noexcept;

    json::Value string(std::string_view s);
    json::Value string_value(const Value& v) {
        return shared_string(v.string_data(), [this](std::string_view s) { return string(s); });
    }
    void insert(json::Object& o, std::string_view key, json::Value&& v);
    void insert_key(json::Object& o, const Str& key, json::Value&& v) {
        insert_shared(o, key, std::move(v), [this](std::string_view s) { return string(s); });
    }
    std::optional<Error> stopped() const { return stopped_; }

private:
    // `s` copied under the poll; nothing when the poll stops the copy (its error kept).
    std::optional<Text> copy_polled(std::string_view s);

    Poll* poll_;
    std::optional<Error> stopped_;
};
static_assert(Builder<PolledJsonBuilder>);

// The builder's output for a value without parts (null, boolean, number, string), charged
// nothing: a number that is not finite is written as null, and a string that carries a host tag
// or is long goes to the builder's `string_value` when it has one.
template <Builder B>
typename B::Output write_plain(B& builder, const Value& v) {
    switch (v.kind()) {
        case Kind::Bool: return builder.boolean(v.as_bool());
        case Kind::Number: {
            const double x = v.as_number();
            if (!std::isfinite(x)) return builder.null();
            return builder.number(x);
        }
        case Kind::String:
            if constexpr (requires { builder.string_value(v); }) {
                if (v.host_tag() != 0 || v.as_string().size() >= Texts::kMinBytes) return builder.string_value(v);
            }
            return builder.string(v.as_string());
        default: return builder.null();
    }
}

namespace detail {

// What a string is charged: its length and quotes.
[[gnu::always_inline]] inline std::uint64_t string_cost(std::string_view text) noexcept {
    return static_cast<std::uint64_t>(text.size()) + 2;
}

// Takes `cost` from the budget; false (budget untouched) when it does not fit.
[[gnu::always_inline]] inline bool spend(std::uint64_t& budget, std::uint64_t cost) noexcept {
    if (cost > budget) return false;
    budget -= cost;
    return true;
}

// One step of the poll (none: nothing); why the write stops when the poll says so.
[[gnu::always_inline]] inline std::optional<TooLarge> step(Poll* poll) {
    if (!poll) return std::nullopt;
    if (auto e = poll->step()) [[unlikely]]
        return TooLarge{false, std::move(*e)};
    return std::nullopt;
}

// Writes parsed JSON values. Every object entry is written; numbers pass as their nearest float.
template <Builder B>
struct JsonWriter {
    using Out = typename B::Output;
    using Written = std::expected<Out, TooLarge>;

    B& builder;
    std::uint64_t& budget;
    Poll* poll = nullptr;

    Written fail(bool nested = false) const { return std::unexpected(TooLarge{nested, std::nullopt}); }

    Written write(const json::Value& j, std::size_t depth) {
        switch (j.kind()) {
            case json::Kind::Null:
                if (!spend(budget, 4)) return fail();
                return builder.null();
            case json::Kind::Bool:
                if (!spend(budget, j.as_bool() ? 4 : 5)) return fail();
                return builder.boolean(j.as_bool());
            case json::Kind::Unsigned:
            case json::Kind::Signed:
            case json::Kind::Float: {
                const double x = j.to_double();
                if (!std::isfinite(x)) {
                    if (!spend(budget, 4)) return fail();
                    return builder.null();
                }
                if (!spend(budget, js_number_length(x))) return fail();
                return builder.number(x);
            }
            case json::Kind::String:
                if (!spend(budget, string_cost(j.as_string()))) return fail();
                if constexpr (requires { builder.string_json(j); }) return builder.string_json(j);
                return builder.string(j.as_string());
            case json::Kind::Array: return array(j.as_array(), depth);
            case json::Kind::Object: return object(j.as_object(), depth);
        }
        return builder.null();
    }

    Written array(const json::Array& elements, std::size_t depth) {
        if (depth >= limits::kMaxNesting) return fail(true);
        if (!spend(budget, cost::array(elements.size()))) return fail();
        Vec<Out> outs;
        outs.reserve(elements.size());
        std::optional<TooLarge> stopped = stack::nest(depth + 1, [&]() -> std::optional<TooLarge> {
            for (const json::Value& e : elements) {
                if (auto stop = step(poll)) return stop;
                Written w = write(e, depth + 1);
                if (!w) return w.error();
                outs.push_back(std::move(*w));
            }
            return std::nullopt;
        });
        if (stopped) return std::unexpected(*stopped);
        return builder.end_array(std::move(outs));
    }

    Written object(const json::Object& fields, std::size_t depth) {
        if (depth >= limits::kMaxNesting) return fail(true);
        if (!spend(budget, fields.empty() ? 2 : 1)) return fail();
        typename B::Object target = builder.object(fields.size());
        std::optional<TooLarge> stopped = stack::nest(depth + 1, [&]() -> std::optional<TooLarge> {
            for (const auto& f : fields) {
                if (auto stop = step(poll)) return stop;
                const std::string_view key = f.key;
                if (!spend(budget, static_cast<std::uint64_t>(key.size()) + 4)) return TooLarge{false, std::nullopt};
                Written w = write(f.value, depth + 1);
                if (!w) return w.error();
                if constexpr (requires { builder.insert_json_key(target, f.key, std::move(*w)); })
                    builder.insert_json_key(target, f.key, std::move(*w));
                else builder.insert(target, key, std::move(*w));
            }
            return std::nullopt;
        });
        if (stopped) return std::unexpected(*stopped);
        return builder.end_object(std::move(target));
    }
};

// Writes run-time values.
template <Builder B>
struct ValueWriter {
    using Out = typename B::Output;
    using Written = std::expected<Out, TooLarge>;

    B& builder;
    std::uint64_t& budget;
    Poll* poll = nullptr;

    Written fail(bool nested = false) const { return std::unexpected(TooLarge{nested, std::nullopt}); }

    // Any value; undefined and functions are written as null (the array item case).
    Written write(const Value& v, std::size_t depth) {
        switch (v.kind()) {
            case Kind::Array: return array(v.as_array(), depth);
            case Kind::Object: return object(v.as_object(), depth);
            case Kind::Undefined:
            case Kind::Function:
                if (!spend(budget, cost::scalar(Scalar::null()))) return fail();
                return builder.null();
            case Kind::String:
                if (!spend(budget, string_cost(v.as_string()))) return fail();
                return write_plain(builder, v);
            default:
                if (!spend(budget, cost::scalar(Scalar::of(v)))) return fail();
                return write_plain(builder, v);
        }
    }

    Written array(ArrayData& a, std::size_t depth) {
        // An unread JSON level: written from the JSON value itself.
        if (a.lazy && !a.lazy->filled) {
            const json::Value* node = a.lazy->pending.json.node;
            if (node && node->is_array()) return JsonWriter<B>{builder, budget, poll}.array(node->as_array(), depth);
        }
        if (depth >= limits::kMaxNesting) return fail(true);
        const Items& items = a.items();
        if (!spend(budget, cost::array(items.size()))) return fail();
        Vec<Out> outs;
        outs.reserve(items.size());
        std::optional<TooLarge> stopped = stack::nest(depth + 1, [&]() -> std::optional<TooLarge> {
            for (const Value& item : items) {
                if (auto stop = step(poll)) return stop;
                Written w = write(item, depth + 1);
                if (!w) return w.error();
                outs.push_back(std::move(*w));
            }
            return std::nullopt;
        });
        if (stopped) return std::unexpected(*stopped);
        return builder.end_array(std::move(outs));
    }

    Written object(ObjectData& o, std::size_t depth) {
        if (o.pending && o.state == ObjectState::Unread) {
            const json::Value* node = o.pending->json.node;
            if (node && node->is_object()) return JsonWriter<B>{builder, budget, poll}.object(node->as_object(), depth);
        }
        if (depth >= limits::kMaxNesting) return fail(true);
        const Entries& entries = o.borrow();
        if (!spend(budget, cost::object(entries.empty()))) return fail();
        typename B::Object target = builder.object(entries.size());
        // A host container read whole holds its entries in the host object's order: a builder
        // may take what it needs of the keys from there.
        if constexpr (requires { builder.copy_of(target, static_cast<void*>(nullptr)); })
            if (void* host = host_object_of(o)) builder.copy_of(target, host);
        std::optional<TooLarge> stopped = stack::nest(depth + 1, [&]() -> std::optional<TooLarge> {
            for (const auto& e : entries) {
                if (auto stop = step(poll)) return stop;
                if (e.value.is_undefined() || e.value.is_function()) continue;
                const std::string_view key = e.key.view();
                if (!spend(budget, cost::entry(key))) return TooLarge{false, std::nullopt};
                Written w = write(e.value, depth + 1);
                if (!w) return w.error();
                if constexpr (requires { builder.insert_key(target, e.key, std::move(*w)); })
                    builder.insert_key(target, e.key, std::move(*w));
                else builder.insert(target, key, std::move(*w));
            }
            return std::nullopt;
        });
        if (stopped) return std::unexpected(*stopped);
        return builder.end_object(std::move(target));
    }
};

}  // namespace detail

// Writes `v` (at nesting level `depth`) through `builder`, taking the cost of every part from
// `budget` before it is built. Undefined and functions give no output. On failure `budget` holds
// what was left before the part that did not fit, and everything built so far is released. A
// `poll` is stepped for every array item and object entry, and its error stops the write.
template <Builder B>
std::expected<std::optional<typename B::Output>, TooLarge> write_spending(const Value& v, B& builder,
                                                                          std::uint64_t& budget, std::size_t depth,
                                                                          Poll* poll = nullptr) {
    using Out = typename B::Output;
    if (v.is_undefined() || v.is_function()) return std::optional<Out>();
    auto written = detail::ValueWriter<B>{builder, budget, poll}.write(v, depth);
    if (!written) return std::unexpected(written.error());
    return std::optional<Out>(std::move(*written));
}

// The JSON value of `v` for an error detail, whole: absent when its JSON text would take more than
// kDetailBudget bytes, when it is nested too deep, and for undefined and functions. `poll`, when
// given, is stepped for every array item and object entry and by the bytes of every long string
// copied (a piece at a time, see append_polled), and the error with which it stops the write is
// the outcome.
Result<std::optional<json::Value>> to_json_detail(const Value& v, Poll* poll = nullptr);

// The JSON value of `v` with no size limit: absent for undefined and functions, and when the value
// is nested too deep.
std::optional<json::Value> to_json(const Value& v);

}  // namespace qivra_core::value

namespace qivra_core::output {

// "The result would exceed the size limit of <limit> bytes".
Text spent_message(std::uint64_t limit);

// The final result of an evaluation, to be written within `limit` bytes. `shared` is the lazy-read
// state of the evaluation's input, when there is one: a read of it that failed during the
// evaluation turns a result that fits into U1004.
struct Output {
    const qivra_core::value::Value& value;
    std::uint64_t limit;
    qivra_core::value::Shared* shared = nullptr;
    qivra_core::value::Poll* poll = nullptr;  // the evaluation's, when it is still running

    // The output (absent for undefined and functions), or U1001 when the result is nested too
    // deep or does not fit (before any input failure), or U1004.
    template <qivra_core::value::Builder B>
    Result<std::optional<typename B::Output>> write(B& builder) const {
        std::uint64_t budget = limit;
        auto written = qivra_core::value::write_spending(value, builder, budget, 0, poll);
        if (!written) return std::unexpected(written.error().error([this] { return spent_message(limit); }));
        if (shared && shared->failed) return std::unexpected(shared->failure_error());
        return std::move(*written);
    }
};

}  // namespace qivra_core::output

namespace qivra_core {

// The result as a JSON value (see output::Output::write).
Result<std::optional<json::Value>> to_json(const output::Output& out);

}  // namespace qivra_core
