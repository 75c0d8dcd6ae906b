// Day arithmetic of the proleptic Gregorian calendar, by 400-year eras of 146097 days.
#include "pictures/civil.hpp"

namespace qivra_core::datetime {

std::int64_t days_from_civil(std::int64_t year, std::int64_t month) noexcept {
    // The year is counted from March so that the leap day ends it.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;                          // 0 to 399
    const std::int64_t mp = (month + 9) % 12;                        // March 0 to February 11
    const std::int64_t doy = (153 * mp + 2) / 5;                     // first day of the month in that year
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // 0 to 146096
    return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) noexcept {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    CivilDate date;
    date.day = doy - (153 * mp + 2) / 5 + 1;
    date.month = mp < 10 ? mp + 3 : mp - 9;
    date.year = yoe + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

bool is_leap_year(std::int64_t year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

std::int64_t days_in_month(std::int64_t year, std::int64_t month) noexcept {
    static constexpr std::int64_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return kDays[(month - 1) % 12];
}

std::int64_t iso_weekday(std::int64_t days) noexcept {
    const std::int64_t r = (days + 3) % 7;  // 0 Monday
    return (r < 0 ? r + 7 : r) + 1;
}

}  // namespace qivra_core::datetime
