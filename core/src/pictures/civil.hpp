// Day arithmetic of the proleptic Gregorian calendar in 64-bit integers: day numbers counted from
// 1970-01-01 and the civil dates they stand for, for any year a 64-bit day count can reach.
#pragma once

#include <cstdint>

namespace qivra_core::datetime {

inline constexpr std::int64_t kMillisPerDay = 86400000;

// A civil date: the year (0 and negative years follow astronomical numbering), the month 1 to 12
// and the day 1 to 31.
struct CivilDate {
    std::int64_t year = 1970;
    std::int64_t month = 1;
    std::int64_t day = 1;
};

// The day number of the first day of `month` (1 to 12) of `year`. Exact for |year| below 10^15.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month) noexcept;

// The civil date of a day number. Exact for |days| below 10^15.
CivilDate civil_from_days(std::int64_t days) noexcept;

bool is_leap_year(std::int64_t year) noexcept;

// The number of days of `month` (1 to 12) in `year`.
std::int64_t days_in_month(std::int64_t year, std::int64_t month) noexcept;

// The ISO weekday of a day number: 1 (Monday) to 7 (Sunday); 1970-01-01 was a Thursday.
std::int64_t iso_weekday(std::int64_t days) noexcept;

// floor(a / b) for b > 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return q * b > a ? q - 1 : q;
}

}  // namespace qivra_core::datetime
