// The instruction set of compiled patterns and the compiled program that holds it.
//
// An instruction is a 24-byte trivially copyable record: an opcode and its operands inline (up to
// 16 literal bytes, 4 code points, a 128-bit ASCII bitmap or two 64-bit loop bounds). Only general
// brackets and the group lists of multi-group back-references live out of line, reached by index.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "bytesearch.hpp"
#include "flags.hpp"
#include "ir.hpp"
#include "startpredicate.hpp"

namespace qivra_regex::insn {

enum class Op : std::uint8_t {
    Goal,
    Char,
    StartOfLine,
    EndOfLine,
    MatchAny,
    MatchAnyExceptLineTerminator,
    EnterLoop,
    LoopAgain,
    Loop1CharBody,
    Jump,
    Alt,
    BeginCaptureGroup,
    EndCaptureGroup,
    EndCaptureGroupSaving,
    ResetCaptureGroup,
    BackRef,
    Bracket,
    AsciiBracket,
    Lookahead,
    Lookbehind,
    WordBoundary,
    WordBoundaryUnicodeICase,
    CharSet,
    ByteSet2,
    ByteSet3,
    ByteSet4,
    ByteSeq1,
    ByteSeq2,
    ByteSeq3,
    ByteSeq4,
    ByteSeq5,
    ByteSeq6,
    ByteSeq7,
    ByteSeq8,
    ByteSeq9,
    ByteSeq10,
    ByteSeq11,
    ByteSeq12,
    ByteSeq13,
    ByteSeq14,
    ByteSeq15,
    ByteSeq16,
    JustFail,
};

inline constexpr std::uint64_t UNBOUNDED = UINT64_MAX;

// The operands of EnterLoop.
struct LoopFields {
    std::uint16_t loop_id;
    std::uint64_t min_iters;
    std::uint64_t max_iters;  // UNBOUNDED when the loop has no upper bound
    bool greedy;
    std::uint32_t exit;  // index after the loop's LoopAgain
};

// EndCaptureGroupSaving ends a group that a back-reference inside it reads: backtracking into the
// group must take its end away again, so the end it overwrites goes on the backtrack stack.
//
// One instruction. Operand placement by opcode:
//   flag: multiline (anchors), greedy (loops), icase (BackRef), negate (lookarounds), invert (\b)
//   a16: group (capture instructions), loop_id, start_group, backref group count
//   a32: code point (Char), begin/target/secondary/exit/continuation, BackRef group, bracket index
//   data: literal bytes, byte sets, code points, AsciiBitmap, loop bounds, end_group
struct Insn {
    Op op = Op::JustFail;
    bool flag = false;
    std::uint16_t a16 = 0;
    std::uint32_t a32 = 0;
    alignas(8) std::array<std::uint8_t, 16> data{};

    std::uint64_t u64(int i) const {
        std::uint64_t v;
        std::memcpy(&v, data.data() + 8 * i, 8);
        return v;
    }
    void set_u64(int i, std::uint64_t v) { std::memcpy(data.data() + 8 * i, &v, 8); }
    std::uint32_t cp(int i) const {
        std::uint32_t v;
        std::memcpy(&v, data.data() + 4 * i, 4);
        return v;
    }
    void set_cp(int i, std::uint32_t v) { std::memcpy(data.data() + 4 * i, &v, 4); }
    std::uint16_t end_group() const {
        std::uint16_t v;
        std::memcpy(&v, data.data(), 2);
        return v;
    }
    // Number of literal bytes of ByteSeq1..ByteSeq16, else 0.
    unsigned seq_len() const {
        const auto o = static_cast<unsigned>(op);
        const auto first = static_cast<unsigned>(Op::ByteSeq1);
        return o >= first && o <= first + 15 ? o - first + 1 : 0;
    }
    LoopFields loop_fields() const { return {a16, u64(0), u64(1), flag, a32}; }
};
static_assert(std::is_trivially_copyable_v<Insn> && sizeof(Insn) == 24);

// Constructors of the instructions the emitter and tests make.
Insn goal();
Insn just_fail();
Insn char_insn(std::uint32_t c);
Insn anchor(bool start, bool multiline);
Insn simple(Op op);
Insn enter_loop(const LoopFields& f);
Insn loop_again(std::uint32_t begin);
Insn loop1(std::uint64_t min, std::uint64_t max, bool greedy);
Insn jump(std::uint32_t target);
Insn alt(std::uint32_t secondary);
Insn group_insn(Op op, std::uint16_t group);
Insn backref(std::uint32_t group_or_list, std::uint16_t count, bool icase);
Insn bracket(std::uint32_t index);
Insn ascii_bracket(const bytesearch::AsciiBitmap& bm);
Insn lookaround(bool backwards, bool negate, std::uint16_t start_group, std::uint16_t end_group);
Insn word_boundary(bool unicode_icase, bool invert);
Insn char_set(const std::uint32_t* cps, unsigned n);   // 1..4 code points
Insn byte_set(const std::uint8_t* bytes, unsigned n);  // 2..4 bytes
Insn byte_seq(const std::uint8_t* bytes, unsigned n);  // 1..16 bytes

// The diagnostic text of an instruction: "ByteSeq2(97, 98)", "Alt(secondary: 3)", ...
std::string render(const Insn& insn);
const char* op_name(Op op);

// A compiled pattern; immutable once emitted.
struct CompiledRegex {
    std::vector<Insn> insns;  // execution starts at 0
    std::vector<types::BracketContents> brackets;
    // Zero-based group lists of back-references to a name several groups bear, ascending.
    std::vector<std::uint32_t> backref_groups;
    startpredicate::StartPredicate start_pred;
    std::uint32_t loops = 0;
    std::uint32_t groups = 0;
    // Empty when no group has a name, else one text per group ("" for an unnamed one).
    std::vector<std::string> group_names;
    flags::Flags flags;
    // Deepest nesting of lookarounds (0 when there are none): the executor sizes its stack pool.
    std::uint32_t lookaround_depth = 0;
};

}  // namespace qivra_regex::insn
