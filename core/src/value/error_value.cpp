// The offending value of an error: its detail, or the quote of it that its message shows.
#include "value/error_value.hpp"

#include "base/stack.hpp"
#include "json/json.hpp"
#include "value/lazy.hpp"
#include "value/output.hpp"

namespace qivra_core::value {

namespace {

// Writes the compact JSON text that to_json_detail and json::append_compact would give for a value,
// but stops once `out` is longer than `end` bytes (see json::append_compact_until); an unread JSON
// level is written from the JSON, its numbers as the values made of it would hold them. Every piece
// written is at least a byte, so the walk passes few more items than that, besides the undefined
// and function entries of objects, which are left out as the detail leaves them out; the poll's
// steps bound those.
struct QuoteWriter {
    Text& out;
    std::size_t end;
    Poll* poll;
    std::optional<Error> stopped;

    bool full() const noexcept { return out.size() > end; }

    // One step of the poll per item; true when the poll stops the walk.
    bool step() {
        if (!poll) return false;
        stopped = poll->step();
        return stopped.has_value();
    }

    bool write(const Value& v, std::size_t depth) {
        switch (v.kind()) {
            case Kind::String: return json::append_string_until(out, v.as_string(), end);
            case Kind::Array: return array(v.as_array(), depth);
            case Kind::Object: return object(v.as_object(), depth);
            case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return full();
            case Kind::Number: json::append_compact(out, json::Value::integral_or_float(v.as_number())); return full();
            default: out.append("null"); return full();  // an array's undefined or function item, as null
        }
    }

    bool array(ArrayData& a, std::size_t depth) {
        if (a.lazy && !a.lazy->filled) {
            const json::Value* node = a.lazy->pending.json.node;
            if (node && node->is_array()) return json::append_compact_until(out, *node, end, true);
        }
        const Items& items = a.items();
        out.push_back('[');
        const bool stop = stack::nest(depth + 1, [&] {
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i != 0) out.push_back(',');
                if (full() || step() || write(items[i], depth + 1)) return true;
            }
            return false;
        });
        if (stop) return true;
        out.push_back(']');
        return full();
    }

    bool object(ObjectData& o, std::size_t depth) {
        if (o.pending && o.state == ObjectState::Unread) {
            const json::Value* node = o.pending->json.node;
            if (node && node->is_object()) return json::append_compact_until(out, *node, end, true);
        }
        const Entries& entries = o.borrow();
        out.push_back('{');
        const bool stop = stack::nest(depth + 1, [&] {
            bool first = true;
            for (const auto& e : entries) {
                if (step()) return true;
                if (e.value.is_undefined() || e.value.is_function()) continue;
                if (!first) out.push_back(',');
                first = false;
                if (full() || json::append_string_until(out, e.key.view(), end)) return true;
                out.push_back(':');
                if (write(e.value, depth + 1)) return true;
            }
            return false;
        });
        if (stop) return true;
        out.push_back('}');
        return full();
    }
};

}  // namespace

Result<std::optional<Text>> quote(const Value& v, Poll* poll) {
    if (v.is_undefined() || v.is_function()) return std::optional<Text>();
    Text out;
    QuoteWriter writer{out, error::kMaxQuote, poll, std::nullopt};
    writer.write(v, 0);
    if (writer.stopped) return std::unexpected(std::move(*writer.stopped));
    if (json::cut_within(out, 0, error::kMaxQuote)) out.append(error::kQuoteCut);
    return std::optional<Text>(std::move(out));
}

std::optional<Error> attach_value(Error& e, std::string_view name, const Value& v, Poll* poll) {
    auto detail = to_json_detail(v, poll);
    if (!detail) return std::move(detail.error());
    if (*detail) {
        e.with(name, std::move(**detail));
        return std::nullopt;
    }
    auto quoted = quote(v, poll);
    if (!quoted) return std::move(quoted.error());
    if (*quoted) e.quoting(name, std::move(**quoted));
    return std::nullopt;
}

std::optional<Error> attach_text(Error& e, std::string_view name, std::string_view text, Poll* poll,
                                 std::uint32_t host_tag) {
    Text copy;
    if (auto stop = append_polled(copy, text, poll)) return stop;
    e.with(name, json::Value(std::move(copy)).with_host_tag(host_tag));
    return std::nullopt;
}

}  // namespace qivra_core::value
