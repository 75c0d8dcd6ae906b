// Test support: the text form of IR trees and UTF-8 patterns.
#include "ir_dump.hpp"

#include <cstdio>

namespace regex_test {

using namespace qivra_regex;

// The lead byte gives the length and the first bits, and each following byte adds six more. E2 84
// AA has length 3 and starts with 2, then becomes 0x84 and at last 0x212A. Nothing is validated,
// so malformed input yields some number instead of an error.
std::vector<std::uint32_t> code_points(std::string_view utf8) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // The bound on the index matters for a sequence cut off at the end: a lone C3 gives 3, and
        // the step by the full length then moves past the end and stops the outer loop.
        for (int k = 1; k < len && i + k < utf8.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

// Letters outside the five are ignored and repeats change nothing. Setting both u and v is passed
// on as it is, since judging the combination is left to the parser.
flags::Flags flags_of(std::string_view letters) {
    flags::Flags f;
    for (char c : letters) {
        if (c == 'i') f.icase = true;
        if (c == 'm') f.multiline = true;
        if (c == 's') f.dot_all = true;
        if (c == 'u') f.unicode = true;
        if (c == 'v') f.unicode_sets = true;
    }
    return f;
}

namespace {

// A space falls outside the printable range used here and comes out as U+0020, so it can't be
// confused with the separators of the dump. Four digits are a minimum: 0xE9 gives U+00E9 and
// 0x1F600 gives U+1F600.
void put_cp(std::string& out, std::uint32_t c) {
    if (c >= 0x21 && c <= 0x7E) {
        out.push_back(static_cast<char>(c));
    } else {
        // The longest text is "U+", eight hex digits and the terminator, 11 bytes in all.
        char buf[16];
        std::snprintf(buf, sizeof buf, "U+%04X", c);
        out += buf;
    }
}

// Declared ahead because put_box and put call each other for as long as the tree has children.
void put(std::string& out, const ir::Node& n, int depth);

// An empty box is written out instead of being dereferenced. The depth is passed on unchanged, so
// the caller has to add the level.
void put_box(std::string& out, const ir::NodeBox& b, int depth) {
    if (b) put(out, *b, depth);
    else out += "null";
}

// A missing maximum leaves the place after the comma empty: two or more, lazily, is "{2,}?".
void put_quant(std::string& out, const ir::Quantifier& q) {
    out += "{" + std::to_string(q.min) + ",";
    if (q.max) out += std::to_string(*q.max);
    out += "}";
    if (!q.greedy) out += "?";
}

// Writes its own leading comma, so callers add none and an empty range leaves no trace. The end is
// exclusive: a range that holds only group 0 prints as ",g0..1".
void put_groups(std::string& out, const ir::GroupRange& g) {
    if (!g.empty()) out += ",g" + std::to_string(g.start) + ".." + std::to_string(g.end);
}

void put(std::string& out, const ir::Node& n, int depth) {
    // Bounds the recursion, which long alternations would otherwise drive one level deeper per
    // alternative. Two trees that differ only below this depth therefore have the same dump, and
    // comparing dumps can't tell them apart.
    if (depth > 300) {
        out += "...";
        return;
    }
    switch (n.kind()) {
        case ir::Kind::Empty: out += "Empty"; break;
        case ir::Kind::Goal: out += "Goal"; break;
        case ir::Kind::Char: put_cp(out, n.as<ir::Char>().c); break;
        case ir::Kind::ByteSequence: {
            out += "Bytes[";
            for (auto b : n.as<ir::ByteSequence>().bytes) out += std::to_string(b) + " ";
            out += "]";
            break;
        }
        // Only the size is written, so sets of equal size but different bytes look alike.
        case ir::Kind::ByteSet: out += "ByteSet(" + std::to_string(n.as<ir::ByteSet>().size) + ")"; break;
        case ir::Kind::CharSet: {
            const auto& s = n.as<ir::CharSet>();
            out += "CharSet(";
            // Only the first `size` entries are read; the rest of the array is not part of the
            // set.
            for (std::uint8_t i = 0; i < s.size; ++i) {
                if (i) out += ",";
                put_cp(out, s.chars[i]);
            }
            out += ")";
            break;
        }
        case ir::Kind::Cat: {
            out += "Cat[";
            bool first = true;
            for (const auto& c : n.as<ir::Cat>().nodes) {
                if (!first) out += ", ";
                first = false;
                put(out, c, depth + 1);
            }
            out += "]";
            break;
        }
        // An Alt has exactly two sides, so three alternatives print as a nest, Alt(a, Alt(b, c)).
        case ir::Kind::Alt:
            out += "Alt(";
            put_box(out, n.as<ir::Alt>().left, depth + 1);
            out += ", ";
            put_box(out, n.as<ir::Alt>().right, depth + 1);
            out += ")";
            break;
        case ir::Kind::MatchAny: out += "Any"; break;
        case ir::Kind::MatchAnyExceptLineTerminator: out += "Dot"; break;
        case ir::Kind::Anchor: {
            const auto& a = n.as<ir::Anchor>();
            out += a.anchor_type == ir::AnchorType::StartOfLine ? "^" : "$";
            if (a.multiline) out += "m";
            break;
        }
        case ir::Kind::WordBoundary: {
            const auto& w = n.as<ir::WordBoundary>();
            out += w.invert ? "\\B" : "\\b";
            if (w.unicode_icase) out += "i";
            break;
        }
        case ir::Kind::CaptureGroup: {
            const auto& g = n.as<ir::CaptureGroup>();
            out += "Group(";
            put_box(out, g.contents, depth + 1);
            // The group number printed here counts from 0, while BackRef prints the numbers it
            // holds, which count from 1: a reference to Group(x,0,a) appears as BackRef[1].
            out += "," + std::to_string(g.group);
            if (g.name) out += "," + *g.name;
            out += ")";
            break;
        }
        case ir::Kind::BackRef: {
            const auto& b = n.as<ir::BackRef>();
            out += "BackRef[";
            const auto& groups = *b.groups;
            for (std::size_t i = 0; i < groups.size(); ++i) out += (i ? "," : "") + std::to_string(groups[i]);
            out += "]";
            if (b.icase) out += "i";
            break;
        }
        case ir::Kind::Bracket: {
            const auto& b = n.as<ir::Bracket>().contents;
            // The set is printed as stored and inversion is a separate mark in front, so [^b-d]
            // with its set kept as written reads ^{b-d}, not as the complement.
            if (b.invert) out += "^";
            out += dump_set(b.cps);
            break;
        }
        case ir::Kind::AlternativeStrings: {
            const auto& s = n.as<ir::AlternativeStrings>();
            const ir::StringList& list = *s.strings;
            out += "Strings[";
            // Up to 16 strings are listed; larger lists, such as those of emoji properties, are
            // cut to a count to keep expectations readable. The characters of one string are
            // joined without a separator.
            if (list.size() > 16) {
                out += std::to_string(list.size()) + " strings";
            } else {
                for (std::size_t i = 0; i < list.size(); ++i) {
                    if (i) out += ",";
                    for (auto c : list[i]) put_cp(out, c);
                }
            }
            out += "]";
            if (s.icase) out += "i";
            break;
        }
        case ir::Kind::LookaroundAssertion: {
            const auto& l = n.as<ir::LookaroundAssertion>();
            out += l.negate ? "Neg" : "";
            out += l.backwards ? "Lookbehind(" : "Lookahead(";
            put_box(out, l.contents, depth + 1);
            put_groups(out, l.groups);
            out += ")";
            break;
        }
        case ir::Kind::Loop: {
            const auto& l = n.as<ir::Loop>();
            out += "Loop(";
            put_box(out, l.loopee, depth + 1);
            out += ",";
            put_quant(out, l.quant);
            put_groups(out, l.enclosed_groups);
            out += ")";
            break;
        }
        // Has the same layout as Loop under another name, so that a test can tell which of the two
        // forms it was given; no group range is written.
        case ir::Kind::Loop1CharBody: {
            const auto& l = n.as<ir::Loop1CharBody>();
            out += "Loop1(";
            put_box(out, l.loopee, depth + 1);
            out += ",";
            put_quant(out, l.quant);
            out += ")";
            break;
        }
    }
}

}  // namespace

// Exactly 16 intervals are still listed. Both ends of an interval are inclusive, so one whose ends
// are equal is written as a single character.
std::string dump_set(const codepointset::CodePointSet& set) {
    if (set.interval_count() > 16) return "{" + std::to_string(set.interval_count()) + " intervals}";
    std::string out = "{";
    bool first = true;
    for (const auto& iv : set.intervals()) {
        if (!first) out += ",";
        first = false;
        put_cp(out, iv.first);
        if (iv.last != iv.first) {
            out += "-";
            put_cp(out, iv.last);
        }
    }
    return out + "}";
}

std::string dump(const ir::Node& node) {
    std::string out;
    put(out, node, 0);
    return out;
}

// A function and a namespace share the name `parse` here. Before `::` the lookup ignores
// functions, so `parse::parse_pattern` still reaches the parser's namespace.
std::expected<parse::ParsedPattern, parse::Error> parse(std::string_view pattern, std::string_view flags) {
    const std::vector<std::uint32_t> cps = code_points(pattern);
    return parse::parse_pattern(cps, flags_of(flags));
}

// Failure becomes text too, so one string comparison in a test covers both outcomes.
std::string parse_dump(std::string_view pattern, std::string_view flags) {
    auto r = parse(pattern, flags);
    if (!r) return "!" + r.error().text;
    const auto& root = r->root.as<ir::Cat>().nodes;
    // A root of another shape is dumped whole, which shows the mistake in the test output. The
    // size is tested first, so the second node is read only if it exists.
    if (root.size() != 2 || !root[1].is<ir::Goal>()) return "bad root: " + dump(r->root);
    return dump(root[0]);
}

}  // namespace regex_test
