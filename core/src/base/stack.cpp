// Deep-recursion guard: the bounds of the thread stack, the per-thread cache of stack segments, and
// the switch onto a segment (a Boost.Context fiber) with its AddressSanitizer announcements.
#include "base/stack.hpp"

#include <boost/context/fiber.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/thread_state.hpp"

#ifdef QIVRA_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace qivra_core::stack {

namespace detail {
constinit thread_local std::uintptr_t limit __attribute__((tls_model("initial-exec"))) = UINTPTR_MAX;
}  // namespace detail

namespace {

namespace ctx = boost::context;

// A thread stack reported larger than this is taken as unknown: with `ulimit -s unlimited` glibc
// reports the main thread's stack as reaching down to the next mapping, which says nothing about
// how far it may really grow.
constexpr std::size_t kMaxThreadStack = std::size_t{1} << 30;
// Released segments kept per thread for reuse; more are unmapped.
constexpr std::size_t kCachedSegments = 8;
// Bytes of a thread stack that grows on use mapped when it is looked up (see look_up_thread_stack).
constexpr std::size_t kPremapped = 256u << 10;

std::size_t page_size() noexcept {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The stack being run on. Plain data, so that it stays usable while the thread exits.
struct Current {
    std::uintptr_t bottom = 0;    // lowest usable address; 0 when unknown
    std::uintptr_t growth = 0;    // for a thread stack that grows on use: lowest address it may grow to
    unsigned segments = 0;        // segments entered and not yet left
    bool thread_queried = false;  // the thread stack's bounds have been looked up
};
constinit thread_local Current t_current;

// Reads a hexadecimal address of /proc/self/maps from `p`, stopping at `end` or at the first
// character that is no hex digit; false when there is none.
bool read_address(const char*& p, const char* end, std::uintptr_t& out) noexcept {
    std::uintptr_t v = 0;
    const char* start = p;
    for (; p < end; ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) break;
        v = v << 4 | static_cast<std::uintptr_t>(digit);
    }
    out = v;
    return p != start;
}

// The lowest address of the mapping that holds `sp`, as /proc/self/maps lists it; 0 when it cannot
// be read. A block at a time, allocating nothing.
std::uintptr_t mapping_start(std::uintptr_t sp) noexcept {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[4096];
    std::size_t have = 0;
    std::uintptr_t found = 0;
    while (found == 0) {
        const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        std::size_t pos = 0;
        while (const char* nl = static_cast<const char*>(std::memchr(buf + pos, '\n', have - pos))) {
            const char* p = buf + pos;
            std::uintptr_t low = 0;
            std::uintptr_t high = 0;
            if (read_address(p, nl, low) && p < nl && *p++ == '-' && read_address(p, nl, high) && low <= sp &&
                sp < high) {
                found = low;
                break;
            }
            pos = static_cast<std::size_t>(nl - buf) + 1;
        }
        if (pos == 0 && have == sizeof buf) break;  // a line longer than the buffer: not a maps file
        std::memmove(buf, buf + pos, have - pos);
        have -= pos;
    }
    ::close(fd);
    return found;
}

bool address_space_limited() noexcept {
    rlimit space{};
    return getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY;
}

// Touches `bytes` of stack below the caller's frame, top down, so that the kernel maps them.
[[gnu::noinline]] void premap_below(std::size_t bytes) noexcept {
    auto* area = static_cast<volatile char*>(__builtin_alloca(bytes));
    for (std::size_t at = bytes; at >= page_size(); at -= page_size()) area[at - 1] = 0;
    area[0] = 0;
}

// On a thread stack that grows on use, near the bottom of its mapped part: maps kPremapped more
// below `sp` and makes that the bottom, unless the address space is limited now (asked each time:
// a limit may be set at any moment) or the stack may grow no further. False when it did not.
bool extend_growing_stack(std::uintptr_t sp) noexcept {
    Current& current = t_current;
    if (current.segments != 0 || current.growth == 0 || sp < current.growth + kReserve + kPremapped ||
        address_space_limited())
        return false;
    // The pages touched lie below sp - kPremapped, the frames of the call in between.
    premap_below(kPremapped);
    current.bottom = sp - kPremapped;
    detail::limit = current.bottom + kReserve;
    return true;
}

// Looks up the bounds of the thread's own stack, once per thread; only ever called while running
// on that stack (no segment entered).
void look_up_thread_stack(std::uintptr_t sp) noexcept {
    t_current.thread_queried = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0;
    pthread_attr_destroy(&attr);
    if (!ok || size == 0 || size > kMaxThreadStack) return;
    const auto low = reinterpret_cast<std::uintptr_t>(addr);
    // Recent glibc reports the stack without its guard area, older releases with it: skipping the
    // guard either way costs at most a few pages.
    std::uintptr_t bottom = low + guard;
    // Called from a stack that is not the thread's own (another library's coroutine): unknown.
    if (sp <= bottom || sp > low + size) return;
    // The main thread's stack grows as it is used, into address space that must still be free then:
    // under a limit of the address space (RLIMIT_AS) the kernel may refuse to grow it, and the
    // access faults. So only the part mapped now counts as the stack, and it is extended as work
    // goes deeper (see extend_growing_stack) while nothing limits that; once something does, work
    // moves to segments, whose mapping fails with MemoryError instead.
    const std::uintptr_t mapped = mapping_start(sp);
    if (mapped > bottom) {
        t_current.growth = bottom;
        bottom = mapped;
    }
    t_current.bottom = bottom;
    detail::limit = bottom + kReserve;
    if (sp < detail::limit) extend_growing_stack(sp);  // so that shallow work stays off the slow path
}

// Before the first use on a thread stack, its bounds have not been looked up yet.
void ensure_thread_stack(std::uintptr_t sp) noexcept {
    if (t_current.segments == 0 && !t_current.thread_queried) look_up_thread_stack(sp);
}

std::atomic<std::size_t> g_live_segments{0};

// Released segments of this thread. Plain data: a segment may still be released during thread
// exit (by teardown running in another thread_local's destructor) after the reaper below has run.
struct Cache {
    void* free[kCachedSegments];
    std::size_t count;
    std::size_t mapped;
    bool closed;  // the thread is exiting: unmap released segments at once
};
constinit thread_local Cache t_cache{};

void unmap_segment(void* base, std::size_t size) noexcept {
    munmap(base, size);
    g_live_segments.fetch_sub(1, std::memory_order_relaxed);
}

// Unmaps the cached segments when the thread exits.
struct CacheReaper {
    CacheReaper() noexcept = default;
    CacheReaper(const CacheReaper&) = delete;
    CacheReaper& operator=(const CacheReaper&) = delete;
    ~CacheReaper() {
        Cache& cache = t_cache;
        cache.closed = true;
        while (cache.count > 0) unmap_segment(cache.free[--cache.count], kSegmentSize);
    }
};
constinit thread_local ThreadState<CacheReaper> t_reaper;

// A fresh segment of `size` bytes with a guard page at its low end; nullptr when it cannot be mapped.
void* map_segment(std::size_t size) noexcept {
    void* base =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    if (mprotect(base, page_size(), PROT_NONE) != 0) {
        munmap(base, size);
        return nullptr;
    }
    return base;
}

// Base of a segment, its size in `size`: from the cache when one is there (its top pages are
// already touched, so reusing it costs no page faults), otherwise freshly mapped. Where the address
// space left is too small for a full segment (RLIMIT_AS), a small one still lets shallow work go on
// while deep work ends in MemoryError at its next segment.
void* take_segment(std::size_t& size) {
    Cache& cache = t_cache;
    size = kSegmentSize;
    if (cache.count > 0) return cache.free[--cache.count];
    void* base = map_segment(kSegmentSize);
    if (!base) {
        size = kSmallSegmentSize;
        base = map_segment(kSmallSegmentSize);
    }
    if (!base) throw std::bad_alloc();
    ++cache.mapped;
    g_live_segments.fetch_add(1, std::memory_order_relaxed);
    // The first use registers the reaper, which empties the cache at thread exit.
    if (!cache.closed) t_reaper.get();
    return base;
}

void give_back_segment(void* base, std::size_t size) noexcept {
#ifdef QIVRA_ASAN
    // The fiber's entry frame never returns, so its redzones stay poisoned in the shadow memory;
    // clear them before the memory is reused as another stack (or remapped by someone else).
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(base) + page_size(), size - page_size());
#endif
    Cache& cache = t_cache;
    if (size == kSegmentSize && !cache.closed && cache.count < kCachedSegments) {
        cache.free[cache.count++] = base;
        return;
    }
    unmap_segment(base, size);
}

// What the caller's frame shares with the fiber running on the segment.
struct Switch {
    Switch(void (*body_)(void*), void* arg_) noexcept : body(body_), arg(arg_) {}
    void (*body)(void*);
    void* arg;
    std::uintptr_t bottom = 0;  // lowest usable address of the segment (above the guard page)
    std::size_t size = 0;       // bytes of the segment, guard page included
    std::exception_ptr error;
#ifdef QIVRA_ASAN
    const void* caller_bottom = nullptr;
    std::size_t caller_size = 0;
#endif
};

// Boost.Context stack allocator handing out cached segments. Boost calls deallocate on the
// caller's stack, after the fiber has finished.
struct SegmentAllocator {
    Switch* sw;
    ctx::stack_context allocate() {
        std::size_t size = 0;
        auto* base = static_cast<char*>(take_segment(size));
        sw->bottom = reinterpret_cast<std::uintptr_t>(base + page_size());
        sw->size = size;
        ctx::stack_context sc;
        sc.sp = base + size;  // stacks grow down from the top
        sc.size = size - page_size();
        return sc;
    }
    void deallocate(ctx::stack_context& sc) noexcept {
        const std::size_t size = sc.size + page_size();
        give_back_segment(static_cast<char*>(sc.sp) - size, size);
    }
};

void run_body(Switch& sw) noexcept {
    try {
        sw.body(sw.arg);
    } catch (...) {
        // Unwinding cannot cross into the caller's stack: carry the exception over instead.
        sw.error = std::current_exception();
    }
}

// The function of the fiber. Its frame, like those of the Boost code calling it, is set up before
// ASan learns of the switch, so it is a real stack frame, never one on the fiber's fake stack that
// is released on the way out.
ctx::fiber fiber_main(Switch& sw, ctx::fiber&& caller) noexcept {
#ifdef QIVRA_ASAN
    // Arrived on the fresh segment: nothing to restore, and learn the caller's stack for the way back.
    __sanitizer_finish_switch_fiber(nullptr, &sw.caller_bottom, &sw.caller_size);
#endif
    run_body(sw);
#ifdef QIVRA_ASAN
    // Leaving for good: a null save slot lets ASan free this fiber's fake stack.
    __sanitizer_start_switch_fiber(nullptr, sw.caller_bottom, sw.caller_size);
#endif
    return std::move(caller);
}

}  // namespace

namespace detail {

bool low_slow(std::uintptr_t sp) noexcept {
    ensure_thread_stack(sp);
    return sp < limit && !extend_growing_stack(sp);
}

std::size_t remaining_at(std::uintptr_t sp) noexcept {
    ensure_thread_stack(sp);
    const std::uintptr_t bottom = t_current.bottom;
    return bottom != 0 && sp > bottom ? sp - bottom : 0;
}

void run_on_segment(void (*body)(void*), void* arg) {
    Switch sw{body, arg};
    // Maps or reuses the segment, which may throw std::bad_alloc; nothing has changed yet then.
    ctx::fiber fiber(std::allocator_arg, SegmentAllocator{&sw},
                     [&sw](ctx::fiber&& caller) { return fiber_main(sw, std::move(caller)); });

    // While the fiber runs, the bookkeeping describes the segment. The fiber catches everything,
    // so control always comes back here and the caller's values are always restored.
    const std::uintptr_t saved_limit = limit;
    const std::uintptr_t saved_bottom = t_current.bottom;
    t_current.bottom = sw.bottom;
    ++t_current.segments;
    limit = sw.bottom + kReserve;

#ifdef QIVRA_ASAN
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, reinterpret_cast<const void*>(sw.bottom), sw.size - page_size());
#endif
    // The fiber runs to completion without suspending, so resume() returns an empty fiber and
    // Boost has already handed the segment back to the cache.
    fiber = std::move(fiber).resume();
#ifdef QIVRA_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif

    limit = saved_limit;
    t_current.bottom = saved_bottom;
    --t_current.segments;
    if (sw.error) std::rethrow_exception(std::move(sw.error));
}

}  // namespace detail

std::size_t segments_in_use() noexcept { return t_current.segments; }

namespace detail {

SegmentCounts segment_counts() noexcept { return {t_cache.mapped, t_cache.count}; }

std::size_t live_segments() noexcept { return g_live_segments.load(std::memory_order_relaxed); }

}  // namespace detail

}  // namespace qivra_core::stack
