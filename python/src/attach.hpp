// Guards that release the interpreter for a stretch of native work and attach the thread to it
// again, for the entries that evaluate detached and for host calls made from any evaluation.
#pragma once

#include "compat.hpp"

namespace qivra_py {

// Releases the interpreter for the life of the guard. No Python reference count may change, and no
// Python object may be made, while it lives (except by a guard that attaches again).
class Detached {
public:
    Detached() noexcept : state_(PyEval_SaveThread()) {}
    ~Detached() { PyEval_RestoreThread(state_); }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    PyThreadState* state_;
};

// Attaches the thread to the interpreter for the life of the guard (again, when it is attached).
// PyGILState_Ensure nests, so the guard needs no test of whether the thread is attached (a test
// that interpreters before 3.12 cannot answer per thread: the thread state they report as current
// is the one holding the lock, whichever thread asks).
class Attached {
public:
    Attached() noexcept : state_(PyGILState_Ensure()) {}
    ~Attached() { PyGILState_Release(state_); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    PyGILState_STATE state_;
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

// Attaches the thread to the interpreter for the life of the guard, unless it is attached already:
// a host call from an attached evaluation, or the release of what an evaluation held, costs no
// PyGILState_Ensure then.
class AttachedIfDetached {
public:
    AttachedIfDetached() noexcept : ensured_(!attached()) {
        if (ensured_) state_ = PyGILState_Ensure();
    }
    ~AttachedIfDetached() {
        if (ensured_) PyGILState_Release(state_);
    }
    AttachedIfDetached(const AttachedIfDetached&) = delete;
    AttachedIfDetached& operator=(const AttachedIfDetached&) = delete;

private:
    bool ensured_;
    PyGILState_STATE state_{};
};

}  // namespace qivra_py
