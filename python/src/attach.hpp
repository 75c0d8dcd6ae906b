// Guards that release the interpreter for a stretch of native work and attach the thread to it
// again, for the entries that evaluate detached and for host calls made from any evaluation; and
// what a thread does when the interpreter it would attach to is being finalized.
//
// Before 3.14 the interpreter ends a thread (pthread_exit) that takes its lock while it is being
// finalized, and so a daemon thread that comes back from native work, or that runs Python code from
// a host call, while the main thread exits. The unwinding that ends it (abi::__forced_unwind) would
// run destructors that need the lock without it and meet the noexcept frames of our entries, which
// end the process (std::terminate). Such a thread waits instead, never to run again, as the
// interpreter's own threads do from 3.14: the process exits around it. Every place that takes the
// lock back catches that unwinding where it starts, with no frame of ours in between.
//
// A thread that a Detached guard let go of, and that attaches inside it (for a host call, to write
// a result, to release Python objects), takes back the thread state it let go of. That attach may
// come after the interpreter has finished finalizing, and no check before it can rule that out:
// finalization may begin and end between the two. The lock then ends the thread reading nothing of
// its state, which finalization freed, whereas PyGILState_Ensure finds no state of the thread any
// more and makes one of no interpreter, which crashes (3.11 to 3.13).
#pragma once

#include "compat.hpp"

#include <atomic>
#include <cxxabi.h>
#include <pthread.h>

namespace qivra_py {

// Never returns: the calling thread waits until the process ends. For a thread that the finalizing
// interpreter would end.
[[noreturn]] void wait_for_exit() noexcept;

// Called first by a handler that caught the forced unwinding. AddressSanitizer does not see that
// unwinding (_Unwind_ForcedUnwind, from pthread_exit; it clears the stack for exceptions thrown with
// __cxa_throw and for longjmp only), so the redzones of our frames it removed stay poisoned below
// the handler. The sanitizer's own code for a call of a noreturn function (__asan_handle_no_return,
// before wait_for_exit, and before a frame's cleanup resumes the unwinding) puts a local there, and
// reported that write as a stack-buffer-overflow that is none. Catching the unwinding where it
// starts leaves no frame of ours to remove; this clears what a handler further out finds below it.
// Does nothing outside the sanitizer build.
void forget_unwound_frames() noexcept;

// Whether the interpreter is being finalized, or has been, by another thread than the calling one:
// a thread that attaches now would be ended. Answers without the lock.
bool finalizing_elsewhere() noexcept;

namespace detail {
// The identifier of the main thread (PyThread_get_thread_ident, which is pthread_self), once the
// module has run; 0 before.
inline std::atomic<unsigned long> main_thread{0};
}  // namespace detail

// Whether the calling thread is the process's main thread, on which Python runs signal handlers.
// Inline: every evaluate asks it.
inline bool on_main_thread() noexcept {
    return static_cast<unsigned long>(pthread_self()) == detail::main_thread.load(std::memory_order_relaxed);
}

// Records the main thread; called attached, when the module is executed.
bool record_main_thread();

// A hook for the tests of the interpreter's exit alone (the module's `_pause_before_attach`). Once
// asked, a thread that takes the interpreter back for a stretch inside a detached evaluation (the
// guards below) first pauses that long and, when the interpreter began to finalize meanwhile, waits
// on until the process's exit handlers run: its attach then follows the end of finalization, a
// moment that is otherwise rarely met.
namespace detail {
inline std::atomic<bool> attach_pause_asked{false};
}  // namespace detail

// Asks for the hook's pause of `seconds` (0 to 10; false for others, or when the exit handler that
// ends the wait cannot be registered).
bool ask_attach_pause(double seconds) noexcept;

// The hook's pause (see above).
void pause_before_attach() noexcept;

inline void test_pause_before_attach() noexcept {
    if (detail::attach_pause_asked.load(std::memory_order_relaxed)) [[unlikely]]
        pause_before_attach();
}

// Runs `f`, a call that may take the interpreter's lock again (the C API that attaches, or Python
// code, which lets go of the lock and takes it back as it runs): a thread that the finalizing
// interpreter ends inside it waits instead (wait_for_exit). The catch must be on the same stack
// segment as the call. (The unwinding carries no C++ object: the undefined-behaviour sanitizer,
// which checks what a handler's reference binds to, is kept out of this function.)
template <class F>
__attribute__((no_sanitize("undefined"))) decltype(auto) or_wait_for_exit(F&& f) {
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        // Ending this handler without rethrowing would abort: the thread never leaves it.
        forget_unwound_frames();
        wait_for_exit();
    }
}

// Takes the lock back for a thread state that let go of it (PyEval_SaveThread). Safe at any time,
// also once the interpreter has finalized and freed the state: from the start of finalization the
// lock ends every thread but the finalizing one, telling them apart by the runtime's record alone.
inline void restore_thread(PyThreadState* state) {
    or_wait_for_exit([&] { PyEval_RestoreThread(state); });
}

namespace detail {
// The thread state that a Detached guard of this thread let go of, while the thread is detached in
// it; null while the thread is attached.
inline constinit thread_local PyThreadState* let_go = nullptr;
}  // namespace detail

// PyGILState_Ensure, for a thread that no Detached guard let go of (none that the module's entries
// let go of: those take back their own state). While another thread finalizes, the thread state
// that this thread's own would be read from may have been freed: the thread waits before touching
// it. The check cannot rule out an Ensure after finalization has ended (see above).
inline PyGILState_STATE ensure_thread() {
    if (finalizing_elsewhere()) [[unlikely]]
        wait_for_exit();
    test_pause_before_attach();
    return or_wait_for_exit([] { return PyGILState_Ensure(); });
}

// Releases the interpreter for the life of the guard. No Python reference count may change, and no
// Python object may be made, while it lives (except by a guard that attaches again, which takes
// back this guard's thread state). Made attached.
class Detached {
public:
    Detached() noexcept : state_(PyEval_SaveThread()) { detail::let_go = state_; }
    ~Detached() {
        detail::let_go = nullptr;
        restore_thread(state_);
    }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    PyThreadState* state_;
};

// True when the calling thread holds the interpreter. Before 3.12 the "current thread state" is
// the one holding the lock, whichever thread that is, so only PyGILState_Check tells.
inline bool attached() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    return PyGILState_Check() != 0;
#endif
}

// How a guard below attached the thread, given back when it ends. A thread that a Detached guard let
// go of takes back the state it let go of (restore_thread), never through PyGILState_Ensure: the
// attach may come after the interpreter has finalized, which the thread cannot know beforehand, and
// its own state ends it then where PyGILState_Ensure would crash.
class Attachment {
protected:
    Attachment() noexcept = default;
    ~Attachment() {
        if (own_) {
            PyEval_SaveThread();
            detail::let_go = own_;
        } else if (ensured_) {
            PyGILState_Release(state_);
        }
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    // Attaches a thread that a Detached guard let go of; false, doing nothing, for any other.
    bool take_back() noexcept {
        PyThreadState* own = detail::let_go;
        if (!own) return false;
        test_pause_before_attach();
        restore_thread(own);
        detail::let_go = nullptr;
        own_ = own;
        return true;
    }

    void ensure() noexcept {
        state_ = ensure_thread();
        ensured_ = true;
    }

private:
    PyThreadState* own_ = nullptr;
    bool ensured_ = false;
    PyGILState_STATE state_{};
};

// Attaches the thread to the interpreter for the life of the guard. PyGILState_Ensure nests, so a
// thread that no Detached guard let go of needs no test of whether it is attached (a test that
// interpreters before 3.12 cannot answer per thread: the thread state they report as current is the
// one holding the lock, whichever thread asks).
class Attached : Attachment {
public:
    Attached() noexcept {
        if (!take_back()) ensure();
    }
};

// Attaches the thread to the interpreter for the life of the guard, unless it is attached already:
// a host call from an attached evaluation, or the release of what an evaluation held, costs no
// PyGILState_Ensure then.
class AttachedIfDetached : Attachment {
public:
    AttachedIfDetached() noexcept {
        if (take_back()) return;
        // Asked before attached(): once the interpreter is finalized, PyGILState_Check answers true
        // on every thread.
        if (finalizing_elsewhere()) [[unlikely]]
            wait_for_exit();
        if (!attached()) ensure();
    }
};

}  // namespace qivra_py
