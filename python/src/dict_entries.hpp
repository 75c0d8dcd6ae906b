// Steps through a dict's entries while Python code may run between the steps.
#pragma once

#include "compat.hpp"

#include "ref.hpp"

namespace qivra_py {

// The next entry of `dict` from `pos` on, taken inside the dict's critical section and held by
// strong references, so that Python code that runs before the next step (and may change the dict)
// cannot free it; false when there is none. The caller compares the entries it has seen with the
// dict's size, as Python's own iteration does.
inline bool next_entry(PyObject* dict, Py_ssize_t& pos, Ref& key, Ref& value) {
    compat::CriticalSection section(dict);
    PyObject *k = nullptr, *v = nullptr;
    if (!PyDict_Next(dict, &pos, &k, &v)) return false;
    key = Ref::borrow(k);
    value = Ref::borrow(v);
    return true;
}

}  // namespace qivra_py
