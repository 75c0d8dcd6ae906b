// Instruction constructors and their diagnostic rendering.
#include "insn.hpp"

#include <iterator>

namespace qivra_regex::insn {

namespace {

// Builds the fixed-size instruction records of a compiled pattern and turns them back into
// readable text. Each constructor starts from a record whose operands are all zero and fills in
// just the fields its opcode uses. The renderer switches on the opcode and reads those same fields
// back, so a change to where an operand is stored has to be made on both sides and in the
// accessors of the record. Several opcodes encode a count in their own value, which ties this code
// to the order of the opcode enumeration.
Insn make(Op op) {
    Insn i;
    i.op = op;
    return i;
}

// Indexed by the numeric value of the opcode, so the entries must stand in the order of Op.
const char* const NAMES[] = {
    "Goal",
    "Char",
    "StartOfLine",
    "EndOfLine",
    "MatchAny",
    "MatchAnyExceptLineTerminator",
    "EnterLoop",
    "LoopAgain",
    "Loop1CharBody",
    "Jump",
    "Alt",
    "BeginCaptureGroup",
    "EndCaptureGroup",
    "EndCaptureGroupSaving",
    "ResetCaptureGroup",
    "BackRef",
    "Bracket",
    "AsciiBracket",
    "Lookahead",
    "Lookbehind",
    "WordBoundary",
    "WordBoundaryUnicodeICase",
    "CharSet",
    "ByteSet2",
    "ByteSet3",
    "ByteSet4",
    "ByteSeq1",
    "ByteSeq2",
    "ByteSeq3",
    "ByteSeq4",
    "ByteSeq5",
    "ByteSeq6",
    "ByteSeq7",
    "ByteSeq8",
    "ByteSeq9",
    "ByteSeq10",
    "ByteSeq11",
    "ByteSeq12",
    "ByteSeq13",
    "ByteSeq14",
    "ByteSeq15",
    "ByteSeq16",
    "JustFail",
};
// JustFail is the last opcode, so its value plus one is the number of opcodes. This checks the
// count alone: two swapped names would still compile.
static_assert(std::size(NAMES) == static_cast<std::size_t>(Op::JustFail) + 1, "a name per opcode");

std::string b(bool v) { return v ? "true" : "false"; }
std::string u(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// The table is read without a range check, so op must be one of the enumerators.
const char* op_name(Op op) { return NAMES[static_cast<unsigned>(op)]; }

Insn goal() { return make(Op::Goal); }
Insn just_fail() { return make(Op::JustFail); }
Insn simple(Op op) { return make(op); }

Insn char_insn(std::uint32_t c) {
    Insn i = make(Op::Char);
    i.a32 = c;
    return i;
}

Insn anchor(bool start, bool multiline) {
    Insn i = make(start ? Op::StartOfLine : Op::EndOfLine);
    i.flag = multiline;
    return i;
}

// The two bounds fill all 16 data bytes, min_iters in the first eight and max_iters in the last
// eight; loop_fields() reads them back from the same slots.
Insn enter_loop(const LoopFields& f) {
    Insn i = make(Op::EnterLoop);
    i.a16 = f.loop_id;
    i.set_u64(0, f.min_iters);
    i.set_u64(1, f.max_iters);
    i.flag = f.greedy;
    i.a32 = f.exit;
    return i;
}

Insn loop_again(std::uint32_t begin) {
    Insn i = make(Op::LoopAgain);
    i.a32 = begin;
    return i;
}

// Uses the same data slots for the bounds as enter_loop, but a16 and a32 stay zero: there is no
// loop id and no exit index.
Insn loop1(std::uint64_t min, std::uint64_t max, bool greedy) {
    Insn i = make(Op::Loop1CharBody);
    i.set_u64(0, min);
    i.set_u64(1, max);
    i.flag = greedy;
    return i;
}

Insn jump(std::uint32_t target) {
    Insn i = make(Op::Jump);
    i.a32 = target;
    return i;
}

Insn alt(std::uint32_t secondary) {
    Insn i = make(Op::Alt);
    i.a32 = secondary;
    return i;
}

Insn group_insn(Op op, std::uint16_t group) {
    Insn i = make(op);
    i.a16 = group;
    return i;
}

// With a count of 1, a32 is the group itself; with a larger count it locates a list of that many
// groups held outside the instruction.
Insn backref(std::uint32_t group_or_list, std::uint16_t count, bool icase) {
    Insn i = make(Op::BackRef);
    i.a32 = group_or_list;
    i.a16 = count;
    i.flag = icase;
    return i;
}

Insn bracket(std::uint32_t index) {
    Insn i = make(Op::Bracket);
    i.a32 = index;
    return i;
}

// The bitmap is copied into the instruction, so no index into an outside table is needed.
Insn ascii_bracket(const bytesearch::AsciiBitmap& bm) {
    Insn i = make(Op::AsciiBracket);
    i.data = bm.bits;
    return i;
}

// a16 already holds start_group, so end_group goes into the first two data bytes, where
// end_group() looks for it. The continuation in a32 is left at zero here.
Insn lookaround(bool backwards, bool negate, std::uint16_t start_group, std::uint16_t end_group) {
    Insn i = make(backwards ? Op::Lookbehind : Op::Lookahead);
    i.flag = negate;
    i.a16 = start_group;
    std::memcpy(i.data.data(), &end_group, 2);
    return i;
}

Insn word_boundary(bool unicode_icase, bool invert) {
    Insn i = make(unicode_icase ? Op::WordBoundaryUnicodeICase : Op::WordBoundary);
    i.flag = invert;
    return i;
}

// The count is not stored, so unused slots repeat the first code point: {97, 98} becomes 97, 98,
// 97, 97. Left at zero, they would stand for code point 0. n must be at least 1, since cps[0] is
// the filler.
Insn char_set(const std::uint32_t* cps, unsigned n) {
    Insn i = make(Op::CharSet);
    for (unsigned k = 0; k < 4; ++k) i.set_cp(static_cast<int>(k), cps[k < n ? k : 0]);
    return i;
}

// The opcode carries the count: n = 3 gives ByteSet2 + 1, which is ByteSet3. This needs the three
// opcodes to be consecutive and n to be 2 to 4; n = 1 would land on CharSet.
Insn byte_set(const std::uint8_t* bytes, unsigned n) {
    Insn i = make(static_cast<Op>(static_cast<unsigned>(Op::ByteSet2) + n - 2));
    for (unsigned k = 0; k < n; ++k) i.data[k] = bytes[k];
    return i;
}

// Same scheme starting from ByteSeq1, and seq_len() is its inverse. n must be 1 to 16: 0 would
// select ByteSet4, and 17 would select JustFail and write past the data array.
Insn byte_seq(const std::uint8_t* bytes, unsigned n) {
    Insn i = make(static_cast<Op>(static_cast<unsigned>(Op::ByteSeq1) + n - 1));
    for (unsigned k = 0; k < n; ++k) i.data[k] = bytes[k];
    return i;
}

std::string render(const Insn& i) {
    std::string s = op_name(i.op);
    auto bytes = [&](unsigned n) {
        std::string r = "(";
        for (unsigned k = 0; k < n; ++k) r += (k ? ", " : "") + u(i.data[k]);
        return r + ")";
    };
    switch (i.op) {
    case Op::Goal:
    case Op::MatchAny:
    case Op::MatchAnyExceptLineTerminator:
    case Op::JustFail: return s;
    case Op::Char: return s + "(" + u(i.a32) + ")";
    case Op::StartOfLine:
    case Op::EndOfLine: return s + "(multiline: " + b(i.flag) + ")";
    case Op::EnterLoop:
        return s + "(" + u(i.a16) + ", " + u(i.u64(0)) + ", " + u(i.u64(1)) + ", " + b(i.flag) + ", " + u(i.a32) + ")";
    case Op::LoopAgain: return s + "(begin: " + u(i.a32) + ")";
    case Op::Loop1CharBody:
        return s + "(min_iters: " + u(i.u64(0)) + ", max_iters: " + u(i.u64(1)) + ", greedy: " + b(i.flag) + ")";
    case Op::Jump: return s + "(target: " + u(i.a32) + ")";
    case Op::Alt: return s + "(secondary: " + u(i.a32) + ")";
    case Op::BeginCaptureGroup:
    case Op::EndCaptureGroup:
    case Op::EndCaptureGroupSaving:
    case Op::ResetCaptureGroup: return s + "(" + u(i.a16) + ")";
    case Op::BackRef:
        // The count decides how a32 reads: above 1 it is a position in the group lists, otherwise
        // a group number.
        if (i.a16 > 1) return s + "(groups: list " + u(i.a32) + " of " + u(i.a16) + ", icase: " + b(i.flag) + ")";
        return s + "(group: " + u(i.a32) + ", icase: " + b(i.flag) + ")";
    case Op::Bracket: return s + "(" + u(i.a32) + ")";
    case Op::AsciiBracket: {
        bytesearch::AsciiBitmap bm;
        bm.bits = i.data;
        return s + "(" + bm.debug() + ")";
    }
    case Op::Lookahead:
    case Op::Lookbehind:
        return s + "(negate: " + b(i.flag) + ", start_group: " + u(i.a16) + ", end_group: " + u(i.end_group()) +
               ", continuation: " + u(i.a32) + ")";
    case Op::WordBoundary:
    case Op::WordBoundaryUnicodeICase: return s + "(invert: " + b(i.flag) + ")";
    case Op::CharSet: return s + "(" + u(i.cp(0)) + ", " + u(i.cp(1)) + ", " + u(i.cp(2)) + ", " + u(i.cp(3)) + ")";
    case Op::ByteSet2:
    case Op::ByteSet3:
    case Op::ByteSet4: {
        // Undoes the arithmetic of byte_set: ByteSet4 is two past ByteSet2, so n is 4.
        const unsigned n = static_cast<unsigned>(i.op) - static_cast<unsigned>(Op::ByteSet2) + 2;
        std::string r = "(ByteArraySet([";
        for (unsigned k = 0; k < n; ++k) r += (k ? ", " : "") + u(i.data[k]);
        return s + r + "]))";
    }
    // Only the ByteSeq opcodes reach this. A new opcode without its own case would also end up
    // here and print empty parentheses, because seq_len() is 0 for it.
    default: return s + bytes(i.seq_len());
    }
}

}  // namespace qivra_regex::insn
