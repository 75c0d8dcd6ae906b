// The Python result builder.
#include "output.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "attach.hpp"
#include "convert.hpp"

namespace qivra_py::output {

std::uint64_t PyBuilder::fresh_seed() noexcept {
    // A process-wide random seed, varied per builder without asking the kernel on every call.
    thread_local std::uint64_t counter = 0;
    return qivra_core::detail::mix(qivra_core::process_seed() ^ ++counter,
                                   reinterpret_cast<std::uintptr_t>(&counter) ^ 0x9e3779b97f4a7c15ULL);
}

void PyBuilder::fail() {
    Ref exc = Ref::steal(compat::take_exception());
    if (!error_) error_ = std::move(exc);
}

PyObject* number_object(double x) {
    if (std::fabs(x) < 1e21 && std::trunc(x) == x)
        // Integral: the int of exactly this value, from 64 bits when it fits.
        return std::fabs(x) < 9.2e18 ? PyLong_FromLongLong(static_cast<long long>(x)) : PyLong_FromDouble(x);
    return PyFloat_FromDouble(x);
}

PyObject* input_number(PyObject* original, double x) {
    constexpr double kExact = 9007199254740992.0;  // 2^53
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

Originals::~Originals() {
    for (Place& p : places_)
        if (p.string && qivra_core::release(p.string->refs)) qivra_core::StrData::destroy(p.string);
    if (places_.empty() && jsons_.empty()) return;
    // A document's table goes with the document's last holder, which may have let go of the
    // interpreter.
    AttachedIfDetached attached;
    for (Place& p : places_) Py_XDECREF(p.object);
    for (auto& [obj, json] : jsons_) Py_DECREF(obj);
}

std::uint32_t Originals::place(PyObject* obj, qivra_core::StrData* string) {
    std::uint32_t k;
    if (!free_.empty()) {
        k = free_.back();
        free_.pop_back();
    } else {
        if (places_.size() >= kDocument - 1) return 0;
        // The list of free places has room for every place, so that freeing one never allocates.
        if (free_.capacity() <= places_.size()) free_.reserve(2 * places_.size() + 16);
        k = static_cast<std::uint32_t>(places_.size());
        places_.push_back(Place{obj, string});
        Py_INCREF(obj);
        return (k + 1) | space_;
    }
    Py_INCREF(obj);
    places_[k] = Place{obj, string};
    return (k + 1) | space_;
}

void Originals::free_place(std::uint32_t tag) noexcept {
    const std::uint32_t k = (tag & ~kDocument) - 1;
    Place& p = places_[k];
    if (p.string && qivra_core::release(p.string->refs)) qivra_core::StrData::destroy(p.string);
    Py_DECREF(p.object);
    p = Place{};
    free_.push_back(k);
}

std::pair<const Originals*, const Originals::Place*> Originals::place_of(std::uint32_t tag) const noexcept {
    const Originals* table = (tag & kDocument) == space_ ? this : document_;
    const std::uint32_t k = tag & ~kDocument;
    if (!table || k == 0 || k > table->places_.size()) return {nullptr, nullptr};
    return {table, &table->places_[k - 1]};
}

qivra_core::StrData* Originals::known(PyObject* obj) const noexcept {
    auto it = strings_.find(obj);
    return it != strings_.end() ? places_[it->second].string : nullptr;
}

std::uint32_t Originals::keep(PyObject* obj, const qivra_core::Str& made, bool tagged) {
    qivra_core::StrData* string = made.raw();
    const std::uint32_t tag = place(obj, string);
    if (tag == 0) return kNoPlace;     // no more places: made again at the next read
    qivra_core::retain(string->refs);  // the place's count
    if (tagged) string->reserved = tag;
    return (tag & ~kDocument) - 1;
}

void Originals::grow(std::size_t bytes, qivra_core::value::Poll* poll) {
    if (space_ == 0) {
        if (entries() + 1 > look_at_entries_) release_unheld(true, poll);
        else if (bytes_ + bytes > look_at_bytes_) release_unheld(false, poll);
    }
    bytes_ += bytes;
}

void Originals::release_if_due(qivra_core::value::Poll* poll) {
    if (space_ != 0) return;
    if (entries() > look_at_entries_) release_unheld(true, poll);
    else if (bytes_ > look_at_bytes_) release_unheld(false, poll);
}

void Originals::release_unheld(bool all, qivra_core::value::Poll* poll) {
    // The look weighs as much as the steps that took its places: the clock is read soon after.
    if (poll) poll->weigh(all ? places_.size() : strings_.size() + jsons_.size());
    // What only the table holds: no value of the call can hand it back any more. A look at the
    // long strs alone costs their number, which their bytes pay for; a look at every place is paid
    // for by the places taken since the last one.
    auto unheld = [](const Place& p) { return p.string && p.string->refs == 1; };
    auto let_go = [this](std::size_t bytes) { bytes_ -= std::min(bytes_, bytes); };
    if (all) {
        for (std::size_t k = 0; k < places_.size(); ++k) {
            const Place& p = places_[k];
            if (!unheld(p)) continue;
            if (PyUnicode_GET_LENGTH(p.object) >= kLong) {
                let_go(p.string->size);
                strings_.erase(p.object);
            }
            free_place((static_cast<std::uint32_t>(k) + 1) | space_);
        }
    } else {
        boost::unordered::erase_if(strings_, [&](std::pair<PyObject* const, std::uint32_t>& entry) {
            const Place& p = places_[entry.second];
            if (!unheld(p)) return false;
            let_go(p.string->size);
            free_place((entry.second + 1) | space_);
            return true;
        });
    }
    boost::unordered::erase_if(jsons_, [&](std::pair<PyObject* const, qivra_core::json::Value>& entry) {
        const qivra_core::json::Value& json = entry.second;
        if (json.text_holders() != 1) return false;
        let_go(json.as_string().size());
        if (json.host_tag() != 0) free_place(json.host_tag());
        Py_DECREF(entry.first);
        return true;
    });
    // Looked at again once the table has doubled.
    if (all) look_at_entries_ = 2 * entries() + kLookAtEntries;
    look_at_bytes_ = 2 * bytes_ + kLookAtBytes;
}

qivra_core::Str Originals::string(PyObject* obj, std::string_view text, qivra_core::value::Poll* poll) {
    if (!recent_) recent_ = std::make_unique<Recent[]>(kRecent);
    const auto address = reinterpret_cast<std::uintptr_t>(obj);
    Recent& recent = recent_[((address >> 4) ^ (address >> 15)) % kRecent];
    if (recent.object == obj) {
        // The place may have been let go (and given to another str) since.
        const Place& p = places_[recent.place];
        if (p.object == obj && p.string) return qivra_core::Str::share(p.string);
    }
    qivra_core::Str made(text);
    grow(0, poll);
    const std::uint32_t k = keep(obj, made, true);
    if (k != kNoPlace) recent = Recent{obj, k};
    return made;
}

qivra_core::Result<qivra_core::Str> Originals::long_string(PyObject* obj, qivra_core::value::Poll* poll, bool hashed) {
    if (qivra_core::StrData* string = known(obj)) {
        qivra_core::Str same = qivra_core::Str::share(string);
        if (hashed && string->hash == 0)
            string->hash = QIVRA_TRY(qivra_core::value::hash_text_polled(same.view(), poll));
        return same;
    }
    // Made as convert::long_str makes it, under the poll.
    convert::Stop stop{poll, std::nullopt};
    bool surrogates = false;
    std::optional<qivra_core::Str> made = convert::long_str(obj, &stop, surrogates);
    if (!made) return std::unexpected(std::move(*stop.error));
    if (hashed) made->raw()->hash = QIVRA_TRY(qivra_core::value::hash_text_polled(made->view(), poll));
    // An exact str with UTF-8 text is tagged; other text (a subclass, lone surrogates) is the
    // conversion's, which the result cannot hand back as the object.
    grow(made->size(), poll);
    const std::uint32_t k = keep(obj, *made, Py_TYPE(obj) == &PyUnicode_Type && !surrogates && !made->empty());
    if (k != kNoPlace) strings_.emplace(obj, k);
    return std::move(*made);
}

qivra_core::json::Value Originals::tagged(PyObject* obj, qivra_core::json::Value&& made, bool surrogates,
                                          qivra_core::value::Poll* poll) {
    grow(made.as_string().size(), poll);
    if (Py_TYPE(obj) == &PyUnicode_Type && !surrogates)
        if (const std::uint32_t tag = place(obj, nullptr)) made = std::move(made).with_host_tag(tag);
    auto [it, fresh] = jsons_.try_emplace(obj, made);
    if (fresh) {
        Py_INCREF(obj);
    } else {
        if (it->second.host_tag() != 0) free_place(it->second.host_tag());
        it->second = made;
    }
    return std::move(made);
}

const qivra_core::json::Value* Originals::converted(PyObject* obj) const noexcept {
    auto it = jsons_.find(obj);
    return it != jsons_.end() ? &it->second : nullptr;
}

PyObject* Originals::find(std::uint32_t tag, std::string_view text) const noexcept {
    const auto [table, place] = place_of(tag);
    // Checked against the text, so that a tag can never give another value's object.
    if (!place || !place->object || Py_TYPE(place->object) != &PyUnicode_Type) return nullptr;
    PyObject* obj = place->object;
    // The text made of the str stands for it: no need to compare its characters.
    auto same = [&](std::string_view held) { return held.data() == text.data() && held.size() == text.size(); };
    if (place->string) {
        if (same(place->string->view())) return obj;
    } else if (auto it = table->jsons_.find(obj); it != table->jsons_.end() && same(it->second.as_string())) {
        return obj;
    }
    // A short str's UTF-8, which the live input asks for as it reads the str, is kept in it.
    if (!PyUnicode_IS_ASCII(obj) && PyUnicode_GET_LENGTH(obj) < kLong) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
        if (!p) PyErr_Clear();
        return p && std::string_view(p, static_cast<std::size_t>(n)) == text ? obj : nullptr;
    }
    return convert::same_text(obj, text) ? obj : nullptr;
}

Ref PyBuilder::string_value(const qivra_core::value::Value& v) {
    const std::string_view text = v.as_string();
    if (text.size() < qivra_core::value::Texts::kMinBytes) {
        if (originals_)
            if (PyObject* same = originals_->find(v)) return Ref::borrow(same);
        return string(text);
    }
    if (auto it = long_strings_.find(v.string_data()); it != long_strings_.end()) return Ref::borrow(it->second.get());
    return first_long(v.string_data(), originals_ && v.host_tag() != 0 ? originals_->find(v) : nullptr, text);
}

Ref PyBuilder::string_json(const qivra_core::json::Value& j) {
    const std::string_view text = j.as_string();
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
    long_strings_.emplace(identity, Ref::borrow(str.get()));
    return str;
}

Ref PyBuilder::string(std::string_view text) {
    RecentText* slot = nullptr;
    if (!text.empty() && text.size() <= RecentText::kMax) {
        if (!recent_texts_) recent_texts_ = std::make_unique<RecentText[]>(kRecentTexts);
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

Ref PyBuilder::object(std::size_t) {
    PyObject* dict = PyDict_New();
    if (!dict) fail();
    return Ref::steal(dict);
}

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
    PyObject* key = made.get();
    key_cache_->emplace(Text(text), std::move(made));
    recent_.remember(text, key);
    return key;
}

PyObject* PyBuilder::key(const void* identity, std::uint32_t tag, std::string_view text) {
    if (tag != 0 && originals_)
        if (PyObject* same = originals_->find(tag, text)) return same;
    if (identity && text.size() >= qivra_core::value::Texts::kMinBytes) {
        if (auto it = long_strings_.find(identity); it != long_strings_.end()) return it->second.get();
        return first_long(identity, nullptr, text).get();  // long_strings_ holds it meanwhile
    }
    return key(text);
}

void PyBuilder::insert_made(Ref& object, PyObject* key, Ref&& value) {
    Ref item = std::move(value);
    if (!object || !item || !key) return;
    if (PyDict_SetItem(object.get(), key, item.get()) < 0) fail();
}

void PyBuilder::insert(Ref& object, std::string_view key_text, Ref&& value) {
    if (!object || !value) return;
    insert_made(object, key(key_text), std::move(value));
}

void PyBuilder::insert_key(Ref& object, const qivra_core::Str& key_text, Ref&& value) {
    if (!object || !value) return;
    const qivra_core::StrData* text = key_text.raw();
    insert_made(object, key(text, text->reserved, text->view()), std::move(value));
}

void PyBuilder::insert_json_key(Ref& object, const qivra_core::json::Key& key_text, Ref&& value) {
    if (!object || !value) return;
    insert_made(object, key(key_text.identity(), key_text.host_tag(), key_text.view()), std::move(value));
}

}  // namespace qivra_py::output
