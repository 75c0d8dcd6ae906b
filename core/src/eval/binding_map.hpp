// The names bound in a frame. Most frames bind one or two (a block's variables, a call's
// parameters) and live for one step of a loop: those entries stay inside the frame, so that making
// and dropping it allocates nothing more. A frame that binds more (the root, with the call's
// bindings and the built-ins it looked up) moves them to an ordered map of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "base/ordered_map.hpp"
#include "base/str.hpp"
#include "value/value.hpp"

namespace qivra_core::eval {

class BindingMap {
public:
    using Map = OrderedMap<Str, value::Value>;
    using Entry = Map::Entry;
    static constexpr std::uint32_t kInline = 2;

    BindingMap() noexcept {}
    // Leaves `o` empty: a frame's bindings are moved out before they are destroyed, so that what
    // their values release never finds them half gone.
    BindingMap(BindingMap&& o) noexcept : size_(o.size_), spilled_(std::exchange(o.spilled_, nullptr)) {
        for (std::uint32_t i = 0; i < size_; ++i) {
            new (&inline_[i]) Entry{std::move(o.inline_[i].key), std::move(o.inline_[i].value)};
            o.inline_[i].~Entry();
        }
        o.size_ = 0;
    }
    BindingMap(const BindingMap&) = delete;
    BindingMap& operator=(const BindingMap&) = delete;
    BindingMap& operator=(BindingMap&&) = delete;
    ~BindingMap() { clear(); }

    std::size_t size() const noexcept { return spilled_ ? spilled_->map.size() : size_; }
    bool empty() const noexcept { return size() == 0; }

    // The entries in the order they were first bound.
    std::span<Entry> entries() noexcept {
        if (!spilled_) [[likely]]
            return {inline_, size_};
        Map& m = spilled_->map;
        return m.empty() ? std::span<Entry>() : std::span<Entry>(&m.at_position(0), m.size());
    }
    std::span<const Entry> entries() const noexcept { return const_cast<BindingMap*>(this)->entries(); }

    const value::Value* find(std::string_view name) const noexcept {
        if (spilled_) [[unlikely]]
            return spilled_->map.find(name);
        for (std::uint32_t i = 0; i < size_; ++i)
            if (same_text(inline_[i].key, name)) return &inline_[i].value;
        return nullptr;
    }

    // Binds `name`, replacing the value of a name bound already in place.
    void insert(Str name, value::Value v) {
        if (spilled_) [[unlikely]] {
            if (const value::Value* old = spilled_->map.find(name.view())) lets_go(*old);
            spilled_->map.insert(std::move(name), std::move(v));
            return;
        }
        for (std::uint32_t i = 0; i < size_; ++i)
            if (same_text(inline_[i].key, name.view())) {
                lets_go(inline_[i].value);
                inline_[i].value = std::move(v);
                return;
            }
        if (size_ == kInline) [[unlikely]] {
            spill(size_ + 1);
            spilled_->map.push_unique(std::move(name), std::move(v));
            return;
        }
        new (&inline_[size_]) Entry{std::move(name), std::move(v)};
        ++size_;
    }

    // Makes room for `n` names.
    void reserve(std::size_t n) {
        if (n > kInline && !spilled_) spill(n);
    }

    void clear() noexcept {
        for (const Entry& e : entries())
            if (e.value.kind() >= value::Kind::Array) {
                value::gc::bindings_let_go();
                break;
            }
        if (spilled_) {
            delete std::exchange(spilled_, nullptr);
            return;
        }
        for (std::uint32_t i = size_; i > 0; --i) inline_[i - 1].~Entry();
        size_ = 0;
    }

private:
    // A container or function that a binding lets go of ends the epoch of reads of bound values
    // (see value::gc::Reads), before it goes: its own release is noted. Other values hold nothing
    // read so.
    static void lets_go(const value::Value& v) noexcept {
        if (v.kind() >= value::Kind::Array) value::gc::bindings_let_go();
    }

    struct Spilled : Allocated {
        Map map;
    };

    // Names are short: compared inline, without a call.
    static bool same_text(const Str& key, std::string_view name) noexcept {
        const std::size_t n = key.size();
        if (n != name.size()) return false;
        const char* a = key.data();
        const char* b = name.data();
        if (n > 16) return std::memcmp(a, b, n) == 0;
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    // Moves the entries to a map of their own with room for `n`.
    void spill(std::size_t n) {
        std::unique_ptr<Spilled> s(new Spilled());
        s->map.reserve(n);
        for (std::uint32_t i = 0; i < size_; ++i) {
            s->map.push_unique(std::move(inline_[i].key), std::move(inline_[i].value));
            inline_[i].~Entry();
        }
        size_ = 0;
        spilled_ = s.release();
    }

    std::uint32_t size_ = 0;  // inline entries in use (0 once spilled)
    Spilled* spilled_ = nullptr;
    union {
        Entry inline_[kInline];
    };
};

}  // namespace qivra_core::eval
