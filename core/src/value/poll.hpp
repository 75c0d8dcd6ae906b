// The check that long loops make as they go, apart from the values so that code which only loops
// over texts (pictures, for one) can take it without the rest of the value model.
#pragma once

#include <cstdint>
#include <optional>

#include "error/error.hpp"

namespace qivra_core::value {

// The check that long loops make as they go (the evaluation's time limit and cancel flag): every
// kEvery-th step asks `check`, and an error it returns ends the loop. Without a check a step is
// one test.
struct Poll {
    static constexpr std::uint32_t kEvery = 4096;
    std::optional<Error> (*check)(void* context) = nullptr;
    void* context = nullptr;
    std::uint32_t countdown = kEvery;

    std::optional<Error> step() {
        if (!check || --countdown != 0) [[likely]]
            return std::nullopt;
        countdown = kEvery;
        return check(context);
    }
};

}  // namespace qivra_core::value
