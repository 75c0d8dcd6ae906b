// The emitter: the optimized IR and the compile flags in, the flat instruction program out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "flags.hpp"
#include "insn.hpp"
#include "interrupt.hpp"
#include "ir.hpp"

namespace qivra_regex::emit {

// Emits the program of an optimized tree, with its start predicate. Iterative: the depth of the
// tree costs heap, not stack. Cannot fail. With a poll, each node emitted is a step of it; once it
// stops, the program is left unfinished (the compile then gives it up).
insn::CompiledRegex emit(const ir::Node& root, const flags::Flags& flags, interrupt::Poll* poll = nullptr);

class Emitter {
public:
    explicit Emitter(const flags::Flags& flags, interrupt::Poll* poll = nullptr);
    // Appends the code for the node `root` and its whole subtree.
    void emit_node(const ir::Node& root);
    // Appends code matching the string (case variants when icase).
    void emit_code_point_sequence(std::span<const std::uint32_t> cps, bool icase);
    // Appends ByteSeq1..ByteSeq16 for exactly these 1 to 16 bytes.
    void emit_byte_sequence_insn(std::span<const std::uint8_t> bytes);
    insn::CompiledRegex finish();

private:
    std::uint32_t here() const { return static_cast<std::uint32_t>(re_.insns.size()); }
    void emit_bytes(std::span<const std::uint8_t> bytes);
    // Whether the poll stopped the emission, asked before the `pieces`-th instruction of a long
    // literal: every 4096th counts the bytes of the last 4096 on the poll.
    bool stopped_at(std::size_t pieces);

    insn::CompiledRegex re_;
    std::vector<std::string> names_;
    bool any_name_ = false;
    std::uint16_t next_loop_id_ = 0;
    bool backwards_ = false;
    interrupt::Poll* poll_;
    std::uint32_t depth_ = 0;  // lookarounds open at this point
    // Per group: open at this point of the emission; read by a back-reference inside itself.
    std::vector<std::uint8_t> open_, read_inside_;
    std::vector<std::uint16_t> open_stack_;  // the groups open at this point, innermost last
    // Where the group list of each named back-reference went in the program, by the list.
    std::unordered_map<const std::vector<std::uint32_t>*, std::uint32_t> group_lists_;
};

}  // namespace qivra_regex::emit
