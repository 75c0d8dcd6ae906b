// The C API this extension is written against, on every interpreter it builds for.
//
// The code is written for the newest API (module export hook, type data of negative-size types,
// per-object critical sections, raised-exception objects, reference-returning container access).
// On older interpreters the same names are provided here with their closest equivalent.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

// Interpreters with the module export hook take a list of slots from PyModExport_<name>; older
// ones call PyInit_<name> for a module definition that carries the same slots.
#if PY_VERSION_HEX >= 0x030F0000 && defined(Py_mod_name)
#define QIVRA_PY_MODEXPORT 1
#else
#define QIVRA_PY_MODEXPORT 0
#endif

namespace qivra_py::compat {

// ---- Type data -----------------------------------------------------------------------------------
//
// An instance keeps its native record right after the base `object` layout. Interpreters with
// PyObject_GetTypeData place it themselves (a negative basicsize asks for it); on older ones the
// record lives at a fixed offset past the object header, aligned as the newer interpreters align it.

inline constexpr std::size_t kTypeDataOffset =
    (sizeof(PyObject) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

template <class T>
constexpr int type_basicsize() noexcept {
    static_assert(alignof(T) <= alignof(std::max_align_t));
#if PY_VERSION_HEX >= 0x030C0000
    return -static_cast<int>(sizeof(T));
#else
    return static_cast<int>(kTypeDataOffset + sizeof(T));
#endif
}

template <class T>
T* type_data(PyObject* obj, [[maybe_unused]] PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return static_cast<T*>(PyObject_GetTypeData(obj, type));
#else
    return reinterpret_cast<T*>(reinterpret_cast<char*>(obj) + kTypeDataOffset);
#endif
}

// ---- Critical sections ---------------------------------------------------------------------------
//
// A per-object critical section on interpreters without a global lock; where there is one (every
// interpreter before 3.13 and the default builds after) it is a no-op: the code inside runs no
// Python code and never lets go of the lock, so no other thread runs meanwhile.

class CriticalSection {
public:
    explicit CriticalSection([[maybe_unused]] PyObject* obj) noexcept {
#ifdef Py_GIL_DISABLED
        PyCriticalSection_Begin(&section_, obj);
#endif
    }
    ~CriticalSection() {
#ifdef Py_GIL_DISABLED
        PyCriticalSection_End(&section_);
#endif
    }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

// ---- Exceptions ----------------------------------------------------------------------------------

// Takes the pending exception as one normalised object (a new reference), or nullptr when none is
// pending; the error indicator is cleared.
inline PyObject* take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Makes `exc` (an exception object; the reference is stolen) the pending exception.
inline void raise_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// ---- Containers and attributes -------------------------------------------------------------------

// Item i of a list as a new reference; nullptr with IndexError when i is out of range.
inline PyObject* list_get_item_ref(PyObject* list, Py_ssize_t i) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyList_GetItemRef(list, i);
#else
    PyObject* item = PyList_GetItem(list, i);
    Py_XINCREF(item);
    return item;
#endif
}

// The value of `key` in a dict: 1 and a new reference in *out when present, 0 and nullptr when
// absent, -1 with an exception pending on failure.
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, out);
#else
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (v) {
        Py_INCREF(v);
        *out = v;
        return 1;
    }
    *out = nullptr;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// 1 when the object has the attribute, 0 when not, -1 with an exception pending when the lookup
// failed with anything but AttributeError.
inline int has_attr_with_error(PyObject* obj, const char* name) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_HasAttrStringWithError(obj, name);
#else
    PyObject* v = PyObject_GetAttrString(obj, name);
    if (v) {
        Py_DECREF(v);
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
#endif
}

// ---- Strings -------------------------------------------------------------------------------------

// The UTF-8 text that the interpreter keeps in a str that is not ASCII (a ready one, on 3.11) once
// it has made it (PyUnicode_AsUTF8AndSize makes and keeps it): true and the text in `out`; false
// when it has made none. Read from the object's own fields, which every interpreter from 3.11 to
// 3.14 lays out alike; on a later one (whose layout is not known here) nothing is read. Where
// threads run without a global lock, the text is published by the pointer, stored after its
// length: the pointer is read with acquire.
inline bool kept_utf8([[maybe_unused]] PyObject* str, [[maybe_unused]] const char*& out,
                      [[maybe_unused]] Py_ssize_t& size) noexcept {
#if PY_VERSION_HEX < 0x030F0000
    auto* compact = reinterpret_cast<PyCompactUnicodeObject*>(str);
#ifdef Py_GIL_DISABLED
    const char* p = __atomic_load_n(&compact->utf8, __ATOMIC_ACQUIRE);
#else
    const char* p = compact->utf8;
#endif
    if (!p) return false;
    out = p;
    size = compact->utf8_length;
    return true;
#else
    return false;
#endif
}

// ---- Integers ------------------------------------------------------------------------------------

// Reads an int (or int subclass, not calling __index__) as an unsigned 64-bit integer: true and the
// value when it fits; false, with no exception pending, when it is negative or too large.
inline bool long_as_u64(PyObject* obj, std::uint64_t& out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    std::uint64_t v = 0;
    Py_ssize_t n = PyLong_AsNativeBytes(
        obj, &v, sizeof v,
        Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER | Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    if (n < 0) {
        PyErr_Clear();
        return false;
    }
    if (static_cast<std::size_t>(n) > sizeof v) return false;
    out = v;
    return true;
#else
    unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
#endif
}

}  // namespace qivra_py::compat
