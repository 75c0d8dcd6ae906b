// A process-wide value that is never destroyed.
//
// A function-local static object is destroyed by exit(), while daemon threads of the interpreter
// may still be evaluating and reading it (they stop only when they next need the interpreter). A
// table, cache or constant that an evaluation reads is therefore held in an Immortal: made on first
// use like any function-local static, and left as it is when the process ends.
#pragma once

#include <new>
#include <utility>

namespace qivra_core {

template <class T>
class Immortal {
public:
    template <class... Args>
    explicit Immortal(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
    // Trivial: no destructor is registered to run at exit.
    ~Immortal() = default;

    const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace qivra_core
