// The lookup of a name that keys with surrogate code points may read as.
//
// Such a key has no UTF-8 of its own: it reads as the text with U+FFFD for each lone surrogate and
// the character a pair encodes for each pair, and no str of that text equals it. Two keys that
// read alike are one member holding the later one's value, as a whole read of the dict finds. So a
// name holding U+FFFD or a character beyond U+FFFF is not looked up by its str alone:
// - when its only such characters are a few beyond U+FFFF, it has few spellings (each of them the
//   character itself or its pair), each looked up by its hash; one found is the answer;
// - otherwise (U+FFFD, which any of 2,048 lone surrogates reads as; many characters beyond U+FFFF;
//   two spellings found, whose order only the entries tell) the dict's entries are walked, and
//   only the keys stored wider than a byte a character are looked at: a str of one byte a
//   character holds no surrogate, nor any character of such a name. A small dict's keys are
//   compared with the name at each lookup, as are a larger one's at its first; at its second it is
//   walked once for the call (Learned), its keys that hold surrogates kept by the text they read
//   as, and each lookup after that is two lookups by hash.
#pragma once

#include "compat.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "ref.hpp"
#include "value/lazy.hpp"

namespace qivra_py::surrogate_keys {

// Whether `name` (UTF-8) may be the text of a key that holds surrogate code points: a test of the
// bytes from 0xEF up, which other names mostly do not hold.
inline bool may_name(std::string_view name) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t n = name.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < 0xEF) [[likely]]
            continue;
        if (p[i] >= 0xF0) return true;  // the lead byte of a character beyond U+FFFF
        if (i + 2 < n && p[i + 1] == 0xBF && p[i + 2] == 0xBD) return true;  // U+FFFD
    }
    return false;
}

enum class Lookup : std::uint8_t {
    Absent,
    Found,    // the value handed back, a strong reference
    Whole,    // not looked up: the dict is left to a whole read (its entries are more than the
              // caller lets a walk take, or the dict changed while the walk's poll ran code)
    Stopped,  // the poll stopped the walk, its error recorded in the reads' state
    Failed,   // with a Python exception pending
};

class Learned;

// A name that keys with surrogate code points may read as, ready to be looked up in dicts.
class Name {
public:
    // Names with more characters beyond U+FFFF than this (and no U+FFFD) walk the entries rather
    // than look up each of their 2^n spellings.
    static constexpr std::size_t kMaxSpelled = 4;

    // For `name` (valid UTF-8, may_name true), whose own str is `exact` (alive while this is).
    // False with a Python exception pending when a spelling cannot be made.
    bool prepare(std::string_view name, PyObject* exact);

    // Looks the name up in `dict` (a dict or a dict subclass, by its storage) whose keys are all
    // exact str (dict_keys::any_keys false), so that no lookup runs code. A walk of the entries is
    // made only when they are at most `max_walk`, or found in `learned` (the call's); it weighs on
    // the poll of `reads` (when given), one step an entry and one for every 16 characters looked
    // at, and stops where the poll does.
    Lookup find(PyObject* dict, PyObject*& found, Learned& learned, qivra_core::value::Shared* reads,
                std::size_t max_walk = std::numeric_limits<std::size_t>::max()) const;

private:
    friend class Learned;

    Lookup walk(PyObject* dict, PyObject*& found, qivra_core::value::Shared* reads, std::size_t max_walk) const;
    // Whether the exact str `key`, of two or four bytes a character and `n` code points, reads as
    // the name.
    bool reads_as(PyObject* key, std::size_t n) const noexcept;
    template <class Unit>
    bool units_read_as(const Unit* units, std::size_t n) const noexcept;

    std::string_view name_;
    PyObject* exact_ = nullptr;
    std::size_t chars_ = 0;           // characters of the name
    std::size_t astral_ = 0;          // of them beyond U+FFFF, which a key may hold as a pair
    bool spelled_ = false;            // looked up by its spellings
    qivra_core::Vec<Ref> spellings_;  // but the exact str, when spelled
};

// What walks of dicts learned for such names, kept for one call: for each dict walked more than
// once, its keys that hold surrogate code points, by the text each reads as. The first walk of a
// dict only compares its keys with the name, as most dicts of a call are read once; the second
// learns them. A dict is walked again once its size differs or code of the host's ran since
// (Shared::host_runs), either of which may have changed it.
class Learned {
public:
    // Dicts of fewer entries are compared with the name at each lookup, which costs about as much
    // as finding what was learned: a call that reads many small dicts keeps nothing of them.
    static constexpr Py_ssize_t kMinKept = 32;

    // Name::find, once a spelling alone cannot tell.
    Lookup find(const Name& name, PyObject* dict, PyObject*& found, qivra_core::value::Shared* reads,
                std::size_t max_walk);

private:
    struct Table {
        Ref dict;  // held, so that no other dict takes its address while this is kept
        // The text each key that holds a surrogate reads as (a str) -> the last such key, or None
        // where the key of that very text comes after it. None made when no key holds one.
        Ref by_text;
        Py_ssize_t size = 0;
        std::uint64_t host_runs = 0;
    };

    // Walks `dict` into `table`; what the lookup answers when it cannot (Whole, Stopped, Failed).
    static std::optional<Lookup> learn(PyObject* dict, Table& table, qivra_core::value::Shared* reads,
                                       std::size_t max_walk);
    // Adds `key`, the next of the dict's keys stored wider than a byte a character that may matter.
    static bool learn_key(Table& table, PyObject* key);
    static Lookup look_up(const Table& table, const Name& name, PyObject* dict, PyObject*& found);

    boost::unordered_flat_map<PyObject*, Table, boost::hash<PyObject*>, std::equal_to<PyObject*>,
                              qivra_core::Allocator<std::pair<PyObject* const, Table>>>
        tables_;
    // The dicts walked once, not held: a new dict at the address of one gone is learned at its
    // first walk, which costs only that.
    boost::unordered_flat_set<PyObject*, boost::hash<PyObject*>, std::equal_to<PyObject*>,
                              qivra_core::Allocator<PyObject*>>
        walked_;
};

// Such names among the names of a run (by index, below 32), each prepared once for its dicts.
class Names {
public:
    // Adds name `i` (above those added before), whose own str is `exact`. False with a Python
    // exception pending when it cannot be prepared.
    bool add(std::uint32_t i, std::string_view name, PyObject* exact) {
        Name made;
        if (!made.prepare(name, exact)) return false;
        names_.push_back(std::move(made));
        mask_ |= std::uint32_t{1} << i;
        return true;
    }
    bool has(std::uint32_t i) const noexcept { return ((mask_ >> i) & 1) != 0; }
    const Name& operator[](std::uint32_t i) const noexcept {
        return names_[static_cast<std::size_t>(std::popcount(mask_ & ((std::uint32_t{1} << i) - 1)))];
    }

private:
    std::uint32_t mask_ = 0;
    qivra_core::Vec<Name> names_;
};

}  // namespace qivra_py::surrogate_keys
