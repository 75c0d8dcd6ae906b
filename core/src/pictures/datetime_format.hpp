// Writing a timestamp (milliseconds since 1970-01-01T00:00:00Z) by a date/time picture in a
// timezone given as a signed hhmm number: the engine of $fromMillis and $now, and the writer of
// the audit's timestamps.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "pictures/datetime_picture.hpp"

namespace qivra_core::datetime {

// A timezone offset: hours and minutes, both carrying the sign of the hhmm number they come from
// ("+0530" is 5 h 30 min, "-0030" -0 h -30 min; "+12345" 123 h 45 min).
struct Offset {
    double hours = 0;
    double minutes = 0;
};

// Reads a timezone text by its leading decimal number (white space and a sign allowed, anything
// after the digits ignored). D3150 (detail "value": the text) when it has none. A long text is
// read under `poll` (when given), whose error ends the reading.
Result<Offset> read_timezone(std::string_view timezone, pictures::Poll* poll = nullptr);

// Appends `millis` written by `picture` (null: the default picture) in `offset`. Errors, in this
// order: D1001 (detail "value": the millis as a JSON number) when the local time is NaN or beyond
// ±8.64e15 ms; then, marker by marker from the left, U1001 when a marker's mandatory digits would
// take the text past `limit` bytes, D3133 for names on a component without names ("f", "Y", ...),
// D3134 (detail "value": the digit count) for a timezone picture of 0 or more than four digits
// without grouping, D3132 for a component without a value, D3130 for an integer picture it cannot
// write; the poll's error (one step per part and per digit written) at any point. On failure `out`
// is left as it was. Milliseconds are truncated toward zero.
std::optional<Error> write_datetime(Text& out, const DateTimePicture* picture, Offset offset, std::size_t limit,
                                    double millis, pictures::Poll* poll = nullptr);

// The whole text: the timezone (absent: UTC) is read first, then the picture (absent: the default
// one) analysed, then written as write_datetime does.
Result<Text> from_millis(std::optional<std::string_view> picture, std::optional<std::string_view> timezone,
                         std::size_t limit, double millis);

}  // namespace qivra_core::datetime
