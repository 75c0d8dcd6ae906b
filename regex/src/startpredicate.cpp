// Deriving the start predicate from the optimized IR and lowering it to the stored form.
//
// The walks recurse only through nesting the parser bounds (groups, loops); the right-nested chain
// of an alternation, which has no bound, is followed by a loop.
#include "startpredicate.hpp"

#include <algorithm>

namespace qivra_regex::startpredicate {

using namespace ir;
using APred = AbstractStartPredicate;
using OptPred = std::optional<APred>;

namespace {

// The lead byte of c in UTF-8, by encoded length: 0xE9 gives 0xC0 + 3 = 0xC3, and 0x20AC gives
// 0xE0 + 2 = 0xE2.
std::uint8_t first_byte(std::uint32_t c) {
    if (c < 0x80) return static_cast<std::uint8_t>(c);
    if (c < 0x800) return static_cast<std::uint8_t>(0xC0 + (c >> 6));
    if (c < 0x10000) return static_cast<std::uint8_t>(0xE0 + (c >> 12));
    return static_cast<std::uint8_t>(0xF0 + ((c >> 18) & 7));
}

APred arbitrary() { return {}; }

APred set_of(const bytesearch::ByteBitmap& bm) {
    APred p;
    p.kind = APred::Kind::Set;
    p.set = bm;
    return p;
}

// Three forms mean "no prediction": nothing, Arbitrary and an empty Sequence. Past this test a
// Sequence has at least one byte, which unite and choose rely on when they read element 0. An
// empty Set is not caught here.
bool is_arbitrary(const OptPred& p) {
    return !p || p->kind == APred::Kind::Arbitrary || (p->kind == APred::Kind::Sequence && p->sequence.empty());
}

// The union for an alternation.
APred unite(const OptPred& a, const OptPred& b) {
    // An alternative with no prediction could start with any byte, so it spoils the whole union.
    if (is_arbitrary(a) || is_arbitrary(b)) return arbitrary();
    if (a->kind == APred::Kind::Set && b->kind == APred::Kind::Set) {
        APred r = *a;
        r.set.add_all(b->set);
        return r;
    }
    // A Set speaks only of the first byte, so the sequence gives up the rest: {a, b} with "cat"
    // becomes {a, b, c}.
    if (a->kind == APred::Kind::Set || b->kind == APred::Kind::Set) {
        const APred& set = a->kind == APred::Kind::Set ? *a : *b;
        const APred& seq = a->kind == APred::Kind::Set ? *b : *a;
        APred r = set;
        r.set.set(seq.sequence[0]);
        return r;
    }
    const auto& x = a->sequence;
    const auto& y = b->sequence;
    if (x[0] != y[0]) {
        bytesearch::ByteBitmap bm;
        bm.set(x[0]);
        bm.set(y[0]);
        return set_of(bm);
    }
    // The first bytes are equal here, so the common prefix is never empty: "car" and "cat" keep
    // "ca".
    const std::size_t n = std::min(x.size(), y.size());
    std::size_t k = 0;
    while (k < n && x[k] == y[k]) ++k;
    APred r;
    r.kind = APred::Kind::Sequence;
    r.sequence.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(k));
    return r;
}

// Works bottom up. Nothing means the node consumes no text and its successor decides; Arbitrary
// means it may consume but no useful byte is known. Mixing up the two would let Cat look past a
// node that can take the first byte.
OptPred derive(const Node& node) {
    switch (node.kind()) {
    case Kind::ByteSequence: {
        APred p;
        p.kind = APred::Kind::Sequence;
        p.sequence = node.as<ByteSequence>().bytes;
        return p;
    }
    case Kind::ByteSet: {
        bytesearch::ByteBitmap bm;
        const auto& bs = node.as<ByteSet>();
        for (unsigned i = 0; i < bs.size; ++i) bm.set(bs.bytes[i]);
        return set_of(bm);
    }
    // Characters sharing a lead byte fall together, as U+00E8 and U+00E9 both do on 0xC3. The set
    // may therefore admit too much, but it must not miss a byte.
    case Kind::CharSet: {
        bytesearch::ByteBitmap bm;
        const auto& cs = node.as<CharSet>();
        for (unsigned i = 0; i < cs.size; ++i) bm.set(first_byte(cs.chars[i]));
        return set_of(bm);
    }
    // The inversion is done on code points, before they become bytes. Inverting the bitmap would
    // drop 0xC3 for a class that excludes only U+00E9, though U+00E8 still begins with it.
    case Kind::Bracket: {
        const auto& bc = node.as<Bracket>().contents;
        return set_of(cps_to_first_byte_bitmap(bc.invert ? bc.cps.inverted() : bc.cps));
    }
    // The first child with an answer decides, and Arbitrary counts as an answer. In `a*b` the loop
    // stops the search, since a match may begin with either letter.
    case Kind::Cat:
        for (const Node& c : node.as<Cat>().nodes)
            if (OptPred r = derive(c)) return r;
        return std::nullopt;
    // For `a|b|c`, nested as a, (b, c), acc goes from "a" to {a, b}, and the last right side makes
    // it {a, b, c}. Only the left sides and that last right side recurse.
    case Kind::Alt: {
        const Node* cur = &node;
        OptPred acc = derive(*cur->as<Alt>().left);
        for (;;) {
            if (is_arbitrary(acc)) return arbitrary();
            const Node& right = *cur->as<Alt>().right;
            if (!right.is<Alt>()) return unite(acc, derive(right));
            cur = &right;
            acc = unite(acc, derive(*cur->as<Alt>().left));
        }
    }
    case Kind::CaptureGroup: return derive(*node.as<CaptureGroup>().contents);
    // The assertion's own condition is ignored, which can only widen the prediction: `(?=a)b`
    // yields "b".
    case Kind::LookaroundAssertion: return std::nullopt;
    // A loop that may run zero times can be skipped, so its body says nothing certain about the
    // first byte. With a minimum of one or more, the first iteration opens the match.
    case Kind::Loop:
        if (node.as<Loop>().quant.min == 0) return arbitrary();
        return derive(*node.as<Loop>().loopee);
    case Kind::Loop1CharBody:
        if (node.as<Loop1CharBody>().quant.min == 0) return arbitrary();
        return derive(*node.as<Loop1CharBody>().loopee);
    default: return arbitrary();
    }
}

}  // namespace

bool is_start_anchored(const Node& root) {
    // Alternatives still to be checked; all of them must be anchored.
    std::vector<const Node*> todo{&root};
    while (!todo.empty()) {
        const Node* n = todo.back();
        todo.pop_back();
        for (;;) {
            if (n->is<Cat>()) {
                const auto& nodes = n->as<Cat>().nodes;
                // An empty concatenation matches at any position.
                if (nodes.empty()) return false;
                n = &nodes.front();
            } else if (n->is<CaptureGroup>()) {
                n = n->as<CaptureGroup>().contents;
            } else if (n->is<Alt>()) {
                todo.push_back(n->as<Alt>().right);
                n = n->as<Alt>().left;
            } else if (n->is<Anchor>()) {
                const auto& a = n->as<Anchor>();
                // A multiline anchor also matches after a line break, so it does not pin the match
                // to the start of the text.
                if (a.anchor_type != AnchorType::StartOfLine || a.multiline) return false;
                break;
            } else {
                return false;
            }
        }
    }
    return true;
}

OptPred compute_start_predicate(const Node& node) { return derive(node); }

// Each interval, inclusive at both ends, is clipped to the four UTF-8 length classes, and each
// clipped part maps to a contiguous run of lead bytes. U+0070 to U+00FF sets 0x70-0x7F and
// 0xC2-0xC3.
bytesearch::ByteBitmap cps_to_first_byte_bitmap(const codepointset::CodePointSet& set) {
    bytesearch::ByteBitmap bm;
    for (const auto& iv : set.intervals()) {
        const std::uint32_t b = iv.first, c = iv.last;
        if (b <= 0x7F) bm.set_range(b, std::min<std::uint32_t>(c, 0x7F));
        if (std::max<std::uint32_t>(b, 0x80) <= std::min<std::uint32_t>(c, 0x7FF))
            bm.set_range(0xC0 + (std::max<std::uint32_t>(b, 0x80) >> 6),
                         0xC0 + (std::min<std::uint32_t>(c, 0x7FF) >> 6));
        if (std::max<std::uint32_t>(b, 0x800) <= std::min<std::uint32_t>(c, 0xFFFF))
            bm.set_range(0xE0 + (std::max<std::uint32_t>(b, 0x800) >> 12),
                         0xE0 + (std::min<std::uint32_t>(c, 0xFFFF) >> 12));
        if (std::max<std::uint32_t>(b, 0x10000) <= c)
            bm.set_range(0xF0 + ((std::max<std::uint32_t>(b, 0x10000) >> 18) & 7), 0xF0 + ((c >> 18) & 7));
    }
    return bm;
}

// Anchoring is tried first because it limits the search more than any byte test. Whatever cannot
// be narrowed stays Arbitrary, for which find_candidate returns every position it is given.
StartPredicate choose(const Node& root, const flags::Flags& flags) {
    StartPredicate sp;
    if (!flags.multiline && is_start_anchored(root)) {
        sp.kind = StartPredicate::Kind::StartAnchored;
        return sp;
    }
    const OptPred p = compute_start_predicate(root);
    if (is_arbitrary(p)) return sp;
    if (p->kind == APred::Kind::Sequence) {
        // A single byte takes the same form as a one-member set, leaving the finder for longer
        // strings.
        if (p->sequence.size() == 1) {
            sp.kind = StartPredicate::Kind::Byte1;
            sp.bytes[0] = p->sequence[0];
        } else {
            sp.kind = StartPredicate::Kind::ByteString;
            sp.finder = bytesearch::ByteFinder(p->sequence);
        }
        return sp;
    }
    const unsigned n = p->set.count();
    // An empty set gives no byte to search for, so the predicate stays Arbitrary.
    if (n == 0) return sp;
    // `bytes` has three slots, so four or more members need the bitmap.
    if (n >= 4) {
        sp.kind = StartPredicate::Kind::ByteBitmap;
        sp.bitmap = p->set;
        return sp;
    }
    const auto m = p->set.members();
    std::copy(m.begin(), m.end(), sp.bytes.begin());
    sp.kind = n == 1 ? StartPredicate::Kind::Byte1 : n == 2 ? StartPredicate::Kind::Byte2 : StartPredicate::Kind::Byte3;
    return sp;
}

std::string StartPredicate::debug() const {
    auto list = [](const auto& bytes) {
        std::string s;
        for (std::size_t i = 0; i < bytes.size(); ++i) s += (i ? ", " : "") + std::to_string(bytes[i]);
        return s;
    };
    switch (kind) {
    case Kind::Arbitrary: return "Arbitrary";
    case Kind::Byte1: return "Byte1(" + std::to_string(bytes[0]) + ")";
    case Kind::Byte2: return "Byte2(" + std::to_string(bytes[0]) + ", " + std::to_string(bytes[1]) + ")";
    case Kind::Byte3: return "Byte3(" + list(std::array<unsigned, 3>{bytes[0], bytes[1], bytes[2]}) + ")";
    case Kind::ByteString: return "ByteString(" + list(finder.needle()) + ")";
    case Kind::StartAnchored: return "StartAnchored";
    case Kind::ByteBitmap: {
        std::string s = "ByteBitmap(";
        bool first = true;
        // The counter is wider than a byte so that it can reach 256 and end the loop.
        for (unsigned b = 0; b < 256;) {
            if (!bitmap.contains(static_cast<std::uint8_t>(b))) {
                ++b;
                continue;
            }
            // Extends e to the last byte of the run. Members 48 to 57 and 95 print as
            // "ByteBitmap(48-57 95)".
            unsigned e = b;
            while (e + 1 < 256 && bitmap.contains(static_cast<std::uint8_t>(e + 1))) ++e;
            if (!first) s += ' ';
            s += std::to_string(b);
            if (e > b) {
                s += '-';
                s += std::to_string(e);
            }
            first = false;
            b = e + 1;
        }
        return s + ")";
    }
    }
    return "";
}

}  // namespace qivra_regex::startpredicate
