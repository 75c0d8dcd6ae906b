// Registered functions: Expression.register_function, and the registry's functions bound into the
// bindings of each evaluation.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "call.hpp"
#include "convert.hpp"
#include "host.hpp"
#include "module.hpp"
#include "records.hpp"
#include "syntax/signature.hpp"

namespace qivra_py::host {

namespace {

constexpr const char* const kRegisterNames[] = {"name", "implementation", "signature"};

}  // namespace

PyObject* register_function(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[std::size(kRegisterNames)] = {};
    if (!parse_arguments("Expression.register_function", args, nargs, kwnames, kRegisterNames, 3, a)) return nullptr;
    for (std::size_t i = 0; i < 2; ++i) {
        if (!a[i]) {
            PyErr_Format(PyExc_TypeError, "Expression.register_function() missing required argument '%s' (pos %zu)",
                         kRegisterNames[i], i + 1);
            return nullptr;
        }
    }
    PyObject* name = a[0];
    PyObject* implementation = a[1];
    PyObject* signature = a[2] == Py_None ? nullptr : a[2];
    if (!PyUnicode_Check(name)) {
        argument_type_error("name", name, "str");
        return nullptr;
    }
    if (signature && !PyUnicode_Check(signature)) {
        argument_type_error("signature", signature, "str");
        return nullptr;
    }
    if (!PyCallable_Check(implementation)) {
        PyErr_SetString(PyExc_TypeError, "implementation must be callable");
        return nullptr;
    }

    Registered entry;
    if (signature) {
        Text text = convert::text(signature).take();
        auto parsed = qivra_core::signature::Signature::parse(text);
        if (!parsed) {
            convert::raise_error(parsed.error(), text);
            return nullptr;
        }
        entry.arity = parsed->params.size();
        entry.signature = std::move(text);
    } else {
        entry.arity = arity(implementation);
    }
    const convert::Utf8 full = convert::text(name);
    std::string_view bare = full.view();
    bare.remove_prefix(std::min(bare.find_first_not_of('$'), bare.size()));
    entry.name = Text(bare);
    entry.implementation = Ref::borrow(implementation);

    // The replaced entries are released once the lock is let go: releasing one may run Python code.
    Registry& registry = record<Expression>(self).registry;
    Vec<Registered> removed;
    {
        std::unique_lock lock(registry.lock);
        Vec<Registered>& entries = registry.entries;
        auto kept = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->name == entry.name) removed.push_back(std::move(*it));
            else if (kept != it) *kept++ = std::move(*it);
            else ++kept;
        }
        entries.erase(kept, entries.end());
        entries.push_back(std::move(entry));
        registry.any.store(true, std::memory_order_release);
    }
    Py_RETURN_NONE;
}

bool bind_registered(Expression& expression, std::shared_ptr<Host>& host, qivra_core::Bindings& out) {
    if (!expression.registry.any.load(std::memory_order_acquire)) return true;  // nothing to lock for
    Vec<Registered> registered;
    {
        std::shared_lock lock(expression.registry.lock);
        registered.reserve(expression.registry.entries.size());
        for (const Registered& r : expression.registry.entries)
            registered.push_back({r.name, r.signature, Ref::borrow(r.implementation.get()), r.arity});
    }
    for (const Registered& r : registered) {
        auto f = convert::bindings(host, expression.source, r.name, r.implementation.get(), r.signature,
                                   static_cast<std::size_t>(r.arity));
        if (!f) return false;
        out.function(r.name, std::move(*f));
    }
    return true;
}

}  // namespace qivra_py::host
