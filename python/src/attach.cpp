// What a thread does when the interpreter is finalized under it, and which thread is the main one.
#include "attach.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>  // atexit
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "base/stack.hpp"
#include "ref.hpp"

#ifdef QIVRA_ASAN
#include <sanitizer/asan_interface.h>
#endif

#if PY_VERSION_HEX >= 0x030D0000
// Exported by every interpreter; declared in its internal headers from 3.13.
extern "C" PyAPI_FUNC(int) _PyOS_IsMainThread(void);
#endif

namespace qivra_py {

namespace {

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The test hook's pause, in nanoseconds.
std::atomic<std::int64_t> attach_pause_ns{0};
// Set by the process's exit handlers, which run after the interpreter has finalized.
std::atomic<bool> exit_handlers_ran{false};

void sleep_ns(std::int64_t ns) noexcept {
    timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (nanosleep(&left, &left) != 0) {}
}

}  // namespace

bool ask_attach_pause(double seconds) noexcept {
    if (!(seconds >= 0 && seconds <= 10)) return false;
    if (!detail::attach_pause_asked.load(std::memory_order_relaxed)) {
        if (std::atexit([] { exit_handlers_ran.store(true); }) != 0) return false;
    }
    attach_pause_ns.store(static_cast<std::int64_t>(seconds * 1e9), std::memory_order_relaxed);
    detail::attach_pause_asked.store(true, std::memory_order_relaxed);
    return true;
}

void pause_before_attach() noexcept {
    sleep_ns(attach_pause_ns.load(std::memory_order_relaxed));
    if (!finalizing_elsewhere()) return;
    // Bounded, for a process that ends without its exit handlers.
    for (int i = 0; i < 10'000 && !exit_handlers_ran.load(); ++i) sleep_ns(1'000'000);
}

void wait_for_exit() noexcept {
    for (;;) pause();
}

// Not instrumented itself: its own frame lies in the poisoned stretch it clears.
__attribute__((no_sanitize("address"))) void forget_unwound_frames() noexcept {
#ifdef QIVRA_ASAN
    // From the bottom of the stack being run on (thread stack or segment) up to this frame.
    const std::size_t below = qivra_core::stack::remaining();
    if (below == 0) return;  // bounds unknown
    char* here = static_cast<char*>(__builtin_frame_address(0));
    ASAN_UNPOISON_MEMORY_REGION(here - below, below);
#endif
}

bool finalizing_elsewhere() noexcept { return !on_main_thread() && (interpreter_finalizing() || !Py_IsInitialized()); }

bool record_main_thread() {
    if (detail::main_thread.load(std::memory_order_relaxed) != 0) return true;
    if (_PyOS_IsMainThread()) {
        detail::main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
        return true;
    }
    // Imported by another thread first (or in another interpreter): threading knows the main one.
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    if (!threading) return false;
    Ref thread = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!thread) return false;
    Ref ident = Ref::steal(PyObject_GetAttrString(thread.get(), "ident"));
    if (!ident) return false;
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    detail::main_thread.store(id, std::memory_order_relaxed);
    return true;
}

}  // namespace qivra_py
