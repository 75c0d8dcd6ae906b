// Test support: a one-line text form of IR trees, and parsing from UTF-8 with flags as letters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codepointset.hpp"
#include "flags.hpp"
#include "ir.hpp"
#include "parse.hpp"

namespace regex_test {

std::vector<std::uint32_t> code_points(std::string_view utf8);
// Flags from letters: i m s u v.
qivra_regex::flags::Flags flags_of(std::string_view letters);
// Sets as {a-z,_}: printable ASCII as itself, else U+XXXX; more than 16 intervals as {N intervals}.
std::string dump_set(const qivra_regex::codepointset::CodePointSet& set);
// Trees as Cat[a, b], Alt(a, b), CharSet(A,a), Loop(a,{0,}?), Group(x,0,name), BackRef[1,2]i, ...
std::string dump(const qivra_regex::ir::Node& node);
// The dump of the pattern's body (the root without its Goal), or "!" and the error message.
std::string parse_dump(std::string_view pattern, std::string_view flags);
std::expected<qivra_regex::parse::ParsedPattern, qivra_regex::parse::Error> parse(std::string_view pattern,
                                                                                  std::string_view flags);

}  // namespace regex_test
