// Field lookup: an object's entry, read lazily, or the field of every item of an array.
#include "value/field.hpp"

#include "value/lazy.hpp"

namespace qivra_core::value {

namespace {

// Appends what `v` contributes to a lookup over an array: nothing for undefined, the items of an
// array (one level, copied under `poll` when there is one), else the value itself.
Result<void> contribute(Items& out, Value v, Poll* poll) {
    if (v.is_undefined()) return {};
    if (v.is_array()) {
        const Items& items = v.as_array().items();
        if (poll) return append_items(out, items, *poll);
        out.insert(out.end(), items.begin(), items.end());
        return {};
    }
    out.push_back(std::move(v));
    return {};
}

Value field_of(const Value& item, std::string_view name) {
    return item.is_object() ? read_field(item.as_object(), name) : Value();
}

}  // namespace

Result<Value> lookup(const Value& input, std::string_view name, Poll* poll) {
    if (input.is_object()) {
        if (poll) poll->weigh_bytes(field_bytes(name));
        return read_field(input.as_object(), name);
    }
    if (!input.is_array()) return Value();

    // Items that are arrays are entered in place, to any depth; each item's step asks the poll
    // after long names were looked up.
    Items out;
    QIVRA_CHECK(for_each_leaf(
        input,
        [&](const Value& item) -> Result<void> {
            if (poll && item.is_object()) poll->weigh_bytes(field_bytes(name));
            return contribute(out, field_of(item, name), poll);
        },
        poll));
    return Value::sequence(std::move(out));
}

}  // namespace qivra_core::value
