// Whether looking a str up in a dict can run Python code.
//
// Looking up an exact str compares it with the stored keys whose hash equals its own. A dict
// whose keys are all exact str compares them as texts, which runs no code; a dict that holds (or
// once held) a key of another type compares through that key's type, and a str subclass or any
// class with its own __eq__ runs it then. The interpreter records which of the two a dict is in
// the kind of its table of keys; that kind is read here from the layout the table starts with,
// the same from 3.11 on, and checked once at module load against dicts of both kinds: when the
// check fails, every lookup is taken to be one that may run code.
#pragma once

#include "compat.hpp"

#include <cstdint>

namespace qivra_py::dict_keys {

// The start of the interpreter's table of keys.
struct TablePrefix {
    Py_ssize_t refs;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
};

// The kind of a table whose keys may be of any type, as found by probe(); -1 when the layout was
// not the one expected (every lookup may then run code).
extern int general_kind;

// Finds general_kind from dicts of both kinds. Attached; false with an exception pending when
// making them fails.
bool probe();

// Whether looking an exact str up in `dict` (a dict or a dict subclass, whose storage is a dict's)
// may run Python code.
inline bool lookup_may_run_code(PyObject* dict) noexcept {
#ifdef Py_GIL_DISABLED
    // The table may be replaced meanwhile by another thread; a stale table is still readable (its
    // memory is freed once no thread can be reading it), and a stale answer is one a lookup made a
    // moment earlier would have had.
    const void* table = __atomic_load_n(&reinterpret_cast<PyDictObject*>(dict)->ma_keys, __ATOMIC_RELAXED);
    const std::uint8_t kind = __atomic_load_n(&static_cast<const TablePrefix*>(table)->kind, __ATOMIC_RELAXED);
#else
    const void* table = reinterpret_cast<PyDictObject*>(dict)->ma_keys;
    const std::uint8_t kind = static_cast<const TablePrefix*>(table)->kind;
#endif
    return kind == general_kind || general_kind < 0;
}

}  // namespace qivra_py::dict_keys
