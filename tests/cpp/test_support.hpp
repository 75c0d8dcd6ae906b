// Helpers shared by the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <pthread.h>
#include <utility>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "value/poll.hpp"
#include "value/value.hpp"

namespace qivra_core::test {

// A poll whose checks are counted; from check number `stop_at` on (never, by default) it answers
// D1012. Tests count the checks instead of measuring time.
struct CountingPoll {
    value::Poll poll;
    int checks = 0;
    int stop_at;

    explicit CountingPoll(int stop = INT_MAX) : stop_at(stop) {
        poll.context = this;
        poll.check = [](void* self) -> std::optional<Error> {
            auto* me = static_cast<CountingPoll*>(self);
            if (++me->checks >= me->stop_at) return Error("D1012");
            return std::nullopt;
        };
    }
    CountingPoll(const CountingPoll&) = delete;
    CountingPoll& operator=(const CountingPoll&) = delete;
};

// Runs f to completion on a new thread with a small native stack (256 KiB by default), to show
// that deep recursion continues on stack segments instead of overflowing.
inline void on_small_stack(const std::function<void()>& f, std::size_t stack = 256 * 1024) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&f)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Values for tests: a plain array (flags 0), a complete object, a function value with no body
// (writers never look inside), and `inner` nested in `levels` one-item arrays.
inline value::Value arr(std::initializer_list<value::Value> items) {
    return value::Value::array_with_flags(value::Items(items), 0);
}

inline value::Value obj(std::initializer_list<std::pair<const char*, value::Value>> fields) {
    value::Entries e;
    for (const auto& [k, v] : fields) e.insert(Str(k), v);
    return value::Value::object(std::move(e));
}

inline value::Value function_value() {
    auto* f = static_cast<value::FunctionData*>(allocate(sizeof(value::FunctionData)));
    new (f) value::FunctionData{};
    f->destroy = [](value::FunctionData* p) noexcept { deallocate(p); };
    return value::Value::function(f);
}

inline value::Value nested_arrays(int levels, value::Value inner) {
    value::Value v = std::move(inner);
    for (int i = 0; i < levels; ++i) v = arr({v});
    return v;
}

}  // namespace qivra_core::test
