// The table of cleanups each thread runs at its exit (see thread_state.hpp).
#include "base/thread_state.hpp"

#include <cstddef>
#include <pthread.h>

namespace qivra_core::thread_state_detail {

namespace {

// Kinds of per-thread state of the core and the module together.
constexpr std::size_t kSlots = 16;

struct Pending {
    Cleanup cleanup[kSlots];
    void* arg[kSlots];
    std::size_t count;
};
constinit thread_local Pending t_pending{};

pthread_key_t g_key;
bool g_key_made = false;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// The key's destructor: the thread is exiting. A cleanup may register another one, which runs too.
void run_pending(void*) noexcept {
    Pending& pending = t_pending;
    while (pending.count > 0) {
        --pending.count;
        pending.cleanup[pending.count](pending.arg[pending.count]);
    }
    pthread_setspecific(g_key, nullptr);
}

void make_key() noexcept { g_key_made = pthread_key_create(&g_key, run_pending) == 0; }

}  // namespace

bool at_thread_exit(Cleanup cleanup, void* arg) noexcept {
    pthread_once(&g_once, make_key);
    if (!g_key_made) return false;
    Pending& pending = t_pending;
    if (pending.count == kSlots) return false;
    // A non-null value makes the key's destructor run at the thread's exit.
    if (pthread_getspecific(g_key) == nullptr && pthread_setspecific(g_key, &pending) != 0) return false;
    pending.cleanup[pending.count] = cleanup;
    pending.arg[pending.count] = arg;
    ++pending.count;
    return true;
}

}  // namespace qivra_core::thread_state_detail
