// Trying plans: the switch, and the constants of a plan for a call.
#include "plan/attempt.hpp"

#include <atomic>

namespace qivra_core::plan {

namespace {

std::atomic<bool> enabled{true};

}  // namespace

bool use_plans(bool on) noexcept { return enabled.exchange(on, std::memory_order_relaxed); }
bool plans_enabled() noexcept { return enabled.load(std::memory_order_relaxed); }

bool constants(const Plan& plan, const Bindings& bindings, Vec<value::Value>& keep, Vec<value::Scalar>& out) {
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
    keep.clear();
    keep.reserve(plan.variables.size());
    for (const Text& name : plan.variables) {
        const json::Value* bound = bindings.variables().find(name);
        if (!bound || bound->is_array() || bound->is_object()) return false;
        keep.push_back(value::Value::from_json(*bound));
    }
    for (const value::Value& v : keep) out.push_back(value::Scalar::of(v));
    return true;
}

}  // namespace qivra_core::plan
