// Whether looking a str up in a dict can run Python code.
//
// Looking up an exact str compares it with the stored keys whose hash equals its own. A dict
// whose keys are all exact str compares them as texts, which runs no code; a dict that holds (or
// once held) a key of another type compares through that key's type, and a str subclass or any
// class with its own __eq__ runs it then. The interpreter records which of the two a dict is in
// the kind of its table of keys; that kind is read here from the layout the table starts with,
// the same from 3.11 on, and checked once at module load against dicts of both kinds: when the
// check fails, every lookup is taken to be one that may run code (and no plan runs over live dicts).
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <cstdint>

namespace qivra_py::dict_keys {

// The start of the interpreter's table of keys.
struct TablePrefix {
    Py_ssize_t refs;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
};

// The kinds of table every interpreter since 3.11 has: keys of any type, exact str keys only (also
// the tables shared by the dicts of instances, kind 2).
inline constexpr std::uint8_t kAnyKeys = 0;
inline constexpr std::uint8_t kStrKeys = 1;

// Whether the layout read here is the interpreter's, as probe() found.
extern bool layout_known;

// Sets layout_known from dicts of both kinds. Attached; false with an exception pending when
// making them fails.
bool probe();

// Whether the table of keys of `dict` (a dict or a dict subclass, whose storage is a dict's) may
// hold keys of any type, so that looking an exact str up in it may run Python code; for
// interpreters whose layout is known (callers that cannot tell otherwise test layout_known first).
[[gnu::always_inline]] inline bool any_keys(PyObject* dict) noexcept {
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
    return kind == kAnyKeys;
}

// Whether looking an exact str up in `dict` (a dict or a dict subclass) may run Python code: always
// when the layout is not known.
inline bool lookup_may_run_code(PyObject* dict) noexcept { return !layout_known || any_keys(dict); }

}  // namespace qivra_py::dict_keys
