// What the C++ benchmarks share: their command-line numbers, compiling an expression or giving up,
// best-of-N timing, the deterministic generator behind the generated documents, and fixed-width
// number cells. Header only: bench/CMakeLists.txt makes one executable of each .cpp file.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "expression.hpp"

namespace qivra_bench {

using Clock = std::chrono::steady_clock;

// The number in argv[index], or `fallback` when it is absent or does not start with a number.
template <class T>
T arg(int argc, char** argv, int index, T fallback) {
    if (argc > index) std::from_chars(argv[index], argv[index] + std::strlen(argv[index]), fallback);
    return fallback;
}

// Prints "what: message" and ends the benchmark with status 1.
[[noreturn]] inline void fail(std::string_view what, std::string_view message) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(message.size()),
                 message.data());
    std::exit(1);
}

// `text` compiled, or the benchmark ends naming `what` (the case or the text) and the error.
inline qivra_core::Expression compile(std::string_view text, std::string_view what) {
    auto compiled = qivra_core::Expression::compile(text);
    if (!compiled) fail(what, compiled.error().message());
    return std::move(*compiled);
}

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
inline double nanos_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count();
}

// The least of `passes` calls of pass(), each of which times itself and returns its time (so what
// a pass frees after its work can stay outside the timing).
template <class Pass>
double best_of(int passes, Pass&& pass) {
    double best = 1e300;
    for (int i = 0; i < passes; ++i) best = std::min(best, static_cast<double>(pass()));
    return best;
}

// best_of after one untimed pass that warms the data, the buffers and the allocator.
template <class Pass>
double warm_best_of(int passes, Pass&& pass) {
    pass();
    return best_of(passes, pass);
}

// A small deterministic generator (xorshift), so every run makes the same documents.
struct Rng {
    std::uint64_t s = 0x9E3779B97F4A7C15ULL;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }
};

// Appends a number as the shortest text that reads back to it.
// (By pointer and length: g++ 12 warns falsely of overlap on the iterator form once inlined.)
template <class Number>
void put(std::string& out, Number x) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Appends `x` with `digits` decimals, right-aligned in `width` characters.
inline void append_fixed(std::string& out, double x, int digits, std::size_t width) {
    char buf[48];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, digits);
    const std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    out.append(width > n ? width - n : 0, ' ');
    out.append(buf, n);
}

// Appends `n` right-aligned in `width` characters.
inline void append_count(std::string& out, std::uint64_t n, std::size_t width) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    const std::size_t len = static_cast<std::size_t>(r.ptr - buf);
    out.append(width > len ? width - len : 0, ' ');
    out.append(buf, len);
}

}  // namespace qivra_bench
