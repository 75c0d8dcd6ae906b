// The records behind the Python classes of _qivra, how an instance's record is found, and what they
// share: the registry of an expression's functions, the interned keys it reads, a document's source.
#pragma once

#include "compat.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "base/alloc.hpp"
#include "base/hash.hpp"
#include "expression.hpp"
#include "json/json.hpp"
#include "once.hpp"
#include "reads/reads.hpp"
#include "ref.hpp"
#include "syntax/signature.hpp"

namespace qivra_py {
class Originals;
}

namespace qivra_py {

using qivra_core::Text;
using qivra_core::Vec;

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
using KeyMap =
    boost::unordered_flat_map<Text, Ref, KeyHash, KeyEqual, qivra_core::Allocator<std::pair<const Text, Ref>>>;

// A function registered on an expression with `register_function`. The name and the parsed
// signature are made once, at registration, and shared by every evaluation that binds them.
struct Registered {
    qivra_core::SharedStr name;  // without leading "$"; shared, never copied, by every evaluation
    std::shared_ptr<const qivra_core::signature::Signature> signature;  // absent without one
    Ref implementation;  // absent in a slot whose name was registered again
    std::uint64_t arity = 0;
    // Whether the expression may look the name up (a call of it, or $eval): told once, at
    // registration. Only those names are bound: the others cannot be called.
    bool looked_up = false;
};

// The registered functions of an expression, under a reader-writer lock. The lock guards the list
// only: entries are copied out or swapped out under it and released after it is let go.
//
// `entries` holds them in registration order. A name registered again empties its earlier slot and
// takes a new one at the end; `slots` finds the live slot of a name, so that registering costs the
// same however many functions are registered, and the empty slots are squeezed out once they are as
// many as the live ones.
struct Registry {
    std::shared_mutex lock;
    Vec<Registered> entries;
    boost::unordered_flat_map<std::string_view, std::size_t, KeyHash, KeyEqual,
                              qivra_core::Allocator<std::pair<const std::string_view, std::size_t>>>
        slots;                     // by views of the entries' names
    std::size_t empty = 0;         // slots of `entries` without an implementation
    std::atomic<bool> any{false};  // whether a function was ever registered; set under `lock`
};

// The record behind a Python `Expression`.
struct Expression {
    qivra_core::Expression compiled;     // immutable, shared by an atomic count
    std::shared_ptr<const Text> source;  // the text exactly as given
    Registry registry;
    Once<qivra_core::reads::Read> input_read;  // what the expression reads of its input
    PyOnce<KeyMap> keys;                       // interned strings of those field names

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
    // The long strs of the Python data, which the results hand back (nullptr when it has none).
    std::shared_ptr<const Originals> strs;
    std::uint64_t id = next_source_id();
};

// The record behind a Python `Document`.
struct Document {
    std::shared_ptr<const Source> source;
};

}  // namespace qivra_py
