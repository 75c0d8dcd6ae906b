// The compile flags record of a pattern: i, m, s, u and v.
#pragma once

namespace qivra_regex::api {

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

}  // namespace qivra_regex::api
