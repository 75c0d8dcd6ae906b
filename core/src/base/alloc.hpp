// Memory of the core: every allocation goes to mimalloc through explicit calls.
//
// mimalloc is built into the module without its malloc and operator new overrides (third_party/
// mimalloc): the rest of the process keeps its allocator, and the core asks mimalloc by name
// instead. Containers use `Allocator<T>` and heap objects derive from `Allocated`.
//
// Built with QIVRA_SYSTEM_ALLOCATOR (the CMake option of that name, on under QIVRA_SANITIZE) the
// same calls go to the C library's malloc, aligned_alloc and free instead: AddressSanitizer and
// LeakSanitizer watch that heap, while mimalloc's is invisible to them.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if QIVRA_SYSTEM_ALLOCATOR
#include <cstdlib>
#else
#include <mimalloc.h>
#endif

namespace qivra_core {

namespace alloc_detail {

// The heap behind everything below; null when memory is exhausted. Blocks of both kinds of
// allocation are released by `release`.
#if QIVRA_SYSTEM_ALLOCATOR
inline void* take(std::size_t size) noexcept { return std::malloc(size); }
inline void* take_aligned(std::size_t size, std::size_t align) noexcept {
    if (align <= alignof(std::max_align_t)) return std::malloc(size);
    // aligned_alloc wants a size that is a multiple of the alignment (a power of two).
    return std::aligned_alloc(align, (size + align - 1) & ~(align - 1));
}
inline void release(void* p) noexcept { std::free(p); }
inline void* resize(void* p, std::size_t size) noexcept { return std::realloc(p, size); }
#else
inline void* take(std::size_t size) noexcept { return mi_malloc(size); }
inline void* take_aligned(std::size_t size, std::size_t align) noexcept { return mi_malloc_aligned(size, align); }
inline void release(void* p) noexcept { mi_free(p); }
inline void* resize(void* p, std::size_t size) noexcept { return mi_realloc(p, size); }
#endif

}  // namespace alloc_detail

// Raw allocation; aborts with std::bad_alloc like operator new when memory is exhausted.
inline void* allocate(std::size_t size) {
    void* p = alloc_detail::take(size);
    if (!p) throw std::bad_alloc();
    return p;
}
inline void* allocate_aligned(std::size_t size, std::size_t align) {
    void* p = alloc_detail::take_aligned(size, align);
    if (!p) throw std::bad_alloc();
    return p;
}
inline void deallocate(void* p) noexcept { alloc_detail::release(p); }

// Gives the memory that the heap keeps for later allocations back to the system, after memory
// ran out: the rest of the process (the interpreter's own allocations) can have it again.
inline void give_back_memory() noexcept {
#if !QIVRA_SYSTEM_ALLOCATOR
    mi_collect(true);
#endif
}
// A block of `allocate` (or null) moved to one of `size` bytes, its bytes kept up to the smaller
// size; aborts like `allocate` when memory is exhausted (and `p` is then still valid).
inline void* reallocate(void* p, std::size_t size) {
    void* q = alloc_detail::resize(p, size);
    if (!q) throw std::bad_alloc();
    return q;
}

// STL allocator over the core's heap. Stateless, so all instances compare equal.
template <class T>
struct Allocator {
    using value_type = T;
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if constexpr (alignof(T) > alignof(std::max_align_t))
            return static_cast<T*>(qivra_core::allocate_aligned(n * sizeof(T), alignof(T)));
        else return static_cast<T*>(qivra_core::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { qivra_core::deallocate(p); }
    template <class U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
};

// Base for heap objects of the core: `new` and `delete` of derived classes use the core's heap.
struct Allocated {
    static void* operator new(std::size_t size) { return qivra_core::allocate(size); }
    static void* operator new(std::size_t size, std::align_val_t align) {
        return qivra_core::allocate_aligned(size, static_cast<std::size_t>(align));
    }
    static void operator delete(void* p) noexcept { qivra_core::deallocate(p); }
    static void operator delete(void* p, std::align_val_t) noexcept { qivra_core::deallocate(p); }
};

// Owning text and vectors of the core.
using Text = std::basic_string<char, std::char_traits<char>, Allocator<char>>;
template <class T>
using Vec = std::vector<T, Allocator<T>>;

// unique_ptr whose deleter matches objects made by `make_unique` below (for types that do not
// derive from Allocated).
template <class T>
struct Deleter {
    void operator()(T* p) const noexcept {
        p->~T();
        qivra_core::deallocate(p);
    }
};
template <class T>
using Box = std::unique_ptr<T, Deleter<T>>;
template <class T, class... Args>
Box<T> make_box(Args&&... args) {
    void* p = qivra_core::allocate_aligned(sizeof(T), alignof(T));
    try {
        return Box<T>(new (p) T(std::forward<Args>(args)...));
    } catch (...) {
        qivra_core::deallocate(p);
        throw;
    }
}

}  // namespace qivra_core
