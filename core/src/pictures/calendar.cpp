// The calendar of date/time pictures: broken-down times, calendar fields to milliseconds, and the
// component values, ISO weeks included.
#include "pictures/calendar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pictures/civil.hpp"

namespace qivra_core::datetime {

// Zero-based, the numbering broken_down gives month; the 'M' component is one higher.
const std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December",
};
// The empty slot 0 lets ISO numbers, Monday 1 to Sunday 7, index directly. The weekday from
// broken_down has Sunday as 0 and would hit that slot.
const std::array<std::string_view, 8> kDayNames = {
    "", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday",
};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The day number of the Monday that starts week 1 of a month (0-based, carried into the year): the
// first week with at least four of its days in the month, the ISO 8601 rule.
std::int64_t first_week_start(std::int64_t year, std::int64_t month) noexcept {
    // Callers pass month -1 or 12 to reach the neighbouring month: 2024 with 12 becomes 2025 with
    // 0. The year must be carried first, while month still holds its original value.
    year += floor_div(month, 12);
    month -= floor_div(month, 12) * 12;
    const std::int64_t first = days_from_civil(year, month + 1);
    const std::int64_t dow = iso_weekday(first);
    // If the 1st is a Thursday (4), its week has four days in the month, so week 1 starts three
    // days earlier. If it is a Friday (5), week 1 starts three days later, on the 4th.
    return dow <= 4 ? first - (dow - 1) : first + (8 - dow);
}

// The week of `today` counted from week 1 starting at `start`, with its fraction.
double weeks_since(std::int64_t today, std::int64_t start) noexcept {
    // Gives 1.0 on the starting Monday and less than 1 before it, which is how fragment detects a
    // day belonging to the previous period.
    return static_cast<double>(today - start) / 7 + 1;
}

}  // namespace

DateFields broken_down(double t) noexcept {
    DateFields f;
    // Clamping comes before the cast because converting an out-of-range double to an integer is
    // undefined.
    f.millis = static_cast<std::int64_t>(std::clamp(t, -kMaxMillis * 2, kMaxMillis * 2));
    // Flooring keeps the time of day non-negative for negative t: -1 ms gives day -1 and
    // 23:59:59.999.
    f.days = floor_div(f.millis, kMillisPerDay);
    const std::int64_t time = f.millis - f.days * kMillisPerDay;
    const CivilDate date = civil_from_days(f.days);
    f.year = date.year;
    f.month = date.month - 1;
    f.day = date.day;
    f.hours = time / 3600000;
    f.minutes = time / 60000 % 60;
    f.seconds = time / 1000 % 60;
    f.milliseconds = time % 1000;
    f.weekday = iso_weekday(f.days) % 7;
    return f;
}

// Month is zero-based. Fields may lie outside their usual range and carry over.
double calendar_millis(double year, double month, double day, double hours, double minutes, double seconds,
                       double milliseconds) noexcept {
    for (double x : {year, month, day, hours, minutes, seconds, milliseconds})
        if (!std::isfinite(x)) return kNaN;
    year = std::trunc(year);
    month = std::trunc(month);
    // These limits keep the integer casts and the year carry below well within range.
    if (std::fabs(month) > 1e7 || std::fabs(year) > 1e6) return kNaN;
    const std::int64_t m = static_cast<std::int64_t>(month);
    const std::int64_t y = static_cast<std::int64_t>(year) + floor_div(m, 12);
    const double first = static_cast<double>(days_from_civil(y, m - floor_div(m, 12) * 12 + 1));
    // The day is added as an offset, so day 0 is the last day of the previous month and January 32
    // is 1 February.
    const double days = first + (std::trunc(day) - 1);
    // Summed in double, so huge fields cannot overflow an integer; the result is not limited to
    // kMaxMillis.
    return std::trunc(hours) * 3600000 + days * 86400000 + std::trunc(minutes) * 60000 + std::trunc(seconds) * 1000 +
           std::trunc(milliseconds);
}

ComponentValue fragment(const DateFields& f, char32_t component) noexcept {
    const auto number = [](double v) { return ComponentValue{ComponentValue::Kind::Number, v, {}}; };
    const auto text = [](std::string_view t) { return ComponentValue{ComponentValue::Kind::Text, 0, t}; };
    const std::int64_t today = f.days;
    switch (component) {
        case U'Y': return number(static_cast<double>(f.year));
        case U'M': return number(static_cast<double>(f.month + 1));
        case U'D': return number(static_cast<double>(f.day));
        case U'd': return number(static_cast<double>(today - days_from_civil(f.year, 1) + 1));
        case U'F': return number(static_cast<double>(f.weekday == 0 ? 7 : f.weekday));
        case U'W': {
            double w = weeks_since(today, first_week_start(f.year, 0));
            // Passing 52 alone proves nothing, as a year may have 53 weeks. 30 December 2024
            // computes as 53 but starts week 1 of 2025.
            if (w > 52 && today >= first_week_start(f.year + 1, 0)) w = 1;
            else if (w < 1) w = weeks_since(today, first_week_start(f.year - 1, 0));
            return number(std::floor(w));
        }
        // The year owning the week that 'W' reports: 2020 for 1 January 2021.
        case U'X': {
            if (today < first_week_start(f.year, 0)) return number(static_cast<double>(f.year - 1));
            if (today >= first_week_start(f.year + 1, 0)) return number(static_cast<double>(f.year + 1));
            return number(static_cast<double>(f.year));
        }
        case U'w': {
            double w = weeks_since(today, first_week_start(f.year, f.month));
            if (w > 4 && today >= first_week_start(f.year, f.month + 1)) w = 1;
            else if (w < 1) w = weeks_since(today, first_week_start(f.year, f.month - 1));
            return number(std::floor(w));
        }
        case U'x': {
            if (today < first_week_start(f.year, f.month))
                return number(f.month == 0 ? 12 : static_cast<double>(f.month));
            if (today >= first_week_start(f.year, f.month + 1))
                return number(f.month == 11 ? 1 : static_cast<double>(f.month + 2));
            return number(static_cast<double>(f.month + 1));
        }
        case U'H': return number(static_cast<double>(f.hours));
        // Hours 0 and 12 both show as 12, and 13 as 1.
        case U'h': return number(static_cast<double>(f.hours % 12 == 0 ? 12 : f.hours % 12));
        case U'P': return text(f.hours < 12 ? "am" : "pm");
        case U'm': return number(static_cast<double>(f.minutes));
        case U's': return number(static_cast<double>(f.seconds));
        case U'f': return number(static_cast<double>(f.milliseconds));
        case U'C':
        case U'E': return text("ISO");
        default: return {};
    }
}

}  // namespace qivra_core::datetime
