// The engine's outer interface: compiling a pattern and its flags text into an immutable Regex,
// and the Match a search reports (byte ranges into the searched text).
//
//     auto re = api::Regex::compile("(\\w+)@(\\w+)", "i");       // or from_unicode(code points, flags)
//     classicalbacktrack::BacktrackExecutor ex(*re, text);
//     exec::Matches it(ex, 0);
//     while (auto m = it.next()) { if (!*m) break; ... (*m)->range ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flags.hpp"
#include "interrupt.hpp"
#include "insn.hpp"
#include "parse.hpp"

namespace qivra_regex::api {

// A byte range into the searched text, on character boundaries; start <= end.
struct Range {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
};

struct Match {
    std::vector<std::optional<Range>> captures;  // group 1 first; none for a group that took no part
    // The program's names (empty when no group has one, else one per group); shared, not copied.
    std::shared_ptr<const std::vector<std::string>> group_names;
    Range range;
};

// i, m, s, u, v set their flags; every other character is ignored.
Flags parse_flags(std::string_view letters);

// "Error { text: \"...\" }": the text of a fixed pattern's failure in a fatal message.
std::string debug_text(const parse::Error& e);

// A compiled pattern. Immutable: any number of threads may search it at once.
class Regex {
public:
    // Compiles code points (values above 0x10FFFF read as U+FFFD) under a flags text. The only
    // failure is the parser's, or with a hook parse::INTERRUPTED: the hook is asked once per 1024
    // units of work (a term parsed, a node visited by an optimizer pass or by the emitter), and
    // its stop ends the compile.
    static std::expected<Regex, parse::Error> from_unicode(std::span<const std::uint32_t> pattern,
                                                           std::string_view flags, interrupt::Callback hook = {});
    // Compiles UTF-8 pattern text; without flags every flag is false.
    static std::expected<Regex, parse::Error> compile(std::string_view pattern, std::string_view flags = {},
                                                      interrupt::Callback hook = {});

    const insn::CompiledRegex& program() const { return prog_; }
    const Flags& flags() const { return prog_.flags; }
    std::uint32_t group_count() const { return prog_.groups; }

private:
    explicit Regex(insn::CompiledRegex&& p) : prog_(std::move(p)) {}
    insn::CompiledRegex prog_;
};

}  // namespace qivra_regex::api
