// Source ranges of the expression text.
#pragma once

#include <cstdint>

namespace qivra_core::ast {

// A byte range of the expression text; `end` is exclusive.
struct Span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const Span&, const Span&) = default;
};

}  // namespace qivra_core::ast
