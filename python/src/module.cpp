// The _qivra extension module: start-up and the module object.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qivra_py {
namespace {

constexpr const char* kVersion = "0.19.0";

int exec_module(PyObject* module) {
    if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
    PyObject* all = Py_BuildValue("[s]", "__version__");
    if (!all) return -1;
    if (PyModule_AddObject(module, "__all__", all) < 0) {
        Py_DECREF(all);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_qivra", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace qivra_py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__qivra() {
    return PyModuleDef_Init(&qivra_py::module_def);
}
