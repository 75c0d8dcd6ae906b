// Test support for the matcher: compile a pattern and render its matches or its program.
#pragma once

#include <string>
#include <string_view>

#include "qivra_regex/regex.hpp"

namespace regex_test {

// Every match of the pattern over the subject from offset 0, as "(0,1) g1(0,1) g2-; (1,2) ...",
// "none" when there is none, "!limit" / "!stopped" for a stop, "!" and the message for a compile
// error. `max` bounds the number of matches rendered.
std::string all_matches(std::string_view pattern, std::string_view flags, std::string_view subject, int max = 20);
// The first match only, rendered the same way.
std::string first_match(std::string_view pattern, std::string_view flags, std::string_view subject);
// The program as "Alt(secondary: 3); ByteSeq1(97); ...".
std::string program(std::string_view pattern, std::string_view flags);
// The stored start predicate, e.g. "Byte2(97, 98)".
std::string predicate(std::string_view pattern, std::string_view flags);
std::string render(const qivra_regex::Match& m);

}  // namespace regex_test
