// The evaluation entries that run with the interpreter released (Expression.evaluate_json over
// JSON text, Expression.evaluate_document over a Document), the Document class's own entries, and
// the read-set functions (Expression.reads, union_reads).
#pragma once

#include "compat.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "convert.hpp"
#include "value/document.hpp"
#include "expression.hpp"
#include "host.hpp"
#include "module.hpp"

namespace qivra_py {

// Expression.evaluate_json(input=None, bindings=None, *, <options>).
PyObject* evaluate_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Expression.evaluate_document(document, bindings=None, *, <options>).
PyObject* evaluate_document(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Expression.reads(bindings=None).
PyObject* expression_reads(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// union_reads(reads), the module function.
PyObject* union_reads(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// This thread's converted copy of a document's content: made on the thread's first use and kept
// in a cache of the thread's own until the source is gone, or the JSON parser's error (nothing is
// kept then). Runs no Python code; called detached.
std::expected<qivra_core::Rc<qivra_core::document::Document>, qivra_core::json::ReadError> converted(
    const std::shared_ptr<const Source>& source);

namespace entries {

// The number of arguments of the evaluate entries: the input (a str or a Document), the bindings
// and the seven keyword-only options, in the order of `evaluate`'s.
inline constexpr std::size_t kArguments = 9;

// The option slots of an argument list sorted by those names.
convert::OptionArgs option_args(std::span<PyObject* const, kArguments> a) noexcept;

// Why an entry that ran detached failed: a core error (raised as QivraError, or the kept exception
// of a Python host function), or the text of a ValueError.
using Failure = std::variant<qivra_core::Error, Text>;

template <class T>
using Outcome = std::expected<T, Failure>;

// Raises a failure, attached.
void raise(const Failure& failure, const Expression& expression, host::Host* host);

// Raises ValueError with a UTF-8 text.
void raise_value_error(std::string_view text);

// `prefix` followed by the parser's message, and its line and column when it has them.
Text parse_failure(std::string_view prefix, const qivra_core::json::ReadError& error);

// Releases the interpreter for the life of the guard. No Python reference count may change, and no
// Python object may be made, while it lives (except by a guard that attaches again).
class Detached {
public:
    Detached() noexcept : state_(PyEval_SaveThread()) {}
    ~Detached() { PyEval_RestoreThread(state_); }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    PyThreadState* state_;
};

// Attaches the thread to the interpreter for the life of the guard (again, when it is attached).
class Attached {
public:
    Attached() noexcept;
    ~Attached();
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    PyGILState_STATE state_;
};

// Evaluates the compiled expression against `input` (a root value of this thread) as every entry
// with prepared input does: S0500 for a tree with an error diagnostic, then the evaluator's set-up
// from the options, the bindings bound in the root frame and an array input wrapped as a one-item
// sequence. `finish(value, max_result_size)` turns the value into the result while the evaluator
// still exists; everything the evaluation made is released before this returns.
template <class F>
auto evaluate_prepared(const qivra_core::Expression& compiled, qivra_core::value::Value input,
                       const qivra_core::Bindings& bindings, const qivra_core::Options& options, F&& finish)
    -> decltype(finish(std::declval<const qivra_core::value::Value&>(), std::uint64_t{})) {
    const qivra_core::ast::Ast& tree = compiled.ast();
    if (tree.has_errors()) {
        qivra_core::Error e("S0500");
        e.set_position(0);
        e.set_span({0, 0});
        return std::unexpected(std::move(e));
    }
    qivra_core::detail::Run run(tree, options, qivra_core::Rc<qivra_core::value::Shared>(), nullptr);
    qivra_core::Result<qivra_core::value::Value> value = run.evaluate(std::move(input), bindings);
    if (!value) return std::unexpected(std::move(value.error()));
    return finish(*value, static_cast<std::uint64_t>(run.evaluator.max_result_size()));
}

}  // namespace entries

}  // namespace qivra_py
