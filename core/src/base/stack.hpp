// Deep-recursion guard: lets recursive code of the core go arbitrarily deep without overflowing
// the native stack. When less than kReserve bytes remain on the stack being run on, the next step
// continues on a fresh kSegmentSize stack segment (a Boost.Context fiber), and comes back to the
// caller's stack when it returns or throws.
//
// Usage in a recursive walker:
//
//     Value walk(const Node& n, std::size_t depth) {
//         return stack::nest(depth, [&] { ... walk(child, depth + 1) ... });
//     }
//
// nest() measures the stack only every kCheckEvery levels, so one level of a walker (all the frames
// between two nest() calls) must stay well below kReserve / kCheckEvery bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace qivra_core::stack {

inline constexpr std::size_t kSegmentSize = 4u << 20;  // size of a fresh segment, guard page included
// Size of the segment mapped instead when a full one cannot be (the address space is limited).
inline constexpr std::size_t kSmallSegmentSize = 256u << 10;
inline constexpr std::size_t kReserve = 128u << 10;  // switch when less than this remains
inline constexpr std::size_t kCheckEvery = 16;       // nest() measures at depths that are multiples of this

namespace detail {

// Lowest stack pointer at which the current stack (thread stack or segment) still has kReserve
// bytes below it. UINTPTR_MAX while the thread's bounds have not been looked up yet (so the first
// low() takes the slow path and looks them up) or when they are unknown (so low() stays true and
// work moves to a segment, whose bounds are known).
// initial-exec: the core lives in a dlopen'ed extension, and the general-dynamic model would cost a
// __tls_get_addr call on every low(). constinit: no TLS wrapper call either.
extern constinit thread_local std::uintptr_t limit __attribute__((tls_model("initial-exec")));

// The current stack pointer of the calling function (low() and remaining() are inlined into it).
[[gnu::always_inline]] inline std::uintptr_t stack_pointer() noexcept {
#if defined(__x86_64__)
    std::uintptr_t sp;
    asm("mov %%rsp, %0" : "=r"(sp));
    return sp;
#elif defined(__aarch64__)
    std::uintptr_t sp;
    asm("mov %0, sp" : "=r"(sp));
    return sp;
#else
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

// Slow half of low(): looks up the thread's stack bounds on first use, then answers sp < limit.
[[gnu::cold]] bool low_slow(std::uintptr_t sp) noexcept;
std::size_t remaining_at(std::uintptr_t sp) noexcept;

// Runs body(arg) on a fresh segment. An exception thrown by body is rethrown here, on the
// caller's stack. Throws std::bad_alloc when no segment can be mapped.
void run_on_segment(void (*body)(void*), void* arg);

// Test hooks. Segments of this thread: mmap calls so far, and released segments kept for reuse.
struct SegmentCounts {
    std::size_t mapped;
    std::size_t cached;
};
SegmentCounts segment_counts() noexcept;
// Segments of all threads currently mapped (in use or cached).
std::size_t live_segments() noexcept;

}  // namespace detail

// The segments this thread has entered and not yet left: how deep its stack reaches beyond the
// thread's own, kSegmentSize bytes each.
std::size_t segments_in_use() noexcept;

// Bytes of stack left below the caller's frame on the current stack (thread stack or segment);
// 0 when unknown.
[[gnu::always_inline]] inline std::size_t remaining() noexcept { return detail::remaining_at(detail::stack_pointer()); }

// Asks for the stack just above the caller's frame, which holds the frames it is about to return
// into. A deep evaluation that fails returns through frames written long before, out of every
// cache: without this each return waits for memory (a third of the time the growth took), with it
// the next frames arrive while the current ones finish. For the failure path only: a prefetch
// costs a little where the stack is warm. It never faults, past the top of the stack included.
[[gnu::always_inline]] inline void prefetch_callers() noexcept {
    constexpr std::size_t kAhead = 2048;  // about a level of a recursive evaluation above
    constexpr std::size_t kLines = 16;
    const char* sp = reinterpret_cast<const char*>(detail::stack_pointer());
    for (std::size_t k = 0; k < kLines; ++k) __builtin_prefetch(sp + kAhead + 64 * k);
}

// True when the next recursive step should move to a new segment: less than kReserve remains, or
// the bounds of the current stack are unknown.
[[gnu::always_inline]] inline bool low() noexcept {
    const std::uintptr_t sp = detail::stack_pointer();
    if (sp >= detail::limit) [[likely]]
        return false;
    return detail::low_slow(sp);
}

// Runs f() on a fresh segment and returns what it returns (by value, reference or void). An
// exception thrown by f is carried back and rethrown on the caller's stack.
// Never inlined: it is the rare branch of grow(), and keeping it out of line keeps the callers small.
template <class F>
[[gnu::noinline]] std::invoke_result_t<F> on_new_segment(F&& f) {
    using R = std::invoke_result_t<F>;
    using Fn = std::remove_reference_t<F>;
    if constexpr (std::is_void_v<R>) {
        // Through const void*: f may be a const callable.
        detail::run_on_segment([](void* p) { std::invoke(std::forward<F>(*static_cast<Fn*>(p))); },
                               const_cast<void*>(static_cast<const void*>(std::addressof(f))));
    } else if constexpr (std::is_reference_v<R>) {
        struct Call {
            Fn* f;
            std::remove_reference_t<R>* out;
        } call{std::addressof(f), nullptr};
        detail::run_on_segment(
            [](void* p) {
                auto& c = *static_cast<Call*>(p);
                c.out = std::addressof(std::invoke(std::forward<F>(*c.f)));
            },
            &call);
        return static_cast<R>(*call.out);
    } else {
        // The result is built on the segment into storage of this frame, then moved out.
        struct Call {
            Fn* f;
            std::optional<R> out;
        } call{std::addressof(f), std::nullopt};
        detail::run_on_segment(
            [](void* p) {
                auto& c = *static_cast<Call*>(p);
                c.out.emplace(std::invoke(std::forward<F>(*c.f)));
            },
            &call);
        return std::move(*call.out);
    }
}

// Runs f() directly, or on a fresh segment when low().
template <class F>
[[gnu::always_inline]] inline std::invoke_result_t<F> grow(F&& f) {
    if (low()) [[unlikely]]
        return on_new_segment(std::forward<F>(f));
    return std::invoke(std::forward<F>(f));
}

// grow() for code that may not throw, such as a destructor that drops a deep tree (it may run while
// an exception unwinds). When no segment can be mapped (memory is exhausted) f runs where it is,
// on the kReserve bytes left: what it needs then is all there is.
template <class F>
[[gnu::always_inline]] inline void grow_noexcept(F&& f) noexcept {
    if (low()) [[unlikely]] {
        try {
            on_new_segment(f);
            return;
        } catch (const std::bad_alloc&) {}
    }
    std::invoke(f);
}

// grow() for recursive walkers: measures the stack only when depth is a multiple of kCheckEvery,
// otherwise runs f directly.
template <class F>
[[gnu::always_inline]] inline std::invoke_result_t<F> nest(std::size_t depth, F&& f) {
    if (depth % kCheckEvery != 0) [[likely]]
        return std::invoke(std::forward<F>(f));
    return grow(std::forward<F>(f));
}

}  // namespace qivra_core::stack
