// Fuzz target: the JSON reader, plain and with cuts. Every text is read by json::parse (with the
// standard nesting allowance and with an unbounded one) and as a document, whole and under cuts
// drawn from the text's own keys; all must agree on acceptance and errors, a whole document must
// equal the plain parse, and a cut document must equal the plain parse with the uncut fields
// dropped. The reader's documented exceptions hold: a cut meets the nesting limit only in what it
// keeps, and checks skipped numbers for grammar, not range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "json/json_reader.hpp"
#include "same_json.hpp"
#include "value/document.hpp"
#include "value/output.hpp"
#include "value/value_text.hpp"

namespace {

using namespace qivra_core;
using qivra_fuzz::fail;
using reads::Read;

// A small deterministic generator (splitmix64) seeded from the input.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    bool one_in(unsigned n) { return next() % n == 0; }
};

// A cut over the shape of `v`: whole sometimes, else a field map of some of its keys (arrays pass
// their cut on to their items, so the cut of an array follows one of its items).
Read make_cut(const json::Value& v, Rng& rng, std::size_t depth) {
    if (depth >= reads::kMaxFieldNames || rng.one_in(6)) return Read::whole();
    Read cut = Read::fields();
    if (v.is_array() && !v.as_array().empty()) {
        const auto& items = v.as_array();
        return make_cut(items[rng.next() % items.size()], rng, depth);
    }
    if (v.is_object()) {
        for (const auto& e : v.as_object()) {
            if (rng.one_in(3)) continue;
            cut.field(e.key, make_cut(e.value, rng, depth + 1));
        }
    }
    if (rng.one_in(4)) cut.field("a", rng.one_in(2) ? Read::whole() : Read::fields());
    return cut;
}

// The plain parse with every field that the cut does not name dropped.
json::Value project(const json::Value& v, const Read& cut) {
    if (cut.is_whole()) return v;
    if (v.is_array()) {
        json::Value out = json::Value::array();
        for (const auto& item : v.as_array()) out.as_array().push_back(project(item, cut));
        return out;
    }
    if (v.is_object()) {
        json::Value out = json::Value::object();
        for (const auto& e : v.as_object())
            if (const Read* sub = cut.find(e.key)) out.as_object().insert(e.key, project(e.value, *sub));
        return out;
    }
    return v;
}

bool same_error(const json::ReadError& a, const json::ReadError& b) {
    return a.message == b.message && a.line == b.line && a.column == b.column;
}

bool nesting_error(const json::ReadError& e) { return e.message == "recursion limit exceeded"; }
bool range_error(const json::ReadError& e) { return e.message == "number out of range"; }

std::string show(const json::Value& v) { return std::string(json::compact(v)); }

// A document under `cut` against the unbounded plain parse `deep`.
void check_cut(std::string_view text, const std::expected<json::Value, json::ReadError>& deep, const Read& cut) {
    auto doc = document::Document::parse_cut(text, cut);
    if (!deep) {
        // Skipped numbers are checked for grammar only, so a number out of range may pass or give
        // way to a later error.
        if (range_error(deep.error())) return;
        // Other invalid text stays invalid under every cut; the cut may only meet the nesting limit first.
        if (doc) fail("a cut document accepted text the plain reader refuses", std::string(deep.error().display()));
        if (!same_error(doc.error(), deep.error()) && !nesting_error(doc.error()))
            fail("a cut document fails differently",
                 std::string(doc.error().display()) + " vs " + std::string(deep.error().display()));
        return;
    }
    if (!doc) {
        if (!nesting_error(doc.error())) fail("a cut document refused valid text", std::string(doc.error().display()));
        return;
    }
    auto got = value::to_json((*doc)->root);
    if (!got) fail("a cut document has no JSON value");
    const json::Value want = project(*deep, cut);
    if (!qivra_fuzz::same_json(*got, want))
        fail("a cut document differs from the projected plain parse",
             show(*got) + " vs " + show(want) + " under " + show(cut.to_json()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    json::ReadOptions unbounded;
    unbounded.nesting_allowance = size + 2;
    const auto deep = json::parse(text, unbounded);
    const auto plain = json::parse(text);
    if (plain) {
        if (!deep || !(*plain == *deep)) fail("the nesting allowance changed an accepted value");
    } else if (!nesting_error(plain.error()) && (deep || !same_error(plain.error(), deep.error()))) {
        fail("the nesting allowance changed an error", std::string(plain.error().display()));
    }

    // A whole document reads exactly what the plain reader reads.
    auto whole = document::Document::parse(text);
    if (whole.has_value() != plain.has_value()) fail("a whole document and the plain reader disagree on acceptance");
    if (!plain) {
        if (!same_error(whole.error(), plain.error()))
            fail("a whole document fails differently",
                 std::string(whole.error().display()) + " vs " + std::string(plain.error().display()));
    } else {
        auto got = value::to_json((*whole)->root);
        if (!got || !qivra_fuzz::same_json(*got, *plain)) fail("a whole document differs from the plain parse");
        // The writers of run-time values take any document.
        (void)value::stringify((*whole)->root, size % 2 == 0, 1u << 20);
    }

    // Cuts drawn from the text's keys (or fixed ones when the text is invalid).
    std::uint64_t seed = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211ull;
    Rng rng{seed};
    const json::Value shape = deep ? *deep : json::Value();
    for (int round = 0; round < 3; ++round) check_cut(text, deep, make_cut(shape, rng, 0));
    Read first = Read::fields();
    first.field("a", Read::whole());
    check_cut(text, deep, first);
    check_cut(text, deep, Read::fields());
    return 0;
}
