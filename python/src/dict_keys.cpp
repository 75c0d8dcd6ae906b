// The check of the dict layout that dict_keys.hpp reads.
#include "dict_keys.hpp"

#include "ref.hpp"

namespace qivra_py::dict_keys {

bool layout_known = false;

namespace {

std::uint8_t kind_of(PyObject* dict) noexcept {
    return static_cast<const TablePrefix*>(static_cast<const void*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys))
        ->kind;
}

}  // namespace

bool probe() {
    // A dict of exact str keys, and one that has held an int key.
    Ref texts = Ref::steal(PyDict_New());
    Ref general = Ref::steal(PyDict_New());
    Ref number = Ref::steal(PyLong_FromLong(1));
    if (!texts || !general || !number) return false;
    if (PyDict_SetItemString(texts.get(), "a", Py_None) < 0 ||
        PyDict_SetItem(general.get(), number.get(), Py_None) < 0 ||
        PyDict_SetItemString(general.get(), "a", Py_None) < 0)
        return false;
    layout_known = kind_of(texts.get()) == kStrKeys && kind_of(general.get()) == kAnyKeys;
    return true;
}

}  // namespace qivra_py::dict_keys
