// Making source snippets.
#include "audit/snippet.hpp"

#include "base/utf.hpp"
#include "value/capture.hpp"

namespace qivra_core::audit {

namespace {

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
        if (const std::size_t n = utf::white_space_at(range, i)) {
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
