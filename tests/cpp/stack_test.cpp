// Tests of the deep-recursion guard: deep recursion on small, large and main thread stacks, results
// and exceptions carried back from segments, the stack bookkeeping around switches, and the reuse
// and release of segments.
#include "base/stack.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace {

namespace stack = qivra_core::stack;

// One level of a recursive walker: some stack of its own, kept alive across the call so that the
// recursion cannot be turned into a loop, then the next level through nest().
template <std::size_t Pad>
std::uint64_t depth_sum(std::size_t depth, std::size_t levels) {
    volatile std::uint64_t pad[Pad];
    pad[depth % Pad] = depth;
    if (depth + 1 == levels) return pad[depth % Pad];
    const std::uint64_t below = stack::nest(depth, [&] { return depth_sum<Pad>(depth + 1, levels); });
    return below + pad[depth % Pad];
}

// 0 + 1 + ... + (levels - 1)
constexpr std::uint64_t triangle(std::uint64_t levels) { return levels * (levels - 1) / 2; }

// Runs f() on a new pthread with the given stack size (or, when stack_base is set, on that
// caller-provided stack) and returns its result.
template <class F>
auto on_thread(std::size_t stack_size, F f, void* stack_base = nullptr) -> decltype(f()) {
    using R = decltype(f());
    struct Job {
        F f;
        std::optional<R> result;
    } job{std::move(f), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const int set = stack_base ? pthread_attr_setstack(&attr, stack_base, stack_size)
                               : pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    const int created = set != 0 ? set
                                 : pthread_create(
                                       &thread, &attr,
                                       [](void* p) -> void* {
                                           auto& j = *static_cast<Job*>(p);
                                           j.result.emplace(j.f());
                                           return nullptr;
                                       },
                                       &job);
    pthread_attr_destroy(&attr);
    if (created != 0) throw std::runtime_error("cannot start a thread: " + std::to_string(created));
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

// remaining() measured twice in one function: the stack pointer may move by a few words between
// calls, while stale bookkeeping would be off by megabytes.
bool same_frame(std::size_t a, std::size_t b) { return (a > b ? a - b : b - a) < 1024; }

// ---------------------------------------------------------------------------------------------
// Deep recursion

TEST(StackDeep, SmallThreadStack) {
    constexpr std::size_t kLevels = 100000;
    struct Outcome {
        std::uint64_t sum;
        std::size_t mapped;
    };
    const Outcome out = on_thread(256u << 10, [] {
        const std::uint64_t sum = depth_sum<8>(0, kLevels);
        return Outcome{sum, stack::detail::segment_counts().mapped};
    });
    EXPECT_EQ(out.sum, triangle(kLevels));
    // At least 6.4 MB of stack went through 256 KiB of thread stack: it must have used segments.
    EXPECT_GE(out.mapped, 2u);
}

TEST(StackDeep, MainThreadMillionLevels) {
    constexpr std::size_t kLevels = 1000000;
    EXPECT_EQ(depth_sum<2>(0, kLevels), triangle(kLevels));
    // And again, now largely on cached segments.
    EXPECT_EQ(depth_sum<2>(0, kLevels), triangle(kLevels));
}

TEST(StackDeep, GrowAtEveryLevelWithLargeFrames) {
    // Frames of 4 KiB, measured at every level instead of every kCheckEvery levels.
    struct Walk {
        static std::uint64_t run(std::size_t depth, std::size_t levels) {
            volatile unsigned char pad[4096];
            pad[depth % sizeof pad] = static_cast<unsigned char>(depth);
            if (depth + 1 == levels) return pad[depth % sizeof pad];
            const std::uint64_t below = stack::grow([&] { return run(depth + 1, levels); });
            return below + pad[depth % sizeof pad];
        }
    };
    constexpr std::size_t kLevels = 20000;  // about 80 MB of stack
    std::uint64_t expected = 0;
    for (std::size_t d = 0; d < kLevels; ++d) expected += d % 256;
    EXPECT_EQ(Walk::run(0, kLevels), expected);
}

TEST(StackDeep, ThreadStackOfUnknownSize) {
    // A thread stack reported larger than 1 GiB is taken as unknown: low() is always true there, so
    // the work runs on segments, whose bounds are known.
    constexpr std::size_t kSize = std::size_t{3} << 29;  // 1.5 GiB, reserved but never touched
    void* base =
        mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    ASSERT_NE(base, MAP_FAILED);
    struct Outcome {
        bool low;
        std::size_t remaining;
        std::size_t remaining_on_segment;
        std::uint64_t sum;
    };
    constexpr std::size_t kLevels = 50000;
    const Outcome out = on_thread(
        kSize,
        [] {
            Outcome o{stack::low(), stack::remaining(), 0, 0};
            o.remaining_on_segment = stack::grow([] { return stack::remaining(); });
            o.sum = depth_sum<8>(0, kLevels);
            return o;
        },
        base);
    munmap(base, kSize);
    EXPECT_TRUE(out.low);
    EXPECT_EQ(out.remaining, 0u);
    EXPECT_GT(out.remaining_on_segment, stack::kSegmentSize - (64u << 10));
    EXPECT_EQ(out.sum, triangle(kLevels));
}

TEST(StackDeep, ManyThreadsAtOnce) {
    constexpr int kThreads = 8;
    constexpr std::size_t kLevels = 200000;
    std::latch start(kThreads);
    std::vector<std::uint64_t> sums(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Different depths per thread, so that the threads switch segments at different times.
            sums[i] = depth_sum<4>(0, kLevels + static_cast<std::size_t>(i) * 1000);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(sums[i], triangle(kLevels + static_cast<std::size_t>(i) * 1000)) << "thread " << i;
}

// ---------------------------------------------------------------------------------------------
// Stack bookkeeping

// Recurses without the guard until low() turns true, checking at each level that low() agrees
// with remaining(); returns what remained at that point.
std::size_t descend_until_low(std::size_t depth, bool& consistent) {
    volatile unsigned char pad[512];
    pad[depth % sizeof pad] = 1;
    const std::size_t left = stack::remaining();
    const bool low = stack::low();
    if (low != (left < stack::kReserve)) consistent = false;
    if (low || !consistent) return left;
    const std::size_t result = descend_until_low(depth + 1, consistent);
    return result + pad[depth % sizeof pad] - 1;
}

TEST(StackBounds, LowAgreesWithRemainingOnThreadStack) {
    // Checked on a fresh thread, then again after a trip to a segment and after one that ended
    // in an exception: low() must describe the thread stack again, not the segment just left.
    constexpr std::size_t kSize = 1u << 20;
    struct Outcome {
        std::size_t at_start;
        std::size_t when_low[3];
        bool consistent[3];
    };
    const Outcome out = on_thread(kSize, [] {
        Outcome o{stack::remaining(), {}, {true, true, true}};
        o.when_low[0] = descend_until_low(0, o.consistent[0]);
        stack::on_new_segment([] { return stack::remaining(); });
        o.when_low[1] = descend_until_low(0, o.consistent[1]);
        try {
            stack::on_new_segment([] { throw 1; });
        } catch (int) {  // NOLINT(bugprone-empty-catch): only the way out of the segment matters
        }
        o.when_low[2] = descend_until_low(0, o.consistent[2]);
        return o;
    });
    EXPECT_LE(out.at_start, kSize);
    EXPECT_GT(out.at_start, kSize - (64u << 10));  // only the thread's own start-up frames are used
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(out.consistent[i]);
        EXPECT_LT(out.when_low[i], stack::kReserve);
        EXPECT_GT(out.when_low[i], stack::kReserve - (8u << 10));  // within a step of the reserve
    }
}

TEST(StackBounds, LowAgreesWithRemainingOnSegment) {
    struct Outcome {
        std::size_t at_start;
        std::size_t when_low;
        bool consistent;
    };
    const Outcome out = stack::on_new_segment([] {
        Outcome o{stack::remaining(), 0, true};
        o.when_low = descend_until_low(0, o.consistent);
        return o;
    });
    EXPECT_TRUE(out.consistent);
    EXPECT_LE(out.at_start, stack::kSegmentSize);
    EXPECT_GT(out.at_start, stack::kSegmentSize - (64u << 10));
    EXPECT_LT(out.when_low, stack::kReserve);
    EXPECT_GT(out.when_low, stack::kReserve - (8u << 10));
}

TEST(StackBounds, FirstUseOnSegmentKeepsThreadBounds) {
    // The thread's bounds are looked up lazily; doing so first from a segment must not describe the
    // thread stack by the segment (or give up on it).
    constexpr std::size_t kSize = 1u << 20;
    struct Outcome {
        std::size_t on_segment;
        std::size_t on_thread;
        bool low;
    };
    const Outcome out = on_thread(kSize, [] {
        Outcome o{};
        o.on_segment = stack::on_new_segment([] { return stack::remaining(); });
        o.on_thread = stack::remaining();
        o.low = stack::low();
        return o;
    });
    EXPECT_GT(out.on_segment, stack::kSegmentSize - (64u << 10));
    EXPECT_LE(out.on_thread, kSize);
    EXPECT_GT(out.on_thread, kSize - (64u << 10));
    EXPECT_FALSE(out.low);
}

TEST(StackBounds, NestedSegmentsRestoreTheirCallers) {
    // Each level records remaining() before and after entering a further segment; every segment
    // starts near its top, and every caller finds its own stack again afterwards.
    struct Level {
        static std::string run(int levels) {
            const std::size_t before = stack::remaining();
            const bool low_before = stack::low();
            if (before > stack::kSegmentSize || before < stack::kSegmentSize - (64u << 10))
                return "segment at level " + std::to_string(levels) + " starts with " + std::to_string(before);
            if (levels > 0) {
                std::string inner = stack::on_new_segment([&] { return run(levels - 1); });
                if (!inner.empty()) return inner;
            }
            if (!same_frame(stack::remaining(), before) || stack::low() != low_before)
                return "level " + std::to_string(levels) + " not restored: " + std::to_string(stack::remaining()) +
                       " after " + std::to_string(before);
            bool consistent = true;
            descend_until_low(0, consistent);
            if (!consistent) return "level " + std::to_string(levels) + ": low() disagrees";
            return "";
        }
    };
    EXPECT_EQ(stack::on_new_segment([] { return Level::run(5); }), "");
}

// ---------------------------------------------------------------------------------------------
// Results and exceptions

TEST(StackSegment, CarriesResults) {
    // By value, move-only
    auto boxed = stack::on_new_segment([] { return std::make_unique<std::string>(1000, 'x'); });
    ASSERT_NE(boxed, nullptr);
    EXPECT_EQ(*boxed, std::string(1000, 'x'));

    // By reference: the very object, not a copy
    int target = 7;
    int& ref = stack::on_new_segment([&]() -> int& { return target; });
    EXPECT_EQ(&ref, &target);

    // void, with its side effect
    int calls = 0;
    stack::on_new_segment([&] { ++calls; });
    EXPECT_EQ(calls, 1);

    // A callable passed as a const lvalue, and one that can only be called as an rvalue
    const auto constant = [] { return 42; };
    EXPECT_EQ(stack::on_new_segment(constant), 42);
    struct Once {
        std::unique_ptr<int> value;
        std::unique_ptr<int> operator()() && { return std::move(value); }
    };
    auto once = stack::on_new_segment(Once{std::make_unique<int>(5)});
    ASSERT_NE(once, nullptr);
    EXPECT_EQ(*once, 5);

    // grow() and nest() return the same types whichever way they run
    auto grown = stack::grow([] { return std::make_unique<int>(3); });
    EXPECT_EQ(*grown, 3);
    EXPECT_EQ(stack::nest(17, [] { return std::string("direct"); }), "direct");
}

TEST(StackSegment, NestedSegments) {
    const std::string result = stack::on_new_segment([] {
        std::string outer = "outer";
        const std::string inner = stack::on_new_segment([&] { return outer + "/inner"; });
        return inner + "/" + std::to_string(stack::on_new_segment([] { return 3; }));
    });
    EXPECT_EQ(result, "outer/inner/3");
}

struct CustomError {
    int code;
    std::string detail;
};

// Recurses through nest() and throws at the bottom, so the exception starts several segments away
// from the caller.
template <class Thrower>
int throw_deep(std::size_t depth, std::size_t levels, const Thrower& thrower) {
    volatile int pad[4];
    pad[depth % 4] = 1;
    if (depth == levels) thrower();
    const int below = stack::nest(depth, [&] { return throw_deep(depth + 1, levels, thrower); });
    return below + pad[depth % 4];
}

TEST(StackSegment, ExceptionsArriveIntact) {
    constexpr std::size_t kLevels = 200000;  // crosses several segments
    // The main thread's stack is described as far as it is mapped, and extended as work goes deeper
    // (base/stack.cpp): deep work first, so that the description compared below is its last.
    EXPECT_EQ(depth_sum<4>(0, kLevels), triangle(kLevels));
    const std::size_t remaining_before = stack::remaining();
    const bool low_before = stack::low();

    try {
        throw_deep(0, kLevels, [] { throw std::runtime_error("deep trouble at the bottom"); });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "deep trouble at the bottom");
    }
    try {
        throw_deep(0, kLevels, [] { throw CustomError{17, std::string(500, 'd')}; });
        ADD_FAILURE() << "no exception";
    } catch (const CustomError& e) {
        EXPECT_EQ(e.code, 17);
        EXPECT_EQ(e.detail, std::string(500, 'd'));
    }
    try {
        stack::on_new_segment([] { throw 5; });
        ADD_FAILURE() << "no exception";
    } catch (int e) {
        EXPECT_EQ(e, 5);
    }

    // The caller's stack is described again, and deep recursion works as before.
    EXPECT_PRED2(same_frame, stack::remaining(), remaining_before);
    EXPECT_EQ(stack::low(), low_before);
    EXPECT_EQ(depth_sum<4>(0, kLevels), triangle(kLevels));
}

TEST(StackSegment, ExceptionInNestedSegmentRestoresOuterSegment) {
    const bool ok = stack::on_new_segment([] {
        const std::size_t before = stack::remaining();
        bool caught = false;
        try {
            stack::on_new_segment([] { stack::on_new_segment([]() -> int { throw std::logic_error("inner"); }); });
        } catch (const std::logic_error& e) {
            caught = std::string(e.what()) == "inner";
        }
        return caught && same_frame(stack::remaining(), before) && !stack::low();
    });
    EXPECT_TRUE(ok);
}

// A segment whose body throws and catches its own exception, reporting what it caught and how many
// exceptions were in flight meanwhile.
std::string catch_on_segment() {
    return stack::on_new_segment([] {
        const int in_flight = std::uncaught_exceptions();
        try {
            try {
                throw std::runtime_error("inner");
            } catch (...) {
                throw;
            }
        } catch (const std::runtime_error& e) {
            return std::string(e.what()) + " " + std::to_string(in_flight);
        }
    });
}

TEST(StackSegment, UsedWhileAnExceptionIsHandledOrUnwinding) {
    // Inside a handler on the caller's side.
    try {
        throw std::runtime_error("outer");
    } catch (const std::runtime_error& outer) {
        EXPECT_EQ(catch_on_segment(), "inner 0");
        EXPECT_STREQ(outer.what(), "outer");
    }

    // From a destructor run while an exception unwinds the caller's stack (teardown of values
    // during error propagation does this).
    struct Teardown {
        std::string* seen;
        ~Teardown() { *seen = catch_on_segment(); }
    };
    std::string seen;
    try {
        Teardown teardown{&seen};
        throw std::runtime_error("propagating");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "propagating");
    }
    EXPECT_EQ(seen, "inner 1");
}

// ---------------------------------------------------------------------------------------------
// Segment reuse and release

TEST(StackSegments, ReusedFromTheThreadCache) {
    struct Counts {
        std::size_t after_first;
        std::size_t after_repeats;
        std::size_t after_first_deep;
        std::size_t after_repeated_deep;
        std::size_t cached_after_very_deep;
    };
    const std::size_t live_before = stack::detail::live_segments();
    const Counts c = on_thread(1u << 20, [] {
        Counts counts{};
        stack::on_new_segment([] {});
        counts.after_first = stack::detail::segment_counts().mapped;
        for (int i = 0; i < 1000; ++i) {
            stack::on_new_segment([] {});
            stack::on_new_segment([] { stack::on_new_segment([] {}); });
        }
        counts.after_repeats = stack::detail::segment_counts().mapped;

        // Levels of over 2 KiB each (whatever the build does to frames): over 10 MB of stack, a
        // few segments at once, fewer than the cache keeps.
        depth_sum<256>(0, 5000);
        counts.after_first_deep = stack::detail::segment_counts().mapped;
        for (int i = 0; i < 5; ++i) depth_sum<256>(0, 5000);
        counts.after_repeated_deep = stack::detail::segment_counts().mapped;

        // Over 80 MB: far more segments than the cache keeps.
        depth_sum<256>(0, 40000);
        counts.cached_after_very_deep = stack::detail::segment_counts().cached;
        return counts;
    });
    EXPECT_EQ(c.after_first, 1u);
    EXPECT_EQ(c.after_repeats, 2u);  // a segment within a segment needs a second one
    EXPECT_GT(c.after_first_deep, c.after_repeats);
    EXPECT_EQ(c.after_repeated_deep, c.after_first_deep);
    EXPECT_GT(c.cached_after_very_deep, 0u);
    EXPECT_LE(c.cached_after_very_deep, 8u);
    // The thread's cached segments were unmapped when it exited.
    EXPECT_EQ(stack::detail::live_segments(), live_before);
}

TEST(StackSegments, SegmentsOfExitedThreadsAreUnmapped) {
    const std::size_t live_before = stack::detail::live_segments();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { depth_sum<8>(0, 150000); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stack::detail::live_segments(), live_before);
}

}  // namespace
