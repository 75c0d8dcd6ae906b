// Array constructors "[...]", object constructors "{...}" and group-by: an object constructor
// attached to an expression groups the expression's items by key and evaluates each value once
// per key over the items that produced it.
#include "eval/eval.hpp"
#include "value/field.hpp"

namespace qivra_core::eval {

namespace {

namespace flags = value::flags;

// Binds every entry but the context "@" in a new child frame.
Rc<Frame> frame_binding(Evaluator& e, Frame& frame, const value::Entries& bindings) {
    Rc<Frame> scope = e.child(frame);
    for (const auto& b : bindings)
        if (b.key != "@") e.bind(*scope, b.key, b.value);
    return scope;
}

// The bindings of the tuples gathered for one key: one tuple's as they are; for several, each
// name's values joined, names in order of first appearance.
Result<value::Entries> merged_bindings(const Value& joined, value::Poll& poll) {
    if (!joined.is_array()) return tuple_map(joined);
    OrderedMap<Str, Items> collected;
    for (const Value& t : joined.as_array().items()) {
        if (!t.is_object()) continue;
        for (const auto& e : t.as_object().borrow()) {
            QIVRA_STOP(poll.step());
            if (Items* values = collected.find(e.key.view())) values->push_back(e.value);
            else collected.push_unique(e.key, Items{e.value});
        }
    }
    value::Entries merged;
    merged.reserve(collected.size());
    for (const auto& c : collected) merged.push_unique(c.key, QIVRA_TRY(join_group(c.value, poll)));
    return merged;
}

}  // namespace

Result<Value> Evaluator::array_constructor(const ast::Node& node, const Value& input, Frame& frame) {
    Items out;
    out.reserve(node.children.size());
    for (const ast::NodePtr& item : node.children) {
        Value v = QIVRA_TRY(eval(*item, input, frame));
        if (v.is_undefined()) continue;
        // The node's kind decides: a nested constructor stays one item, any other array is spliced.
        if (item->kind != ast::NodeKind::ArrayCons && v.is_array()) {
            value::ArrayData& a = v.as_array();
            Items& items = a.items();
            if (items.size() > max_array_length_ - out.size())
                return std::unexpected(array_limit_error(max_array_length_));
            if (out.empty() && a.refs == 1 && !a.lazy && !a.host) {
                // An array made for this item alone (a range, say) gives its items up.
                out = std::move(items);
                continue;
            }
            QIVRA_CHECK(value::append_items(out, items, poll_));
        } else {
            if (out.size() >= max_array_length_) return std::unexpected(array_limit_error(max_array_length_));
            out.push_back(std::move(v));
        }
    }
    return Value::array_with_flags(std::move(out), node.attrs.cons_array ? flags::kConstructed : 0);
}

Result<Value> Evaluator::object_constructor(const ast::Node& node, const Value& input, Frame& frame) {
    return group(node, node.children, input, frame);
}

Result<Value> Evaluator::group(const ast::Node& node, std::span<const ast::NodePtr> pairs, Value value, Frame& frame) {
    const std::size_t count = pairs.size() / 2;

    // The key of pair i for one context item; nothing when it is undefined.
    auto key_of = [&](std::size_t i, const Value& context, Frame& scope) -> Result<std::optional<Str>> {
        const ast::Node& key = *pairs[2 * i];
        // A string literal with nothing attached: its text is the key without evaluating it.
        if (key.kind == ast::NodeKind::String && !ast::has_attrs_besides_keep_array(key) && !tracer_ &&
            depth_ < max_depth_)
            return key.symbol.handle();
        const Value k = QIVRA_TRY(eval(key, context, scope));
        if (k.is_undefined()) return std::nullopt;
        if (!k.is_string()) return std::unexpected(located_at(with_value(Error("T1003"), k, poll_), node));
        // The key is hashed and compared as it is placed: the next step weighs it.
        poll_.weigh_bytes(value::field_bytes(k.as_string()));
        return k.string_handle();
    };
    auto duplicate = [&](const Str& key) { return located_at(Error("D1009").with("value", key.view()), node); };

    const bool stream = value.is_array() && value.as_array().has(flags::kTupleStream);
    if (!stream && !(value.is_array() && value.as_array().items().size() >= 2)) {
        // One context item: every key first, so a duplicate fails before any value is evaluated.
        Value context = value;
        if (value.is_array()) context = value.as_array().items().empty() ? Value() : value.as_array().items()[0];
        if (node.literal_keys && pairs.data() == node.children.data() && !tracer_ && depth_ < max_depth_) {
            // The keys are known and distinct: the entries go straight into the object.
            value::Entries out;
            out.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                Value v = QIVRA_TRY(eval(*pairs[2 * i + 1], context, frame));
                if (!v.is_undefined()) out.push_unique(pairs[2 * i]->symbol.handle(), std::move(v));
            }
            return Value::object(std::move(out));
        }
        OrderedMap<Str, std::size_t> keys;
        keys.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::optional<Str> k = QIVRA_TRY(key_of(i, context, frame));
            if (!k) continue;
            if (keys.contains(k->view())) return std::unexpected(duplicate(*k));
            keys.push_unique(std::move(*k), i);
        }
        value::Entries out;
        out.reserve(keys.size());
        for (const auto& k : keys) {
            Value v = QIVRA_TRY(eval(*pairs[2 * k.value + 1], context, frame));
            if (!v.is_undefined()) out.push_unique(k.key, std::move(v));
        }
        return Value::object(std::move(out));
    }

    // Several context items (or tuples): gather the items of each key, then evaluate each value
    // once over them.
    struct Gathered {
        Items items;
        std::size_t pair;
    };
    OrderedMap<Str, std::size_t> table;
    Vec<Gathered> groups;
    for (const Value& item : value.as_array().items()) {
        // Literal keys are found without evaluating anything: the loop polls for itself.
        QIVRA_POLL(*this);
        Rc<Frame> scope;
        Value context = item;
        if (stream) {
            scope = frame_from_tuple(frame, item);
            context = tuple_get(item);
        }
        for (std::size_t i = 0; i < count; ++i) {
            std::optional<Str> k = QIVRA_TRY(key_of(i, context, scope ? *scope : frame));
            if (!k) continue;
            if (const std::size_t* at = table.find(k->view())) {
                if (groups[*at].pair != i) return std::unexpected(duplicate(*k));
                groups[*at].items.push_back(item);
            } else {
                table.push_unique(std::move(*k), groups.size());
                groups.push_back(Gathered{Items{item}, i});
            }
        }
    }

    value::Entries out;
    out.reserve(table.size());
    for (const auto& entry : table) {
        const Gathered& g = groups[entry.value];
        const ast::Node& expr = *pairs[2 * g.pair + 1];
        const Value joined = QIVRA_TRY(join_group(g.items, poll_));
        if (repeat_due()) [[unlikely]]
            QIVRA_STOP(repeat_check());
        Value v;
        if (stream) {
            const value::Entries bindings = QIVRA_TRY(merged_bindings(joined, poll_));
            const Value* at = bindings.find("@");
            Rc<Frame> scope = frame_binding(*this, frame, bindings);
            v = QIVRA_TRY(eval(expr, at ? *at : Value(), *scope));
        } else {
            v = QIVRA_TRY(eval(expr, joined, frame));
        }
        if (!v.is_undefined()) out.push_unique(entry.key, std::move(v));
    }
    return Value::object(std::move(out));
}

}  // namespace qivra_core::eval
