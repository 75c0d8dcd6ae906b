// Conversion between JSON values and values.
#include "base/number_text.hpp"
#include "base/stack.hpp"
#include "value/lazy.hpp"
#include "value/value.hpp"

namespace qivra_core::value {

Value Value::from_json(const json::Value& json) {
    Keys keys;
    Texts texts;
    return from_json_with(json, keys, texts, 0);
}

Value Value::from_json_with(const json::Value& json, Keys& keys, Texts& texts, std::size_t depth) {
    switch (json.kind()) {
        case json::Kind::Null: return null();
        case json::Kind::Bool: return boolean(json.as_bool());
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
                    entries.push_unique(keys.get(f.key), std::move(v));
                }
            });
            return object(std::move(entries));
        }
    }
    return Value();
}

json::Value Value::to_json_at(std::size_t) const {
    switch (kind_) {
        case Kind::Bool: return json::Value(b_);
        case Kind::Number: return json::Value::integral_or_float(n_);
        default: return json::Value();
    }
}

}  // namespace qivra_core::value
