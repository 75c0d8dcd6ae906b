// The Python class Function: calling a function value of an expression back from the Python host
// function that received it, through the thread's chain of host calls.
#include "function.hpp"

#include <cstdio>
#include <new>
#include <optional>

#include "convert.hpp"
#include "gc.hpp"
#include "host.hpp"
#include "module.hpp"
#include "output.hpp"
#include "records.hpp"
#include "signals.hpp"

namespace qivra_py::host {

namespace {

using qivra_core::Error;
using qivra_core::host::JsonArgs;

constexpr const char kFunctionDoc[] =
    "A function of an expression passed to a Python function, such as the lambda in `$retry(function()\n"
    "{...}, 3)`. Calling it applies the function with the context value `null`; it is valid until\n"
    "the Python function returns.";

constexpr const char kArityDoc[] = "The number of parameters the function declares.";

// Raises the exception for an error of the evaluation that a Function call ends with: the kept
// exception it names (a host function's, or what a signal handler raised), else its QivraError,
// recorded as raised for it so that the evaluation ends with the same error when the exception
// leaves the host function.
PyObject* raise(CallFrame& frame, const Error& error, convert::Stop* stop = nullptr,
                const Originals* originals = nullptr) {
    Host& host = frame.host;
    Ref exception = host.kept(error);
    if (!exception) exception = signals::exception_for(error);
    if (!exception) {
        exception = Ref::steal(convert::error(error, host.source(), stop, originals));
        if (!exception) return nullptr;
    }
    host.raised(exception.get(), error);
    compat::raise_exception(exception.release());
    return nullptr;
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "Function() takes no keyword arguments");
        return nullptr;
    }
    const Function& received = record<Function>(self);
    // The call's table, while the host call that received the function runs: the arguments' long
    // strs are tagged in it, and the strings tagged in it come back as those strs.
    CallFrame* frame = find_frame(received.frame);
    const bool live = frame && frame->call.caller.arity(received.index);
    Originals* originals = frame ? frame->host.originals() : nullptr;

    // The arguments are converted under the time limit of the evaluation whose call is running,
    // a str passed in several of them once.
    convert::Stop stop{live ? frame->call.poll : nullptr, std::nullopt};
    convert::Conversion conversion;
    conversion.originals = originals;
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    JsonArgs values;
    values.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        // Python functions cannot go back into the evaluation: they are undefined there.
        if (item == Py_None || PyCallable_Check(item)) {
            values.emplace_back();
            continue;
        }
        auto value = convert::to_json_level(item, conversion, &stop);
        if (!value) {
            if (stop.error) return raise(*frame, *stop.error);
            char description[64];
            std::snprintf(description, sizeof description, "argument %zd of the function", i + 1);
            convert::raise_invalid(description, value.error());
            return nullptr;
        }
        values.emplace_back(std::move(*value));
    }

    if (!live) {
        convert::raise_error(Error("U1005").with("token", std::string_view(received.name)), std::string_view());
        return nullptr;
    }
    // Attached here: on the main thread a signal's handler runs as the function does, whatever
    // the entry, and its exception is raised here for the host function to handle.
    auto result = frame->call.caller.apply(received.index, std::move(values), signals::for_apply());
    // The result is made under the evaluation's time limit; when it passes, the limit's error is
    // raised as the function's own error would be.
    if (result) {
        PyObject* made = *result ? convert::to_py(**result, &stop, originals) : Py_NewRef(Py_None);
        if (made) {
            // The arguments are let go by now (see HostCaller::apply), and the strs the result
            // names are found: what only the call's table holds may go.
            result = std::optional<qivra_core::json::Value>();
            if (originals) originals->release_if_due(stop.poll);
            return made;
        }
        if (!stop.error) return nullptr;
        result = std::unexpected(std::move(*stop.error));
        stop.error.reset();
    }
    return raise(*frame, result.error(), &stop, originals);
}

PyObject* function_arity(PyObject* self, void*) { return PyLong_FromSize_t(record<Function>(self).arity); }

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<qivra.Function of arity %zu>", record<Function>(self).arity);
}

// A function holds no Python objects.
using FunctionSlots = NoPythonObjects<Function>;

PyGetSetDef function_getset[] = {
    {"arity", function_arity, nullptr, kArityDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Copies and pickles are refused on every protocol. Without this the protocols before 2 would take
// the class for a plain object (it has no constructor of its own) and write a pickle that cannot be
// loaded.
PyObject* function_reduce_ex(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

PyMethodDef function_methods[] = {
    {"__reduce_ex__", function_reduce_ex, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_doc, const_cast<char*>(kFunctionDoc)},
    {Py_tp_call, slot(guarded<function_call>)},
    {Py_tp_repr, slot(guarded<function_repr>)},
    {Py_tp_traverse, slot(FunctionSlots::traverse)},
    {Py_tp_clear, slot(FunctionSlots::clear)},
    {Py_tp_dealloc, slot(FunctionSlots::dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// No constructor: instances are made only for the arguments of a host call.
PyType_Spec function_spec = {
    "qivra.Function",
    compat::type_basicsize<Function>(),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

PyOnce<PyTypeObject*> function_cell;

}  // namespace

PyObject* new_function(std::string_view name, std::uint64_t frame, std::size_t index, std::size_t arity) {
    PyTypeObject* type = function_type();
    if (!type) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&record<Function>(self)) Function{qivra_core::Text(name), frame, index, arity};
    return self;
}

}  // namespace qivra_py::host

namespace qivra_py {

PyTypeObject* function_type() {
    PyTypeObject** cell = host::function_cell.get([]() -> std::optional<PyTypeObject*> {
        PyObject* type = PyType_FromModuleAndSpec(nullptr, &host::function_spec, nullptr);
        if (!type) return std::nullopt;
        return reinterpret_cast<PyTypeObject*>(type);
    });
    return cell ? *cell : nullptr;
}

}  // namespace qivra_py
