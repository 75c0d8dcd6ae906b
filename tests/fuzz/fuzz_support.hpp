// What the fuzz targets share: splitting an input in two, and failing with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qivra_fuzz {

// The parts of an input before and after its first NUL byte (the second part is absent when there
// is none).
struct Halves {
    std::string_view first;
    std::string_view second;
    bool has_second = false;
};

inline Halves split(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = all.find('\0');
    if (nul == std::string_view::npos) return {all, {}, false};
    return {all.substr(0, nul), all.substr(nul + 1), true};
}

// Ends the run as a finding, with a message; libFuzzer saves the input.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz finding: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace qivra_fuzz
