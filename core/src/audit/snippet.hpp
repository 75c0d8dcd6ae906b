// Source snippets: a byte range of the expression text as one line without comments.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/alloc.hpp"
#include "value/poll.hpp"

namespace qivra_core::audit {

// The text from byte `start` to `end` of `source` with its /* comments */ removed (an unterminated
// one drops the rest), its runs of white space made single blanks and its ends trimmed, cut to
// `max_source` characters plus "…". Empty when the range is not within the text or not on
// character boundaries. Never fails.
Text snippet(std::string_view source, std::uint64_t start, std::uint64_t end, std::uint64_t max_source);

// The snippets of many ranges of one text, each as `snippet` makes it. A snippet looks at its
// range only until it has more than `max_source` characters, and a long stretch of white space and
// comments is measured once for every range that crosses it: the nested spans of a long text cost
// their snippets, not their lengths.
class Snippets {
public:
    // The snippet of `start`..`end` of `source`, which must be the same text at every call. The
    // bytes looked at weigh on `poll` when one is given.
    Text make(std::string_view source, std::uint64_t start, std::uint64_t end, std::uint64_t max_source,
              value::Poll* poll = nullptr);

private:
    // A stretch of white space and comments: where it ends, and whether it holds white space (a
    // stretch of comments alone joins the characters around it without a blank).
    struct Gap {
        std::size_t end = 0;
        bool blank = false;
    };
    // The stretch that starts at `at` in the range that ends at `end`: it ends at `at` when there
    // is none there, at `end` when it reaches that or a comment is left open in the range (the
    // rest is dropped). `looked` counts the bytes read.
    Gap skip(std::string_view source, std::size_t at, std::size_t end, std::size_t& looked);

    // The long stretches found, by their starts in the whole text.
    using Gaps = boost::unordered_flat_map<std::size_t, Gap, boost::hash<std::size_t>, std::equal_to<std::size_t>,
                                           Allocator<std::pair<const std::size_t, Gap>>>;
    Gaps gaps_;
};

}  // namespace qivra_core::audit
