// Per-thread state made on a thread's first use and destroyed when the thread exits.
//
// A thread_local object with a destructor costs an allocation the first time a thread touches it
// (the C library registers the destructor), and glibc ends the process when that allocation fails,
// as it can while memory runs out. A ThreadState is trivially destructible (declare it constinit
// thread_local): its destruction is registered in a fixed table of the thread instead, run by the
// destructor of one process-wide pthread key, whose slot in a thread needs no allocation. When the
// registration cannot be made (the table is full), the state is left as it is at the thread's exit.
#pragma once

#include <new>
#include <type_traits>

namespace qivra_core {

namespace thread_state_detail {

using Cleanup = void (*)(void*) noexcept;

// Registers cleanup(arg) to run when the calling thread exits, the last registered first; false
// when it cannot be.
bool at_thread_exit(Cleanup cleanup, void* arg) noexcept;

}  // namespace thread_state_detail

template <class T>
class ThreadState {
public:
    constexpr ThreadState() noexcept = default;
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    // The calling thread's state, default-constructed on its first use.
    [[gnu::always_inline]] T& get() noexcept(std::is_nothrow_default_constructible_v<T>) {
        if (!made_) [[unlikely]]
            make();
        return *std::launder(reinterpret_cast<T*>(storage_));
    }

private:
    [[gnu::noinline]] void make() noexcept(std::is_nothrow_default_constructible_v<T>) {
        new (storage_) T();
        made_ = true;
        thread_state_detail::at_thread_exit(&destroy, this);
    }

    static void destroy(void* p) noexcept {
        auto* self = static_cast<ThreadState*>(p);
        std::launder(reinterpret_cast<T*>(self->storage_))->~T();
        self->made_ = false;
    }

    alignas(T) unsigned char storage_[sizeof(T)]{};
    bool made_ = false;
};

}  // namespace qivra_core
