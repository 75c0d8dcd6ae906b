// One-time cells: a value made by the first thread that needs it and shared by all threads after.
#pragma once

#include "compat.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "attach.hpp"

namespace qivra_py {

// A cell whose initialiser needs the interpreter (it makes Python objects). A thread never waits
// for the cell while attached to the interpreter: it detaches, waits, and attaches again to run the
// initialiser, so a thread that needs the interpreter to finish the initialiser cannot deadlock
// against it. The initialiser runs with no lock of the cell held. It returns the value, or nothing
// with a Python exception set; a failure leaves the cell empty, and the next caller tries again.
template <class T>
class PyOnce {
public:
    PyOnce() = default;
    PyOnce(const PyOnce&) = delete;
    PyOnce& operator=(const PyOnce&) = delete;

    // The value, made by init() on first use. Called attached; nullptr when init() failed.
    template <class F>
    T* get(F&& init) {
        if (state_.load(std::memory_order_acquire) == kReady) [[likely]]
            return &*value_;
        return slow(std::forward<F>(init));
    }

    // The value if the cell has been filled, else nullptr. Never waits.
    T* peek() noexcept { return state_.load(std::memory_order_acquire) == kReady ? &*value_ : nullptr; }

private:
    enum : int { kEmpty, kRunning, kReady };

    template <class F>
    T* slow(F&& init) {
        int seen;
        {
            PyThreadState* ts = PyEval_SaveThread();
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return state_.load(std::memory_order_relaxed) != kRunning; });
            seen = state_.load(std::memory_order_relaxed);
            if (seen == kEmpty) state_.store(kRunning, std::memory_order_relaxed);
            lock.unlock();
            restore_thread(ts);
        }
        if (seen == kReady) return &*value_;

        std::optional<T> made = init();

        PyThreadState* ts = PyEval_SaveThread();
        {
            std::lock_guard lock(mutex_);
            if (made) {
                value_.emplace(std::move(*made));
                state_.store(kReady, std::memory_order_release);
            } else {
                state_.store(kEmpty, std::memory_order_relaxed);
            }
        }
        cv_.notify_all();
        restore_thread(ts);
        return made ? &*value_ : nullptr;
    }

    std::atomic<int> state_{kEmpty};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<T> value_;
};

// A cell whose initialiser needs no interpreter and cannot fail; waiting for it while attached
// cannot deadlock, since the thread that runs the initialiser never needs the interpreter.
template <class T>
class Once {
public:
    Once() = default;
    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;

    template <class F>
    const T& get(F&& init) {
        std::call_once(flag_, [&] { value_.emplace(init()); });
        return *value_;
    }

private:
    std::once_flag flag_;
    std::optional<T> value_;
};

}  // namespace qivra_py
