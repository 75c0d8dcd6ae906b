// Python host functions: callables bound in an evaluation (registered on the expression or given in
// `bindings`), the chain of their running calls that the Function objects handed to them
// (function.hpp) call back through, and the Python exceptions they raise, kept so that the
// evaluation can raise them again as the same objects.
//
// Every host call of a thread is marked in a thread-local chain of call frames, each with an id
// that no other call in the process shares. A Function object names the call that received it by
// that id and finds the call's Caller through the chain, so it holds nothing of the evaluation and
// stops working once its call has returned or when it is called from another thread.
//
// Locks: the mutex of a Host guards two lists and is never held while Python code runs or while a
// Python reference is released.
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "eval/options.hpp"
#include "ref.hpp"

namespace qivra_py {
struct Expression;
class Originals;
}  // namespace qivra_py

namespace qivra_py::host {

using qivra_core::Text;
using qivra_core::Vec;

// What the Python host functions of one evaluation share: the expression's text and the Python
// exceptions raised during the evaluation. Made by the conversion of the evaluation's bindings and
// dropped once its error has become a Python exception. Releasing it attaches the thread to the
// interpreter when it is not attached.
class Host {
public:
    explicit Host(std::shared_ptr<const Text> source) noexcept : source_(std::move(source)) {}
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const Text& source() const noexcept { return *source_; }

    // The table of the call's strs (the call outlives its evaluation's host calls): the strings
    // tagged in it go to the functions as those strs, and their results' long strs are tagged in
    // it. None: every string is a new str.
    void use_originals(Originals* originals) noexcept { originals_ = originals; }
    Originals* originals() const noexcept { return originals_; }

    // Keeps the pending Python exception (there must be one; it is cleared) and gives the core error
    // that stands for it: the error of a Function call that raised this very object when there is
    // one, else a new error whose code is the exception's str `code` attribute, its type's name or
    // "Exception", with the detail `message` = str(exception). The error names the kept exception by
    // its index in the detail `hostException`. Attached.
    qivra_core::Error keep();

    // The kept exception that `error` names by its `hostException` detail (a new reference), or an
    // empty Ref when it names none.
    Ref kept(const qivra_core::Error& error);

    // Records that a Function call raised `exception` (borrowed) for `error`.
    void raised(PyObject* exception, const qivra_core::Error& error);

private:
    std::shared_ptr<const Text> source_;
    Originals* originals_ = nullptr;
    std::mutex mutex_;
    Vec<Ref> exceptions_;                            // the index is the `hostException` detail
    Vec<std::pair<Ref, qivra_core::Error>> raised_;  // appended only
};

// One running Python host call, on the stack of its thread for the duration of the call, in the
// thread's chain of such calls.
struct CallFrame {
    qivra_core::host::HostCall& call;
    Host& host;
    std::uint64_t id;   // no other call in the process has had it
    CallFrame* parent;  // the call this one runs within, if any
};

// The running host call of the calling thread with that id; nullptr when it has returned or ran
// on another thread.
CallFrame* find_frame(std::uint64_t id) noexcept;

// Binds the expression's registered functions, in registration order, into `out`. The registry is
// copied under its read lock and converted after it is let go. Raises and returns false on failure.
bool bind_registered(Expression& expression, std::shared_ptr<Host>& host, qivra_core::Bindings& out);

// The Host of the host functions in converted bindings, if they hold any.
std::shared_ptr<Host> of(const qivra_core::Bindings& bindings);

// The Python exception (a new reference) for an evaluation's error: the kept exception the error
// names, with `position` (in characters of the expression) and `token` set when it has no such
// attributes; otherwise the QivraError for the error, located in `source`. nullptr with a failure
// pending when making the QivraError fails.
// The error's value is converted under `poll` (see convert::error), its strings tagged in
// `originals` (the call's table; by default the host's) handed back as those strs.
PyObject* error(const qivra_core::Error& error, Host* host, std::string_view source,
                qivra_core::value::Poll* poll = nullptr, const Originals* originals = nullptr);

// Raises what `error` above gives.
void raise_error(const qivra_core::Error& error, Host* host, std::string_view source,
                 qivra_core::value::Poll* poll = nullptr, const Originals* originals = nullptr);

// Expression.register_function(name, implementation, signature=None).
PyObject* register_function(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace qivra_py::host

namespace qivra_py::convert {

// A host function that calls `callable` (borrowed; a new reference is kept) bound as `name`. Every
// host function of one conversion of bindings shares the Host in `slot`, made by the first one from
// the expression's `source`. A signature text is parsed; its error is raised as a QivraError located
// in the signature text and nothing is returned.
std::optional<std::shared_ptr<const qivra_core::host::HostFunction>> bindings(
    std::shared_ptr<host::Host>& slot, const std::shared_ptr<const qivra_core::Text>& source, std::string_view name,
    PyObject* callable, const std::optional<qivra_core::Text>& signature, std::size_t arity);

// The same for a name and a parsed signature (absent when none was given) made once and shared,
// as a registered function's are; never fails.
std::shared_ptr<const qivra_core::host::HostFunction> bindings(
    std::shared_ptr<host::Host>& slot, const std::shared_ptr<const qivra_core::Text>& source,
    qivra_core::SharedStr name, PyObject* callable, std::shared_ptr<const qivra_core::signature::Signature> signature,
    std::size_t arity);

}  // namespace qivra_py::convert
