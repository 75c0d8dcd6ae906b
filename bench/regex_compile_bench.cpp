// Cost of the regex front end: parsing typical patterns (ns per pattern code point), property name
// lookup, the case mappings, the case closure of \w, and the duplicate-name check over a row of
// 65,535 named alternatives. Each figure is the best of several passes.
//
//     regex_compile_bench [passes]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codepointset.hpp"
#include "flags.hpp"
#include "parse.hpp"
#include "unicode.hpp"

namespace {

using namespace qivra_regex;
using Clock = std::chrono::steady_clock;

// Expects well-formed UTF-8: the lead byte alone sets the length, and continuation bytes are
// masked without being checked. For é (C3 A9) the length is 2, C3 & 1F gives 3, and (3 << 6) |
// 0x29 gives 0xE9. The test of i + k keeps a sequence cut short at the end of the text from being
// read past it.
std::vector<std::uint32_t> code_points(std::string_view s) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

struct Pattern {
    const char* text;
    const char* flags;
};

// Patterns of the kind expressions and pictures use.
const Pattern PATTERNS[] = {
    {"^[A-Z]{2}\\d{4}$", ""},
    {"\\d+", ""},
    {"^\\s+|\\s+$", "g"},
    {"[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}", "i"},
    {"^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(\\.\\d+)?(Z|[+-]\\d{2}:\\d{2})$", ""},
    {"(?<year>\\d{4})-(?<month>\\d{2})-(?<day>\\d{2})", "u"},
    {"https?://[^\\s/$.?#].[^\\s]*", "i"},
    {"\\b(\\w+)\\s+\\1\\b", "i"},
    {"^[\\w.-]+$", ""},
    {"colou?r", "i"},
    {"(?:\\+?1[-. ]?)?\\(?([0-9]{3})\\)?[-. ]?([0-9]{3})[-. ]?([0-9]{4})", ""},
    {"^#?([a-f0-9]{6}|[a-f0-9]{3})$", "i"},
    {"\\p{L}+", "u"},
    {"[\\p{Lu}\\p{Lt}]\\p{Ll}*", "u"},
    {"^[^<>]*$", ""},
    {"<([a-z]+)([^<]+)*(?:>(.*)<\\/\\1>|\\s+\\/>)", ""},
    {"(\\d+)\\.(\\d+)\\.(\\d+)(?:-([0-9A-Za-z-.]+))?", ""},
    {"(?<=\\$)\\d+(\\.\\d\\d)?", ""},
    {"foo(?!bar)", ""},
    {"[\\p{L}--\\p{Ll}]", "v"},
    {"^\\p{RGI_Emoji}$", "v"},  // EMOJI_PATTERN
    {"\\s*,\\s*", ""},
    {"^-?\\d*(\\.\\d+)?$", ""},
    {"[A-Za-z]+", ""},
    {"(?i:ab)c|de", ""},
    {"a.c", "s"},
    {"^line$", "m"},
    {"[\\u0400-\\u04FF]+", "u"},
    {"\\u{1F600}|\\uD83D\\uDE00", "u"},
    {"[^\\x00-\\x7F]", ""},
    {"(?<word>\\w+)\\s\\k<word>", ""},
};

// Zero-based row of the \p{RGI_Emoji} pattern in PATTERNS. It must move with that row whenever one
// is added or removed above it, or the second parse figure leaves out the wrong pattern.
constexpr std::size_t EMOJI_PATTERN = 20;

// Times a whole loop of reps calls and divides, so the clock's own cost and resolution are spread
// over many calls. The lowest mean of the passes wins, as the one least disturbed by other work. f
// receives the call's number, which lets a case vary its input. With no passes the result would be
// the 1e300 start value.
template <class F>
double best_ns(int passes, std::size_t reps, F&& f) {
    double best = 1e300;
    for (int p = 0; p < passes; ++p) {
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < reps; ++i) f(i);
        const double ns =
            std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(reps);
        best = std::min(best, ns);
    }
    return best;
}

// Each measured result is added here. Because writes to a volatile must happen, the compiler
// cannot drop the calls that produce the values.
volatile std::uint64_t sink;

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number; raising it to 1 makes sure best_ns measures at
    // least once.
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    // 1. Parsing: ns per code point over the pattern set, each pattern parsed and freed.
    std::vector<std::pair<std::vector<std::uint32_t>, flags::Flags>> patterns;
    std::size_t total_cps = 0;
    // Decoding and flag parsing are done once here, outside the timed loops. A pattern that does
    // not parse ends the run, since its time would be that of an error path.
    for (const Pattern& p : PATTERNS) {
        patterns.emplace_back(code_points(p.text), flags::parse(p.flags));
        total_cps += patterns.back().first.size();
        if (!parse::parse_pattern(patterns.back().first, patterns.back().second)) {
            std::fprintf(stderr, "pattern fails: %s\n", p.text);
            return 1;
        }
    }
    // One repetition parses the whole set, so the figure is ns per round and is divided by the
    // code points of all patterns together.
    const double all_ns = best_ns(passes, 2000, [&](std::size_t) {
        for (const auto& [cps, flags] : patterns) sink = sink + parse::parse_pattern(cps, flags).has_value();
    });
    std::printf("parse: %zu patterns, %zu code points: %.1f ns per code point\n", patterns.size(), total_cps,
                all_ns / static_cast<double>(total_cps));
    // The same without the one string property pattern, whose 3,953 strings dominate.
    double no_emoji_ns = best_ns(passes, 2000, [&](std::size_t) {
        // cps refers into the vector, so comparing addresses picks out the one row to skip. The
        // divisor below drops that row's code points as well.
        for (const auto& [cps, flags] : patterns)
            if (&cps != &patterns[EMOJI_PATTERN].first) sink = sink + parse::parse_pattern(cps, flags).has_value();
    });
    std::printf("parse without \\p{RGI_Emoji}: %.1f ns per code point\n",
                no_emoji_ns / static_cast<double>(total_cps - patterns[EMOJI_PATTERN].first.size()));

    // 2. Property name lookup over a mix of kinds and lengths.
    struct Lookup {
        const char* name;
        unicode::PropertyKind kind;
    };
    const Lookup lookups[] = {
        {"L", unicode::PropertyKind::Lone},
        {"Alphabetic", unicode::PropertyKind::Lone},
        {"Lu", unicode::PropertyKind::Lone},
        {"Greek", unicode::PropertyKind::Script},
        {"Latn", unicode::PropertyKind::ScriptExtensions},
        {"Changes_When_NFKC_Casefolded", unicode::PropertyKind::Lone},
        {"Decimal_Number", unicode::PropertyKind::GeneralCategory},
        {"NotAName", unicode::PropertyKind::Lone},
    };
    const double lookup_ns = best_ns(passes, 2'000'000, [&](std::size_t i) {
        const Lookup& l = lookups[i % std::size(lookups)];
        sink = sink + unicode::unicode_property_from_str(l.name, l.kind, true).code_points.size();
    });
    std::printf("unicode_property_from_str: %.1f ns\n", lookup_ns);

    // 3. Case mappings over a spread of code points.
    const double fold_ns = best_ns(passes, 10'000'000, [&](std::size_t i) {
        // The multiplier is odd and 0x20000 is a power of two, so 131,072 successive calls visit
        // each value below 0x20000 exactly once, in scattered order; i = 1 gives 0x179B1.
        sink = sink + unicode::fold(static_cast<std::uint32_t>((i * 2654435761u) % 0x20000));
    });
    const double upper_ns = best_ns(passes, 10'000'000, [&](std::size_t i) {
        sink = sink + unicode::uppercase(static_cast<std::uint32_t>((i * 2654435761u) % 0x20000));
    });
    std::printf("fold: %.1f ns, uppercase: %.1f ns\n", fold_ns, upper_ns);

    // 4. Case closure of \w.
    codepointset::CodePointSet word;
    // The digits, A to Z, the underscore and a to z. Only the first element names its type, from
    // which the type of the whole list is deduced.
    for (auto iv : {codepointset::Interval{0x30, 0x39}, {0x41, 0x5A}, {0x5F, 0x5F}, {0x61, 0x7A}}) word.add(iv);
    const double icase_ns = best_ns(
        passes, 100'000, [&](std::size_t) { sink = sink + unicode::add_icase_code_points(word).interval_count(); });
    std::printf("add_icase_code_points(\\w): %.2f us\n", icase_ns / 1000.0);

    // 5. A row of 65,535 alternatives naming the same group.
    std::string row;
    // The first alternative has no bar before it, so no empty alternative arises. The row is 7 +
    // 65,534 * 8 = 524,279 code points long.
    for (int i = 0; i < 65535; ++i) row += i ? "|(?<a>x)" : "(?<a>x)";
    const auto row_cps = code_points(row);
    // One call per pass is enough for a row this long, so the figure is the time of a single
    // parse.
    const double row_ns =
        best_ns(passes, 1, [&](std::size_t) { sink = sink + parse::parse_pattern(row_cps, {}).has_value(); });
    std::printf("65,535 alternatives (?<a>x)|...: %.3f s\n", row_ns / 1e9);
    return 0;
}
