// Test support for the matcher: rendering matches and programs.
#include "match_support.hpp"

#include "program.hpp"

namespace regex_test {

using namespace qivra_regex;

// Turns a compiled pattern's matches, instructions or start predicate into one string that a test
// can compare. Match queries share a loop that pulls results one at a time and formats each the
// same way, and a compile error becomes "!" plus its message.
std::string render(const Match& m) {
    std::string s = "(" + std::to_string(m.range.start) + "," + std::to_string(m.range.end) + ")";
    for (std::size_t i = 0; i < m.captures.size(); ++i) {
        // captures[0] prints as g1, because the whole match is held apart in range.
        s += " g" + std::to_string(i + 1);
        if (m.captures[i])
            s += "(" + std::to_string(m.captures[i]->start) + "," + std::to_string(m.captures[i]->end) + ")";
        else s += "-";
    }
    return s;
}

namespace {

std::string iterate(std::string_view pattern, std::string_view flags, std::string_view subject, int max) {
    auto re = Regex::compile(pattern, flags);
    if (!re) return "!" + re.error().text;
    Matches it(*re, subject);
    std::string out;
    // The cap is tested before each pull, so max 1 stops after one match even where more exist.
    for (int k = 0; k < max; ++k) {
        auto m = it.next();
        // Matches found before the stop stay in front of its marker, as in "(0,1); !limit".
        if (!m) return out + (out.empty() ? "" : "; ") + (m.error() == Stop::BacktrackLimit ? "!limit" : "!stopped");
        if (!*m) break;
        out += (out.empty() ? "" : "; ") + render(**m);
    }
    return out.empty() ? "none" : out;
}

}  // namespace

std::string all_matches(std::string_view pattern, std::string_view flags, std::string_view subject, int max) {
    return iterate(pattern, flags, subject, max);
}

std::string first_match(std::string_view pattern, std::string_view flags, std::string_view subject) {
    return iterate(pattern, flags, subject, 1);
}

std::string program(std::string_view pattern, std::string_view flags) {
    auto re = Regex::compile(pattern, flags);
    if (!re) return "!" + re.error().text;
    std::string s;
    for (const auto& i : Program::of(*re).insns) s += (s.empty() ? "" : "; ") + insn::render(i);
    return s;
}

std::string predicate(std::string_view pattern, std::string_view flags) {
    auto re = Regex::compile(pattern, flags);
    if (!re) return "!" + re.error().text;
    return Program::of(*re).start_pred.debug();
}

}  // namespace regex_test
