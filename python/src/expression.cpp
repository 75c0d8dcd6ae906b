// The Python class Expression: construction (compiling through the core), the source property,
// repr and the garbage-collector hooks. Its evaluation methods live with their own concerns
// (evaluate.cpp for `evaluate`).
#include <new>

#include "convert.hpp"
#include "entries.hpp"
#include "gc.hpp"
#include "host.hpp"
#include "module.hpp"
#include "records.hpp"

namespace qivra_py {

namespace {

// Binds compiled expressions to Python through one heap type, which expression_type builds on
// first demand from the spec and slot table. Construction checks and compiles the source before it
// allocates the object, then builds the C++ record in place inside it; the source getter and repr
// read the text kept in that record. The collector hooks work on the record's function registry
// under its lock, since registered callables can form reference cycles with the expression.
// Evaluation and registration are only wired in here, through the method table.
constexpr const char kExpressionDoc[] =
    "Expression(source)\n--\n\n"
    "A compiled qivra expression.\n\n"
    "Compile once, then evaluate against any number of documents, from any thread.";

// CPython takes the text before `--` and the blank line as `__text_signature__`, provided it
// starts with the method's name from the table, and leaves the rest as `__doc__`. A renamed method
// or parameter has to be changed here too.
constexpr const char kRegisterFunctionDoc[] =
    "register_function($self, name, implementation, signature=None)\n--\n\n"
    "Makes `implementation` available to the expression as `$name`, in every evaluation. With\n"
    "a `signature` (such as `<n-n?:n>`), arguments are checked before each call, as for\n"
    "built-in functions. A function of the same name in the bindings takes precedence.\n"
    "Raises a `QivraError` when the signature is invalid.";

constexpr const char kSourceDoc[] = "The source text of the expression.";

constexpr const char kEvaluateDoc[] =
    "evaluate($self, input=None, bindings=None, *, timeout=None, max_depth=None, max_string_length=None, "
    "max_array_length=None, max_result_size=None, now=None, seed=None)\n--\n\n"
    "Evaluates the expression against `input`, read one level at a time as the expression\n"
    "reaches it. `None` means no input document, and a result of `None` an undefined result\n"
    "or `null`.";

constexpr const char kEvaluateJsonDoc[] =
    "evaluate_json($self, input=None, bindings=None, *, timeout=None, max_depth=None, max_string_length=None, "
    "max_array_length=None, max_result_size=None, now=None, seed=None)\n--\n\n"
    "Like `evaluate`, with the input document and the result as JSON text: `None` for an\n"
    "undefined result, `\"null\"` for `null`. The fields of the input that the expression does\n"
    "not read (`reads()`, without bindings) are skipped while parsing. The evaluation lets\n"
    "other Python threads run, and attaches again to call a host function written in Python.";

constexpr const char kEvaluateDocumentDoc[] =
    "evaluate_document($self, document, bindings=None, *, timeout=None, max_depth=None, max_string_length=None, "
    "max_array_length=None, max_result_size=None, now=None, seed=None)\n--\n\n"
    "Evaluates the expression against a `Document` converted beforehand. The evaluation lets\n"
    "other Python threads run.";

constexpr const char kEvaluateWithAuditDoc[] =
    "evaluate_with_audit($self, input=None, bindings=None, *, level=None, limits=None, timeout=None, "
    "max_depth=None, max_string_length=None, max_array_length=None, max_result_size=None, now=None, seed=None)"
    "\n--\n\n"
    "Evaluates the expression and records how the result was reached, at `level` (`\"off\"`,\n"
    "`\"decisions\"`, the default, or `\"full\"`) within the capture `limits`. The input is\n"
    "converted whole first. Evaluation errors are not raised: they are reported in the result,\n"
    "a `dict` with `result`, `error`, `audit`, `explanation` and `explanation_text`. The span\n"
    "(in characters) and source of a node are those of the text it was compiled from: the\n"
    "expression's, or a text given to `$eval`.";

constexpr const char kReadsDoc[] =
    "reads($self, bindings=None)\n--\n\n"
    "The fields of the input and of the bindings the expression reads (ADR 0016), as a `dict`\n"
    "in the JSON form. The functions in `bindings`, and those registered on the expression,\n"
    "read only their arguments, since a Python function does not receive the context of its\n"
    "call; a call to a function the analysis does not know reads its context whole.";

PyObject* expression_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"source", nullptr};
    PyObject* source = nullptr;
    // `O` takes an object of whatever type, so that a wrong type is reported by the check below.
    // The reference is borrowed from the call's arguments.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Expression", const_cast<char**>(kwlist), &source)) return nullptr;
    if (!PyUnicode_Check(source)) {
        argument_type_error("source", source, "str");
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(source, &size);
    if (!data) {
        note_argument("source");
        return nullptr;
    }
    const std::string_view text(data, static_cast<std::size_t>(size));

    // Compiling comes before the allocation, so invalid source leaves no half-built object to tear
    // down.
    auto compiled = qivra_core::Expression::compile(text);
    if (!compiled) {
        convert::raise_error(compiled.error(), text);
        return nullptr;
    }
    // An owned copy, because `text` only views the buffer of the caller's str and the record
    // outlives the call.
    std::shared_ptr<const Text> shared = qivra_py::make_shared<Text>(text);

    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // tp_alloc hands out zeroed memory without a C++ object in it, and dealloc, traverse and the
    // getters all expect a constructed record. It is therefore built at once, with no Python call
    // in between.
    new (&record<Expression>(self)) Expression(std::move(*compiled), std::move(shared));
    return self;
}

PyObject* expression_source(PyObject* self, void*) {
    const Text& source = *record<Expression>(self).source;
    // Decoded again from the stored UTF-8 on each access; the str given to the constructor is not
    // kept.
    return PyUnicode_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size()));
}

PyObject* expression_repr(PyObject* self) {
    Ref source = Ref::steal(expression_source(self, nullptr));
    if (!source) return nullptr;
    // The str's own repr supplies quotes and escapes, so the source a.b shows as
    // Expression('a.b').
    Ref repr = Ref::steal(PyObject_Repr(source.get()));
    if (!repr) return nullptr;
    return PyUnicode_FromFormat("Expression(%U)", repr.get());
}

// Visits the implementations of the registered functions. Never waits: while a registration
// holds the lock, nothing is visited.
int expression_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type owns a reference to its type, which the collector has to be told
    // about.
    Py_VISIT(Py_TYPE(self));
    Registry& registry = record<Expression>(self).registry;
    if (!registry.lock.try_lock_shared()) return 0;
    int result = 0;
    for (const Registered& entry : registry.entries) {
        if (!entry.implementation) continue;
        // Called directly instead of through Py_VISIT, which would return from the function on a
        // nonzero result and leave the shared lock held.
        result = visit(entry.implementation.get(), arg);
        if (result != 0) break;
    }
    registry.lock.unlock_shared();
    return result;
}

// Empties the registry; the removed entries are released after the lock is let go.
int expression_clear(PyObject* self) {
    Registry& registry = record<Expression>(self).registry;
    // Declared outside the locked block so that it is destroyed after the lock. Dropping the last
    // reference to a callable can run Python code, which might reach this registry again and would
    // then block on a lock its own thread holds.
    Vec<Registered> removed;
    {
        std::unique_lock lock(registry.lock);
        // The swap only exchanges contents, so no reference is released here; the slots and the
        // empty count are reset under the same lock to match the emptied entries.
        removed.swap(registry.entries);
        registry.slots.clear();
        registry.empty = 0;
    }
    return 0;
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

// The order matters: a method added after register_function also needs its name in kAfterSource,
// at the same place, or it will stay ahead of `source` in the class.
PyMethodDef expression_methods[] = {
    {"register_function", fastcall(guarded<host::register_function>), kFastKeywords, kRegisterFunctionDoc},
    {"evaluate", fastcall(guarded<expression_evaluate>), kFastKeywords, kEvaluateDoc},
    {"evaluate_json", fastcall(guarded<evaluate_json>), kFastKeywords, kEvaluateJsonDoc},
    {"evaluate_document", fastcall(guarded<evaluate_document>), kFastKeywords, kEvaluateDocumentDoc},
    {"evaluate_with_audit", fastcall(guarded<evaluate_with_audit>), kFastKeywords, kEvaluateWithAuditDoc},
    {"reads", fastcall(guarded<expression_reads>), kFastKeywords, kReadsDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The members that the class declares after `source`, in their order.
constexpr const char* kAfterSource[] = {"evaluate", "evaluate_json", "evaluate_document", "evaluate_with_audit",
                                        "reads"};

// With no setter, assigning to `source` raises AttributeError.
PyGetSetDef expression_getset[] = {
    {"source", expression_source, nullptr, kSourceDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot expression_slots[] = {
    {Py_tp_doc, const_cast<char*>(kExpressionDoc)},
    {Py_tp_new, slot(guarded<expression_new>)},
    {Py_tp_repr, slot(guarded<expression_repr>)},
    {Py_tp_traverse, slot(expression_traverse)},
    {Py_tp_clear, slot(expression_clear)},
    {Py_tp_dealloc, slot(dealloc<Expression>)},
    {Py_tp_methods, expression_methods},
    {Py_tp_getset, expression_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type. It must not be made immutable
// either, since order_members deletes and sets attributes on it after creation.
PyType_Spec expression_spec = {
    "qivra.Expression", compat::type_basicsize<Expression>(), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    expression_slots,
};

PyOnce<PyTypeObject*> expression_cell;

// The interpreter puts a type's methods before its properties; the class declares `source` between
// register_function and evaluate, so the later methods are moved behind it.
bool order_members(PyObject* type) {
    // A type's dict keeps insertion order, and setting an existing name would leave it in place,
    // so each one is deleted and added again at the end. From register_function, evaluate, ...,
    // reads, source, the five moves give register_function, source, evaluate, ..., reads.
    for (const char* name : kAfterSource) {
        // Read from the type, a method yields its descriptor itself, so the same object goes back
        // in; the reference keeps it alive between deletion and setting.
        Ref member = Ref::steal(PyObject_GetAttrString(type, name));
        if (!member || PyObject_DelAttrString(type, name) < 0 || PyObject_SetAttrString(type, name, member.get()) < 0)
            return false;
    }
    return true;
}

}  // namespace

PyTypeObject* expression_type() {
    PyTypeObject** cell = expression_cell.get([]() -> std::optional<PyTypeObject*> {
        Ref type = Ref::steal(PyType_FromModuleAndSpec(nullptr, &expression_spec, nullptr));
        // Members are ordered before the type is published, so callers don't see the interim
        // order. On failure the reference is dropped and the exception stays pending.
        if (!type || !order_members(type.get())) return std::nullopt;
        return reinterpret_cast<PyTypeObject*>(type.release());
    });
    // The cell keeps the reference, so the caller gets a borrowed pointer, or nullptr when the
    // type could not be made.
    return cell ? *cell : nullptr;
}

}  // namespace qivra_py
