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

using detail::array_cost;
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
    else
        len = write_short_decimal(x, buf);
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

Written string(Text& out, std::uint64_t& budget, std::string_view s) {
    if (!spend(budget, static_cast<std::uint64_t>(s.size()) + 2)) return fail();
    json::write_json_string(out, s);
    return {};
}

// Parsed JSON values (unread levels of a lazy input): every object entry is written.
struct JsonText {
    Text& out;
    std::uint64_t& budget;
    Poll* poll;

    Written write(const json::Value& j, std::size_t depth) {
        switch (j.kind()) {
            case json::Kind::Null:
                if (!spend(budget, 4)) return fail();
                out.append("null");
                return {};
            case json::Kind::Bool:
                if (!spend(budget, j.as_bool() ? 4 : 5)) return fail();
                out.append(j.as_bool() ? "true" : "false");
                return {};
            case json::Kind::Unsigned:
            case json::Kind::Signed:
            case json::Kind::Float:
                return number(out, budget, j.to_double());
            case json::Kind::String:
                return string(out, budget, j.as_string());
            case json::Kind::Array:
                return array(j.as_array(), depth);
            case json::Kind::Object:
                return object(j.as_object(), depth);
        }
        return {};
    }

    Written array(const json::Array& elements, std::size_t depth) {
        if (depth >= limits::kMaxNesting) return fail(true);
        if (!spend(budget, array_cost(elements.size()))) return fail();
        out.push_back('[');
        std::optional<TooLarge> stopped = stack::nest(depth + 1, [&]() -> std::optional<TooLarge> {
            bool first = true;
            for (const json::Value& e : elements) {
                if (auto stop = step(poll)) return stop;
                if (!first) out.push_back(',');
                first = false;
                if (Written w = write(e, depth + 1); !w) return w.error();
            }
            return std::nullopt;
        });
        if (stopped) return std::unexpected(std::move(*stopped));
        out.push_back(']');
        return {};
    }

    Written object(const json::Object& fields, std::size_t depth) {
        if (depth >= limits::kMaxNesting) return fail(true);
        if (!spend(budget, fields.empty() ? 2 : 1)) return fail();
        out.push_back('{');
        std::optional<TooLarge> stopped = stack::nest(depth + 1, [&]() -> std::optional<TooLarge> {
            bool first = true;
            for (const auto& f : fields) {
                if (auto stop = step(poll)) return stop;
                const std::string_view key = f.key;
                if (!spend(budget, static_cast<std::uint64_t>(key.size()) + 4)) return TooLarge{false, std::nullopt};
                if (!first) out.push_back(',');
                first = false;
                json::write_json_string(out, key);
                out.push_back(':');
                if (Written w = write(f.value, depth + 1); !w) return w.error();
            }
            return std::nullopt;
        });
        if (stopped) return std::unexpected(std::move(*stopped));
        out.push_back('}');
        return {};
    }
};

// Run-time values, in the order and with the costs of ValueWriter.
struct ValueText {
    Text& out;
    std::uint64_t& budget;
    Poll* poll;

    // Any value; undefined and functions are written as null (the array item case).
    Written write(const Value& v, std::size_t depth) {
        switch (v.kind()) {
            case Kind::Undefined:
            case Kind::Null:
            case Kind::Function:
                if (!spend(budget, 4)) return fail();
                out.append("null");
                return {};
            case Kind::Bool:
                if (!spend(budget, v.as_bool() ? 4 : 5)) return fail();
                out.append(v.as_bool() ? "true" : "false");
                return {};
            case Kind::Number:
                return number(out, budget, v.as_number());
            case Kind::String:
                return string(out, budget, v.as_string());
            case Kind::Array:
                return array(v.as_array(), depth);
            case Kind::Object:
                return object(v.as_object(), depth);
        }
        return {};
    }

    Written array(ArrayData& a, std::size_t depth) {
        if (a.lazy && !a.lazy->filled && !a.lazy->pending.host) {
            const json::Value* node = a.lazy->pending.json.node;
            if (node && node->is_array()) return JsonText{out, budget, poll}.array(node->as_array(), depth);
        }
        if (depth >= limits::kMaxNesting) return fail(true);
        const Items& items = a.items();
        if (!spend(budget, array_cost(items.size()))) return fail();
        out.push_back('[');
        std::optional<TooLarge> stopped = stack::nest(depth + 1, [&]() -> std::optional<TooLarge> {
            bool first = true;
            for (const Value& item : items) {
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

    Written object(ObjectData& o, std::size_t depth) {
        if (o.pending && o.state == 0 && !o.pending->host) {
            const json::Value* node = o.pending->json.node;
            if (node && node->is_object()) return JsonText{out, budget, poll}.object(node->as_object(), depth);
        }
        if (depth >= limits::kMaxNesting) return fail(true);
        const Entries& entries = o.borrow();
        if (!spend(budget, entries.empty() ? 2 : 1)) return fail();
        out.push_back('{');
        std::optional<TooLarge> stopped = stack::nest(depth + 1, [&]() -> std::optional<TooLarge> {
            bool first = true;
            for (const auto& e : entries) {
                if (auto stop = step(poll)) return stop;
                if (e.value.is_undefined() || e.value.is_function()) continue;
                const std::string_view key = e.key.view();
                if (!spend(budget, static_cast<std::uint64_t>(key.size()) + 4)) return TooLarge{false, std::nullopt};
                if (!first) out.push_back(',');
                first = false;
                json::write_json_string(out, key);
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

std::expected<bool, TooLarge> write_text_spending(const Value& v, Text& out, std::uint64_t& budget,
                                                  std::size_t depth, Poll* poll) {
    if (v.is_undefined() || v.is_function()) return false;
    if (auto written = ValueText{out, budget, poll}.write(v, depth); !written) return std::unexpected(written.error());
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
