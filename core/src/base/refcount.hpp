// Non-atomic intrusive reference counts for data that belongs to one evaluation on one thread.
//
// A count of kImmortal marks a payload owned elsewhere (for example literals and keys of a compiled
// tree): it is never counted, so threads may share it read-only, and its owner frees it.
#pragma once

#include <cstdint>
#include <utility>

namespace qivra_core {

inline constexpr std::uint32_t kImmortal = 0xFFFFFFFFu;

// Adds a count unless the payload is immortal.
inline void retain(std::uint32_t& refs) noexcept {
    if (refs != kImmortal) ++refs;
}

// Removes a count; true when it was the last one and the caller must free the payload.
[[nodiscard]] inline bool release(std::uint32_t& refs) noexcept { return refs != kImmortal && --refs == 0; }

// An owning pointer to a counted object. T has a public `std::uint32_t refs` (starting at 1 for the
// creator) and a static `destroy(T*)` that frees it when the last count goes; a T that wants to
// hear of a count let go that was not the last has a static `released(T*)` too.
template <class T>
class Rc {
public:
    Rc() noexcept = default;
    // Takes over the creator's count.
    static Rc adopt(T* p) noexcept { return Rc(p); }
    // Adds a count to a payload that someone else owns.
    static Rc share(T* p) noexcept {
        if (p) retain(p->refs);
        return Rc(p);
    }

    Rc(const Rc& o) noexcept : p_(o.p_) {
        if (p_) retain(p_->refs);
    }
    Rc(Rc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Rc& operator=(Rc o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Rc() { reset(); }

    void reset() noexcept {
        if (p_) {
            if (release(p_->refs)) T::destroy(p_);
            else if constexpr (requires { T::released(p_); }) T::released(p_);
        }
        p_ = nullptr;
    }
    // Gives up ownership without releasing the count.
    [[nodiscard]] T* leak() noexcept { return std::exchange(p_, nullptr); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    friend bool operator==(const Rc& a, const Rc& b) noexcept { return a.p_ == b.p_; }

private:
    explicit Rc(T* p) noexcept : p_(p) {}
    T* p_ = nullptr;
};

}  // namespace qivra_core
