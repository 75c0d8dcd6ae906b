// Tests of per-thread state that registers its destruction without allocating: made on first use,
// destroyed at its thread's exit (state made by another's destruction too), never on other threads.
#include "base/thread_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>

namespace {

using qivra_core::ThreadState;

std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};

struct Counted {
    Counted() noexcept { g_made.fetch_add(1); }
    ~Counted() { g_destroyed.fetch_add(1); }
    int value = 7;
};

struct Other {
    ~Other() { g_destroyed.fetch_add(1); }
};

constinit thread_local ThreadState<Counted> t_counted;
constinit thread_local ThreadState<Other> t_other;

// Its destruction makes another state of the exiting thread, which is destroyed in turn.
struct MakesAnother {
    ~MakesAnother() {
        g_destroyed.fetch_add(1);
        t_other.get();
    }
};
constinit thread_local ThreadState<MakesAnother> t_makes_another;

// No destructor of its own: a thread_local of it registers nothing with the C library.
static_assert(std::is_trivially_destructible_v<ThreadState<Counted>>);

TEST(ThreadState, MadeOnFirstUseAndDestroyedAtThreadExit) {
    g_made = 0;
    g_destroyed = 0;
    std::thread([] {
        EXPECT_EQ(g_made.load(), 0);
        EXPECT_EQ(t_counted.get().value, 7);
        t_counted.get().value = 8;
        EXPECT_EQ(t_counted.get().value, 8);  // the same object again
        EXPECT_EQ(g_made.load(), 1);
    }).join();
    EXPECT_EQ(g_destroyed.load(), 1);

    // Another thread has its own, and one that never touches it makes none.
    std::thread([] { EXPECT_EQ(t_counted.get().value, 7); }).join();
    std::thread([] {}).join();
    EXPECT_EQ(g_made.load(), 2);
    EXPECT_EQ(g_destroyed.load(), 2);
}

TEST(ThreadState, StateMadeWhileTheThreadExitsIsDestroyedToo) {
    g_destroyed = 0;
    std::thread([] { t_makes_another.get(); }).join();
    EXPECT_EQ(g_destroyed.load(), 2);
}

}  // namespace
