// The str objects of one call that its Python values hand back as themselves, and the strings the
// core reads them as.
#pragma once

#include "compat.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "base/str.hpp"
#include "json/json.hpp"
#include "value/lazy.hpp"
#include "value/poll.hpp"
#include "value/value.hpp"

namespace qivra_py {

// The strings of short strs of the live input read lately, by a hash of the str's address, each
// holding one count: a str read again (every read of a field of the input reads it anew, and keys
// come again in every dict that shares them) shares its string. A few slots in place at first, then
// slots on the heap grown as distinct strs are read, so that a call that reads a few strs pays for
// a few slots.
class RecentStrs {
public:
    RecentStrs() noexcept = default;
    RecentStrs(const RecentStrs&) = delete;
    RecentStrs& operator=(const RecentStrs&) = delete;
    ~RecentStrs() { clear(); }

    // The string of `obj` when it was read lately (a new count), else nullptr.
    qivra_core::StrData* find(PyObject* obj) noexcept {
        const Slot* slot;
        if (size_ == 0) {
            // The few in place are looked at in turn.
            slot = std::find_if(in_place_, in_place_ + used_, [obj](const Slot& s) { return s.object == obj; });
            if (slot == in_place_ + used_) return nullptr;
        } else {
            slot = &slots_[index(obj)];
            if (slot->object != obj) return nullptr;
        }
        ++found_;
        qivra_core::retain(slot->string->refs);
        return slot->string;
    }
    // Remembers `string`, the string of `obj`, taking a count of it; or, while the strs read are
    // seldom read again (distinct strs one after another, or keys that each dict has its own of),
    // remembers only some, so that what is not found again costs no more than its string.
    void remember(PyObject* obj, qivra_core::StrData* string) {
        if (skip_ != 0) [[unlikely]] {
            --skip_;
            return;
        }
        keep(obj, string);
    }
    // Lets go of every string remembered.
    void clear() noexcept;
    bool empty() const noexcept { return used_ == 0; }

private:
    struct Slot {
        PyObject* object = nullptr;
        qivra_core::StrData* string = nullptr;
    };
    static constexpr std::size_t kInPlace = 4;
    static constexpr std::size_t kFirst = 16;
    static constexpr std::size_t kMost = 2048;
    std::size_t index(PyObject* obj) const noexcept {
        const auto a = reinterpret_cast<std::uintptr_t>(obj);
        return ((a >> 4) ^ (a >> 15)) & (size_ - 1);
    }
    // Strings are remembered a window at a time; after a window whose strings were seldom found
    // again, kSkip windows are let pass.
    static constexpr std::size_t kWindow = 256;
    static constexpr std::size_t kSkip = 8;
    void keep(PyObject* obj, qivra_core::StrData* string);
    // Puts `string` of `obj` in its slot, letting go of the one there.
    void put(PyObject* obj, qivra_core::StrData* string) noexcept;

    // The first strings remembered, in the order they came; then slots on the heap, by hash.
    Slot in_place_[kInPlace];
    qivra_core::Vec<Slot> slots_;
    std::size_t size_ = 0;   // of the slots on the heap (0: none yet)
    std::size_t used_ = 0;   // strings remembered in all
    std::size_t made_ = 0;   // strings remembered since the slots last grew
    std::size_t kept_ = 0;   // strings remembered in this window
    std::size_t found_ = 0;  // strings found in this window
    std::size_t skip_ = 0;   // strings not to remember, from now on
};

// The str objects of one call that Python values may hand back as themselves, and the strings the
// core reads them as. Every road that makes Python values (the result, the arguments of a host
// function, the result of a Function, an error's value) writes such a string back as the str.
//
// A short exact str of the live input (of fewer than kLong characters, with UTF-8 text) is read as
// a string of its text that holds the str itself, whose last count lets go of the str. Its tag is
// kHeld. Such strings come from `evaluate` alone, which holds the interpreter throughout. A value's
// text is copied, as short as it is: read where the str holds it, the text took a second cache line
// at every comparison (sorting distinct short strs took a fifth longer). A key's text, compared
// less, is read in the str when it is ASCII (kHeldAscii): the str is found from the text, and the
// string takes 32 bytes, where a copy and the str took 48 (keys that each dict has its own of, as
// json.loads makes them, are as many strings as keys). A JSON copy of such a string holds its text
// alone: the table being read (Reading) gives the str a place then, whose tag the string carries
// while the place lives (held then finds nothing, and `find` the str through the place).
//
// A long str (of the live input, of a binding, of a host result, of a Function argument) has a
// place in the table, which holds the str by a strong reference and what was made of it by a count,
// for as long as a value of the call holds that; the strings made of it carry the host tag k + 1 of
// its place k (Value::host_tag; json::Value::host_tag on the roads through JSON values). An exact
// str's string reads its text where it lies when it can (the str's own bytes for ASCII, the UTF-8
// the interpreter keeps or makes in one step, str_utf8::in_place): the str and one UTF-8 text are
// all it costs. A longer non-ASCII str is encoded into a string of its own, and a subclass or a str
// with surrogate code points is converted (untagged). As the table grows it lets go of what only it
// holds (once it holds twice what was alive at the last look, and some room besides), so that its
// memory follows what the call's values hold at one time, not how many strs passed through it. A
// place let go is given to a new str; a tag kept somewhere after its str was let go is checked
// against the text, so it never names another text. The table outlives every value of its call.
//
// A Document keeps a table of its own (`kDocument`), whose tags have that bit set: the table of a
// call that evaluates against the document consults it for those (`consult`), and the two never
// give the same tag. A document's table keeps everything for the document's life.
class Originals {
public:
    // The strs of at least this many characters (so of at least as many bytes) are long.
    static constexpr Py_ssize_t kLong = qivra_core::value::Texts::kMinBytes;
    static constexpr std::uint32_t kDocument = std::uint32_t{1} << 29;
    // The tags of a string that holds its str itself, never a place: the str is in the word before
    // the string, or (kHeldAscii) the text is an ASCII str's own, after the str's header.
    static constexpr std::uint32_t kHeld = kDocument - 1;
    static constexpr std::uint32_t kHeldAscii = kDocument - 2;

    // The table of a call (space 0) or of a document (space kDocument).
    explicit Originals(std::uint32_t space = 0) noexcept : space_(space) {}
    Originals(const Originals&) = delete;
    Originals& operator=(const Originals&) = delete;
    ~Originals();

    // Sets the release of strings whose text lies in a str (StrData::make_elsewhere), and the tag
    // of their JSON copies; once, as the module is made.
    static void install() noexcept;

    // The table whose strings that hold their str are read on this thread, for as long as it
    // lives (`evaluate` reads them, holding the interpreter throughout): a JSON copy of such a
    // string (an argument of a Python function, inside an array or object; a Function's result;
    // an error's value) holds its text alone, and the str is found through a place that this table
    // gives it then.
    class Reading {
    public:
        explicit Reading(Originals& table) noexcept : was_(std::exchange(reading_, &table)) {}
        ~Reading() { reading_ = was_; }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        Originals* was_;
    };

    // Makes the tags of a document's table (which outlives this one) found through this one.
    void consult(const Originals* document) noexcept { document_ = document; }
    bool empty() const noexcept { return places_.empty() && jsons_.empty() && recent_.empty() && keys_.empty(); }

    // The string of the short exact str `obj` of the live input, `text` its UTF-8 text (not empty),
    // where the str holds it: a string that holds the str (see the class), the same one when the
    // str is read again soon. A `key`'s reads its text in place when it can, and is the string of
    // the first key of its text read in the call (as far as the first kKeysKept texts): keys are
    // few texts in many objects (json.loads gives each record keys of its own), and a key comes
    // back as a str of the input of its text, itself or an equal one read before it.
    qivra_core::Str short_string(PyObject* obj, std::string_view text, bool key = false);
    // The string of the long str `obj` (an exact str or a subclass): made on its first read, as
    // str_utf8 reads it, under `poll` (when given; its error ends the work), and tagged when `obj`
    // is an exact str with UTF-8 text; the same string after. With `hashed`, the string's hash is
    // computed too, under `poll` (a key). A str that Python made for the call (`made_for_call`: a
    // host's result) is not asked to keep its UTF-8, which no later call reads: that text is the
    // string's own, and the str and it are all the str costs. Leaves no exception pending.
    qivra_core::Result<qivra_core::Str> long_string(PyObject* obj, qivra_core::value::Poll* poll, bool hashed = false,
                                                    bool made_for_call = false);
    // `made`, the JSON string converted from the long str `obj`, tagged when `obj` is an exact str
    // and `made` holds its text (`surrogates` false: the str has no surrogate code points, which
    // its conversion replaces or combines), and kept for the later conversions of `obj` (see
    // `converted`).
    qivra_core::json::Value tagged(PyObject* obj, qivra_core::json::Value&& made, bool surrogates,
                                   qivra_core::value::Poll* poll);
    // The JSON string converted from the long str `obj` before in this call (nullptr: none).
    const qivra_core::json::Value* converted(PyObject* obj) const noexcept;
    // Lets go of what no value holds any more when the table has grown enough since it last
    // looked, as it does when it grows: for a moment when values are known to have been let go
    // (before a Python function makes more strs, after a Function call), so that the table holds
    // no more than it must when Python makes its next strs. Every look at what the table holds
    // weighs on `poll` (when given) by the entries looked at.
    void release_if_due(qivra_core::value::Poll* poll);

    // The object of the string `s` when it still stands for it (a string that holds its str, the
    // text made of a str, or a str of the same UTF-8 text); nullptr otherwise.
    PyObject* find(const qivra_core::StrData* s) const noexcept {
        if (PyObject* own = held(s)) return own;
        return find(s->host_tag(), s->view());
    }
    PyObject* find(const qivra_core::value::Value& v) const noexcept { return find(v.string_data()); }
    // The object of `tag` when it is an exact str of the UTF-8 text `text`: `text` is the very text
    // this table made of the str (the same bytes), or its characters are the str's.
    PyObject* find(std::uint32_t tag, std::string_view text) const noexcept;
    // The str that the string `s` holds itself (short_string), or nullptr.
    static PyObject* held(const qivra_core::StrData* s) noexcept {
        if (!s->hosted()) return nullptr;
        if (s->host_tag() == kHeldAscii && s->elsewhere())
            return const_cast<PyObject*>(
                reinterpret_cast<const PyObject*>(reinterpret_cast<const PyASCIIObject*>(s->text()) - 1));
        if (s->host_tag() != kHeld) return nullptr;
        PyObject* obj;
        std::memcpy(&obj, reinterpret_cast<const char*>(s) - sizeof obj, sizeof obj);
        return obj;
    }

private:
    // What a place holds: a str (a strong reference; nullptr for a free place, whose `next` is the
    // next free place, or kNone) and the string made of it (one count; nullptr for the place of a
    // JSON string, see jsons_).
    struct Place {
        PyObject* object = nullptr;
        union {
            qivra_core::StrData* string = nullptr;
            std::uint32_t next;
        };
    };
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};

    // The places, in blocks that never move: taking one copies nothing, and little room is unused.
    class Places {
    public:
        Places() noexcept = default;
        Places(const Places&) = delete;
        Places& operator=(const Places&) = delete;
        ~Places() {
            for (Place* block : blocks_) qivra_core::deallocate(block);
        }
        std::size_t size() const noexcept { return size_; }
        bool empty() const noexcept { return size_ == 0; }
        Place& operator[](std::size_t k) noexcept { return blocks_[k >> kShift][k & (kBlock - 1)]; }
        const Place& operator[](std::size_t k) const noexcept { return blocks_[k >> kShift][k & (kBlock - 1)]; }
        // A new place at the end, free.
        Place& add() {
            if ((size_ & (kBlock - 1)) == 0) {
                blocks_.reserve(blocks_.size() + 1);
                auto* block = static_cast<Place*>(qivra_core::allocate(kBlock * sizeof(Place)));
                for (std::size_t k = 0; k < kBlock; ++k) new (block + k) Place();
                blocks_.push_back(block);
            }
            return (*this)[size_++];
        }

    private:
        static constexpr std::size_t kShift = 12;
        static constexpr std::size_t kBlock = std::size_t{1} << kShift;
        qivra_core::Vec<Place*> blocks_;
        std::size_t size_ = 0;
    };

    // The places of the long strs read, by the str: a set of places looked up by the str they hold.
    struct ByObject {
        using is_transparent = void;
        const Places* places;
        std::size_t operator()(std::uint32_t k) const noexcept { return (*this)((*places)[k].object); }
        std::size_t operator()(PyObject* obj) const noexcept { return boost::hash<PyObject*>()(obj); }
        bool operator()(std::uint32_t a, std::uint32_t b) const noexcept { return a == b; }
        bool operator()(PyObject* obj, std::uint32_t k) const noexcept { return (*places)[k].object == obj; }
        bool operator()(std::uint32_t k, PyObject* obj) const noexcept { return (*places)[k].object == obj; }
    };
    using Index = boost::unordered_flat_set<std::uint32_t, ByObject, ByObject>;

    // The places of the long strs of host results met lately, by a hash of the str's address (the
    // place + 1; 0: none): a str handed over again soon (in many places of a list, or returned
    // again) is found, and the many strs that pass through take no room in the index.
    class RecentPlaces {
    public:
        std::uint32_t& at(PyObject* obj) {
            if (slots_.empty()) slots_.resize(kSlots);
            const auto a = reinterpret_cast<std::uintptr_t>(obj);
            return slots_[((a >> 4) ^ (a >> 12)) & (kSlots - 1)];
        }

    private:
        static constexpr std::size_t kSlots = 256;
        qivra_core::Vec<std::uint32_t> slots_;
    };

    // Lets go of every str and string the table holds, as it goes.
    void let_go() noexcept;
    // The tag of a JSON copy of `s` (StrData::json_tag): for a string that holds its str, the tag
    // of a place of the str in the table being read (kHeld, which names no place, when there is
    // none); else its own.
    static std::uint32_t json_tag(qivra_core::StrData* s) noexcept;
    // The tag of a new place of `obj`, the str that the string `s` holds, with a count of `s`,
    // which carries that tag as long as the place lives (its own when no place can be taken).
    std::uint32_t place_held(PyObject* obj, qivra_core::StrData* s) noexcept;
    // Gives the string of place k its own tag back when it is one that holds its str.
    void unplace_held(std::uint32_t k) noexcept;
    // Read and set at every call of `evaluate`: in the thread's static block, reached without a call.
    static thread_local Originals* reading_ __attribute__((tls_model("initial-exec")));
    // A new place for `obj`, holding a new strong reference of it, and its tag (0 when there are
    // no more tags: no place was taken).
    std::uint32_t place(PyObject* obj, qivra_core::StrData* string);
    // Frees the place of `tag`, letting go of its str and its string.
    void free_place(std::uint32_t tag) noexcept;
    // The table that gave `tag`, and its place there (nullptr: none).
    std::pair<const Originals*, const Place*> place_of(std::uint32_t tag) const noexcept;
    // Before an entry of `bytes` long text is added: lets go of what only the table holds when it
    // is due (a call's table: once its entries or their bytes have doubled since the last look),
    // then counts the entry's bytes.
    void grow(std::size_t bytes, qivra_core::value::Poll* poll);
    void release_unheld(qivra_core::value::Poll* poll);
    // The places taken and the JSON strings kept.
    std::size_t entries() const noexcept { return strings_placed_ + jsons_.size(); }

    std::uint32_t space_;
    const Originals* document_ = nullptr;
    // The places, in the order they were taken (tag - 1 without the space bit), the free ones
    // chained from `free_`.
    Places places_;
    std::uint32_t free_ = kNone;
    // The place of the string of each long str of the input read (declared after the places it
    // reads), and of those of host results met lately; the places that hold strings.
    Index strings_{0, ByObject{&places_}, ByObject{&places_}};
    RecentPlaces recent_results_;
    std::size_t strings_placed_ = 0;
    // The places of strings that hold their str, which carry the place's tag meanwhile (see
    // json_tag), by place.
    qivra_core::Vec<bool> held_places_;
    // The strings of short strs read lately.
    RecentStrs recent_;
    // The strings of the short keys read, by their text (see short_string), each holding one count;
    // the first kKeysKept texts met.
    static constexpr std::size_t kKeysKept = qivra_core::value::Keys::kCapacity;
    qivra_core::value::StrSet keys_;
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

}  // namespace qivra_py
