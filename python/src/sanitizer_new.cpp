// Under AddressSanitizer a failed `operator new` is a fatal report, even where the allocator may
// return null (allocator_may_return_null=1, as the out-of-memory tests run it), while a failed
// malloc returns null and becomes MemoryError. In the sanitizer build the module's own `new`
// (the core's included) therefore takes the nothrow form, which returns null there, and throws
// std::bad_alloc itself, as `new` does in the ordinary build: running out of memory is the same
// MemoryError under the sanitizers. The memory is the sanitizer's `new` memory, so its deletes
// match. The module exports nothing but its entry (python/sanitizer.map): its calls bind here,
// nothing outside it does.
#ifdef QIVRA_ASAN

#include <cstddef>
#include <new>

void* operator new(std::size_t size) {
    if (void* p = ::operator new(size, std::nothrow)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
    if (void* p = ::operator new[](size, std::nothrow)) return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = ::operator new(size, align, std::nothrow)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, std::align_val_t align) {
    if (void* p = ::operator new[](size, align, std::nothrow)) return p;
    throw std::bad_alloc();
}

#endif
