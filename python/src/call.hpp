// The preparation that the entries of Expression taking bindings share (evaluate, evaluate_json,
// evaluate_document, reads): the arguments sorted by name, the input, the bindings converted with
// the expression's registered functions, the options and the host of the bindings' Python
// functions. Also the sorting of fast-call arguments that every method uses, and what an
// expression reads of its input.
#pragma once

#include "compat.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "eval/options.hpp"
#include "host.hpp"
#include "output.hpp"
#include "reads/reads.hpp"
#include "records.hpp"

namespace qivra_py {

// Sorts the arguments of a fast call into `out` (one slot per name, nullptr when not given): the
// first `positional` names may come by position or keyword, the others by keyword only. Raises
// TypeError naming `function` (such as "Expression.evaluate") for a surplus positional argument,
// an unknown keyword or an argument given twice.
bool parse_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<const char* const> names, std::size_t positional, std::span<PyObject*> out);

// The name of the bindings argument.
inline constexpr const char* kBindingsName = "bindings";

// The keyword-only options of the evaluate entries, in their order.
inline constexpr const char* kOptionNames[] = {
    "timeout", "max_depth", "max_string_length", "max_array_length", "max_result_size", "now", "seed",
};

// The number of arguments of an evaluate entry: the input, the bindings and the options.
inline constexpr std::size_t kArguments = 2 + std::size(kOptionNames);

// An entry of Expression that converts bindings, and the names of its arguments. An evaluate entry
// takes its input and the bindings by position or keyword and the options by keyword only; `reads`
// takes the bindings alone.
struct Entry {
    // An evaluate entry whose first argument is named `input`. A `required` input must be given, and
    // None is then passed to the input's check instead of counting as absent.
    constexpr Entry(const char* function_name, const char* input, bool required_input) noexcept
        : function(function_name), names{input,           kBindingsName,   kOptionNames[0],
                                         kOptionNames[1], kOptionNames[2], kOptionNames[3],
                                         kOptionNames[4], kOptionNames[5], kOptionNames[6]},
          count(kArguments), positional(2), evaluates(true), required(required_input) {}

    // An entry that takes the bindings alone.
    constexpr explicit Entry(const char* function_name) noexcept
        : function(function_name), names{kBindingsName}, count(1), positional(1), evaluates(false), required(false) {}

    const char* function;                       // as messages name it, such as "Expression.evaluate"
    std::array<const char*, kArguments> names;  // the first `count` are used
    std::size_t count;
    std::size_t positional;
    bool evaluates;  // takes an input and the options
    bool required;
};

// One call of such an entry. `prepare` makes the checks every entry makes, in their order: the
// arguments, then the input (by the entry's own check), then the bindings, then the options.
class Call {
public:
    explicit Call(PyObject* self) noexcept : expression(record<Expression>(self)) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Sorts and converts the arguments; `check(input)` (returning false with an exception pending
    // when the input is refused) sees a given input before the bindings are converted. Raises and
    // returns false on the first failure.
    template <class Check>
    bool prepare(const Entry& entry, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Check&& check);

    // The same for an entry that takes any input.
    bool prepare(const Entry& entry, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return prepare(entry, args, nargs, kwnames, [](PyObject*) { return true; });
    }

    // For an entry that sorts its own arguments: converts the bindings and the options (each
    // nullptr when absent, the options in the order of kOptionNames) as `prepare` does. Such an
    // entry starts the clock itself.
    bool convert(PyObject* bindings_arg, std::span<PyObject* const, std::size(kOptionNames)> option_args);

    // Converts `obj`, a value the call takes whole (the input of an audited evaluation), under
    // the call's time limit when `timeout_arg` gives a valid one, as the bindings are converted.
    // Raises (TypeError or ValueError naming `description`, or the limit's QivraError) and
    // returns nothing on failure.
    std::optional<qivra_core::json::Value> convert_value(PyObject* obj, std::string_view description,
                                                         PyObject* timeout_arg);

    // Starts the call's clock, from which its timeout counts, when it is given one (`timeout_arg`,
    // nullptr when absent): before the input, the bindings or the options are converted, so that
    // the whole call spends from it. Without a timeout no clock is read.
    void start_clock(PyObject* timeout_arg) noexcept {
        if (timeout_arg) options.started = std::chrono::steady_clock::now();
    }

    // The Host of the Python functions in the bindings, if they hold any.
    std::shared_ptr<host::Host> host() const { return host::of(bindings); }

    Expression& expression;
    PyObject* input = nullptr;  // borrowed from the caller; nullptr when absent
    // The strs of the call that its Python values hand back: those of the bindings, of the input
    // (read live or converted), of the results of host functions and of the arguments of Functions.
    Originals originals;
    qivra_core::Bindings bindings;
    qivra_core::Options options;

private:
    using Slots = std::span<PyObject*, kArguments>;

    // Sorts the arguments into their slots, None counting as absent but for a required input.
    bool sort(const Entry& entry, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Slots a);

    // Converts the bindings and, for an evaluate entry, the options.
    bool convert_arguments(const Entry& entry, Slots a);
};

template <class Check>
bool Call::prepare(const Entry& entry, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Check&& check) {
    PyObject* a[kArguments] = {};
    if (!sort(entry, args, nargs, kwnames, a)) return false;
    if (entry.evaluates) start_clock(a[2]);
    input = a[0];
    if (input && !check(input)) return false;
    return convert_arguments(entry, a);
}

// What the expression reads of its input, computed once.
const qivra_core::reads::Read& input_read(Expression& expression);

// Interned str objects of the field names in the input read tree, made once; nullptr with an
// exception pending when making them failed.
const KeyMap* input_keys(Expression& expression);

}  // namespace qivra_py
