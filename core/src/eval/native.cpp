// The arity of function values, and the evaluator's look-up of built-ins.
#include "eval/native.hpp"

#include "eval/eval.hpp"
#include "eval/function_values.hpp"

namespace qivra_core::eval {

std::optional<std::size_t> arity(const value::Value& v) noexcept {
    using value::FunctionKind;
    if (!v.is_function()) return std::nullopt;
    const value::FunctionData& f = v.as_function();
    switch (value::kind_of(f)) {
        case FunctionKind::Lambda: {
            const auto& l = value::function_as<value::LambdaFunction>(f);
            return l.params ? l.params->size() : l.def->params.size();
        }
        case FunctionKind::Native: return value::function_as<value::NativeFunction>(f).native->arity;
        case FunctionKind::Host: return value::function_as<value::HostFunctionValue>(f).arity;
        case FunctionKind::Partial: {
            std::size_t open = 0;
            for (const auto& slot : value::function_as<value::PartialFunction>(f).slots)
                if (!slot) ++open;
            return open;
        }
        case FunctionKind::Transform:
        case FunctionKind::Composed: return 1;
        case FunctionKind::Regex: return 2;
        case FunctionKind::RegexNext: return 0;
    }
    return std::nullopt;
}

Value Evaluator::builtin(Frame& root, std::string_view name) {
    for (const Native& n : library_) {
        if (n.name != name) continue;
        Value f = value::make_function<value::NativeFunction>([&](value::NativeFunction& v) { v.native = &n; });
        // Later look-ups stop at the root's bindings. A built-in holds no frame, so the root
        // needs no registration for the clean-up of closures.
        root.bindings.insert(Str(name), f);
        return f;
    }
    return Value();
}

}  // namespace qivra_core::eval
