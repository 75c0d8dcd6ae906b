// Capturing run-time values as bounded JSON values.
#include "value/capture.hpp"

#include <algorithm>

#include "base/stack.hpp"
#include "base/utf.hpp"

namespace qivra_core::value {

namespace {

// Turns a value into JSON of limited size by a recursive walk in which depth grows by one at each
// container. Strings and overlong object keys go through the same cutting routine, so both are
// shortened alike. With a poll, a stop anywhere ends the whole walk as an error; the unpolled
// wrappers pass nullptr and run the same code.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

Text more(std::string_view prefix, std::uint64_t n) {
    Text t(prefix);
    t += std::to_string(n);
    t += " more";
    return t;
}

}  // namespace

Result<Text> cut_text_within(std::string_view s, std::uint64_t max, Poll* poll) {
    // Only the first max + 1 characters are looked at, so a huge text costs what the limit allows.
    std::optional<BytePoll> bytes;
    if (poll) bytes.emplace(*poll);
    std::size_t i = 0;
    std::uint64_t chars = 0;
    // The loop ends at the limit or at the end of the text, and i tells which: with max 3, "abc"
    // is returned whole, while "abcd" also stops at i = 3 and becomes "abc…". With max 0, a
    // non-empty text becomes the mark alone.
    while (i < s.size() && chars < max) {
        if (bytes) QIVRA_STOP(bytes->at(i));
        // Continuation bytes go with their lead byte, so i rests on a character boundary and the
        // cut does not split a UTF-8 sequence.
        ++i;
        while (i < s.size() && utf::is_continuation(static_cast<unsigned char>(s[i]))) ++i;
        ++chars;
    }
    if (i >= s.size()) return Text(s);
    Text t(s.substr(0, i));
    t += kEllipsis;
    return t;
}

// Without a poll there is no error path, so the result is dereferenced unchecked.
Text cut_text(std::string_view s, std::uint64_t max) { return *cut_text_within(s, max, nullptr); }

Result<std::optional<json::Value>> capture_within(const Value& v, const CaptureLimits& limits, std::uint64_t depth,
                                                  Poll* poll) {
    switch (v.kind()) {
        case Kind::Undefined: return std::nullopt;
        case Kind::Null: return json::Value();
        case Kind::Bool: return json::Value(v.as_bool());
        case Kind::Number: return json::Value::integral_or_float(v.as_number());
        case Kind::Function: return json::Value("<function>");
        case Kind::String: return json::Value(QIVRA_TRY(cut_text_within(v.as_string(), limits.max_string, poll)));
        case Kind::Array:
        case Kind::Object: break;
    }
    // Tested after scalars have returned, so only containers are replaced: with max_depth 4, a
    // number at depth 4 is still captured but an array there is not opened.
    if (depth >= std::min<std::uint64_t>(limits.max_depth, 1000)) return json::Value(kEllipsis);
    return stack::nest(static_cast<std::size_t>(depth), [&]() -> Result<std::optional<json::Value>> {
        if (v.is_array()) {
            const Items& items = v.as_array().items();
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limits.max_items, items.size()));
            json::Array out;
            out.reserve(n + 1);
            for (std::size_t i = 0; i < n; ++i) {
                if (poll) QIVRA_STOP(poll->step());
                auto c = QIVRA_TRY(capture_within(items[i], limits, depth + 1, poll));
                out.push_back(c ? std::move(*c) : json::Value());
            }
            if (items.size() > limits.max_items)
                out.push_back(json::Value(more("\xE2\x80\xA6 ", items.size() - limits.max_items)));
            return json::Value(std::move(out));
        }
        const Entries& entries = v.as_object().borrow();
        json::Object out;
        std::uint64_t seen = 0;
        for (const auto& e : entries) {
            if (seen == limits.max_items) break;
            // Counted before undefined members are skipped, so they use up the limit too: 12
            // entries with max_items 10 give "2 more" whatever the first ten held.
            ++seen;
            if (poll) QIVRA_STOP(poll->step());
            auto c = QIVRA_TRY(capture_within(e.value, limits, depth + 1, poll));
            if (!c) continue;
            const std::string_view key = e.key.view();
            // size() counts bytes, which are never fewer than characters, so a key within the
            // limit here needs no cut. A longer one may still fit by characters and then comes
            // back whole.
            if (key.size() > limits.max_string) {
                Text cut = QIVRA_TRY(cut_text_within(key, limits.max_string, poll));
                if (out.find(cut)) continue;
                out.insert(std::move(cut), std::move(*c));
            } else {
                out.insert(Text(key), std::move(*c));
            }
        }
        if (entries.size() > limits.max_items)
            out.insert(Text(kEllipsis), json::Value(more("", entries.size() - limits.max_items)));
        return json::Value(std::move(out));
    });
}

std::optional<json::Value> capture(const Value& v, const CaptureLimits& limits, std::uint64_t depth) {
    return *capture_within(v, limits, depth, nullptr);
}

}  // namespace qivra_core::value
