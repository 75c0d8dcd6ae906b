// Source snippets: a byte range of the expression text as one line without comments.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/alloc.hpp"

namespace qivra_core::audit {

// The text from byte `start` to `end` of `source` with its /* comments */ removed (an unterminated
// one drops the rest), its runs of white space made single blanks and its ends trimmed, cut to
// `max_source` characters plus "…". Empty when the range is not within the text or not on
// character boundaries. Never fails.
Text snippet(std::string_view source, std::uint64_t start, std::uint64_t end, std::uint64_t max_source);

}  // namespace qivra_core::audit
