// Fuzz target: the regular-expression engine. An input is a flags byte (its low five bits: i, m,
// s, u, v) and then the pattern as loosely decoded UTF-8 (any code point, also beyond U+10FFFF).
// The pattern is parsed; a tree it gives is walked (dumped), reversed where it has lookbehinds,
// copied and freed. Compiling and matching come in here once the matcher exists: a subject can
// follow the pattern after a NUL byte (`parts.second`).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "ir.hpp"
#include "ir_dump.hpp"
#include "parse.hpp"

namespace {

using namespace qivra_regex;

api::Flags flags_of(std::uint8_t bits) {
    api::Flags f;
    f.icase = bits & 1;
    f.multiline = bits & 2;
    f.dot_all = bits & 4;
    f.unicode = bits & 8;
    f.unicode_sets = bits & 16;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const api::Flags flags = flags_of(data[0]);
    const qivra_fuzz::Halves parts = qivra_fuzz::split(data + 1, size - 1);
    const std::vector<std::uint32_t> pattern = regex_test::code_points(parts.first);

    auto parsed = parse::parse_pattern(pattern, flags);
    if (!parsed) {
        if (parsed.error().text.empty()) qivra_fuzz::fail("a refused pattern has no message");
        return 0;
    }
    if (!parsed->root.is<ir::Cat>()) qivra_fuzz::fail("a parsed pattern's root is not a sequence");
    if (parsed->saw_lookbehind) ir::reverse_lookbehind_cats(parsed->root);
    (void)regex_test::dump(parsed->root);
    auto copy = parsed->root.try_duplicate();
    if (copy && regex_test::dump(*copy) != regex_test::dump(parsed->root)) qivra_fuzz::fail("a copied tree differs");
    return 0;
}
