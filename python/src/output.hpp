// Results of evaluations as Python objects.
#pragma once

#include "compat.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "base/hash.hpp"
#include "expression.hpp"  // the core's entry points, with its Builder concept
#include "originals.hpp"
#include "ref.hpp"

namespace qivra_py::output {

using qivra_core::Text;
using qivra_core::Vec;

// A small cache in front of a table of key strings, indexed by the address of the key text: a key
// that the core hands over again from the same place (a name of the expression, a key of the
// input) is found without hashing it. A hit is checked against the characters of the cached str,
// so an address that now holds another text is a miss, never a wrong key. Only ASCII strs are
// kept; they are borrowed from the table behind the cache, which outlives it.
class RecentKeys {
public:
    PyObject* find(std::string_view text) const noexcept {
        const Slot& slot = slots_[index(text.data())];
        if (!slot.key || slot.data != text.data() || slot.size != text.size()) return nullptr;
        return std::memcmp(PyUnicode_DATA(slot.key), text.data(), text.size()) == 0 ? slot.key : nullptr;
    }

    void remember(std::string_view text, PyObject* key) noexcept {
        if (!PyUnicode_IS_COMPACT_ASCII(key) || static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)) != text.size())
            return;
        slots_[index(text.data())] = Slot{text.data(), text.size(), key};
    }

private:
    struct Slot {
        const char* data = nullptr;
        std::size_t size = 0;
        PyObject* key = nullptr;
    };
    static constexpr std::size_t kSlots = 32;
    static std::size_t index(const char* p) noexcept {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        return ((a >> 3) ^ (a >> 9)) % kSlots;
    }
    Slot slots_[kSlots];
};

// The Python number the result writes for `x`: an int when x is integral and below 1e21 in
// magnitude (-0 gives 0), else a float. A new reference; nullptr with an exception pending.
PyObject* number_object(double x);

// The Python number the result writes for an exact int or float of the input, `original`, read as
// `x`: the object itself when it is what number_object(x) makes (an int below 2^53, which a float
// holds exactly; a float that is not written as an int), else number_object(x). A new reference;
// nullptr with an exception pending.
PyObject* input_number(PyObject* original, double x);

// Builds the result of one call as None, bool, int, float, str, list and dict. Equal keys of the
// result's dicts share one str, made on first use. A failure to store a dict member is kept (the
// first one only) and raised by the caller once the core returns; the core never learns of it.
class PyBuilder {
public:
    using Output = Ref;
    // A dict being built, and the dict of the live input it is a copy of, if any (`source`, alive
    // while the result is built), walked along as the keys come (`at`, its position): a short key
    // of the input, read as the string of the first key of its text, goes back as the key at the
    // same place of that dict.
    struct Object {
        Ref dict;
        PyObject* source = nullptr;
        Py_ssize_t at = 0;
    };

    PyBuilder() = default;
    PyBuilder(const PyBuilder&) = delete;
    PyBuilder& operator=(const PyBuilder&) = delete;

    Ref null() const noexcept { return Ref::borrow(Py_None); }
    Ref boolean(bool b) const noexcept { return Ref::borrow(b ? Py_True : Py_False); }
    // An int when x is integral and below 1e21 in magnitude, else a float.
    Ref number(double x);
    Ref string(std::string_view text);
    // A string carrying a host tag, or a long one: the str the tag names when it still stands for
    // it, else as `string` makes it; one str for a long string however many places hold it.
    Ref string_value(const qivra_core::value::Value& v);
    // The same for a string of an unread JSON level.
    Ref string_json(const qivra_core::json::Value& j);
    // The objects the tags of the values refer to (none: every value is made anew).
    void use_originals(const Originals* originals) noexcept { originals_ = originals; }
    Ref end_array(Vec<Ref>&& items);
    Object object(std::size_t capacity);
    // The dict being built is a copy of the host object `dict`, a dict of the live input whose
    // entries the object was read from, in their order.
    void copy_of(Object& object, void* dict) noexcept { object.source = static_cast<PyObject*>(dict); }
    void insert(Object& object, std::string_view key, Ref&& value);
    // A key that a string of the core holds (its host tag in its `reserved`), or a key of an
    // unread JSON level: the str its tag names when it still stands for it, one str for a long key
    // however many places hold it, else as `insert` makes it.
    void insert_key(Object& object, const qivra_core::Str& key, Ref&& value);
    void insert_json_key(Object& object, const qivra_core::json::Key& key, Ref&& value);
    Ref end_object(Object&& object) noexcept { return std::move(object.dict); }

    // The first exception raised while building, taken out of the builder (nullptr when none).
    PyObject* take_error() noexcept { return error_.release(); }

private:
    // Keeps the pending exception when none is kept yet, and clears it.
    void fail();
    // The str for a long string met for the first time (`identity`: its payload or its JSON text,
    // alive while the result is built): `original` when there is one, else made of `text`; kept
    // for every later place of the result that holds the same string.
    Ref first_long(const void* identity, PyObject* original, std::string_view text);
    // The cached str of a key, made on first use; nullptr with the failure kept.
    PyObject* key(std::string_view text);
    // The str of a key of text `text` carrying `tag` (0: none), whose text is known by `identity`
    // when it is shared (nullptr: held in place), its str `original` when one was found: see
    // insert_key. Borrowed; nullptr with the failure kept.
    PyObject* key(const void* identity, std::uint32_t tag, std::string_view text, PyObject* original = nullptr);
    void insert_made(Object& object, PyObject* key, Ref&& value);
    // The key at the next place of the dict that `object` copies, when it is an exact str of the
    // text `text` (the string of `held`, a str of the input of that text): else `held`, and the
    // dict is followed no further.
    PyObject* source_key(Object& object, PyObject* held, std::string_view text) noexcept;

    // Seeded per builder, so that keys colliding in one call's cache cannot be prepared in advance.
    struct KeyHash {
        using is_transparent = void;
        std::uint64_t seed;
        std::size_t operator()(std::string_view s) const noexcept { return qivra_core::hash_bytes(s, seed); }
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    };
    using KeyCache =
        boost::unordered_flat_map<Text, Ref, KeyHash, KeyEqual, qivra_core::Allocator<std::pair<const Text, Ref>>>;

    static std::uint64_t fresh_seed() noexcept;

    // The strs of short texts written lately, by a hash of the text: a result that repeats a
    // text (a city, a status) holds one str for it. A hit is checked against the text itself.
    struct RecentText {
        static constexpr std::size_t kMax = 22;
        Ref str;
        std::uint8_t size = 0;
        char text[kMax];
    };
    static constexpr std::size_t kRecentTexts = 64;
    std::unique_ptr<RecentText[]> recent_texts_;  // made on the first short text

    Ref error_;
    const Originals* originals_ = nullptr;
    boost::unordered_flat_map<const void*, Ref> long_strings_;  // see first_long
    std::optional<KeyCache> key_cache_;                         // made on the first key of a result
    RecentKeys recent_;
};

static_assert(qivra_core::value::Builder<PyBuilder>);

}  // namespace qivra_py::output
