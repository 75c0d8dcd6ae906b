// The compile flags record of a pattern: i, m, s, u and v.
#pragma once

#include <string_view>

namespace qivra_regex::flags {

// All false by default. `unicode_sets` (v) does not imply `unicode` (u). The parser changes icase,
// multiline and dot_all inside modifier groups and restores them afterwards.
struct Flags {
    bool icase = false;         // i
    bool multiline = false;     // m
    bool dot_all = false;       // s
    bool unicode = false;       // u
    bool unicode_sets = false;  // v

    friend bool operator==(const Flags&, const Flags&) = default;
};

// i, m, s, u, v set their flags; every other character is ignored.
inline Flags parse(std::string_view letters) {
    Flags f;
    for (char c : letters) {
        f.icase |= c == 'i';
        f.multiline |= c == 'm';
        f.dot_all |= c == 's';
        f.unicode |= c == 'u';
        f.unicode_sets |= c == 'v';
    }
    return f;
}

}  // namespace qivra_regex::flags
