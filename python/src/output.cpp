// The Python result builder.
#include "output.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "str_utf8.hpp"

namespace qivra_py::output {

std::uint64_t PyBuilder::fresh_seed() noexcept {
    // A process-wide random seed, varied per builder without asking the kernel on every call.
    thread_local std::uint64_t counter = 0;
    // The counter separates successive calls on one thread, and its address separates threads that
    // are running at the same time and have equal counts.
    return qivra_core::detail::mix(qivra_core::process_seed() ^ ++counter,
                                   reinterpret_cast<std::uintptr_t>(&counter) ^ 0x9e3779b97f4a7c15ULL);
}

// Takes the pending exception off the interpreter even when an earlier one is already kept, so the
// builder's next Python calls start with none pending. Only the first failure stays in `error_`;
// later ones are dropped.
void PyBuilder::fail() {
    Ref exc = Ref::steal(compat::take_exception());
    if (!error_) error_ = std::move(exc);
}

// Returns a new reference, or nullptr with an exception pending. 3.0 gives the int 3, and -0.0 the
// int 0; 2.5, 1e21, NaN and the infinities fail the test and stay floats. The 9.2e18 bound lies
// just under 2^63, so the cast to long long cannot overflow; 1e19 goes through PyLong_FromDouble.
PyObject* number_object(double x) {
    if (std::fabs(x) < 1e21 && std::trunc(x) == x)
        // Integral: the int of exactly this value, from 64 bits when it fits.
        return std::fabs(x) < 9.2e18 ? PyLong_FromLongLong(static_cast<long long>(x)) : PyLong_FromDouble(x);
    return PyFloat_FromDouble(x);
}

PyObject* input_number(PyObject* original, double x) {
    constexpr double kExact = 9007199254740992.0;  // 2^53
    // An int is handed back only below 2^53, where a double names exactly one int: 2^53 + 1 is
    // read as 2^53, so a new int must show the value really used. Any other original is handed
    // back only where number_object would make a float, so 2.5 is itself and 2.0 becomes the int
    // 2.
    const bool same =
        Py_TYPE(original) == &PyLong_Type ? std::fabs(x) < kExact : !(std::fabs(x) < 1e21 && std::trunc(x) == x);
    if (same) return Py_NewRef(original);
    return number_object(x);
}

Ref PyBuilder::number(double x) {
    PyObject* made = number_object(x);
    if (!made) fail();
    return Ref::steal(made);
}

Ref PyBuilder::string_value(const qivra_core::value::Value& v) {
    const std::string_view text = v.as_string();
    if (text.size() < qivra_core::value::Texts::kMinBytes) {
        if (PyObject* same = Originals::held(v.string_data())) return Ref::borrow(same);
        if (originals_)
            if (PyObject* same = originals_->find(v)) return Ref::borrow(same);
        return string(text);
    }
    // Long strings are matched by the address of their data, not by text, so one string met many
    // times gives one str without its bytes being hashed. This needs each string to stay alive
    // while the builder may look it up.
    if (auto it = long_strings_.find(v.string_data()); it != long_strings_.end()) return Ref::borrow(it->second.get());
    return first_long(v.string_data(), originals_ && v.host_tag() != 0 ? originals_->find(v) : nullptr, text);
}

Ref PyBuilder::string_json(const qivra_core::json::Value& j) {
    const std::string_view text = j.as_string();
    // Without a table the tag counts as 0, which keeps both lookups below from going through a
    // null `originals_`.
    const std::uint32_t tag = originals_ ? j.host_tag() : 0;
    if (text.size() < qivra_core::value::Texts::kMinBytes) {
        if (tag != 0)
            if (PyObject* same = originals_->find(tag, text)) return Ref::borrow(same);
        return string(text);
    }
    if (auto it = long_strings_.find(j.string_identity()); it != long_strings_.end())
        return Ref::borrow(it->second.get());
    return first_long(j.string_identity(), tag != 0 ? originals_->find(tag, text) : nullptr, text);
}

Ref PyBuilder::first_long(const void* identity, PyObject* original, std::string_view text) {
    Ref str = original ? Ref::borrow(original)
                       : Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!str) {
        fail();
        return Ref();
    }
    // The map takes a reference of its own besides the one returned; `key` relies on it when it
    // hands out a bare pointer. A failed conversion never gets here, so no empty entry is stored.
    long_strings_.emplace(identity, Ref::borrow(str.get()));
    return str;
}

Ref PyBuilder::string(std::string_view text) {
    RecentText* slot = nullptr;
    if (!text.empty() && text.size() <= RecentText::kMax) {
        if (!recent_texts_) recent_texts_ = std::make_unique<RecentText[]>(kRecentTexts);
        // The hash picks a single slot, and the comparison of size and bytes decides; a different
        // text that falls on the same slot replaces the one there.
        slot = &recent_texts_[qivra_core::hash_text(text) % kRecentTexts];
        if (slot->str && slot->size == text.size() && std::memcmp(slot->text, text.data(), text.size()) == 0)
            return Ref::borrow(slot->str.get());
    }
    PyObject* made = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!made) {
        fail();
        return Ref();
    }
    if (slot) {
        slot->str = Ref::borrow(made);
        slot->size = static_cast<std::uint8_t>(text.size());
        std::memcpy(slot->text, text.data(), text.size());
    }
    return Ref::steal(made);
}

Ref PyBuilder::end_array(Vec<Ref>&& items) {
    // PyList_SET_ITEM steals a reference, so each item gives up its own with release() and no
    // count changes.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) {
        fail();
        return Ref();
    }
    // An item that could not be made stays empty; the kept failure discards the whole result.
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i].release());
    return Ref::steal(list);
}

// The size is not used. If the dict cannot be made, the object carries a null one, and the insert
// functions then drop their values.
PyBuilder::Object PyBuilder::object(std::size_t) {
    PyObject* dict = PyDict_New();
    if (!dict) fail();
    return Object{Ref::steal(dict)};
}

// Returns a borrowed pointer, whose reference `key_cache_` holds, or nullptr once the failure is
// kept.
PyObject* PyBuilder::key(std::string_view text) {
    if (PyObject* recent = recent_.find(text)) return recent;
    if (!key_cache_) key_cache_.emplace(0, KeyHash{fresh_seed()}, KeyEqual{});
    auto it = key_cache_->find(text);
    if (it != key_cache_->end()) {
        recent_.remember(text, it->second.get());
        return it->second.get();
    }
    Ref made = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!made) {
        fail();
        return nullptr;
    }
    // Read before the move below, which leaves `made` empty.
    PyObject* key = made.get();
    key_cache_->emplace(Text(text), std::move(made));
    recent_.remember(text, key);
    return key;
}

// Tries the cheapest identity first: the str given, then the one its tag names, then the long
// string's address, and last the text. Whichever is found comes back borrowed, so the caller must
// not release it.
PyObject* PyBuilder::key(const void* identity, std::uint32_t tag, std::string_view text, PyObject* original) {
    if (original) return original;
    if (tag != 0 && originals_)
        if (PyObject* same = originals_->find(tag, text)) return same;
    if (identity && text.size() >= qivra_core::value::Texts::kMinBytes) {
        if (auto it = long_strings_.find(identity); it != long_strings_.end()) return it->second.get();
        return first_long(identity, nullptr, text).get();  // long_strings_ holds it meanwhile
    }
    return key(text);
}

// PyDict_SetItem takes references of its own, so `item` lets go of the value on every path and the
// key stays borrowed. A null value or key is skipped without a new failure. A key set twice keeps
// its first place in the dict and gets the last value.
void PyBuilder::insert_made(Object& object, PyObject* key, Ref&& value) {
    Ref item = std::move(value);
    if (!object.dict || !item || !key) return;
    if (PyDict_SetItem(object.dict.get(), key, item.get()) < 0) fail();
}

void PyBuilder::insert(Object& object, std::string_view key_text, Ref&& value) {
    if (!object.dict || !value) return;
    insert_made(object, key(key_text), std::move(value));
}

// Walks the source dict in step with the keys being inserted, one entry a call, to give back the
// source's own key object where `held` may be an equal str from another dict. The exact type is
// tested before the length is read, since a dict key may be any object. At the first entry that
// does not match, the walk ends for good and `held` serves from then on.
PyObject* PyBuilder::source_key(Object& object, PyObject* held, std::string_view text) noexcept {
    PyObject *key = nullptr, *value = nullptr;
    bool next;
    {
        compat::CriticalSection section(object.source);
        next = PyDict_Next(object.source, &object.at, &key, &value) != 0;
    }
    // Tested only after the step above, so that a key without a held str still moves the walk past
    // its entry.
    if (!held) return nullptr;
    // The dict may have changed since it was read (Python code ran meanwhile): the key is checked.
    if (next && (key == held || (Py_TYPE(key) == &PyUnicode_Type && PyUnicode_GET_LENGTH(key) < Originals::kLong &&
                                 str_utf8::same_text(key, text))))
        return key;
    object.source = nullptr;
    return held;
}

void PyBuilder::insert_key(Object& object, const qivra_core::Str& key_text, Ref&& value) {
    if (!object.dict || !value) return;
    const qivra_core::StrData* text = key_text.raw();
    PyObject* held = Originals::held(text);
    // A null result is no failure: `key` then goes on to the tag, the address and the text.
    if (object.source) held = source_key(object, held, text->view());
    insert_made(object, key(text, text->host_tag(), text->view(), held), std::move(value));
}

// JSON strings never hold their str themselves, so there is no source walk here and the tag is the
// only way back to an original.
void PyBuilder::insert_json_key(Object& object, const qivra_core::json::Key& key_text, Ref&& value) {
    if (!object.dict || !value) return;
    insert_made(object, key(key_text.identity(), key_text.host_tag(), key_text.view()), std::move(value));
}

}  // namespace qivra_py::output
