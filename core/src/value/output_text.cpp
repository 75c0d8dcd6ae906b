// Results written straight as compact JSON text, under the budget rules of value/output.hpp.
#include "value/output_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/limits.hpp"
#include "base/number_text.hpp"
#include "base/stack.hpp"
#include "json/json.hpp"

namespace qivra_core::value {

namespace {

using detail::spend;
using detail::step;

using Written = std::expected<void, TooLarge>;

std::unexpected<TooLarge> fail(bool nested = false) { return std::unexpected(TooLarge{nested, std::nullopt}); }

// A finite number: its text is as long as its cost (json::write gives integral_or_float's integer
// the same digits), so it is formatted once and charged by what it took.
Written number(Text& out, std::uint64_t& budget, double x) {
    if (!std::isfinite(x)) {
        if (!spend(budget, 4)) return fail();
        out.append("null");
        return {};
    }
    char buf[32];
    std::size_t len = 0;
    if (is_safe_integer(x))
        len = static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(x)).ptr - buf);
    else len = write_short_decimal(x, buf);
    if (len) {
        if (!spend(budget, len)) return fail();
        out.append(buf, len);
        return {};
    }
    const std::size_t before = out.size();
    append_js_number(out, x);
    if (!spend(budget, out.size() - before)) return fail();
    return {};
}

std::string_view key_text(std::string_view key) noexcept { return key; }
std::string_view key_text(const Str& key) noexcept { return key.view(); }

// Appends `s` quoted and escaped, its bytes weighed on the poll (when given): a short text by the
// next step, a long one a BytePoll::kPiece at a time, each piece a step before it is written, so
// that escaping a long text ends soon after the time limit.
std::optional<Error> quoted(Text& out, std::string_view s, Poll* poll) {
    if (!poll || s.size() <= BytePoll::kPiece) {
        if (poll) poll->weigh_bytes(s.size());
        json::write_json_string(out, s);
        return std::nullopt;
    }
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    for (std::size_t at = 0; at < s.size(); at += BytePoll::kPiece) {
        if (auto stop = poll->steps(BytePoll::kPiece)) [[unlikely]]
            return stop;
        json::write_json_string_chars(out, s.substr(at, BytePoll::kPiece));
    }
    out.push_back('"');
    return std::nullopt;
}

Written string(Text& out, std::uint64_t& budget, std::string_view s, Poll* poll) {
    if (!spend(budget, static_cast<std::uint64_t>(s.size()) + 2)) return fail();
    if (auto stop = quoted(out, s, poll)) [[unlikely]]
        return std::unexpected(TooLarge{false, std::move(*stop)});
    return {};
}

// Writes parsed JSON values (unread levels of a lazy input, every object entry written) and
// run-time values, in the order and with the costs of JsonWriter and ValueWriter.
struct TextWriter {
    Text& out;
    std::uint64_t& budget;
    Poll* poll;

    Written write(const json::Value& j, std::size_t depth) {
        switch (j.kind()) {
            case json::Kind::Null: return word("null", 4);
            case json::Kind::Bool: return j.as_bool() ? word("true", 4) : word("false", 5);
            case json::Kind::Unsigned:
            case json::Kind::Signed:
            case json::Kind::Float: return number(out, budget, j.to_double());
            case json::Kind::String: return string(out, budget, j.as_string(), poll);
            case json::Kind::Array:
                if (depth >= limits::kMaxNesting) return fail(true);
                return items(j.as_array(), depth);
            case json::Kind::Object:
                if (depth >= limits::kMaxNesting) return fail(true);
                return fields(j.as_object(), depth, [](const auto&) { return true; });
        }
        return {};
    }

    // Any value; undefined and functions are written as null (the array item case).
    Written write(const Value& v, std::size_t depth) {
        switch (v.kind()) {
            case Kind::Undefined:
            case Kind::Null:
            case Kind::Function: return word("null", 4);
            case Kind::Bool: return v.as_bool() ? word("true", 4) : word("false", 5);
            case Kind::Number: return number(out, budget, v.as_number());
            case Kind::String: return string(out, budget, v.as_string(), poll);
            case Kind::Array: return array(v.as_array(), depth);
            case Kind::Object: return object(v.as_object(), depth);
        }
        return {};
    }

    Written array(ArrayData& a, std::size_t depth) {
        if (a.lazy && !a.lazy->filled) {
            const json::Value* node = a.lazy->pending.json.node;
            if (node && node->is_array()) return write(*node, depth);
        }
        // Checked before the items are read: reading a host container may run the host's code.
        if (depth >= limits::kMaxNesting) return fail(true);
        return items(a.items(), depth);
    }

    Written object(ObjectData& o, std::size_t depth) {
        if (o.pending && o.state == ObjectState::Unread) {
            const json::Value* node = o.pending->json.node;
            if (node && node->is_object()) return write(*node, depth);
        }
        if (depth >= limits::kMaxNesting) return fail(true);
        return fields(o.borrow(), depth,
                      [](const auto& e) { return !e.value.is_undefined() && !e.value.is_function(); });
    }

private:
    Written word(std::string_view text, std::uint64_t cost) {
        if (!spend(budget, cost)) return fail();
        out.append(text);
        return {};
    }

    // The items of an array, each written as a value.
    template <class Range>
    Written items(const Range& range, std::size_t depth) {
        if (!spend(budget, cost::array(range.size()))) return fail();
        out.push_back('[');
        std::optional<TooLarge> stopped = stack::nest(depth + 1, [&]() -> std::optional<TooLarge> {
            bool first = true;
            for (const auto& item : range) {
                if (auto stop = step(poll)) return stop;
                if (!first) out.push_back(',');
                first = false;
                if (Written w = write(item, depth + 1); !w) return w.error();
            }
            return std::nullopt;
        });
        if (stopped) return std::unexpected(std::move(*stopped));
        out.push_back(']');
        return {};
    }

    // The entries of an object that `shown` keeps, each as its key and its value.
    template <class Entries, class Shown>
    Written fields(const Entries& entries, std::size_t depth, Shown shown) {
        if (!spend(budget, cost::object(entries.empty()))) return fail();
        out.push_back('{');
        std::optional<TooLarge> stopped = stack::nest(depth + 1, [&]() -> std::optional<TooLarge> {
            bool first = true;
            for (const auto& e : entries) {
                if (auto stop = step(poll)) return stop;
                if (!shown(e)) continue;
                const std::string_view key = key_text(e.key);
                if (!spend(budget, cost::entry(key))) return TooLarge{false, std::nullopt};
                if (!first) out.push_back(',');
                first = false;
                if (auto stop = quoted(out, key, poll)) [[unlikely]]
                    return TooLarge{false, std::move(*stop)};
                out.push_back(':');
                if (Written w = write(e.value, depth + 1); !w) return w.error();
            }
            return std::nullopt;
        });
        if (stopped) return std::unexpected(std::move(*stopped));
        out.push_back('}');
        return {};
    }
};

}  // namespace

std::expected<bool, TooLarge> write_text_spending(const Value& v, Text& out, std::uint64_t& budget, std::size_t depth,
                                                  Poll* poll) {
    if (v.is_undefined() || v.is_function()) return false;
    if (auto written = TextWriter{out, budget, poll}.write(v, depth); !written) return std::unexpected(written.error());
    return true;
}

}  // namespace qivra_core::value

namespace qivra_core::output {

Result<std::optional<Text>> to_json_text(const Output& out) {
    std::uint64_t budget = out.limit;
    Text text;
    auto written = value::write_text_spending(out.value, text, budget, 0, out.poll);
    if (!written) return std::unexpected(written.error().error([&] { return spent_message(out.limit); }));
    if (out.shared && out.shared->failed) return std::unexpected(out.shared->failure_error());
    if (!*written) return std::optional<Text>();
    return std::optional<Text>(std::move(text));
}

}  // namespace qivra_core::output
