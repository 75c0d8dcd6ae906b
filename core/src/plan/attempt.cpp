// Trying plans: the switch, and the constants of a plan for a call.
#include "plan/attempt.hpp"

#include <atomic>

namespace qivra_core::plan {

namespace {

std::atomic<bool> enabled{true};

// The scalar of a JSON value without parts, its text borrowed from the JSON value, copied nowhere.
value::Scalar scalar_of(const json::Value& json) noexcept {
    switch (json.kind()) {
        case json::Kind::Null: return value::Scalar::null();
        case json::Kind::Bool: return value::Scalar::boolean_of(json.as_bool());
        case json::Kind::String: {
            value::Scalar s = value::Scalar::text_of(json.as_string());
            s.host_tag = json.host_tag();
            return s;
        }
        default: return value::Scalar::number_of(json.to_double());
    }
}

}  // namespace

bool use_plans(bool on) noexcept { return enabled.exchange(on, std::memory_order_relaxed); }
bool plans_enabled() noexcept { return enabled.load(std::memory_order_relaxed); }

bool constants(const Plan& plan, const Bindings& bindings, Vec<value::Scalar>& out) {
    out.clear();
    if (plan.constants() == 0) return true;
    out.reserve(plan.constants());
    for (const Literal& l : plan.literals) {
        switch (l.kind) {
            case Literal::Kind::Null: out.push_back(value::Scalar::null()); break;
            case Literal::Kind::Bool: out.push_back(value::Scalar::boolean_of(l.boolean)); break;
            case Literal::Kind::Number: out.push_back(value::Scalar::number_of(l.number)); break;
            case Literal::Kind::Text: out.push_back(value::Scalar::text_of(l.text)); break;
        }
    }
    if (plan.variables.empty()) return true;
    // The bindings outlive the plan's run: their texts are read where they are.
    for (const Text& name : plan.variables) {
        const json::Value* bound = bindings.variables().find(name);
        if (!bound || bound->is_array() || bound->is_object()) return false;
        out.push_back(scalar_of(*bound));
    }
    return true;
}

}  // namespace qivra_core::plan
