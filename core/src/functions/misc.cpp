// $error and $assert, which raise errors of the caller's choosing; $type, which names a value's
// kind; and $eval, which evaluates an expression held in a string in the scope of its call.
#include <cmath>

#include "eval/deadline.hpp"
#include "functions/builtins.hpp"
#include "value/error_value.hpp"

namespace qivra_core::functions::collections {

namespace {

// The text of a string argument that is not empty, else `fallback`.
std::string_view message_or(const Value& v, std::string_view fallback) noexcept {
    return v.is_string() && !v.as_string().empty() ? v.as_string() : fallback;
}

// Errors of an evaluated text that stay what they are: the limits of the whole evaluation
// (depth, time, sizes), cancellation, failed input, and exceptions and interrupts of the host,
// which must reach it as they were raised. They lose their place in the evaluated text, so that
// the call of $eval locates them.
bool passes_through(const Error& e) noexcept {
    const std::string_view code = e.code();
    return code == "D1011" || code == "D1012" || code == "U1001" || code == "U1003" || code == "U1004" ||
           code == Error::kOutOfMemory || e.detail("hostException") != nullptr || eval::interrupts(e);
}

Error unlocated(const Error& e) {
    Error out = Error::named(e.code());
    for (const auto& d : e.details()) out.with(d.key, d.value);
    return out;
}

}  // namespace

// The caller's text is the message, whole, however long.
Result<Value> error(Context& context, Items args, const Call&) {
    Error e("D3137");
    QIVRA_STOP(
        value::attach_text(e, "message", message_or(arg(args, 0), "$error() function evaluated"), &context.poller()));
    return std::unexpected(std::move(e));
}

Result<Value> assert_(Context& context, Items args, const Call&) {
    const Value& condition = arg(args, 0);
    if (condition.is_bool() && condition.as_bool()) return Value();
    Error e("D3141");
    QIVRA_STOP(
        value::attach_text(e, "message", message_or(arg(args, 1), "$assert() statement failed"), &context.poller()));
    return std::unexpected(std::move(e));
}

Result<Value> type_(Context&, Items args, const Call&) {
    const Value& v = arg(args, 0);
    switch (v.kind()) {
        case value::Kind::Undefined: return Value();
        case value::Kind::Null: return Value::string("null");
        case value::Kind::Bool: return Value::string("boolean");
        case value::Kind::Number:
            if (std::isinf(v.as_number())) return std::unexpected(Error("D1001").with("value", json::Value()));
            return Value::string(std::isnan(v.as_number()) ? "object" : "number");
        case value::Kind::String: return Value::string("string");
        case value::Kind::Array: return Value::string("array");
        case value::Kind::Object: return Value::string("object");
        case value::Kind::Function: return Value::string("function");
    }
    return Value();
}

Result<Value> eval(Context& context, Items args, const Call& call) {
    const Value& text = arg(args, 0);
    if (!text.is_string()) return Value();
    // The focus: the second argument when defined (an array in the wrapper an input array gets),
    // else the call's context value.
    Value focus = call.input;
    if (args.size() > 1 && !args[1].is_undefined()) {
        focus = args[1];
        if (focus.is_array() && !focus.as_array().has(value::flags::kSequence)) {
            Items wrapped;
            wrapped.push_back(std::move(focus));
            focus = Value::array(std::move(wrapped));
        }
    }
    auto outcome = context.evaluate_text(text.as_string(), focus, call.frame);
    if (outcome) return std::move(*outcome);
    const eval::TextError& failure = outcome.error();
    if (failure.compiling) return std::unexpected(Error("D3120").with("value", failure.error.message()));
    if (passes_through(failure.error)) return std::unexpected(unlocated(failure.error));
    return std::unexpected(Error("D3121").with("value", failure.error.message()));
}

}  // namespace qivra_core::functions::collections
