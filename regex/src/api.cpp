// The compile pipeline: flags, parse, lookbehind reversal, optimize, emit.
#include "api.hpp"

#include "emit.hpp"
#include "optimizer.hpp"

namespace qivra_regex::api {

// Turns pattern text and flag letters into a finished program. UTF-8 input is decoded to code
// points and handed to from_unicode, where each stage works on the tree the stage before it left.
// One Poll on that function's stack is lent to parser, optimizer and emitter, so their work counts
// towards the same hook.
Flags parse_flags(std::string_view letters) {
    Flags f;
    for (char c : letters) {
        f.icase |= c == 'i';
        f.multiline |= c == 'm';
        f.dot_all |= c == 's';
        f.unicode |= c == 'u';
        f.unicode_sets |= c == 'v';
    }
    return f;
}

std::string debug_text(const parse::Error& e) { return "Error { text: \"" + e.text + "\" }"; }

std::expected<Regex, parse::Error> Regex::from_unicode(std::span<const std::uint32_t> pattern, std::string_view flags,
                                                      interrupt::Callback hook) {
    interrupt::Poll poll{std::move(hook)};
    // Without a hook the stages get a null pointer and have nothing to ask.
    interrupt::Poll* const polled = poll.hook ? &poll : nullptr;
    auto parsed = parse::parse_pattern(pattern, parse_flags(flags), polled);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (parsed->saw_lookbehind) ir::reverse_lookbehind_cats(parsed->root);
    optimizer::optimize(parsed->root, parsed->arena, parsed->flags, polled);
    // The optimizer returns no status, so a stop shows only in the poll; checked here, a
    // half-optimized tree never reaches the emitter.
    if (poll.tripped) return std::unexpected(parse::Error{parse::INTERRUPTED});
    insn::CompiledRegex program = emit::emit(parsed->root, parsed->flags, polled);
    if (poll.tripped) return std::unexpected(parse::Error{parse::INTERRUPTED});
    return Regex(std::move(program));
}

std::expected<Regex, parse::Error> Regex::compile(std::string_view s, std::string_view flags, interrupt::Callback hook) {
    // Decode UTF-8 into a small buffer; the text is assumed valid.
    std::vector<std::uint32_t> cps;
    // Each code point takes at least one byte, so the byte count is enough room.
    cps.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
        // C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9; the bound on i + k keeps a cut-off
        // last sequence from reading past the text.
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        cps.push_back(c);
        i += len;
    }
    return from_unicode(cps, flags, std::move(hook));
}

}  // namespace qivra_regex::api
