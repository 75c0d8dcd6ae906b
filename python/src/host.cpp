// The Python class Function.
#include "host.hpp"

#include "module.hpp"

namespace qivra_py {

namespace {

constexpr const char kFunctionDoc[] =
    "A function of an expression passed to a Python function, such as the lambda in `$retry(function()\n"
    "{...}, 3)`. Calling it applies the function with the context value `null`; it is valid until\n"
    "the Python function returns.";

constexpr const char kArityDoc[] = "The number of parameters the function declares.";

PyObject* function_call(PyObject*, PyObject*, PyObject* kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "Function() takes no keyword arguments");
        return nullptr;
    }
    return not_available("calling a Function");
}

PyObject* function_arity(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(record<host::Function>(self).arity);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<qivra.Function of arity %u>", record<host::Function>(self).arity);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// A function holds no Python objects.
int function_clear(PyObject*) { return 0; }

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    record<host::Function>(self).~Function();
    type->tp_free(self);
    Py_DECREF(type);
}

PyGetSetDef function_getset[] = {
    {"arity", function_arity, nullptr, kArityDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_doc, const_cast<char*>(kFunctionDoc)},
    {Py_tp_call, slot(function_call)},
    {Py_tp_repr, slot(function_repr)},
    {Py_tp_traverse, slot(function_traverse)},
    {Py_tp_clear, slot(function_clear)},
    {Py_tp_dealloc, slot(function_dealloc)},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// No constructor: instances are made only for the arguments of a host call.
PyType_Spec function_spec = {
    "qivra.Function", compat::type_basicsize<host::Function>(), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, function_slots,
};

PyOnce<PyTypeObject*> function_cell;

}  // namespace

PyTypeObject* function_type() {
    PyTypeObject** cell = function_cell.get([]() -> std::optional<PyTypeObject*> {
        PyObject* type = PyType_FromModuleAndSpec(nullptr, &function_spec, nullptr);
        if (!type) return std::nullopt;
        return reinterpret_cast<PyTypeObject*>(type);
    });
    return cell ? *cell : nullptr;
}

}  // namespace qivra_py
