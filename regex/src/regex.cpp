// The compile pipeline behind Regex::compile: flags, parse, lookbehind reversal, optimize, emit.
#include <utility>
#include <vector>

#include "emit.hpp"
#include "optimizer.hpp"
#include "parse.hpp"
#include "program.hpp"

namespace qivra_regex {

// Program is complete only in this translation unit, so the special members that create, move or
// destroy the owned pointer are defined here and not in the face.
Regex::Regex(std::unique_ptr<const Program> program) noexcept : program_(std::move(program)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

// The braces initialise Program's base from the moved code; that temporary is then moved into the
// heap object the Regex owns, so the caller's `code` is left moved from.
Regex Program::adopt(insn::CompiledRegex&& code) {
    return Regex(std::make_unique<const Program>(Program{std::move(code)}));
}

namespace {

// The passes after decoding, under `poll` (whose hook may be empty).
std::expected<Regex, CompileError> compile_polled(std::span<const std::uint32_t> pattern, std::string_view flags,
                                                  interrupt::Poll& poll) {
    // With no hook the passes get a null poll and take their unpolled paths. The reference stays
    // usable for the `tripped` tests below either way.
    interrupt::Poll* const polled = poll.hook ? &poll : nullptr;
    auto parsed = parse::parse_pattern(pattern, flags::parse(flags), polled);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // Reversal rewrites the tree in place and must come before optimize and emit, which both read
    // the reversed order. Patterns without a lookbehind skip the walk.
    if (parsed->saw_lookbehind) ir::reverse_lookbehind_cats(parsed->root);
    optimizer::optimize(parsed->root, parsed->arena, parsed->flags, polled);
    // The call above hands back no error, so a stop inside it shows only in `tripped`; it is
    // tested before the tree goes on to emit, and again before the program is adopted.
    if (poll.tripped) return std::unexpected(CompileError{INTERRUPTED});
    insn::CompiledRegex program = emit::emit(parsed->root, parsed->flags, polled);
    if (poll.tripped) return std::unexpected(CompileError{INTERRUPTED});
    return Program::adopt(std::move(program));
}

// Decodes UTF-8 into `cps` (the text is assumed valid); with a hook, a piece at a time with the
// bytes passed counted on the poll. False when the poll stopped it.
bool decode(std::string_view pattern, std::vector<std::uint32_t>& cps, interrupt::Poll& poll) {
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    // A code point takes at least one byte, so the byte count bounds the result and the vector
    // never regrows.
    cps.reserve(pattern.size());
    for (std::size_t i = 0, polled = kPiece; i < pattern.size();) {
        // The test is `>=` because a multi-byte step can jump over the exact boundary.
        if (i >= polled) [[unlikely]] {
            polled = i + kPiece;
            if (poll.hook && poll.scanned(kPiece)) return false;
        }
        const auto b = static_cast<unsigned char>(pattern[i]);
        // The lead byte alone fixes the length. For C3 A9, len is 2, c starts as 3, and (3 << 6) |
        // 0x29 gives 0xE9. The bound in the inner loop keeps a sequence cut off at the end from
        // reading past the text.
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
        for (std::size_t k = 1; k < len && i + k < pattern.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(pattern[i + k]) & 0x3Fu);
        cps.push_back(c);
        i += len;
    }
    return true;
}

}  // namespace

std::expected<Regex, CompileError> compile_code_points(std::span<const std::uint32_t> pattern, std::string_view flags,
                                                       interrupt::Callback hook) {
    interrupt::Poll poll{std::move(hook)};
    return compile_polled(pattern, flags, poll);
}

std::expected<Regex, CompileError> Regex::compile(std::string_view pattern, std::string_view flags,
                                                  InterruptCallback interrupt) {
    // One poll serves decoding and the later passes, so its count and its `tripped` state carry
    // over from one to the next.
    interrupt::Poll poll{std::move(interrupt)};
    std::vector<std::uint32_t> cps;
    if (!decode(pattern, cps, poll)) return std::unexpected(CompileError{INTERRUPTED});
    return compile_polled(cps, flags, poll);
}

}  // namespace qivra_regex
