// Conversion between JSON values and values.
#include "base/number_text.hpp"
#include "base/stack.hpp"
#include "value/lazy.hpp"
#include "value/value.hpp"

namespace qivra_core::value {

// Builds run-time values from a JSON tree by recursion, making the members of a container before
// the container itself. One Keys and one Texts are passed by reference through the whole
// conversion, so object keys and long strings at every level go through the same two objects. The
// polled variant takes the same path but can stop between members, and leaves kinds other than
// strings, arrays and objects to the unpolled one.
Value Value::from_json(const json::Value& json) {
    Keys keys;
    Texts texts;
    return from_json_with(json, keys, texts, 0);
}

Value Value::from_json_with(const json::Value& json, Keys& keys, Texts& texts, std::size_t depth) {
    switch (json.kind()) {
        case json::Kind::Null: return null();
        case json::Kind::Bool: return boolean(json.as_bool());
        // All three number kinds become a double, so an integer beyond 2^53 may be rounded:
        // 9007199254740993 becomes 9007199254740992.
        case json::Kind::Unsigned:
        case json::Kind::Signed:
        case json::Kind::Float: return number(json.to_double());
        case json::Kind::String:
            if (json.as_string().size() >= Texts::kMinBytes) return string(texts.get(json));
            return string(json.as_string()).with_host_tag(json.host_tag());
        case json::Kind::Array: {
            const json::Array& elements = json.as_array();
            Items items;
            items.reserve(elements.size());
            // The loop has finished by the time nest returns, so the items are complete when they
            // are moved into the array below.
            stack::nest(depth + 1, [&] {
                for (const json::Value& e : elements) items.push_back(from_json_with(e, keys, texts, depth + 1));
            });
            return array_with_flags(std::move(items), 0);
        }
        case json::Kind::Object: {
            const json::Object& fields = json.as_object();
            Entries entries;
            entries.reserve(fields.size());
            stack::nest(depth + 1, [&] {
                for (const auto& f : fields) {
                    Value v = from_json_with(f.value, keys, texts, depth + 1);
                    // push_unique does not look for an earlier equal key, so this relies on the
                    // fields of a JSON object having distinct names.
                    entries.push_unique(texts.key(f.key, keys), std::move(v));
                }
            });
            return object(std::move(entries));
        }
    }
    return Value();
}

Result<Value> Value::from_json_polled(const json::Value& json, Keys& keys, Texts& texts, Poll& poll,
                                      std::size_t depth) {
    switch (json.kind()) {
        case json::Kind::String:
            if (json.as_string().size() >= Texts::kMinBytes) return string(QIVRA_TRY(texts.get_polled(json, poll)));
            return string(json.as_string());
        case json::Kind::Array: {
            const json::Array& elements = json.as_array();
            Items items;
            items.reserve(elements.size());
            // A stop inside the lambda returns only from the lambda; QIVRA_CHECK carries it out of
            // this function, and the items built so far are dropped.
            QIVRA_CHECK(stack::nest(depth + 1, [&]() -> Result<void> {
                for (const json::Value& e : elements) {
                    // One step for each item at each level: [1,[2,3]] takes four, two for the
                    // outer items and two for the inner ones.
                    QIVRA_STOP(poll.step());
                    items.push_back(QIVRA_TRY(from_json_polled(e, keys, texts, poll, depth + 1)));
                }
                return {};
            }));
            return array_with_flags(std::move(items), 0);
        }
        case json::Kind::Object: {
            const json::Object& fields = json.as_object();
            Entries entries;
            entries.reserve(fields.size());
            QIVRA_CHECK(stack::nest(depth + 1, [&]() -> Result<void> {
                for (const auto& f : fields) {
                    QIVRA_STOP(poll.step());
                    Value v = QIVRA_TRY(from_json_polled(f.value, keys, texts, poll, depth + 1));
                    entries.push_unique(QIVRA_TRY(texts.key_polled(f.key, keys, poll)), std::move(v));
                }
                return {};
            }));
            return object(std::move(entries));
        }
        // These kinds have no members to walk, so the step taken by the parent's loop is enough.
        default: return from_json_with(json, keys, texts, depth);
    }
}

json::Value Value::to_json_at(std::size_t) const {
    switch (kind_) {
        case Kind::Bool: return json::Value(b_);
        case Kind::Number: return json::Value::integral_or_float(n_);
        default: return json::Value();
    }
}

}  // namespace qivra_core::value
