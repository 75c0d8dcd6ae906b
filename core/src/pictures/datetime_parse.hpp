// Reading a timestamp by a date/time picture: the engine of $toMillis(timestamp, picture).
//
// The analysed picture becomes one anchored, case-insensitive regular expression with a capture
// group per part and, per group, how its text becomes a component's number. The expression runs
// through a search the caller supplies (so that the evaluation's time limit and cancel flag
// apply); the components found are checked for a usable combination, the missing ones before the
// first found come from `now` and the ones after the last found take their lowest values, and the
// fields become milliseconds.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "pictures/datetime_picture.hpp"
#include "pictures/integer_picture.hpp"
#include "qivra_regex/regex.hpp"

namespace qivra_core::datetime {

// A picture made ready for reading; immutable once built, so one may serve many timestamps.
struct DateTimeReader {
    enum class Read : std::uint8_t { Literal, Fraction, Timezone, Integer, Name };
    struct Entry {
        Read read = Read::Literal;
        char component = 0;
        std::optional<pictures::IntegerReader> integer;  // Integer
        char32_t separator = 0;                          // Timezone: the grouping separator, or 0
        Vec<Text> names;                                 // Name: the table, each name cut to the width's maximum
    };
    qivra_regex::Regex regex;
    Vec<Entry> entries;  // one per capture group, in order
};

// Builds the reader of a picture. Fails with the picture's analysis errors, D3133 (detail
// "value": the component) for a marker that cannot be read (names on a component without names,
// C, E, unknown components), D3130 for an integer picture without digits, D3136 (detail
// "message": the engine's) when the expression does not compile, and the poll's error (one step
// per character of the picture and of the expression, and the engine's compile polls it too).
Result<DateTimeReader> build_reader(std::string_view picture, pictures::Poll* poll = nullptr);

// The search a reading runs: the first match of the reader's expression in the timestamp from
// byte 0, with its groups, none, or an error (the time limit, for example).
class Search {
public:
    virtual Result<std::optional<qivra_regex::Match>> find(const qivra_regex::Regex& regex, std::string_view text) = 0;

protected:
    ~Search() = default;
};

// Reads `timestamp` (a byte that begins no well-formed character reads as U+FFFD, as it does in
// the picture): milliseconds (NaN when the fields make no representable instant), none when
// the text does not match, when a name is not in its table or when the picture has no markers, or
// an error: the search's, the poll's (reading the numbers found), or D3136 when a component is
// missing between two that were read or the components make a week-based date.
Result<std::optional<double>> parse_datetime(const DateTimeReader& reader, std::string_view timestamp, Search& search,
                                             double now, pictures::Poll* poll = nullptr);

// `text` with a backslash before each of . * + ? ^ $ { } ( ) | [ ] \, one step of `poll` per
// byte; the poll's error stops it.
std::optional<Error> append_escaped(Text& out, std::string_view text, pictures::Poll* poll = nullptr);

}  // namespace qivra_core::datetime
