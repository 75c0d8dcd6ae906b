// Making source snippets.
#include "audit/snippet.hpp"

#include "base/utf.hpp"

namespace qivra_core::audit {

namespace {

// Stretches at least this long are kept for the next range that meets them.
constexpr std::size_t kLongGap = 64;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool boundary(std::string_view s, std::uint64_t at) noexcept {
    return at == s.size() || !utf::is_continuation(static_cast<unsigned char>(s[at]));
}

bool opens_comment(std::string_view text, std::size_t at) noexcept {
    return at + 1 < text.size() && text[at] == '/' && text[at + 1] == '*';
}

// The white space and comments from `at` on in `text` (which ends where the range ends, or is the
// whole text): a comment left open takes the rest of the text.
template <class Gap>
Gap stretch(std::string_view text, std::size_t at, std::size_t& looked) {
    Gap gap{at, false};
    while (gap.end < text.size()) {
        if (opens_comment(text, gap.end)) {
            const std::size_t close = text.find("*/", gap.end + 2);
            const std::size_t after = close == std::string_view::npos ? text.size() : close + 2;
            looked += after - gap.end;
            gap.end = after;
            continue;
        }
        const std::size_t n = utf::white_space_at(text, gap.end);
        if (n == 0) break;
        looked += n;
        gap.end += n;
        gap.blank = true;
    }
    return gap;
}

}  // namespace

Text snippet(std::string_view source, std::uint64_t start, std::uint64_t end, std::uint64_t max_source) {
    Snippets once;
    return once.make(source, start, end, max_source);
}

Snippets::Gap Snippets::skip(std::string_view source, std::size_t at, std::size_t end, std::size_t& looked) {
    const std::string_view range = source.substr(0, end);
    if (!opens_comment(range, at) && utf::white_space_at(range, at) == 0) return Gap{at, false};
    // The stretch is read in the whole text, once when it is long: within a range that holds it
    // all it is the same, and its comments are closed in the range as well.
    Gap gap;
    if (const auto found = gaps_.find(at); found != gaps_.end()) {
        gap = found->second;
    } else {
        const std::size_t before = looked;
        gap = stretch<Gap>(source, at, looked);
        if (looked - before >= kLongGap) gaps_.emplace(at, gap);
    }
    if (gap.end <= end) return gap;
    // It goes on past the range, whose rest is then white space or a comment left open in it,
    // and so dropped; but for a "/" that ends the range before a "*": that "/" opens no comment
    // in the range, and only then is the range read by itself.
    if (end < source.size() && source[end - 1] == '/' && source[end] == '*') return stretch<Gap>(range, at, looked);
    return Gap{end, gap.blank};
}

Text Snippets::make(std::string_view source, std::uint64_t start, std::uint64_t end, std::uint64_t max_source,
                    value::Poll* poll) {
    if (end > source.size() || start > end || !boundary(source, start) || !boundary(source, end)) return Text();
    // Comments out and white space folded in one pass, which stops at the first character past
    // max_source: the snippet then is the characters before it and "…".
    Text out;
    std::uint64_t chars = 0;
    bool over = false;
    bool pending_space = false;
    std::size_t looked = 0;
    const auto add = [&](std::string_view character) {
        if (chars == max_source) {
            over = true;
            return false;
        }
        out += character;
        ++chars;
        return true;
    };
    std::size_t i = start;
    while (i < end) {
        const Gap gap = skip(source, i, end, looked);
        if (gap.end != i) {
            pending_space = gap.blank && !out.empty();
            i = gap.end;
            continue;
        }
        if (pending_space) {
            pending_space = false;
            if (!add(" ")) break;
        }
        std::size_t n = 1;
        while (i + n < end && utf::is_continuation(static_cast<unsigned char>(source[i + n]))) ++n;
        looked += n;
        if (!add(source.substr(i, n))) break;
        i += n;
    }
    if (over) out += kEllipsis;
    if (poll) poll->weigh_bytes(looked);
    return out;
}

}  // namespace qivra_core::audit
