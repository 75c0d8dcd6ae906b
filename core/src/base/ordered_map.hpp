// An insertion-ordered map from text keys to values: a flat vector of entries, plus a hash index
// that is built only once the map holds more than a handful of entries (small maps are scanned).
//
// Inserting a key that is present replaces its value in place; the entry keeps its position.
// Keys are looked up by their text (std::string_view).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "base/hash.hpp"
#include "base/str.hpp"

namespace qivra_core {

// How a key type is hashed and compared. Specialised for Text (JSON objects) and Str (values).
template <class K>
struct KeyTraits;

template <>
struct KeyTraits<Text> {
    static std::string_view view(const Text& k) noexcept { return k; }
    static std::uint64_t hash(const Text& k) noexcept { return hash_text(k); }
};

template <>
struct KeyTraits<Str> {
    static std::string_view view(const Str& k) noexcept { return k.view(); }
    static std::uint64_t hash(const Str& k) noexcept { return k.hash(); }
};

template <class K, class V>
class OrderedMap {
public:
    struct Entry {
        K key;
        V value;
    };
    using iterator = typename Vec<Entry>::iterator;
    using const_iterator = typename Vec<Entry>::const_iterator;

    // Maps up to this many entries are searched by a scan of the keys.
    static constexpr std::size_t kScanLimit = 8;

    OrderedMap() = default;
    OrderedMap(const OrderedMap& o) : entries_(o.entries_) { rebuild_index(); }
    OrderedMap(OrderedMap&& o) noexcept = default;
    OrderedMap& operator=(const OrderedMap& o) {
        if (this != &o) {
            entries_ = o.entries_;
            rebuild_index();
        }
        return *this;
    }
    OrderedMap& operator=(OrderedMap&& o) noexcept = default;

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void reserve(std::size_t n) { entries_.reserve(n); }
    void clear() noexcept {
        entries_.clear();
        slots_.clear();
    }

    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    Entry& at_position(std::size_t i) noexcept { return entries_[i]; }
    const Entry& at_position(std::size_t i) const noexcept { return entries_[i]; }

    // Position of the entry with this key text.
    std::optional<std::size_t> position(std::string_view key) const noexcept {
        if (slots_.empty()) {
            for (std::size_t i = 0; i < entries_.size(); ++i)
                if (KeyTraits<K>::view(entries_[i].key) == key) return i;
            return std::nullopt;
        }
        return indexed_position(key, hash_text(key));
    }

    V* find(std::string_view key) noexcept {
        auto i = position(key);
        return i ? &entries_[*i].value : nullptr;
    }
    const V* find(std::string_view key) const noexcept {
        auto i = position(key);
        return i ? &entries_[*i].value : nullptr;
    }
    bool contains(std::string_view key) const noexcept { return position(key).has_value(); }

    // Inserts the entry, or replaces the value of a present key in place. True when inserted.
    bool insert(K key, V value) {
        std::string_view text = KeyTraits<K>::view(key);
        std::optional<std::size_t> at;
        std::uint64_t h = 0;
        if (slots_.empty()) {
            for (std::size_t i = 0; i < entries_.size(); ++i)
                if (KeyTraits<K>::view(entries_[i].key) == text) {
                    at = i;
                    break;
                }
        } else {
            h = KeyTraits<K>::hash(key);
            at = indexed_position(text, h);
        }
        if (at) {
            entries_[*at].value = std::move(value);
            return false;
        }
        entries_.push_back(Entry{std::move(key), std::move(value)});
        if (!slots_.empty()) {
            if ((entries_.size()) * 2 > slots_.size()) rebuild_index();
            else place(h, entries_.size() - 1);
        } else if (entries_.size() > kScanLimit) {
            rebuild_index();
        }
        return true;
    }

    // Appends without looking for the key: the caller knows it is absent.
    void push_unique(K key, V value) {
        if (slots_.empty() && entries_.size() < kScanLimit) {
            entries_.push_back(Entry{std::move(key), std::move(value)});
            return;
        }
        insert(std::move(key), std::move(value));
    }

    // Removes the entry with this key, keeping the order of the others. True when it was there.
    bool erase(std::string_view key) {
        auto at = position(key);
        if (!at) return false;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*at));
        rebuild_index();
        return true;
    }

    // The same for a key of the map's type, hashed as the map hashes its keys (a Str keeps its hash).
    bool erase_key(const K& key) {
        const std::string_view text = KeyTraits<K>::view(key);
        auto at = slots_.empty() ? position(text) : indexed_position(text, KeyTraits<K>::hash(key));
        if (!at) return false;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*at));
        rebuild_index();
        return true;
    }

private:
    // A slot holds the entry's position + 1 in its low half (0: empty) and the upper bits of the
    // key's hash in its high half, so most mismatches are rejected without touching the entry.
    static std::uint64_t slot_of(std::uint64_t hash, std::size_t pos) noexcept {
        return (hash & 0xFFFFFFFF00000000ULL) | static_cast<std::uint32_t>(pos + 1);
    }

    std::optional<std::size_t> indexed_position(std::string_view key, std::uint64_t h) const noexcept {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
            std::uint64_t s = slots_[i];
            if (s == 0) return std::nullopt;
            if ((s >> 32) == (h >> 32)) {
                std::size_t pos = static_cast<std::uint32_t>(s) - 1;
                if (KeyTraits<K>::view(entries_[pos].key) == key) return pos;
            }
        }
    }

    void place(std::uint64_t h, std::size_t pos) noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>(h) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = slot_of(h, pos);
    }

    void rebuild_index() {
        slots_.clear();
        if (entries_.size() <= kScanLimit) return;
        slots_.assign(std::bit_ceil(entries_.size() * 2 + 2), 0);
        for (std::size_t i = 0; i < entries_.size(); ++i) place(KeyTraits<K>::hash(entries_[i].key), i);
    }

    Vec<Entry> entries_;
    Vec<std::uint64_t> slots_;
};

}  // namespace qivra_core
