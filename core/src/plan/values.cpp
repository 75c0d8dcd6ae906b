// Plans over the core's values: the view of values, the constants, the switch.
#include "plan/values.hpp"

#include <atomic>

#include "value/lazy.hpp"

namespace qivra_core::plan {

namespace {

// Runs a plan over the core's values and holds the on/off switch for plans. run_values first
// checks the plan against the limits, then has constants turn literals and bound variables into
// scalars, and hands both to a runner. The runner reads the input and builds its results through
// the view, which caches constants and keys for one run. The parts the runner leaves become the
// outcome's result. The switch is a single process-wide flag that run_values does not consult
// itself.
std::atomic<bool> enabled{true};

using value::Value;

// The core's values as a plan's host, with the result made of values.
class ValueView : public ValueReader {
public:
    using Out = Value;
    static constexpr bool kBudgets = false;  // the result is written by the budgeted writer

    explicit ValueView(const Plan& plan) noexcept : ValueReader(plan) {}

    bool emit(const Value& item, const value::Scalar&, Value& out) const {
        out = item;
        return true;
    }

    bool constant(std::uint32_t k, const value::Scalar& s, Value& out) {
        if (constants_.empty()) constants_.resize(plan_.constants());
        Value& made = constants_[k];
        // Undefined marks a slot not made yet. value_of turns even a null scalar into a null
        // value, so a made slot is never taken for an empty one.
        if (made.is_undefined()) made = value_of(s);
        out = made;
        return true;
    }

    bool begin_object(Value& out, std::size_t n) const {
        value::Entries entries;
        entries.reserve(n);
        out = Value::object(std::move(entries));
        return true;
    }

    bool put(Value& object, std::uint32_t key, Value&& value) {
        if (keys_.empty())
            for (const Text& k : plan_.keys) keys_.emplace_back(std::string_view(k));
        object.as_object().borrow_mut().push_unique(keys_[key], std::move(value));
        return true;
    }

private:
    Vec<Value> constants_;  // made on first use
    Vec<Str> keys_;         // made on first use
};

}  // namespace

// Returns the former setting, so a caller can put it back. Relaxed order is enough because the
// flag guards no other data.
bool use_plans(bool on) noexcept { return enabled.exchange(on, std::memory_order_relaxed); }
bool plans_enabled() noexcept { return enabled.load(std::memory_order_relaxed); }

// Literals come first, then variables: with two literals and one variable, the variable lands at
// index 2. On false, `out` holds the literals alone.
bool constants(const Plan& plan, const Bindings& bindings, Vec<Value>& keep, Vec<value::Scalar>& out) {
    out.clear();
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
        // A variable bound to null passes; an unbound one, an array or an object ends the attempt.
        if (!bound || bound->is_array() || bound->is_object()) return false;
        keep.push_back(Value::from_json(*bound));
    }
    for (const Value& v : keep) out.push_back(value::Scalar::of(v));
    return true;
}

ValueOutcome run_values(const Plan& plan, const Value& input, const Bindings& bindings, const Options& options,
                        value::Poll& poll) {
    ValueOutcome outcome;
    const Limits limits(options);
    if (!limits.fit(plan)) return outcome;
    Vec<Value> keep;
    Vec<value::Scalar> scalars;
    if (!constants(plan, bindings, keep, scalars)) return outcome;
    ValueView view(plan);
    Vec<Value> parts;
    Runner<ValueView> runner(plan, view, scalars, limits, poll, parts);
    outcome.ending = runner.run(input);
    if (outcome.ending == Ending::Stopped) outcome.stop = std::move(runner.stop());
    if (outcome.ending != Ending::Done) return outcome;
    // A single part is the result itself, not a sequence of one; with no parts the result stays as
    // it was initialized.
    if (parts.size() == 1) {
        outcome.result = std::move(parts[0]);
    } else if (parts.size() > 1) {
        outcome.result = Value::sequence(std::move(parts));
    }
    return outcome;
}

}  // namespace qivra_core::plan
