// The records behind the Python classes of _qivra and the process-wide type objects.
#pragma once

#include "compat.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <variant>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/alloc.hpp"
#include "convert.hpp"
#include "expression.hpp"
#include "base/hash.hpp"
#include "json/json.hpp"
#include "once.hpp"
#include "reads/reads.hpp"
#include "ref.hpp"

namespace qivra_py {

using qivra_core::Text;
using qivra_core::Vec;

// The type objects and the exception type, made once per process on first use (nullptr with an
// exception pending when making one fails). The types report the module "qivra".
PyTypeObject* expression_type();
PyTypeObject* document_type();
PyTypeObject* function_type();
PyObject* error_type();

// The record of an instance, kept in its type's own data area. Our types cannot be subclassed, so
// the instance's type is the one that declares the record.
template <class T>
T& record(PyObject* self) noexcept {
    return *compat::type_data<T>(self, Py_TYPE(self));
}

// Interned Python strings of the field names an expression reads, by their text.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return qivra_core::hash_text(s); }
};
struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
using KeyMap = boost::unordered_flat_map<Text, Ref, KeyHash, KeyEqual, qivra_core::Allocator<std::pair<const Text, Ref>>>;

// The registered functions of an expression, under a reader-writer lock. The lock guards the list
// only: entries are copied out or swapped out under it and released after it is let go.
struct Registry {
    std::shared_mutex lock;
    Vec<convert::Registered> entries;
    std::atomic<bool> any{false};  // whether a function was ever registered; set under `lock`
};

// The record behind a Python `Expression`.
struct Expression {
    qivra_core::Expression compiled;          // immutable, shared by an atomic count
    std::shared_ptr<const Text> source;       // the text exactly as given
    Registry registry;
    Once<qivra_core::reads::Read> input_read; // what the expression reads of its input
    PyOnce<KeyMap> keys;                      // interned strings of those field names

    Expression(qivra_core::Expression c, std::shared_ptr<const Text> s) noexcept
        : compiled(std::move(c)), source(std::move(s)) {}
};

// A number no other source of the process has had (document.cpp).
std::uint64_t next_source_id() noexcept;

// The content of a document: a JSON value converted from Python, or JSON text with what to keep
// of it. Immutable; shared by all threads, each of which converts it for itself when it evaluates.
// The id names it in those threads' caches of converted copies, where a dead source's id can never
// be taken for a live one's.
struct Source {
    struct JsonText {
        Text text;
        std::optional<qivra_core::reads::Read> read;
    };
    std::variant<qivra_core::json::Value, JsonText> content;
    std::uint64_t id = next_source_id();
};

// The record behind a Python `Document`.
struct Document {
    std::shared_ptr<const Source> source;
};

// Makes a shared object whose memory, control block included, comes from mimalloc.
template <class T, class... Args>
std::shared_ptr<T> make_shared(Args&&... args) {
    return std::allocate_shared<T>(qivra_core::Allocator<T>(), std::forward<Args>(args)...);
}

// Raises NotImplementedError for a method whose behaviour is not implemented yet.
PyObject* not_available(const char* what);

// Adds the note "while processing '<name>'" to the pending exception (an argument's error).
void note_argument(const char* name);

// Raises the TypeError of an argument whose type is wrong, noting the argument's name.
void argument_type_error(const char* name, PyObject* obj, const char* expected);

// An entry from Python (a method, a constructor, a call slot) with an allocation failure of the
// C++ side turned into MemoryError: no C++ exception may unwind into the interpreter's frames.
template <auto F>
struct NoMemoryEscapes;

template <class R, class... A, R (*F)(A...)>
struct NoMemoryEscapes<F> {
    static R call(A... args) noexcept {
        try {
            return F(args...);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return R{};
        }
    }
};

template <auto F>
inline constexpr auto guarded = &NoMemoryEscapes<F>::call;

// A method of the fast calling convention with keywords, as a method table wants it.
template <class F>
PyCFunction fastcall(F* f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Function-pointer slot values for type and module specs.
template <class F>
void* slot(F* f) noexcept {
    return reinterpret_cast<void*>(f);
}

}  // namespace qivra_py
