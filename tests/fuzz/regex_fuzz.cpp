// Fuzz target: the regular-expression engine. An input is a flags byte (its low five bits: i, m,
// s, u, v) and then the pattern as loosely decoded UTF-8 (any code point, also beyond U+10FFFF).
// The pattern is parsed; a tree it gives is walked (dumped), reversed where it has lookbehinds,
// copied and freed. A pattern that parses is also compiled and searched for every match in the
// subject that may follow it after a NUL byte, through a hooked executor that stops the search
// after a bounded number of steps, so no input can run long.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "ir.hpp"
#include "ir_dump.hpp"
#include "parse.hpp"
#include "program.hpp"
#include "qivra_regex/regex.hpp"
#include "utf8.hpp"

namespace {

using namespace qivra_regex;

flags::Flags flags_of(std::uint8_t bits) {
    flags::Flags f;
    f.icase = bits & 1;
    f.multiline = bits & 2;
    f.dot_all = bits & 4;
    f.unicode = bits & 8;
    f.unicode_sets = bits & 16;
    return f;
}

// The subject as valid UTF-8: code points the loose decoding gives that no UTF-8 text holds
// (surrogates, values beyond U+10FFFF) become U+FFFD.
std::string subject_of(const std::vector<std::uint32_t>& cps) {
    std::string out;
    for (std::uint32_t c : cps) append_utf8(out, (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? 0xFFFD : c);
    return out;
}

// Compiles and runs every search of `pattern` over `text`; each match must lie in the text, on
// character boundaries, in order.
void search_all(const std::vector<std::uint32_t>& pattern, const flags::Flags& flags, const std::string& text) {
    std::string letters;
    if (flags.icase) letters += 'i';
    if (flags.multiline) letters += 'm';
    if (flags.dot_all) letters += 's';
    if (flags.unicode) letters += 'u';
    if (flags.unicode_sets) letters += 'v';
    auto compiled = compile_code_points(pattern, letters);
    if (!compiled) qivra_fuzz::fail("a pattern that parses does not compile");
    int calls = 0;
    Matches matches(*compiled, text, 0, [&] { return ++calls > 64; });
    std::size_t last_end = 0;
    for (int n = 0; n < 256; ++n) {
        auto next = matches.next();
        if (!next || !*next) return;
        const Range r = (*next)->range;
        if (r.start > r.end || r.end > text.size() || r.start < last_end) qivra_fuzz::fail("a match outside the text");
        for (std::size_t at : {r.start, r.end})
            if (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
                qivra_fuzz::fail("a match off a character boundary");
        last_end = r.end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const flags::Flags flags = flags_of(data[0]);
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
    auto copy = parsed->root.try_duplicate(parsed->arena);
    if (copy && regex_test::dump(*copy) != regex_test::dump(parsed->root)) qivra_fuzz::fail("a copied tree differs");
    search_all(pattern, flags, subject_of(regex_test::code_points(parts.second)));
    return 0;
}
