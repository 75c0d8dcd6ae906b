// Date/time pictures such as "[Y0001]-[M01]-[D01]T[H01]:[m01]:[s01].[f001][Z01:01t]": the analysed
// form, a list of literal texts and markers, that writing (datetime_format) and reading
// (datetime_parse) share.
//
// A marker names one component of a date or time (its first character: Y year, M month, D day of
// the month, d day of the year, F day of the week, W/w week of the year/month, X/x the year/month
// a week belongs to, H/h hour of the day/half day, P am/pm, m minute, s second, f milliseconds,
// Z/z timezone, C/E calendar/era) and how it is written: presentation modifiers (an integer
// picture or "N"/"n"/"Nn" for names, and a second modifier "a", "c", "o" or "t") and a width
// ",min-max". Inside a marker white space is ignored; "[[" and "]]" outside markers stand for
// "[" and "]".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "pictures/integer_picture.hpp"

namespace qivra_core::datetime {

using pictures::IntegerFormat;
using pictures::NameCase;

// The width modifier: each bound absent ("*", missing or unreadable) or a count of characters
// (negative ones read as 0, huge ones saturate).
struct Width {
    std::optional<std::uint64_t> min;
    std::optional<std::uint64_t> max;
};

struct Marker {
    char32_t component = U' ';
    Text presentation1;                     // as written, or the component's default
    std::optional<char32_t> presentation2;  // "a", "c", "o" or "t"
    std::optional<NameCase> names;          // presentation "N" (upper), "n" (lower), "Nn" (title)
    std::optional<Width> width;
    // How the number of a numeric or timezone component is written and read. Numeric markers
    // without names have one: its mandatory digits are at least the width's minimum, and a numeric
    // marker followed directly by another reads a fixed number of digits (its mandatory ones).
    std::optional<IntegerFormat> integer_format;
    // Year markers: the trailing digits kept (the width's maximum, or 2 for a two-digit picture
    // such as "01" or ",2"); -1 writes the year whole.
    std::int64_t year_digits = -1;
};

// One part of a picture: literal text, or a marker.
struct Part {
    Text literal;
    std::optional<Marker> marker;

    bool is_marker() const noexcept { return marker.has_value(); }
};

using DateTimePicture = Vec<Part>;

// Analyses a picture, in time linear in its length, one step of `poll` per character handled.
// Fails with D3135 when a "[" has no "]" after it, D3132 (detail "value": the component) when a
// marker without presentation modifiers names no known component ("[]" names " "), with the
// integer picture's D3131, and with the poll's error. Pure.
Result<DateTimePicture> analyse_datetime_picture(std::string_view picture, pictures::Poll* poll = nullptr);

// The picture $fromMillis and $now write without one.
inline constexpr std::string_view kDefaultPicture = "[Y0001]-[M01]-[D01]T[H01]:[m01]:[s01].[f001][Z01:01t]";

// The default picture, analysed once per process.
const DateTimePicture& default_picture();

}  // namespace qivra_core::datetime
