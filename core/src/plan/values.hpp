// The core's own values (documents, JSON input) as a plan's host: the reading half of a view, which
// other views over values share, and the whole view with the result made of values.
#pragma once

#include <array>
#include <optional>

#include "base/alloc.hpp"
#include "base/str.hpp"
#include "plan/plan.hpp"
#include "plan/run.hpp"
#include "value/lazy.hpp"
#include "value/scalar.hpp"
#include "value/value.hpp"

namespace qivra_core::plan {

// The core's values read as a plan's host (the reading half of a view, plan/run.hpp): an object not
// yet read in full through the evaluator's own field reads, a complete one by its entries. Only
// values of an input: a sequence made by evaluation is none.
class ValueReader {
public:
    using Item = value::Value;
    static constexpr bool kMayCycle = false;  // values never hold themselves

    explicit ValueReader(const Plan& plan) noexcept : plan_(plan) {}

    Shape classify(const value::Value& v, value::Scalar& s) const noexcept {
        switch (v.kind()) {
            case value::Kind::Object: return Shape::Map;
            case value::Kind::Array: return v.as_array().has(value::flags::kSequence) ? Shape::Other : Shape::List;
            case value::Kind::Null:
            case value::Kind::Bool:
            case value::Kind::Number:
            case value::Kind::String: s = value::Scalar::of(v); return Shape::Plain;
            default: return Shape::Other;
        }
    }

    int field(const value::Value& map, std::uint32_t name, value::Value& out) {
        value::ObjectData& o = map.as_object();
        if (o.host || (o.pending && o.state != value::ObjectState::Complete)) {
            out = value::read_field(o, plan_.names[name]);
            return out.is_undefined() ? 0 : 1;
        }
        // A complete object: its entries are its fields. Objects of one shape hold the name at
        // the same place, under the same shared key, so the place found last is tried first.
        value::Entries& entries = o.entries;
        Hint& hint = hints_[name];
        if (hint.key && hint.position < entries.size() && entries.at_position(hint.position).key.data() == hint.key) {
            out = entries.at_position(hint.position).value;
        } else {
            const std::optional<std::size_t> at = entries.position(plan_.names[name]);
            if (!at) {
                out = value::Value();
                return 0;
            }
            hint = Hint{entries.at_position(*at).key.data(), *at};
            out = entries.at_position(*at).value;
        }
        return out.is_undefined() ? 0 : 1;
    }

    std::size_t size(const value::Value& list) const { return list.as_array().items().size(); }

    bool at(const value::Value& list, std::size_t k, value::Value& out) const {
        const value::Items& items = list.as_array().items();
        if (k >= items.size()) return false;
        out = items[k];
        return true;
    }

    const void* identity(const value::Value& v) const noexcept { return v.payload(); }

protected:
    const Plan& plan_;

private:
    // Where a name was found last: the shared key's bytes, and the entry's place.
    struct Hint {
        const char* key = nullptr;
        std::size_t position = 0;
    };
    std::array<Hint, kMaxNames> hints_{};
};

// The value of a constant's scalar (a string gets its own copy of the text, and its host tag).
inline value::Value value_of(const value::Scalar& s) {
    switch (s.kind) {
        case value::Kind::Bool: return value::Value::boolean(s.boolean);
        case value::Kind::Number: return value::Value::number(s.number);
        case value::Kind::String: return value::Value::string(s.text).with_host_tag(s.host_tag);
        default: return value::Value::null();
    }
}

// The core's values as a plan's host, with the result made of values.
class ValueView : public ValueReader {
public:
    using Out = value::Value;
    static constexpr bool kBudgets = false;  // the result is written by the budgeted writer

    explicit ValueView(const Plan& plan) noexcept : ValueReader(plan) {}

    bool emit(const value::Value& item, const value::Scalar&, value::Value& out) const {
        out = item;
        return true;
    }

    bool constant(std::uint32_t k, const value::Scalar& s, value::Value& out) {
        if (constants_.empty()) constants_.resize(plan_.constants());
        value::Value& made = constants_[k];
        if (made.is_undefined()) made = value_of(s);
        out = made;
        return true;
    }

    bool begin_object(value::Value& out, std::size_t n) const {
        value::Entries entries;
        entries.reserve(n);
        out = value::Value::object(std::move(entries));
        return true;
    }

    bool put(value::Value& object, std::uint32_t key, value::Value&& value) {
        if (keys_.empty())
            for (const Text& k : plan_.keys) keys_.emplace_back(std::string_view(k));
        object.as_object().borrow_mut().push_unique(keys_[key], std::move(value));
        return true;
    }

    bool list(Vec<value::Value>& parts, value::Value& out) const {
        out = value::Value::sequence(std::move(parts));
        return true;
    }

private:
    Vec<value::Value> constants_;  // made on first use
    Vec<Str> keys_;                // made on first use
};

}  // namespace qivra_core::plan
