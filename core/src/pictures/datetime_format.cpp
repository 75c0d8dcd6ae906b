// Writing timestamps by date/time pictures: each marker's value from the broken-down time, as
// digits, names, am/pm or a timezone; and a direct writer for the default picture in UTC, which
// is what $fromMillis and the audit write most.
#include "pictures/datetime_format.hpp"

#include <algorithm>
#include <cmath>

#include "base/limits.hpp"
#include "base/number_text.hpp"
#include "base/utf.hpp"
#include "pictures/calendar.hpp"

namespace qivra_core::datetime {

namespace {

using pictures::IntegerKind;
using pictures::Poll;

Error size_error(std::size_t limit) {
    return Error("U1001").with("message", limits::size_message(limits::Sized::String, limit));
}

// The component goes into the detail as UTF-8 text, so the error shows the letter of the picture
// and not its code point number.
Error component_error(Error error, char32_t component) {
    Text text;
    utf::append_utf8(text, component);
    return std::move(error).with("value", std::move(text));
}

// The digits of `v` in `digits`, backwards; their count.
std::size_t digits_of(std::uint64_t v, char (&digits)[24]) noexcept {
    std::size_t n = 0;
    // The test comes after the first digit so that 0 still yields one digit. For 305 the buffer
    // holds '5', '0', '3' and the count is 3; the callers read it from the end. A 64-bit value has
    // at most 20 digits, which the 24 places hold.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    return n;
}

// The digits of `v` after zeros up to a few places.
void append_padded(Text& out, std::uint64_t v, std::size_t width) {
    char digits[24];
    std::size_t n = digits_of(v, digits);
    // The width is a minimum: 7 at width 2 gives "07", while the year 12345 at width 4 keeps its
    // five digits. Both sizes are unsigned, so the test also keeps `width - n` from wrapping.
    if (n < width) out.append(width - n, '0');
    while (n > 0) out.push_back(digits[--n]);
}

// The same for a width from a picture, which may be as large as the string limit: the zeros go
// under the poll.
std::optional<Error> append_padded(Text& out, std::uint64_t v, std::size_t width, Poll* poll) {
    char digits[24];
    std::size_t n = digits_of(v, digits);
    if (n < width)
        if (auto stop = value::fill_polled(out, width - n, '0', poll)) return stop;
    while (n > 0) out.push_back(digits[--n]);
    return std::nullopt;
}

// Writes a whole number by an integer format: ASCII digits without grouping or ordinal directly,
// any other format by the integer-picture writer.
std::optional<Error> append_number(Text& out, const IntegerFormat& format, double v, Poll* poll) {
    // Below 2^53 a whole double is exact and fits the unsigned cast further down. NaN and infinity
    // fail the comparison and so go to the general writer too.
    if (format.kind == IntegerKind::Decimal && format.zero_digit == U'0' && format.separators.empty() &&
        !format.ordinal && std::fabs(v) < 9007199254740992.0) {
        // The sign stands before the zeros and takes no place of the width: -5 with three
        // mandatory digits is "-005".
        if (v < 0) out.push_back('-');
        return append_padded(out, static_cast<std::uint64_t>(std::fabs(v)), format.mandatory_digits, poll);
    }
    return pictures::append_integer_with(out, format, v, poll);
}

// Needs `m.names` to be set, since the loop reads it for each character. The names are ASCII, so
// cutting by bytes cuts by characters: "September" with a maximum of 3 and upper case becomes
// "SEP". A case other than Upper or Lower leaves the spelling of the table.
void append_name(Text& out, std::string_view name, const Marker& m) {
    if (m.width && m.width->max && name.size() > *m.width->max) name = name.substr(0, *m.width->max);
    const std::size_t start = out.size();
    out.append(name);
    for (std::size_t i = start; i < out.size(); ++i) {
        char& c = out[i];
        if (*m.names == NameCase::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (*m.names == NameCase::Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

// The day table has an empty entry at 0 and is indexed by the value itself, the month table needs
// the value less 1: 5 is "Friday" for F and "May" otherwise. A value outside the table gives an
// empty name instead of an index past its end.
std::string_view name_of(char32_t component, double value) noexcept {
    if (component == U'F') return value >= 0 && value <= 7 ? kDayNames[static_cast<std::size_t>(value)] : "";
    return value >= 1 && value <= 12 ? kMonthNames[static_cast<std::size_t>(value) - 1] : "";
}

std::optional<Error> append_timezone(Text& out, const Marker& m, Offset offset, Poll* poll) {
    const IntegerFormat& format = *m.integer_format;
    // Both parts carry the same sign, so the sum is the signed hhmm number again: 5 h 30 min gives
    // 530, -5 h -30 min gives -530.
    const double o = offset.hours * 100 + offset.minutes;
    // The sign comes from the combined number because the hours alone can lose it: "-0030" has
    // hours of -0, which is not below 0, but o is -30. Later writes take absolute values so that
    // no second sign appears.
    const char sign = o < 0 ? '-' : '+';
    const std::size_t start = out.size();
    if (m.component == U'z') out.append("GMT");
    if (format.regular && !format.separators.empty()) {
        out.push_back(sign);
        if (auto e = append_number(out, format, std::fabs(o), poll)) return e;
    } else if (format.mandatory_digits == 1 || format.mandatory_digits == 2) {
        // One or two digits describe the hours only, and minutes are added just when there are
        // some: for 5 h 30 min the width 2 gives "+05:30", the width 1 "+5:30", and a whole 5 h at
        // width 2 "+05".
        out.push_back(sign);
        if (auto e = append_number(out, format, std::fabs(offset.hours), poll)) return e;
        if (offset.minutes != 0) {
            out.push_back(':');
            IntegerFormat two;
            two.kind = IntegerKind::Decimal;
            two.mandatory_digits = 2;
            if (auto e = append_number(out, two, std::fabs(offset.minutes), poll)) return e;
        }
    } else if (format.mandatory_digits == 3 || format.mandatory_digits == 4) {
        out.push_back(sign);
        if (auto e = append_number(out, format, std::fabs(o), poll)) return e;
    } else {
        // Takes back the "GMT" that z may already have written.
        out.resize(start);
        return Error("D3134").with("value", static_cast<std::uint64_t>(format.mandatory_digits));
    }
    // Tested after the writing, so a digit count that cannot be written is an error at offset 0 as
    // well. The "Z" replaces everything the marker wrote, "GMT" included.
    if (o == 0 && m.presentation2 == U't') {
        out.resize(start);
        out.push_back('Z');
    }
    return std::nullopt;
}

std::optional<Error> append_marker(Text& out, const Marker& m, const DateFields& fields, Offset offset,
                                   std::size_t limit, Poll* poll) {
    if (m.integer_format) {
        // A text can never be longer than max_size(), whatever the limit allows.
        const std::size_t room = std::min(limit, out.max_size());
        const std::size_t digits = m.integer_format->mandatory_digits;
        // Testing `digits > room` first keeps the unsigned `room - digits` from wrapping. With a
        // limit of 100, 97 bytes written and 4 mandatory digits, 97 > 96 fails here, before any
        // zero is appended.
        if (digits > room || out.size() > room - digits) return size_error(limit);
    }
    const char32_t c = m.component;
    switch (c) {
        case U'Y':
        case U'M':
        case U'D':
        case U'd':
        case U'F':
        case U'W':
        case U'w':
        case U'X':
        case U'x':
        case U'H':
        case U'h':
        case U'm':
        case U's': {
            double value = fragment(fields, c).number;
            if (m.names) {
                if (c != U'F' && c != U'M' && c != U'x') return component_error(Error("D3133"), c);
                append_name(out, name_of(c, value), m);
                return std::nullopt;
            }
            // Keeps the last digits of the year: 2024 with `year_digits` 2 becomes 24. std::fmod
            // keeps the sign of a negative year. From 309 digits on the power of ten would exceed
            // the range of a double, and no cut is needed.
            if (c == U'Y' && m.year_digits >= 0 && m.year_digits < 309)
                value = std::fmod(value, power_of_ten(static_cast<std::int32_t>(m.year_digits)));
            return append_number(out, *m.integer_format, value, poll);
        }
        case U'f':
            if (m.names) return component_error(Error("D3133"), c);
            // The milliseconds are written as a whole number, not as a decimal fraction: 7 ms is
            // "007" with three mandatory digits but "7" with one.
            return append_number(out, *m.integer_format, static_cast<double>(fields.milliseconds), poll);
        case U'P': {
            const std::size_t start = out.size();
            out.append(fields.hours < 12 ? "am" : "pm");
            // An absent `names` compares unequal to Upper, so the text stays in lower case without
            // a name presentation.
            if (m.names == NameCase::Upper)
                for (std::size_t i = start; i < out.size(); ++i) out[i] = static_cast<char>(out[i] - 'a' + 'A');
            return std::nullopt;
        }
        case U'C':
        case U'E': out.append("ISO"); return std::nullopt;
        case U'Z':
        case U'z': return append_timezone(out, m, offset, poll);
        default: return component_error(Error("D3132"), c);
    }
}

// The default picture in UTC, written directly: the same text the analysed default picture makes.
void append_iso_utc(Text& out, const DateFields& f) {
    // The sign is written apart so that the four digits are padded on their own: the year -44
    // becomes "-0044".
    if (f.year < 0) out.push_back('-');
    append_padded(out, static_cast<std::uint64_t>(f.year < 0 ? -f.year : f.year), 4);
    out.push_back('-');
    append_padded(out, static_cast<std::uint64_t>(f.month + 1), 2);
    out.push_back('-');
    append_padded(out, static_cast<std::uint64_t>(f.day), 2);
    out.push_back('T');
    append_padded(out, static_cast<std::uint64_t>(f.hours), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(f.minutes), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(f.seconds), 2);
    out.push_back('.');
    append_padded(out, static_cast<std::uint64_t>(f.milliseconds), 3);
    out.push_back('Z');
}

}  // namespace

Result<Offset> read_timezone(std::string_view timezone, Poll* poll) {
    const double tz = QIVRA_TRY(pictures::js_parse_int(timezone, poll));
    if (std::isnan(tz)) return std::unexpected(Error("D3150").with("value", timezone));
    Offset offset;
    // Truncation, not floor, gives both parts the sign of the number: -530 splits into -5 and -30,
    // where floor would give -6 and 70.
    offset.hours = std::trunc(tz / 100);
    offset.minutes = tz - 100 * offset.hours;
    return offset;
}

std::optional<Error> write_datetime(Text& out, const DateTimePicture* picture, Offset offset, std::size_t limit,
                                    double millis, Poll* poll) {
    // Shifts the instant to local time: 5 h 30 min is 330 minutes, or 19 800 000 ms. NaN needs its
    // own test below because it compares false with the maximum. The error carries the millis
    // passed in, not the shifted ones.
    const double local = (offset.hours * 60 + offset.minutes) * 60000 + millis;
    if (std::isnan(local) || std::fabs(local) > kMaxMillis)
        return Error("D1001").with("value", json::Value::integral_or_float(millis));
    const DateFields fields = broken_down(std::trunc(local));
    const std::size_t start = out.size();
    if (!picture) {
        // The default picture in UTC is written directly, unless the text (at most 32 bytes) may
        // reach the limit: then the analysed picture finds the marker that passes it.
        if (offset.hours == 0 && offset.minutes == 0 && start <= limit && limit - start >= 32) {
            append_iso_utc(out, fields);
            return std::nullopt;
        }
        picture = &default_picture();
    }
    // Each part costs one step of the poll before it is written. The first error skips the rest of
    // its part, and the text is cut back to `start`, so the caller never sees half a timestamp.
    for (const Part& part : *picture) {
        std::optional<Error> failed = pictures::step(poll);
        if (!failed && !part.is_marker()) failed = value::append_polled(out, part.literal, poll);
        else if (!failed) failed = append_marker(out, *part.marker, fields, offset, limit, poll);
        if (failed) {
            out.resize(start);
            return failed;
        }
    }
    return std::nullopt;
}

Result<Text> from_millis(std::optional<std::string_view> picture, std::optional<std::string_view> timezone,
                         std::size_t limit, double millis) {
    // Stays at zero, which is UTC, when no timezone is given. Reading it before the picture
    // decides which error is reported when both are bad.
    Offset offset;
    if (timezone) offset = QIVRA_TRY(read_timezone(*timezone));
    std::optional<DateTimePicture> analysed;
    if (picture) analysed = QIVRA_TRY(analyse_datetime_picture(*picture));
    Text out;
    if (auto e = write_datetime(out, analysed ? &*analysed : nullptr, offset, limit, millis))
        return std::unexpected(std::move(*e));
    return out;
}

}  // namespace qivra_core::datetime
