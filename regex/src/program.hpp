// The compiled program behind a Regex, and the library's own ways to make and read one: the face
// (qivra_regex/regex.hpp) keeps it opaque.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "insn.hpp"
#include "interrupt.hpp"
#include "qivra_regex/regex.hpp"

namespace qivra_regex {

struct Program : insn::CompiledRegex {
    // The program of a compiled pattern (not one moved from).
    static const Program& of(const Regex& regex) noexcept { return *regex.program_; }
    // A Regex that owns `code`.
    static Regex adopt(insn::CompiledRegex&& code);
};

// Compiles code points (values above 0x10FFFF read as U+FFFD) under a flags text, as
// Regex::compile does with UTF-8.
std::expected<Regex, CompileError> compile_code_points(std::span<const std::uint32_t> pattern, std::string_view flags,
                                                       interrupt::Callback hook = {});

}  // namespace qivra_regex
