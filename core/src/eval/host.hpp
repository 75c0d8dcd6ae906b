// Host functions: functions of the embedding program (Python callables) made callable from
// expressions. They exchange JSON values with the core and may apply the function values they
// receive through the Caller of their call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "json/json.hpp"
#include "syntax/signature.hpp"
#include "value/inspect.hpp"
#include "value/output.hpp"

namespace qivra_core::host {

using JsonArgs = Vec<std::optional<json::Value>>;

// The host's own reason to stop an evaluation (see Options::interrupt): an error when there is one.
struct Interrupt {
    std::optional<Error> (*check)(void* context) = nullptr;
    void* context = nullptr;
};

// The way back into the evaluation during one host call.
class Caller {
public:
    virtual ~Caller() = default;
    // The input's recorded read failure (U1004), or the busy error while an apply runs.
    virtual std::optional<Error> read_failure() = 0;
    // The arity of the call's argument at `index` when it is a function value.
    virtual std::optional<std::size_t> arity(std::size_t index) = 0;
    // Applies the call's argument at `index` to the arguments. `interrupt` is asked meanwhile as
    // the evaluation's own would be, when it has none (a host whose interrupt needs what the
    // evaluation runs without, such as Python's lock, holds it here). An interrupt given during
    // the apply is its error, and the host's from then on: the evaluation goes on if the host does.
    virtual Result<std::optional<json::Value>> apply(std::size_t index, JsonArgs args, Interrupt interrupt = {}) = 0;
};

// What a host callable receives beside its arguments; lives for one call.
struct HostCall {
    const value::Inspect& context;  // the call's context value when the function takes it, else undefined
    Caller& caller;
    std::uint64_t limit;                      // the budget for JSON conversions made for this call
    std::optional<value::TooLarge> overflow;  // set by the host when a conversion exceeded `limit`
    value::Poll* poll = nullptr;              // the evaluation's: conversions of long arguments and results step it
    // The arguments as values, and the state of the evaluation's input (nullptr when it has none):
    // where a callable that takes tagged strings finds the strings whose JSON was left out.
    std::span<const value::Value> values;
    const value::Shared* input = nullptr;
    // The longest string the evaluation takes as a result (the string limit): a host may refuse a
    // longer one before it converts it, with the error the evaluation would give
    // (eval::string_limit_error).
    std::size_t max_string_length = SIZE_MAX;
};

// The code of a host function. Shared by any number of evaluations on any threads, so `call` must
// be safe to run concurrently. The evaluation reads the clock as a call returns, whatever it
// returns: a call costs far more than a clock read, and may take any time.
class HostCallable {
public:
    virtual ~HostCallable() = default;
    // Each argument is absent for an undefined or function value. An absent result is undefined.
    virtual Result<std::optional<json::Value>> call(JsonArgs args, HostCall& call) const = 0;

    // Whether the callable makes the value of its result itself, by `call_value`, which the
    // evaluation then calls instead of `call`: a host whose results' strings keep their text where
    // its own objects hold it (StrData::make_elsewhere) spares the copies of that text.
    virtual bool makes_values() const noexcept { return false; }
    // The same call, its result as a value (undefined for an absent one), converted under
    // `call.poll`. Called only when makes_values.
    virtual Result<value::Value> call_value(JsonArgs&& /*args*/, HostCall& /*call*/) const { return value::Value(); }

    // Whether the callable converts by itself every argument that is a string carrying a host tag
    // (Value::host_tag) of the host that reads `input` (the state of the evaluation's input, or
    // nullptr), from HostCall::values: the core then writes no JSON for it (its argument is absent)
    // and charges the budget for it as written. A host that hands such a string back as its own
    // object spares the copies of a long string passed again and again.
    virtual bool takes_tagged_strings(const value::Shared* input) const noexcept {
        (void)input;
        return false;
    }
};

struct HostFunction {
    std::shared_ptr<const HostCallable> callable;
    std::shared_ptr<const signature::Signature> signature;  // validated before the call when present
    std::size_t arity = 0;                                  // declared parameters
    bool context = false;                                   // receives the call's context value
};

}  // namespace qivra_core::host
