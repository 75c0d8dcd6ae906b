// Registered functions: Expression.register_function, and the registry's functions bound into the
// bindings of each evaluation.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "arity.hpp"
#include "call.hpp"
#include "convert.hpp"
#include "host.hpp"
#include "module.hpp"
#include "records.hpp"
#include "syntax/signature.hpp"

namespace qivra_py::host {

namespace {

constexpr const char* const kRegisterNames[] = {"name", "implementation", "signature"};

// Drops the empty slots of the registry, keeping the order of the rest, and points the map at the
// new places. Called under the write lock; the slots dropped hold nothing to release.
void squeeze(Registry& registry) {
    Vec<Registered>& entries = registry.entries;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].implementation) continue;
        if (kept != i) {
            entries[kept] = std::move(entries[i]);
            registry.slots[entries[kept].name->view()] = kept;
        }
        ++kept;
    }
    entries.resize(kept);
    registry.empty = 0;
}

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

    // The signature is parsed and checked once, here: every evaluation shares the result.
    Registered entry;
    if (signature) {
        Text text = convert::text(signature).take();
        auto parsed = qivra_core::signature::Signature::parse(text);
        if (!parsed) {
            convert::raise_error(parsed.error(), text);
            return nullptr;
        }
        entry.arity = parsed->params.size();
        entry.signature = qivra_py::make_shared<qivra_core::signature::Signature>(std::move(*parsed));
    } else {
        const std::optional<std::size_t> counted = arity(implementation);
        if (!counted) return nullptr;
        entry.arity = *counted;
    }
    const convert::Utf8 full = convert::text(name);
    std::string_view bare = full.view();
    bare.remove_prefix(std::min(bare.find_first_not_of('$'), bare.size()));
    entry.name = qivra_core::make_shared_str(bare);
    entry.implementation = Ref::borrow(implementation);
    entry.looked_up = record<Expression>(self).compiled.ast().may_look_up(bare);

    // The replaced entry is released once the lock is let go: releasing it may run Python code.
    Registry& registry = record<Expression>(self).registry;
    Registered removed;
    {
        std::unique_lock lock(registry.lock);
        Vec<Registered>& entries = registry.entries;
        const std::string_view key = entry.name->view();
        if (auto found = registry.slots.find(key); found != registry.slots.end()) {
            // The earlier registration leaves its slot empty; the map's key views its name, so the
            // entry goes after the map is done with it.
            Registered& earlier = entries[found->second];
            registry.slots.erase(found);
            removed = std::move(earlier);
            earlier = Registered();
            ++registry.empty;
        }
        entries.push_back(std::move(entry));
        registry.slots.emplace(key, entries.size() - 1);
        if (registry.empty > entries.size() / 2) squeeze(registry);
        registry.any.store(true, std::memory_order_release);
    }
    Py_RETURN_NONE;
}

bool bind_registered(Expression& expression, std::shared_ptr<Host>& host, qivra_core::Bindings& out) {
    if (!expression.registry.any.load(std::memory_order_acquire)) return true;  // nothing to lock for
    // Only the functions whose names the expression may look up are bound: the others cannot be
    // called.
    Vec<Registered> registered;
    {
        std::shared_lock lock(expression.registry.lock);
        for (const Registered& r : expression.registry.entries)
            if (r.implementation && r.looked_up)
                registered.push_back({r.name, r.signature, Ref::borrow(r.implementation.get()), r.arity, true});
    }
    for (const Registered& r : registered) {
        out.function(r.name, convert::bindings(host, expression.source, r.name, r.implementation.get(), r.signature,
                                               static_cast<std::size_t>(r.arity)));
    }
    return true;
}

}  // namespace qivra_py::host
