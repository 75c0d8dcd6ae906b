// Finding a text inside a text in time linear in their lengths, under the evaluation's poll.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string.h>
#include <string_view>

#include "error/error.hpp"
#include "value/value.hpp"

namespace qivra_core::functions {

// The byte offset of the first occurrence of `needle` in `text` that starts at or after `from`, or
// npos. An empty needle occurs at `from` (when it is within the text). The search costs time
// linear in the lengths whatever the texts (the C library's two-way search; a plain scan can take
// the product of the lengths), and goes a window at a time, each window weighing on `poll` by the
// bytes it searched (the needle's, which the search reads too, included): one of a BytePoll piece or
// more steps it, so that a long search can stop; a shorter one is only counted (cheaper), so that
// the next step of a loop of many searches asks once they add up.
inline Result<std::size_t> find_text(std::string_view text, std::string_view needle, std::size_t from,
                                     value::Poll& poll) {
    if (from > text.size()) return std::string_view::npos;
    if (needle.empty()) return from;
    // Each window is searched with the needle's length less one byte past it, so that every
    // occurrence starting in the window is found; at least as long as the needle, so that the
    // overlap costs no more than the window.
    const std::size_t window = std::max<std::size_t>(std::size_t{1} << 20, needle.size());
    for (std::size_t at = from; text.size() - at >= needle.size(); at += window) {
        const std::size_t end = std::min(text.size(), at + window + needle.size() - 1);
        const void* hit = memmem(text.data() + at, end - at, needle.data(), needle.size());
        const std::size_t found =
            hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
        const std::size_t searched = (hit ? found + needle.size() : end) - at + needle.size();
        if (searched >= value::BytePoll::kPiece) [[unlikely]]
            QIVRA_STOP(poll.steps_bytes(searched));
        else poll.weigh_bytes(searched);
        if (hit) return found;
        if (end == text.size()) break;
    }
    return std::string_view::npos;
}

}  // namespace qivra_core::functions
