// Built-in functions as the evaluator sees them: the record of one built-in, what its
// implementation receives besides its arguments, and the two helpers that higher-order built-ins
// share with the evaluator (the arity of a function value and the argument list of a callback).
// The library that fills the records is handed to the evaluator (see `Library`); nothing here
// knows it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "syntax/signature.hpp"
#include "value/value.hpp"

namespace qivra_core::eval {

class Context;
struct Frame;

// What a built-in receives besides its arguments.
struct Call {
    const value::Value& input;  // the context value of the call (undefined for a partial application)
    eval::Frame& frame;         // the frame of the call site (Rc<Frame>::share it to keep it)
};

// The implementation of a built-in: takes the argument list (already validated against the
// signature, except when the call completes a partial application of a built-in without one).
// Implementations never assume the types of their arguments.
using NativeFn = Result<value::Value> (*)(Context& context, value::Items args, const Call& call);

// One built-in function.
struct Native {
    std::string_view name;                          // without "$"
    std::optional<signature::Signature> signature;  // validated before every call
    Vec<std::string_view> params;                   // names; their count is the slot count of a partial application
    NativeFn fn = nullptr;
    std::size_t arity = 0;  // reported to hosts and used by hof_args
};

// The built-ins an evaluation knows, scanned in order by name.
using Library = std::span<const Native>;

// The arity of a function value (none for any other value): a lambda's parameter count, a
// built-in's `arity`, a host function's `arity`, the open placeholders of a partial application,
// 1 for a transform and a composition, 2 for a regex, 0 for the `next` of a match.
std::optional<std::size_t> arity(const value::Value& v) noexcept;

// The arguments a higher-order built-in passes to `function` for one item: (item) when the
// function takes fewer than two parameters (or is not a function), (item, index) for two,
// (item, index, array) for three or more.
value::Items hof_args(const value::Value& function, value::Value item, value::Value index, value::Value array);

}  // namespace qivra_core::eval
