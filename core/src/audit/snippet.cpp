// Making source snippets.
#include "audit/snippet.hpp"

#include "base/utf.hpp"
#include "value/capture.hpp"

namespace qivra_core::audit {

namespace {

// Byte length of the white-space character (Unicode's White_Space property) that starts at `i`,
// or 0.
std::size_t space_at(std::string_view s, std::size_t i) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && left >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (left < 3) return 0;
    const unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if (c == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;  // U+1680
    if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
    if (c != 0xE2) return 0;
    if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;  // U+2000..200A, 2028, 2029, 202F
    if (c1 == 0x81 && c2 == 0x9F) return 3;                                              // U+205F
    return 0;
}

bool boundary(std::string_view s, std::uint64_t at) noexcept {
    return at == s.size() || !utf::is_continuation(static_cast<unsigned char>(s[at]));
}

}  // namespace

Text snippet(std::string_view source, std::uint64_t start, std::uint64_t end, std::uint64_t max_source) {
    if (end > source.size() || start > end || !boundary(source, start) || !boundary(source, end)) return Text();
    std::string_view range = source.substr(start, end - start);
    // Comments out, white space folded, in one pass.
    Text out;
    out.reserve(range.size());
    bool pending_space = false;
    std::size_t i = 0;
    while (i < range.size()) {
        if (range[i] == '/' && i + 1 < range.size() && range[i + 1] == '*') {
            const std::size_t close = range.find("*/", i + 2);
            if (close == std::string_view::npos) break;
            i = close + 2;
            continue;
        }
        if (const std::size_t n = space_at(range, i)) {
            pending_space = !out.empty();
            i += n;
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        out.push_back(range[i]);
        ++i;
    }
    if (out.size() <= max_source) return out;  // never more characters than bytes
    return value::cut_text(out, max_source);
}

}  // namespace qivra_core::audit
