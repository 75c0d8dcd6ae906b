// The built-ins that take objects apart and put them together: $keys, $spread and $merge.
//
// Arrays of objects are walked depth first through nested arrays, on a stack of their own (see
// array_walk.hpp), so input nested any number of levels costs no native stack.
#include <boost/unordered/unordered_flat_set.hpp>

#include "functions/array_walk.hpp"
#include "functions/builtins.hpp"

namespace qivra_core::functions::collections {

namespace {

// The most keys that inserting one into an object's entries compares it with, counting its hash:
// a small object is searched by a scan of its keys, a large one through its index.
constexpr std::size_t kComparedKeys = value::Entries::kScanLimit + 1;

// The keys $keys has listed, in first-seen order, with a set that finds a key again by its text.
class KeyList {
public:
    // Appends each key of an object (its pending level read first) that is not listed yet; any
    // other value adds nothing.
    Result<void> keys_of(Context& context, const Value& v) {
        if (!v.is_object()) return {};
        for (const auto& e : v.as_object().borrow()) {
            QIVRA_POLL(context);
            // Finding a key hashes it (once in its life) and compares it with a key that hashes
            // alike.
            context.poller().weigh_bytes(2 * e.key.size());
            StrData* key = e.key.raw();
            if (seen_.insert(key).second) listed_.push_back(Value::string(e.key));
        }
        return {};
    }

    Items take() { return std::move(listed_); }

private:
    struct Hash {
        using is_avalanching = void;
        std::size_t operator()(const StrData* s) const noexcept { return s->hash_value(); }
    };
    struct Equal {
        bool operator()(const StrData* a, const StrData* b) const noexcept { return a == b || a->view() == b->view(); }
    };
    // The listed values hold a count of every key the set points to.
    boost::unordered_flat_set<StrData*, Hash, Equal, Allocator<StrData*>> seen_;
    Items listed_;
};

// Appends the single-field objects of an object, one per field in key order (pending level read
// first), each sharing its field's value.
Result<void> field_objects(Context& context, const Value& object, Items& out) {
    for (const auto& e : object.as_object().borrow()) {
        QIVRA_POLL(context);
        value::Entries one;
        one.push_unique(e.key, e.value);
        out.push_back(Value::object(std::move(one)));
    }
    return {};
}

}  // namespace

Result<Value> keys(Context& context, Items args, const Call&) {
    const Value& first = arg(args, 0);
    KeyList list;
    if (first.is_array()) {
        QIVRA_CHECK(
            for_each_leaf(context, first.as_array(), [&](const Value& item) { return list.keys_of(context, item); }));
    } else {
        QIVRA_CHECK(list.keys_of(context, first));
    }
    return Value::sequence(list.take());
}

Result<Value> spread(Context& context, Items args, const Call&) {
    const Value& first = arg(args, 0);
    if (first.is_object()) {
        Items out;
        QIVRA_CHECK(field_objects(context, first, out));
        return Value::sequence(std::move(out));
    }
    if (!first.is_array()) return first;
    bool any_defined = false;
    for (const Value& item : first.as_array().items())
        if (!item.is_undefined()) {
            any_defined = true;
            break;
        }
    if (!any_defined) return Value::sequence(Items());
    Items out;
    QIVRA_CHECK(for_each_leaf(context, first.as_array(), [&](const Value& item) -> Result<void> {
        if (item.is_object()) QIVRA_CHECK(field_objects(context, item, out));
        else if (!item.is_undefined()) out.push_back(item);
        return {};
    }));
    return Value::array_with_flags(std::move(out), 0);
}

Result<Value> merge(Context& context, Items args, const Call&) {
    const Value& first = arg(args, 0);
    if (first.is_undefined()) return Value();
    value::Entries out;
    auto add = [&](const Value& v) -> Result<void> {
        if (!v.is_object()) return {};
        for (const auto& e : v.as_object().borrow()) {
            QIVRA_POLL(context);
            // Inserting a key compares it with the keys kept so far while they are few, else
            // hashes it and compares it with one that hashes alike.
            context.poller().weigh_bytes(e.key.size() * std::min<std::size_t>(out.size() + 1, kComparedKeys));
            out.insert(e.key, e.value);
        }
        return {};
    };
    if (first.is_array()) {
        for (const Value& item : first.as_array().items()) {
            QIVRA_POLL(context);
            QIVRA_CHECK(add(item));
        }
    } else {
        QIVRA_CHECK(add(first));
    }
    return Value::object(std::move(out));
}

}  // namespace qivra_core::functions::collections
