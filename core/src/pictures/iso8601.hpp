// Reading ISO 8601 timestamps, $toMillis without a picture.
#pragma once

#include <string_view>

#include "error/error.hpp"
#include "pictures/watch.hpp"

namespace qivra_core::datetime {

// Reads a timestamp of the form
//     YYYY[-MM[-DD]][Thh:mm:ss][.fraction][offset]
// with ASCII digits, a month "0" or "1" and a digit, a day "0" to "3" and a digit, hours "0" to
// "2" and a digit, minutes and seconds "0" to "5" and a digit, a fraction of one or more digits
// (the first three read as milliseconds, the rest cut off), and an offset ("+hh:mm", "-hhmm" or
// "Z", hours "0" to "2" and a digit) only after a time. Case matters ("T", "Z").
//
// Returns milliseconds since 1970-01-01T00:00:00Z, or NaN when the month is not 1 to 12, the day
// is 0 or beyond its month, the hour is beyond 24, or the hour is 24 and the time is not exactly
// 24:00:00 (which is midnight of the next day). Fails with D3110 (detail "value": the text) when
// the text has another form. Linear in the text; allocates only for the error. A long fraction is
// read under `poll` (when given), whose error ends the reading.
Result<double> parse_iso8601(std::string_view text, pictures::Poll* poll = nullptr);

}  // namespace qivra_core::datetime
