// The pattern parser's entry: pattern code points and flags in, IR tree or error message out.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "flags.hpp"
#include "interrupt.hpp"
#include "ir.hpp"
#include "qivra_regex/regex.hpp"

namespace qivra_regex::parse {

// The one failure of a compile: the message, exactly one of the parser's texts (no position).
using Error = CompileError;

struct ParsedPattern {
    ir::Arena arena;              // holds every node below the root
    ir::Node root;                // always Cat[body, Goal]
    flags::Flags flags;           // as given
    bool saw_lookbehind = false;  // when set, run ir::reverse_lookbehind_cats before optimizing
};

// Parses a pattern given as code points (values above 0x10FFFF read as U+FFFD). Never throws or
// aborts on any input; nesting is bounded (256 levels), so the recursion stays within ~1 MiB.
// With a poll, each term read is a step of it; once it stops, the parse fails with INTERRUPTED.
std::expected<ParsedPattern, Error> parse_pattern(std::span<const std::uint32_t> pattern, flags::Flags flags,
                                                  interrupt::Poll* poll = nullptr);

// No node: Empty; one: that node; more: Cat. Children are made in `arena`.
ir::Node make_cat(ir::Arena& arena, std::vector<ir::Node>&& nodes);
// Right-nested Alt of the nodes, first alternative first; no node: Empty.
ir::Node make_alt(ir::Arena& arena, std::vector<ir::Node>&& nodes);

}  // namespace qivra_regex::parse
