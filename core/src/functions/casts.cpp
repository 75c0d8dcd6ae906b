// Casts: $string (text), and the truth functions $boolean, $not and $exists.
#include "eval/context.hpp"
#include "functions/builtins.hpp"
#include "value/truth.hpp"

namespace qivra_core::functions::casts {

Result<Value> string(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    // A string comes back as the same shared value.
    if (v.is_string() || v.is_undefined()) return v;
    const Value& flag = arg(args, 1);
    const bool pretty = flag.is_bool() && flag.as_bool();
    std::optional<Text> text = QIVRA_TRY(value::to_string(v, pretty, context.max_string_length(), &context.poller()));
    if (!text) return Value();
    // The copy steps once per piece: a short text is weighed.
    context.poller().weigh_bytes(text->size());
    return value::copy_string(*text, context.poller());
}

Result<Value> boolean(Context& context, Items args, const Call&) {
    const std::optional<bool> truth = QIVRA_TRY(value::boolean(arg(args, 0), &context.poller()));
    return truth ? Value::boolean(*truth) : Value();
}

Result<Value> not_(Context& context, Items args, const Call&) {
    const std::optional<bool> truth = QIVRA_TRY(value::boolean(arg(args, 0), &context.poller()));
    return truth ? Value::boolean(!*truth) : Value();
}

Result<Value> exists(Context&, Items args, const Call&) { return Value::boolean(!arg(args, 0).is_undefined()); }

}  // namespace qivra_core::functions::casts
