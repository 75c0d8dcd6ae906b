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

Lookup Name::find(PyObject* dict, PyObject*& found, qivra_core::value::Shared* reads, std::size_t max_walk) const {
    if (!spelled_) return walk(dict, found, reads, max_walk);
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
    if (count == 2) return walk(dict, found, reads, max_walk);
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

}  // namespace qivra_py::surrogate_keys
