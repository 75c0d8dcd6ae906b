// The call's table of strs.
#include "originals.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>

#include "attach.hpp"
#include "str_utf8.hpp"

namespace qivra_py {

using qivra_core::StrData;

namespace {

// The last count of a string the table's strs made: a string that holds its str lets go of it
// (only `evaluate`, which holds the interpreter throughout, makes those); the text of a place's
// string is the table's to keep; a text of its own lies in a block of the C library's (OwnBlock).
void release_text(StrData* s) noexcept {
    if (PyObject* obj = Originals::held(s)) {
        Py_DECREF(obj);
        if (s->elsewhere()) StrData::free_elsewhere(s);
        else qivra_core::deallocate(reinterpret_cast<char*>(s) - sizeof obj);
    } else if (s->elsewhere()) {
        StrData::free_elsewhere(s);
    } else {
        std::free(s);
    }
}

// Room for a text of its own in a block of the C library's allocator, which fits a text of a
// kilobyte or so closer than the core's size classes do (a Latin-1 str of 600 characters and its
// UTF-8 took a tenth more in the core's).
class OwnBlock final : public str_utf8::TextRoom {
public:
    char* make(std::size_t size) override {
        void* block = std::malloc(StrData::block_size(size));
        if (!block) throw std::bad_alloc();
        made = qivra_core::Str::adopt(StrData::init_hosted(block, size, 0));
        char* text = made.raw()->bytes;
        text[size] = '\0';
        return text;
    }
    qivra_core::Str made;
};

}  // namespace

constinit thread_local Originals* Originals::reading_ __attribute__((tls_model("initial-exec"))) = nullptr;

void Originals::install() noexcept {
    qivra_core::set_host_release(release_text);
    qivra_core::set_host_json_tag(json_tag);
}

std::uint32_t Originals::json_tag(StrData* s) noexcept {
    PyObject* obj = held(s);
    if (!obj || !reading_) return s->host_tag();
    return reading_->place_held(obj, s);
}

std::uint32_t Originals::place_held(PyObject* obj, StrData* s) noexcept {
    try {
        grow(0, nullptr);
        held_places_.reserve(places_.size() + 1);
        const std::uint32_t tag = place(obj, s);
        if (tag == 0) return s->host_tag();
        qivra_core::retain(s->refs);  // the place's count
        ++strings_placed_;
        // The string carries its place from now on, found without a look-up when it is copied
        // again; its own tag comes back as the place is freed, before the string can go.
        const std::uint32_t k = (tag & ~kDocument) - 1;
        if (held_places_.size() <= k) held_places_.resize(k + 1, false);
        held_places_[k] = true;
        s->set_host_tag(tag);
        return tag;
    } catch (const std::bad_alloc&) {
        return s->host_tag();
    }
}

void Originals::unplace_held(std::uint32_t k) noexcept {
    if (k >= held_places_.size() || !held_places_[k]) return;
    held_places_[k] = false;
    StrData* s = places_[k].string;
    s->set_host_tag(s->elsewhere() ? kHeldAscii : kHeld);
}

// ---- Recent strs ------------------------------------------------------------------------------------

void RecentStrs::keep(PyObject* obj, StrData* string) {
    if (++kept_ == kWindow) {
        // Less than one string in sixteen found again: the strings of the next kSkip windows are
        // not remembered.
        if (found_ < kWindow / 16) skip_ = kSkip * kWindow;
        kept_ = found_ = 0;
    }
    if (size_ == 0 && used_ < kInPlace) {
        in_place_[used_++] = Slot{obj, string};
        qivra_core::retain(string->refs);
        return;
    }
    if (size_ < kMost && made_ >= 2 * size_) {
        // Grown once as many strings were made as two rounds of the slots: a call that reads many
        // strs soon has room for the strs in play.
        const bool from_in_place = size_ == 0;
        const qivra_core::Vec<Slot> was =
            std::exchange(slots_, qivra_core::Vec<Slot>(from_in_place ? kFirst : std::min(4 * size_, kMost)));
        size_ = slots_.size();
        made_ = 0;
        for (const Slot& slot : was)
            if (slot.string) put(slot.object, slot.string);
        if (from_in_place)
            for (Slot& slot : in_place_) put(slot.object, std::exchange(slot.string, nullptr));
    }
    ++made_;
    ++used_;
    qivra_core::retain(string->refs);
    put(obj, string);
}

void RecentStrs::put(PyObject* obj, StrData* string) noexcept {
    Slot& slot = slots_[index(obj)];
    StrData* old = std::exchange(slot.string, string);
    slot.object = obj;
    if (old && qivra_core::release(old->refs)) StrData::destroy(old);
}

void RecentStrs::clear() noexcept {
    if (used_ == 0) return;
    auto let_go = [](Slot& slot) {
        slot.object = nullptr;
        if (StrData* s = std::exchange(slot.string, nullptr); s && qivra_core::release(s->refs)) StrData::destroy(s);
    };
    if (size_ == 0) {
        for (std::size_t k = 0; k < used_; ++k) let_go(in_place_[k]);
    } else {
        for (Slot& slot : slots_) let_go(slot);
    }
    used_ = 0;
}

// ---- The table ----------------------------------------------------------------------------------------

Originals::~Originals() {
    if (empty()) return;
    if (space_ == 0) {
        // A call's table goes with its call, which holds the interpreter.
        let_go();
    } else {
        // A document's table goes with the document's last holder, which may have let go of the
        // interpreter.
        AttachedIfDetached attached;
        let_go();
    }
}

void Originals::let_go() noexcept {
    recent_.clear();
    for (StrData* s : keys_)
        if (qivra_core::release(s->refs)) StrData::destroy(s);
    for (std::size_t k = 0; k < places_.size(); ++k) {
        Place& p = places_[k];
        if (!p.object) continue;
        if (p.string) {
            unplace_held(static_cast<std::uint32_t>(k));
            // A string that a value still holds reads its text in the str, which then stays: the
            // values of a call go before its table, so this is never met.
            const bool kept = p.string->elsewhere() && p.string->refs > 1;
            if (qivra_core::release(p.string->refs)) StrData::destroy(p.string);
            if (kept) continue;
        }
        Py_DECREF(p.object);
    }
    for (auto& [obj, json] : jsons_) Py_DECREF(obj);
}

std::uint32_t Originals::place(PyObject* obj, StrData* string) {
    std::uint32_t k;
    if (free_ != kNone) {
        k = free_;
        free_ = places_[k].next;
    } else {
        if (places_.size() >= kHeldAscii - 1) return 0;
        k = static_cast<std::uint32_t>(places_.size());
        places_.add();
    }
    Py_INCREF(obj);
    places_[k].object = obj;
    places_[k].string = string;
    return (k + 1) | space_;
}

void Originals::free_place(std::uint32_t tag) noexcept {
    const std::uint32_t k = (tag & ~kDocument) - 1;
    Place& p = places_[k];
    if (p.string) unplace_held(k);
    if (p.string && qivra_core::release(p.string->refs)) StrData::destroy(p.string);
    Py_DECREF(p.object);
    p.object = nullptr;
    p.next = free_;
    free_ = k;
}

std::pair<const Originals*, const Originals::Place*> Originals::place_of(std::uint32_t tag) const noexcept {
    const Originals* table = (tag & kDocument) == space_ ? this : document_;
    const std::uint32_t k = tag & ~kDocument;
    if (!table || k == 0 || k >= kHeldAscii || k > table->places_.size()) return {nullptr, nullptr};
    return {table, &table->places_[k - 1]};
}

void Originals::grow(std::size_t bytes, qivra_core::value::Poll* poll) {
    if (space_ == 0 && (entries() + 1 > look_at_entries_ || bytes_ + bytes > look_at_bytes_)) release_unheld(poll);
    bytes_ += bytes;
}

void Originals::release_if_due(qivra_core::value::Poll* poll) {
    if (space_ == 0 && (entries() > look_at_entries_ || bytes_ > look_at_bytes_)) release_unheld(poll);
}

void Originals::release_unheld(qivra_core::value::Poll* poll) {
    // The look weighs as much as the steps that took its entries: the clock is read soon after. It
    // is paid for by the entries and bytes added since the last one.
    if (poll) poll->weigh(places_.size() + jsons_.size());
    auto let_go = [this](std::size_t bytes) { bytes_ -= std::min(bytes_, bytes); };
    // What only the table holds: no value of the call can hand it back any more.
    for (std::uint32_t k = 0; k < places_.size(); ++k) {
        const Place& p = places_[k];
        if (!p.object || !p.string || p.string->refs != 1) continue;
        if (auto it = strings_.find(p.object); it != strings_.end() && *it == k) strings_.erase(it);
        let_go(p.string->size);
        free_place((k + 1) | space_);
        --strings_placed_;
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
    look_at_entries_ = 2 * entries() + kLookAtEntries;
    look_at_bytes_ = 2 * bytes_ + kLookAtBytes;
}

qivra_core::Str Originals::short_string(PyObject* obj, std::string_view text, bool key) {
    if (StrData* same = recent_.find(obj)) return qivra_core::Str::adopt(same);
    std::uint64_t hash = 0;
    if (key) {
        hash = qivra_core::hash_text(text);
        if (auto it = keys_.find(qivra_core::value::HashedText{text, hash}); it != keys_.end()) {
            // The very key again (dicts that share their key objects): found by its address next.
            if (held(*it) == obj) recent_.remember(obj, *it);
            return qivra_core::Str::share(*it);
        }
    }
    // The string holds the str: its last count lets it go.
    StrData* made;
    if (key && PyUnicode_IS_COMPACT_ASCII(obj) && text.data() == PyUnicode_DATA(obj)) {
        made = StrData::make_elsewhere(text, 0, kHeldAscii);
    } else {
        // The str goes in the word before the string.
        char* block = static_cast<char*>(qivra_core::allocate(sizeof obj + StrData::block_size(text.size())));
        std::memcpy(block, &obj, sizeof obj);
        made = StrData::init_hosted(block + sizeof obj, text.size(), kHeld);
        std::memcpy(made->bytes, text.data(), text.size());
        made->bytes[text.size()] = '\0';
    }
    Py_INCREF(obj);
    qivra_core::Str string = qivra_core::Str::adopt(made);
    if (key) {
        made->hash = hash;
        if (keys_.size() < kKeysKept) {
            qivra_core::retain(made->refs);  // the set's count
            keys_.insert(made);
            return string;
        }
    }
    recent_.remember(obj, made);
    return string;
}

qivra_core::Result<qivra_core::Str> Originals::long_string(PyObject* obj, qivra_core::value::Poll* poll, bool hashed,
                                                           bool made_for_call) {
    // A str the host made for the call is found again when it is handed over again soon (a list
    // that holds it in many places, a function that returns it again); a str of the input wherever
    // it is read again.
    std::optional<std::uint32_t> known;
    if (made_for_call) {
        const std::uint32_t recent = recent_results_.at(obj);
        if (recent != 0 && recent <= places_.size() && places_[recent - 1].object == obj && places_[recent - 1].string)
            known = recent - 1;
    } else if (auto it = strings_.find(obj); it != strings_.end()) {
        known = *it;
    }
    if (known) {
        StrData* string = places_[*known].string;
        qivra_core::Str same = qivra_core::Str::share(string);
        if (hashed && string->hash == 0)
            string->hash = QIVRA_TRY(qivra_core::value::hash_text_polled(same.view(), poll));
        return same;
    }
    // An exact str reads its text where it lies, which its place keeps; any other text is the
    // conversion's own, and only an exact str's own text is tagged (the result cannot hand back
    // converted text as the object).
    std::optional<std::string_view> in_place;
    if (Py_TYPE(obj) == &PyUnicode_Type) in_place = str_utf8::in_place(obj, poll, !made_for_call);
    qivra_core::Str made;
    bool tagged = in_place.has_value();
    if (in_place) {
        made = qivra_core::Str::adopt(StrData::make_elsewhere(*in_place, 0, 0));
    } else if (made_for_call) {
        bool surrogates = false;
        OwnBlock room;
        QIVRA_CHECK(str_utf8::long_text_into(obj, poll, surrogates, room, false));
        made = std::move(room.made);
        tagged = Py_TYPE(obj) == &PyUnicode_Type && !surrogates && !made.empty();
    } else {
        bool surrogates = false;
        made = QIVRA_TRY(str_utf8::long_str(obj, poll, surrogates));
        tagged = Py_TYPE(obj) == &PyUnicode_Type && !surrogates;
    }
    if (hashed) made.raw()->hash = QIVRA_TRY(qivra_core::value::hash_text_polled(made.view(), poll));
    grow(made.size(), poll);
    StrData* string = made.raw();
    const std::uint32_t tag = place(obj, string);
    if (tag == 0) {
        // No more places: a text in the str is copied, and made again at the next read.
        if (in_place) return qivra_core::Str(made.view());
        return made;
    }
    qivra_core::retain(string->refs);  // the place's count
    if (tagged) string->set_host_tag(tag);
    ++strings_placed_;
    const std::uint32_t k = (tag & ~kDocument) - 1;
    if (made_for_call) recent_results_.at(obj) = k + 1;
    else strings_.insert(k);
    return made;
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
    return str_utf8::same_text(obj, text) ? obj : nullptr;
}

}  // namespace qivra_py
