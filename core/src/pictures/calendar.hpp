// The calendar that date/time pictures write and read: broken-down times, calendar fields to
// milliseconds, the value of each picture component, and the month and day names.
//
// All work uses the proleptic Gregorian calendar and whole milliseconds; there are no leap seconds
// and no daylight-saving rules.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qivra_core::datetime {

// The range of a timestamp: ±8.64e15 ms (100 000 000 days) around the epoch.
inline constexpr double kMaxMillis = 8.64e15;

// "January" to "December", index 0 to 11.
extern const std::array<std::string_view, 12> kMonthNames;
// "" then "Monday" to "Sunday", index 0 to 7 (ISO numbering).
extern const std::array<std::string_view, 8> kDayNames;

// A broken-down time of local milliseconds.
struct DateFields {
    std::int64_t millis = 0;  // the local milliseconds themselves
    std::int64_t days = 0;    // days since 1970-01-01
    std::int64_t year = 1970;
    std::int64_t month = 0;  // 0 (January) to 11
    std::int64_t day = 1;    // 1 to 31
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;
    std::int64_t milliseconds = 0;
    std::int64_t weekday = 4;  // 0 (Sunday) to 6 (Saturday)
};

// The broken-down time of a whole number of milliseconds with |t| at most 8.64e15 (larger ones are
// clamped). Instants before the epoch fall on the right day.
DateFields broken_down(double t) noexcept;

// Milliseconds of calendar fields (month 0-based); every field is truncated toward zero and may
// run over (month 13, day 0 and day 400 carry). NaN when a field is NaN or infinite, |month|
// exceeds 1e7 or |year| exceeds 1e6. The year is taken as written (a caller that reads two-digit
// years as 1900 to 1999 adds 1900 itself). No clipping to ±8.64e15.
double calendar_millis(double year, double month, double day, double hours, double minutes, double seconds,
                       double milliseconds) noexcept;

// The value of one picture component for a broken-down time: a number, a text ("am"/"pm" for P,
// "ISO" for C and E) or none (any other component, Z and z included). Years are exact: day of the
// year, weeks and week-numbering years of the years 0 to 99 are those of those years.
struct ComponentValue {
    enum class Kind : std::uint8_t { None, Number, Text } kind = Kind::None;
    double number = 0;
    std::string_view text;
};
ComponentValue fragment(const DateFields& fields, char32_t component) noexcept;

}  // namespace qivra_core::datetime
