// The Python result builder.
#include "output.hpp"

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

std::uint32_t Originals::tag(PyObject* obj) {
    if (objects_.size() >= kDocument - 1) return 0;
    objects_.push_back(Ref::borrow(obj));
    return static_cast<std::uint32_t>(objects_.size()) | space_;
}

Originals::~Originals() {
    for (auto& [obj, made] : strings_)
        if (made.string && qivra_core::release(made.string->refs)) qivra_core::StrData::destroy(made.string);
    if (objects_.empty() && strings_.empty()) return;
    // A document's table goes with the document's last holder, which may have let go of the
    // interpreter.
    AttachedIfDetached attached;
    strings_.clear();
    Vec<Ref>().swap(objects_);
}

qivra_core::Result<qivra_core::Str> Originals::string(PyObject* obj, qivra_core::value::Poll* poll) {
    auto it = strings_.find(obj);
    if (it != strings_.end() && it->second.string) return qivra_core::Str::share(it->second.string);
    // Encoded a piece at a time under the poll, and not through the interpreter's UTF-8, which
    // would be one long step and stay in the str, doubling its memory.
    convert::Stop stop{poll, std::nullopt};
    bool surrogates = false;
    std::optional<qivra_core::Str> made = convert::long_str(obj, &stop, surrogates);
    if (!made) return std::unexpected(std::move(*stop.error));
    // An exact str with UTF-8 text is tagged; other text (a subclass, lone surrogates) is the
    // conversion's, which the result cannot hand back as the object.
    using qivra_core::value::Value;
    Value value = Value::string(std::move(*made));
    if (Py_TYPE(obj) == &PyUnicode_Type && !surrogates) value = std::move(value).with_host_tag(tag(obj));
    qivra_core::Str string = value.string_handle();
    qivra_core::retain(string.raw()->refs);  // the table's own count
    if (it == strings_.end()) it = strings_.emplace(obj, Made{Ref::borrow(obj), nullptr, {}}).first;
    it->second.string = string.raw();
    return string;
}

qivra_core::json::Value Originals::tagged(PyObject* obj, qivra_core::json::Value&& made, bool surrogates) {
    if (Py_TYPE(obj) == &PyUnicode_Type && !surrogates) made = std::move(made).with_host_tag(tag(obj));
    auto it = strings_.find(obj);
    if (it == strings_.end()) it = strings_.emplace(obj, Made{Ref::borrow(obj), nullptr, {}}).first;
    it->second.json = made;
    return std::move(made);
}

const qivra_core::json::Value* Originals::converted(PyObject* obj) const noexcept {
    auto it = strings_.find(obj);
    return it != strings_.end() && it->second.json.is_string() ? &it->second.json : nullptr;
}

std::pair<const Originals*, PyObject*> Originals::object(std::uint32_t tag) const noexcept {
    const Originals* table = (tag & kDocument) == space_ ? this : document_;
    const std::uint32_t place = tag & ~kDocument;
    if (!table || place == 0 || place > table->objects_.size()) return {nullptr, nullptr};
    return {table, table->objects_[place - 1].get()};
}

PyObject* Originals::find(std::uint32_t tag, std::string_view text) const noexcept {
    const auto [table, obj] = object(tag);
    // Checked against the text, so that a tag can never give another value's object.
    if (!obj || Py_TYPE(obj) != &PyUnicode_Type) return nullptr;
    // The text made of a long str stands for it: no need to compare its characters.
    if (!table->strings_.empty())
        if (auto it = table->strings_.find(obj); it != table->strings_.end()) {
            const Made& made = it->second;
            auto same = [&](std::string_view held) { return held.data() == text.data() && held.size() == text.size(); };
            if ((made.string && same(made.string->view())) || (made.json.is_string() && same(made.json.as_string())))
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

void PyBuilder::insert(Ref& object, std::string_view key_text, Ref&& value) {
    Ref item = std::move(value);
    if (!object || !item) return;
    PyObject* key = this->key(key_text);
    if (!key) return;
    if (PyDict_SetItem(object.get(), key, item.get()) < 0) fail();
}

}  // namespace qivra_py::output
