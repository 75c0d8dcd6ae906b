// Function values: the payloads of the Function variant of values, one struct per kind. Each
// derives from FunctionData (whose first member is the count), sets `kind` and `destroy`, and is
// immutable once made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/alloc.hpp"
#include "eval/frame.hpp"
#include "eval/host.hpp"
#include "eval/regex.hpp"
#include "syntax/ast.hpp"
#include "value/value.hpp"

namespace qivra_core::eval {
struct Native;
}

namespace qivra_core::value {

// The kinds keep these numbers; Composed (two functions chained by "~>") was added last.
enum class FunctionKind : std::uint8_t { Lambda, Native, Host, Partial, Transform, Regex, RegexNext, Composed };

inline FunctionKind kind_of(const FunctionData& f) noexcept { return static_cast<FunctionKind>(f.kind); }

// Whether functions of a kind may hold a frame or a value that holds them: only those close cycles.
constexpr bool may_close_cycles(FunctionKind k) noexcept {
    return k == FunctionKind::Lambda || k == FunctionKind::Transform || k == FunctionKind::Partial ||
           k == FunctionKind::Composed;
}

template <class T>
struct FunctionOf : FunctionData, Allocated {
    FunctionOf() noexcept {
        kind = static_cast<std::uint8_t>(T::kKind);
        if constexpr (!may_close_cycles(T::kKind)) gc = gc::kAcyclic;
        destroy = [](FunctionData* f) noexcept {
            T* t = static_cast<T*>(f);
            gc::freeing(t->gc);
            if (t->gc & gc::kNoted) {
                // The collector's note keeps the bytes (value/gc.hpp): what it holds goes now.
                [[maybe_unused]] T gone(std::move(*t));
                return;
            }
            delete t;
        };
    }
};

// A lambda written in the expression (or the tail-call wrapper of one).
struct LambdaFunction : FunctionOf<LambdaFunction> {
    static constexpr FunctionKind kKind = FunctionKind::Lambda;
    Value input;  // the context value where it was defined
    std::shared_ptr<const ast::LambdaDef> def;
    Rc<eval::Frame> frame;                   // the frame its body runs under
    std::shared_ptr<const Vec<Str>> params;  // after partial application: replaces def->params
    bool validate = true;                    // check the signature when applied
};

// A built-in function.
struct NativeFunction : FunctionOf<NativeFunction> {
    static constexpr FunctionKind kKind = FunctionKind::Native;
    const eval::Native* native = nullptr;  // a record of the process-wide built-in table
};

// A function of the embedding program.
struct HostFunctionValue : FunctionOf<HostFunctionValue> {
    static constexpr FunctionKind kKind = FunctionKind::Host;
    std::shared_ptr<const host::HostCallable> callable;
    std::shared_ptr<const signature::Signature> signature;
    std::size_t arity = 0;
    bool context = false;
};

// A partial application: `inner` (a built-in, host or composed function) with some arguments
// fixed; empty slots are the "?" placeholders.
struct PartialFunction : FunctionOf<PartialFunction> {
    static constexpr FunctionKind kKind = FunctionKind::Partial;
    Vec<std::optional<Value>> slots;
    Value inner;
};

// A transform expression "| pattern | update, delete |".
struct TransformFunction : FunctionOf<TransformFunction> {
    static constexpr FunctionKind kKind = FunctionKind::Transform;
    std::shared_ptr<const ast::TransformDef> def;
    Rc<eval::Frame> frame;
    ast::Span span;
    std::uint64_t position = 0;
};

// "f ~> g" of two functions: applied to x it gives second(first(x)); it takes one parameter.
struct ComposedFunction : FunctionOf<ComposedFunction> {
    static constexpr FunctionKind kKind = FunctionKind::Composed;
    Value first;
    Value second;
};

// A regular-expression literal: applied to a string (and an optional UTF-16 start) it gives the
// first match object from there, or undefined.
struct RegexFunction : FunctionOf<RegexFunction> {
    static constexpr FunctionKind kKind = FunctionKind::Regex;
    Rc<regex::Regex> regex;
};

// The "next" of a match object: the search of `regex` in `subject` resumed at `position` (the end
// of the match that made it). Calling it changes nothing, so it gives the same result every time.
struct RegexNextFunction : FunctionOf<RegexNextFunction> {
    static constexpr FunctionKind kKind = FunctionKind::RegexNext;
    Rc<regex::Regex> regex;
    Str subject;
    regex::Position position;
};

// Makes a function value of kind T, filled by `init(T&)`.
template <class T, class Init>
Value make_function(Init&& init) {
    auto* f = new T();
    init(*f);
    return Value::function(f);
}

template <class T>
const T& function_as(const FunctionData& f) noexcept {
    return static_cast<const T&>(f);
}

// The frame a function was made in and runs under (a lambda's, a transform's), or null.
inline eval::Frame* frame_made_in(const FunctionData& f) noexcept {
    switch (kind_of(f)) {
        case FunctionKind::Lambda: return function_as<LambdaFunction>(f).frame.get();
        case FunctionKind::Transform: return function_as<TransformFunction>(f).frame.get();
        default: return nullptr;
    }
}

// True for the wrapper of a call in tail position, which a lambda body returns instead of making
// the call, for the loop of `Evaluator::apply` to make.
inline bool is_thunk(const Value& v) noexcept {
    return v.is_function() && kind_of(v.as_function()) == FunctionKind::Lambda &&
           function_as<LambdaFunction>(v.as_function()).def->thunk;
}

}  // namespace qivra_core::value
