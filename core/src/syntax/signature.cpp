// Parsing of signature texts into parameters.
#include "syntax/signature.hpp"

#include <string_view>

#include "base/utf.hpp"

namespace qivra_core::signature {

namespace {

// The pattern of a single-letter type, or nullptr for a character that is no type letter ("m" is
// none: it creates no parameter).
const char* letter_pattern(char c) noexcept {
    switch (c) {
        case 'b': return "[bm]";
        case 'l': return "[lm]";
        case 'n': return "[nm]";
        case 'o': return "[om]";
        case 's': return "[sm]";
        case 'a': return "[asnblfom]";
        case 'f': return "f";
        case 'j': return "[asnblom]";
        case 'x': return "[asnblfom]";
        default: return nullptr;
    }
}

// The index of the bracket that closes the one opened just before `from`, counting nested pairs;
// npos when the text ends first. The brackets are ASCII, so bytes can be scanned directly.
std::size_t closing(std::string_view text, std::size_t from, char open, char close) noexcept {
    std::size_t depth = 1;
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == open) {
            ++depth;
        } else if (text[i] == close && --depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

// Error offsets count characters, not bytes.
std::uint64_t char_offset(std::string_view text, std::size_t byte) noexcept {
    return static_cast<std::uint64_t>(utf::char_position(text, byte));
}

}  // namespace

Result<Signature> Signature::parse(std::string_view text) {
    Signature sig;
    sig.text = Text(text);
    Vec<Param>& params = sig.params;

    // The first character (normally "<") is skipped whatever it is.
    std::size_t i = text.empty() ? 0 : 1;
    while (i < text.size() && utf::is_continuation(static_cast<unsigned char>(text[i]))) ++i;

    while (i < text.size()) {
        const char c = text[i];
        if (const char* pattern = letter_pattern(c)) {
            Param& p = params.emplace_back();
            p.type_text.assign(1, c);
            p.pattern = pattern;
            ++i;
            continue;
        }
        switch (c) {
            case '(': {
                const std::size_t close = closing(text, i + 1, '(', ')');
                const std::size_t end = close == std::string_view::npos ? text.size() : close;
                const std::string_view content = text.substr(i + 1, end - i - 1);
                if (content.find('<') != std::string_view::npos)
                    return std::unexpected(Error("S0402").with("value", content).with("offset", char_offset(text, i)));
                Param& p = params.emplace_back();
                p.type_text.reserve(content.size() + 2);
                p.type_text.append("(").append(content).append(")");
                p.pattern.reserve(content.size() + 3);
                p.pattern.append("[").append(content).append("m]");
                i = end == text.size() ? end : end + 1;
                break;
            }
            case '+':
            case '?':
                if (!params.empty()) params.back().pattern.push_back(c);
                ++i;
                break;
            case '-':
                if (!params.empty()) {
                    Param& p = params.back();
                    p.context = true;
                    p.context_pattern = p.pattern;
                    p.pattern.push_back('?');
                }
                ++i;
                break;
            case '<': {
                if (params.empty())
                    return std::unexpected(
                        Error("S0401").with("value", json::Value()).with("offset", char_offset(text, i)));
                Param& p = params.back();
                if (p.type_text != "a" && p.type_text != "f")
                    return std::unexpected(
                        Error("S0401").with("value", p.type_text).with("offset", char_offset(text, i)));
                const std::size_t close = closing(text, i + 1, '<', '>');
                const std::size_t end = close == std::string_view::npos ? text.size() : close;
                p.subtype = Text(text.substr(i + 1, end - i - 1));
                i = end == text.size() ? end : end + 1;
                break;
            }
            case ':':
                // The return type that follows is not interpreted.
                i = text.size();
                break;
            default:
                ++i;  // anything else, including bytes of non-ASCII characters, is skipped
                break;
        }
    }

    for (Param& p : params) {
        p.piece = piece(p.pattern);
        if (p.context_pattern) p.context_piece = piece(*p.context_pattern);
    }
    return sig;
}

}  // namespace qivra_core::signature
