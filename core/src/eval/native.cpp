// The built-in table, the arity of function values, and the evaluator's look-up of built-ins.
#include "eval/native.hpp"

#include <cstdio>
#include <cstdlib>

#include "eval/eval.hpp"
#include "eval/function_values.hpp"
#include "functions/builtins.hpp"

namespace qivra_core::functions {

Native Native::make(std::string_view name, std::string_view signature_text,
                    std::initializer_list<std::string_view> params, NativeFn fn, std::size_t arity) {
    Native n;
    n.name = name;
    if (!signature_text.empty()) {
        auto parsed = signature::Signature::parse(signature_text);
        if (!parsed) {
            std::fprintf(stderr, "qivra: the signature of built-in %.*s does not parse\n",
                         static_cast<int>(name.size()), name.data());
            std::abort();
        }
        n.signature = std::move(*parsed);
    }
    n.params.assign(params.begin(), params.end());
    n.fn = fn;
    n.arity = arity;
    return n;
}

const Vec<Native>& table() {
    // A function-local static: the first caller builds the records while any other thread that
    // arrives meanwhile waits, and every later call reads them without a lock.
    static const Vec<Native> records = build();
    return records;
}

std::optional<std::size_t> arity(const value::Value& v) noexcept {
    using value::FunctionKind;
    if (!v.is_function()) return std::nullopt;
    const value::FunctionData& f = v.as_function();
    switch (value::kind_of(f)) {
        case FunctionKind::Lambda: {
            const auto& l = value::function_as<value::LambdaFunction>(f);
            return l.params ? l.params->size() : l.def->params.size();
        }
        case FunctionKind::Native:
            return value::function_as<value::NativeFunction>(f).native->arity;
        case FunctionKind::Host:
            return value::function_as<value::HostFunctionValue>(f).arity;
        case FunctionKind::Partial: {
            std::size_t open = 0;
            for (const auto& slot : value::function_as<value::PartialFunction>(f).slots)
                if (!slot) ++open;
            return open;
        }
        case FunctionKind::Transform:
        case FunctionKind::Composed:
            return 1;
        case FunctionKind::Regex:
            return 2;
        case FunctionKind::RegexNext:
            return 0;
    }
    return std::nullopt;
}

}  // namespace qivra_core::functions

namespace qivra_core::eval {

Value Evaluator::builtin(Frame& root, std::string_view name) {
    for (const functions::Native& n : functions::table()) {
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
