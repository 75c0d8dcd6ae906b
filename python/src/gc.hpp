// The garbage-collector and deallocation slots of the classes of _qivra.
#pragma once

#include "compat.hpp"

#include "records.hpp"

namespace qivra_py {

// Untracks an instance, destroys its record (a T) and frees it, releasing its heap type.
template <class T>
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    record<T>(self).~T();
    type->tp_free(self);
    Py_DECREF(type);
}

// The slots of a class whose record (a T) holds no Python objects: the collector visits only the
// instance's heap type, and clearing has nothing to drop.
template <class T>
struct NoPythonObjects {
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        return 0;
    }
    static int clear(PyObject*) { return 0; }
    static void dealloc(PyObject* self) { qivra_py::dealloc<T>(self); }
};

}  // namespace qivra_py
