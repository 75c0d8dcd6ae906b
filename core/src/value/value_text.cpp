// The JSON text of run-time values.
#include "value/value_text.hpp"

#include <charconv>
#include <cmath>

#include "base/limits.hpp"
#include "base/number_text.hpp"
#include "base/stack.hpp"
#include "json/json.hpp"
#include "value/output.hpp"

namespace qivra_core::value {

namespace {

// Strings longer than this are written a piece at a time, each piece a step of the poll per byte.
constexpr std::size_t kStringPiece = 1 << 16;

// One writer serves one call: write() picks the form by kind, and array() and object() call it
// again one level deeper, all appending to the same buffer. An error passes straight up through
// the nested calls, with nothing taken back from the buffer.
struct TextWriter {
    Text& out;
    bool pretty;
    std::uint64_t limit;
    Poll* poll;

    Result<void> string(std::string_view s) {
        if (!poll || s.size() <= kStringPiece) {
            // The next item's step weighs what was written.
            if (poll) poll->weigh_bytes(s.size());
            json::write_json_string(out, s);
            return {};
        }
        out.push_back('"');
        // A string of 150000 bytes goes out as pieces of 65536, 65536 and 18928 bytes; the short
        // last one is charged a full piece of steps too.
        for (std::size_t at = 0; at < s.size(); at += kStringPiece) {
            if (auto stop = poll->steps(kStringPiece)) [[unlikely]]
                return std::unexpected(std::move(*stop));
            json::write_json_string_chars(out, s.substr(at, kStringPiece));
            // Checked after each piece, so an overlong string stops here and not only once it is
            // written whole.
            if (out.size() > limit) [[unlikely]]
                return std::unexpected(too_long());
        }
        out.push_back('"');
        return {};
    }

    [[gnu::cold]] Error too_long() const {
        return Error("U1001").with("message", limits::size_message(limits::Sized::String, limit));
    }

    [[gnu::cold]] static Error too_deep() { return Error("U1001").with("message", limits::kNestingMessage); }

    Result<void> write(const Value& v, std::size_t depth) {
        switch (v.kind()) {
            case Kind::Undefined:
            case Kind::Null: out.append("null"); break;
            case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); break;
            case Kind::Number: {
                const double x = v.as_number();
                if (std::isnan(x)) {
                    out.append("null");
                } else if (std::isinf(x)) {
                    return std::unexpected(Error("D1001").with("value", json::Value()));
                } else if (x == std::trunc(x)) {
                    // Whole numbers skip the rounding, which would alter those of more than 15
                    // digits: 1234567890123456 would become 1234567890123460.
                    append_js_number(out, x);
                } else {
                    append_js_number(out, round_to_15_digits(x));
                }
                break;
            }
            case Kind::String: QIVRA_CHECK(string(v.as_string())); break;
            case Kind::Function: out.append("\"\""); break;
            case Kind::Array: QIVRA_CHECK(array(v.as_array(), depth)); break;
            case Kind::Object: QIVRA_CHECK(object(v.as_object(), depth)); break;
        }
        // Nested values pass here too, so a container stops at the first item that takes the
        // buffer over the limit. Text that was in the buffer before the call counts as well; a
        // length equal to the limit passes.
        if (out.size() > limit) [[unlikely]]
            return std::unexpected(too_long());
        return {};
    }

    Result<void> array(ArrayData& a, std::size_t depth) {
        // Tested before the empty case, so an empty array at the maximum depth fails as a full one
        // does.
        if (depth >= limits::kMaxNesting) return std::unexpected(too_deep());
        const Items& items = a.items();
        if (items.empty()) {
            out.append("[]");
            return {};
        }
        out.push_back('[');
        QIVRA_CHECK(stack::nest(depth + 1, [&]() -> Result<void> {
            bool first = true;
            for (const Value& item : items) {
                if (poll) QIVRA_STOP(poll->step());
                if (!first) out.push_back(',');
                first = false;
                json::newline(pretty, out, depth + 1);
                QIVRA_CHECK(write(item, depth + 1));
            }
            return {};
        }));
        json::newline(pretty, out, depth);
        out.push_back(']');
        return {};
    }

    Result<void> object(ObjectData& o, std::size_t depth) {
        if (depth >= limits::kMaxNesting) return std::unexpected(too_deep());
        const Entries& entries = o.borrow();
        bool first = true;
        QIVRA_CHECK(stack::nest(depth + 1, [&]() -> Result<void> {
            for (const auto& e : entries) {
                // Stepped before the undefined test, so that skipped entries count as work too.
                if (poll) QIVRA_STOP(poll->step());
                if (e.value.is_undefined()) continue;
                // The brace waits for the first entry that is kept: with a undefined and b 1, the
                // compact text is {"b":1}, with no stray comma.
                out.push_back(first ? '{' : ',');
                first = false;
                json::newline(pretty, out, depth + 1);
                QIVRA_CHECK(string(e.key.view()));
                out.push_back(':');
                if (pretty) out.push_back(' ');
                QIVRA_CHECK(write(e.value, depth + 1));
            }
            return {};
        }));
        // Still true when the object was empty or held only undefined values; no brace has been
        // written then.
        if (first) {
            out.append("{}");
        } else {
            json::newline(pretty, out, depth);
            out.push_back('}');
        }
        return {};
    }
};

}  // namespace

// A depth above 0 indents the inner and closing lines to match the surrounding text and counts
// towards the nesting limit; the first line gets no indentation.
Result<void> write_json(Text& buffer, const Value& v, bool pretty, std::size_t depth, std::uint64_t limit, Poll* poll) {
    return TextWriter{buffer, pretty, limit, poll}.write(v, depth);
}

Result<Text> stringify(const Value& v, bool pretty, std::uint64_t limit, Poll* poll) {
    const Value* target = &v;
    if (v.is_array() && v.as_array().has(flags::kOuterWrapper)) {
        const Items& items = v.as_array().items();
        // Only one wrapper is taken off, and an empty one is written as []. The pointer refers
        // into the items of v, so nothing is copied.
        if (!items.empty()) target = &items.front();
    }
    Text out;
    QIVRA_CHECK(write_json(out, *target, pretty, 0, limit, poll));
    return out;
}

}  // namespace qivra_core::value
