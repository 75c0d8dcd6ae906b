// The lookup of a name that keys with surrogate code points may read as.
#include "surrogate_keys.hpp"

#include "base/utf.hpp"
#include "value/poll.hpp"

namespace qivra_py::surrogate_keys {

namespace utf = qivra_core::utf;

bool Name::prepare(std::string_view name, PyObject* exact) {
    name_ = name;
    exact_ = exact;
    bool replacement = false;
    for (std::size_t i = 0; i < name.size();) {
        const char32_t c = utf::decode(name, i);
        ++chars_;
        if (c > 0xFFFF) ++astral_;
        if (c == utf::kReplacementCharacter) replacement = true;
    }
    spelled_ = !replacement && astral_ <= kMaxSpelled;
    if (!spelled_) return true;
    // Spelling `mask` writes as a pair each character beyond U+FFFF whose bit it has (by their
    // order in the name); spelling 0 is the exact str.
    qivra_core::Vec<Py_UCS4> units;
    units.reserve(chars_ + astral_);
    for (std::uint32_t mask = 1; mask < (std::uint32_t{1} << astral_); ++mask) {
        units.clear();
        std::size_t k = 0;
        for (std::size_t i = 0; i < name.size();) {
            const char32_t c = utf::decode(name, i);
            if (c <= 0xFFFF) {
                units.push_back(c);
            } else if (((mask >> k++) & 1) == 0) {
                units.push_back(c);
            } else {
                units.push_back(0xD800 + ((c - 0x10000) >> 10));
                units.push_back(0xDC00 + ((c - 0x10000) & 0x3FF));
            }
        }
        // Made in the narrowest kind that holds it, as every str is, so that it equals the key.
        Ref spelling = Ref::steal(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, units.data(), static_cast<Py_ssize_t>(units.size())));
        if (!spelling) return false;
        spellings_.push_back(std::move(spelling));
    }
    return true;
}

Lookup Name::find(PyObject* dict, PyObject*& found, Learned& learned, qivra_core::value::Shared* reads,
                  std::size_t max_walk) const {
    if (!spelled_) return learned.find(*this, dict, found, reads, max_walk);
    Ref hits[2];
    std::size_t count = 0;
    bool failed = false;
    {
        compat::CriticalSection section(dict);
        for (std::size_t k = 0; k <= spellings_.size() && count < 2 && !failed; ++k) {
            PyObject* value = nullptr;
            const int status = compat::dict_get_item_ref(dict, k == 0 ? exact_ : spellings_[k - 1].get(), &value);
            if (status < 0) failed = true;
            if (status > 0) hits[count++] = Ref::steal(value);
        }
    }
    if (failed) return Lookup::Failed;
    if (count == 0) return Lookup::Absent;
    // Two spellings present: the later entry is the member.
    if (count == 2) return learned.find(*this, dict, found, reads, max_walk);
    found = hits[0].release();
    return Lookup::Found;
}

Lookup Name::walk(PyObject* dict, PyObject*& found, qivra_core::value::Shared* reads, std::size_t max_walk) const {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    if (static_cast<std::size_t>(size) > max_walk) return Lookup::Whole;
    // A chunk of entries at a time, each under the dict's critical section, the poll asked between
    // them (it may run a signal handler, which may change the dict: the member found so far is held).
    constexpr std::size_t kChunk = qivra_core::value::Poll::kEvery;
    Ref last;
    Py_ssize_t pos = 0;
    for (bool more = true; more;) {
        std::size_t work = 0;
        PyObject* member = nullptr;
        {
            compat::CriticalSection section(dict);
            PyObject *key = nullptr, *value = nullptr;
            while (work < kChunk) {
                if (!PyDict_Next(dict, &pos, &key, &value)) {
                    more = false;
                    break;
                }
                ++work;
                if (PyUnicode_KIND(key) == PyUnicode_1BYTE_KIND) continue;
                const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key));
                // Each character of the name is one code point of the key, or two for a pair.
                if (n < chars_ || n > chars_ + astral_) continue;
                work += n / qivra_core::value::Poll::kBytesPerStep;
                if (reads_as(key, n)) member = value;
            }
            if (member) Py_INCREF(member);
        }
        if (member) last = Ref::steal(member);
        if (reads && reads->stopped_after(work)) return Lookup::Stopped;
        if (PyDict_GET_SIZE(dict) != size) return Lookup::Whole;
    }
    if (!last) return Lookup::Absent;
    found = last.release();
    return Lookup::Found;
}

bool Name::reads_as(PyObject* key, std::size_t n) const noexcept {
    if (PyUnicode_KIND(key) == PyUnicode_2BYTE_KIND) return units_read_as(PyUnicode_2BYTE_DATA(key), n);
    return units_read_as(PyUnicode_4BYTE_DATA(key), n);
}

template <class Unit>
bool Name::units_read_as(const Unit* units, std::size_t n) const noexcept {
    std::size_t k = 0;
    for (std::size_t i = 0; i < name_.size();) {
        const char32_t c = utf::decode(name_, i);
        if (k == n) return false;
        char32_t u = units[k++];
        if (utf::is_surrogate(u)) {
            if (utf::is_high_surrogate(u) && k < n && utf::is_low_surrogate(units[k]))
                u = utf::combine_surrogates(u, units[k++]);
            else u = utf::kReplacementCharacter;
        }
        if (u != c) return false;
    }
    return k == n;
}

namespace {

template <class Unit>
bool units_hold_surrogate(const Unit* units, std::size_t n) noexcept {
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) any |= utf::is_surrogate(units[k]);
    return any;
}

// Whether the exact str `key`, stored wider than a byte a character, holds a surrogate code point.
bool holds_surrogate(PyObject* key) noexcept {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key));
    if (PyUnicode_KIND(key) == PyUnicode_2BYTE_KIND) return units_hold_surrogate(PyUnicode_2BYTE_DATA(key), n);
    return units_hold_surrogate(PyUnicode_4BYTE_DATA(key), n);
}

template <class Unit>
void read_units(const Unit* units, std::size_t n, qivra_core::Vec<Py_UCS4>& out) {
    for (std::size_t k = 0; k < n; ++k) {
        char32_t u = units[k];
        if (utf::is_surrogate(u)) {
            if (utf::is_high_surrogate(u) && k + 1 < n && utf::is_low_surrogate(units[k + 1]))
                u = utf::combine_surrogates(u, units[++k]);
            else u = utf::kReplacementCharacter;
        }
        out.push_back(u);
    }
}

// The str of the text that `key` (holding a surrogate) reads as: U+FFFD for each lone surrogate,
// the character a pair encodes for each pair.
Ref read_as_text(PyObject* key) {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key));
    qivra_core::Vec<Py_UCS4> units;
    units.reserve(n);
    if (PyUnicode_KIND(key) == PyUnicode_2BYTE_KIND) read_units(PyUnicode_2BYTE_DATA(key), n, units);
    else read_units(PyUnicode_4BYTE_DATA(key), n, units);
    // Made in the narrowest kind that holds it, as every str is, so that it equals a key of that text.
    return Ref::steal(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, units.data(), static_cast<Py_ssize_t>(units.size())));
}

}  // namespace

Lookup Learned::find(const Name& name, PyObject* dict, PyObject*& found, qivra_core::value::Shared* reads,
                     std::size_t max_walk) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    if (size < kMinKept) return name.walk(dict, found, reads, max_walk);
    const std::uint64_t host_runs = reads ? reads->host_runs : 0;
    auto kept = tables_.find(dict);
    if (kept == tables_.end() && walked_.insert(dict).second) return name.walk(dict, found, reads, max_walk);
    if (kept == tables_.end() || kept->second.size != size || kept->second.host_runs != host_runs) {
        Table table;
        table.dict = Ref::borrow(dict);
        table.size = size;
        table.host_runs = host_runs;
        if (auto failed = learn(dict, table, reads, max_walk)) return *failed;
        kept = tables_.insert_or_assign(dict, std::move(table)).first;
    }
    return look_up(kept->second, name, dict, found);
}

std::optional<Lookup> Learned::learn(PyObject* dict, Table& table, qivra_core::value::Shared* reads,
                                     std::size_t max_walk) {
    if (static_cast<std::size_t>(table.size) > max_walk) return Lookup::Whole;
    // A chunk of entries at a time under the dict's critical section, as Name::walk; the keys that
    // may matter are learned between chunks, where Python objects are made. Once a key holding a
    // surrogate is met, every later wide key may be of the text it reads as.
    constexpr std::size_t kChunk = qivra_core::value::Poll::kEvery;
    qivra_core::Vec<Ref> pending;
    bool after_surrogate = false;
    Py_ssize_t pos = 0;
    for (bool more = true; more;) {
        std::size_t work = 0;
        {
            compat::CriticalSection section(dict);
            PyObject *key = nullptr, *value = nullptr;
            while (work < kChunk) {
                if (!PyDict_Next(dict, &pos, &key, &value)) {
                    more = false;
                    break;
                }
                ++work;
                if (PyUnicode_KIND(key) == PyUnicode_1BYTE_KIND) continue;
                work += static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)) / qivra_core::value::Poll::kBytesPerStep;
                if (after_surrogate || holds_surrogate(key)) {
                    after_surrogate = true;
                    pending.push_back(Ref::borrow(key));
                }
            }
        }
        for (const Ref& key : pending)
            if (!learn_key(table, key.get())) return Lookup::Failed;
        pending.clear();
        if (reads && reads->stopped_after(work)) return Lookup::Stopped;
        if (PyDict_GET_SIZE(dict) != table.size) return Lookup::Whole;
    }
    return std::nullopt;
}

bool Learned::learn_key(Table& table, PyObject* key) {
    if (!holds_surrogate(key)) {
        // The key of a text a key before it reads as: it is the member of that text, unless a
        // later key reads as it too.
        if (!table.by_text) return true;
        const int present = PyDict_Contains(table.by_text.get(), key);
        if (present <= 0) return present == 0;
        return PyDict_SetItem(table.by_text.get(), key, Py_None) == 0;
    }
    if (!table.by_text) {
        table.by_text = Ref::steal(PyDict_New());
        if (!table.by_text) return false;
    }
    Ref text = read_as_text(key);
    return text && PyDict_SetItem(table.by_text.get(), text.get(), key) == 0;
}

Lookup Learned::look_up(const Table& table, const Name& name, PyObject* dict, PyObject*& found) {
    // The key to look up: the last one that holds a surrogate and reads as the name, unless the
    // name's own str comes after it (or there is none).
    Ref last;
    if (table.by_text) {
        PyObject* key = nullptr;
        if (compat::dict_get_item_ref(table.by_text.get(), name.exact_, &key) < 0) return Lookup::Failed;
        last = Ref::steal(key);
        if (last.get() == Py_None) last = Ref();
    }
    PyObject* value = nullptr;
    const int status = compat::dict_get_item_ref(dict, last ? last.get() : name.exact_, &value);
    if (status < 0) return Lookup::Failed;
    if (status > 0) {
        found = value;
        return Lookup::Found;
    }
    // The key learned has gone while the size stayed (code ran that no count tells of): the
    // whole read finds what the dict holds now.
    return last ? Lookup::Whole : Lookup::Absent;
}

}  // namespace qivra_py::surrogate_keys
