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

// The str objects of one call that Python values may hand back as themselves, and the tags that
// name them. A string made of an exact str with UTF-8 text carries the host tag k + 1 of the str's
// place k (Value::host_tag; json::Value::host_tag on the roads through JSON values), by which
// every road that makes Python values (the result, the arguments of a host function, the result
// of a Function, an error's value) writes the str itself back; strings computed during the
// evaluation carry none.
//
// What the call makes of a str is made once and shared: the string of a str of the live input of
// `evaluate` (a value or a key, whatever its length: every read of the same str object, from any
// place of the input, shares it), and the JSON string of a long str converted (bindings, host
// results, Function arguments). The text made of a str is known by its identity, so that a value
// holding that very text stands for the str without comparing characters.
//
// The table holds each str by a strong reference, so that no other object takes its address, and
// what was made of it by a count, for as long as a value of the call holds that: as the table
// grows it lets go of what only it holds (once it holds twice what was alive at the last look, and
// some room besides), so that its memory follows what the call's values hold at one time, not how
// many strs passed through it. A place let go is given to a new str; a tag kept somewhere after
// its str was let go is checked against the text, so it never names another text.
//
// A Document keeps a table of its own (`kDocument`), whose tags have the high bit set: the table
// of a call that evaluates against the document consults it for those (`consult`), and the two
// never give the same tag. A document's table keeps everything for the document's life.
class Originals {
public:
    // The strs of at least this many characters (so of at least as many bytes) are long.
    static constexpr Py_ssize_t kLong = qivra_core::value::Texts::kMinBytes;
    static constexpr std::uint32_t kDocument = std::uint32_t{1} << 31;

    // The table of a call (space 0) or of a document (space kDocument).
    explicit Originals(std::uint32_t space = 0) noexcept : space_(space) {}
    Originals(const Originals&) = delete;
    Originals& operator=(const Originals&) = delete;
    ~Originals();

    // Makes the tags of a document's table (which outlives this one) found through this one.
    void consult(const Originals* document) noexcept { document_ = document; }
    bool empty() const noexcept { return places_.empty() && jsons_.empty(); }

    // The string of the short exact str `obj` of the live input, `text` its UTF-8 text (borrowed
    // from it, not empty): made and tagged as it is read, the same string when it is read again
    // soon (see recent_).
    qivra_core::Str string(PyObject* obj, std::string_view text, qivra_core::value::Poll* poll);
    // The string of the long str `obj` (an exact str or a subclass): made on its first read as
    // convert::text reads it, copied a piece at a time under `poll` when given (its error ends the
    // copy), and tagged when `obj` is an exact str with UTF-8 text; the same string after. With
    // `hashed`, the string's hash is computed too, under `poll` (a key). Leaves no exception
    // pending.
    qivra_core::Result<qivra_core::Str> long_string(PyObject* obj, qivra_core::value::Poll* poll, bool hashed = false);
    // `made`, the JSON string converted from the long str `obj`, tagged when `obj` is an exact str
    // and `made` holds its text (`surrogates` false: the str has no surrogate code points, which
    // its conversion replaces or combines), and kept for the later conversions of `obj` (see
    // `converted`).
    qivra_core::json::Value tagged(PyObject* obj, qivra_core::json::Value&& made, bool surrogates,
                                   qivra_core::value::Poll* poll);
    // Lets go of what no value holds any more when the table has grown enough since it last
    // looked, as it does when it grows: for a moment when values are known to have been let go
    // (before a Python function makes more strs, after a Function call), so that the table holds
    // no more than it must when Python makes its next strs. Every look at what the table holds
    // weighs on `poll` (when given) by the entries looked at.
    void release_if_due(qivra_core::value::Poll* poll);
    // The JSON string converted from the long str `obj` before in this call (nullptr: none).
    const qivra_core::json::Value* converted(PyObject* obj) const noexcept;
    // The object of the tag of `v`, when `v` still stands for it (the text made of a str, or a
    // str of the same UTF-8 text); nullptr otherwise.
    PyObject* find(const qivra_core::value::Value& v) const noexcept { return find(v.host_tag(), v.as_string()); }
    // The object of `tag` when it is an exact str of the UTF-8 text `text`: `text` is the very text
    // this table made of the str (the same bytes, which the table holds), or its characters are the
    // str's (compared without encoding the str, which would keep its UTF-8 in it).
    PyObject* find(std::uint32_t tag, std::string_view text) const noexcept;

private:
    // What a place holds: a str (a strong reference; nullptr for a free place) and the string made
    // of it (one count; nullptr for the place of a JSON string, see jsons_).
    struct Place {
        PyObject* object = nullptr;
        qivra_core::StrData* string = nullptr;
    };

    // A new place for `obj`, holding a new strong reference of it, and its tag (0 when there are
    // no more tags: no place was taken).
    std::uint32_t place(PyObject* obj, qivra_core::StrData* string);
    // Frees the place of `tag`, letting go of its str and its string.
    void free_place(std::uint32_t tag) noexcept;
    // The table that gave `tag`, and its place there (nullptr: none).
    std::pair<const Originals*, const Place*> place_of(std::uint32_t tag) const noexcept;
    // The string of the long str `obj` made before (nullptr: none).
    qivra_core::StrData* known(PyObject* obj) const noexcept;
    // Keeps `made`, the string of `obj`, with a place (tagged when `tagged`): its place, or
    // kNoPlace.
    std::uint32_t keep(PyObject* obj, const qivra_core::Str& made, bool tagged);
    static constexpr std::uint32_t kNoPlace = ~std::uint32_t{0};
    // Before an entry of `bytes` long text is added: lets go of what only the table holds when it
    // is due (a call's table: of every place once the places have doubled since the last look, of
    // the long strs once their bytes have), then counts the entry's bytes.
    void grow(std::size_t bytes, qivra_core::value::Poll* poll);
    void release_unheld(bool all, qivra_core::value::Poll* poll);
    // The places taken and the JSON strings kept.
    std::size_t entries() const noexcept { return places_.size() - free_.size() + jsons_.size(); }

    std::uint32_t space_;
    const Originals* document_ = nullptr;
    // The places, in the order they were taken (tag - 1 without the space bit), and the free ones,
    // for which there is always room.
    Vec<Place> places_;
    Vec<std::uint32_t> free_;
    // The place of the string of each long str read.
    boost::unordered_flat_map<PyObject*, std::uint32_t> strings_;
    // The places of short strs read lately, by a hash of the str's address: a str read again
    // (every read of a field of the input reads it anew) shares its string. A str read again
    // after its slot went to another has a second place, until the first is let go.
    struct Recent {
        PyObject* object = nullptr;
        std::uint32_t place = 0;
    };
    static constexpr std::size_t kRecent = 2048;
    std::unique_ptr<Recent[]> recent_;  // made on the first short str
    // The JSON strings converted from the long strs, each with a strong reference of its str and a
    // count of the text, whose host tag is the place of the str's tag (0: untagged).
    boost::unordered_flat_map<PyObject*, qivra_core::json::Value> jsons_;
    // The bytes of long text held (counted as entries come and go), and the sizes from which a
    // call's table looks for what it can let go.
    std::size_t bytes_ = 0;
    std::size_t look_at_entries_ = kLookAtEntries;
    std::size_t look_at_bytes_ = kLookAtBytes;
    static constexpr std::size_t kLookAtEntries = 1024;
    static constexpr std::size_t kLookAtBytes = std::size_t{64} << 10;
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
    using Object = Ref;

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
    Ref object(std::size_t capacity);
    void insert(Ref& object, std::string_view key, Ref&& value);
    // A key that a string of the core holds (its host tag in its `reserved`), or a key of an
    // unread JSON level: the str its tag names when it still stands for it, one str for a long key
    // however many places hold it, else as `insert` makes it.
    void insert_key(Ref& object, const qivra_core::Str& key, Ref&& value);
    void insert_json_key(Ref& object, const qivra_core::json::Key& key, Ref&& value);
    Ref end_object(Ref&& object) noexcept { return std::move(object); }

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
    // when it is shared (nullptr: held in place): see insert_key. Borrowed; nullptr with the
    // failure kept.
    PyObject* key(const void* identity, std::uint32_t tag, std::string_view text);
    void insert_made(Ref& object, PyObject* key, Ref&& value);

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
