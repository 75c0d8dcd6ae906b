// Reading timestamps by date/time pictures: the expression and its readers, the components found,
// the combination they make, the gaps filled, and the instant.
#include "pictures/datetime_parse.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "base/utf.hpp"
#include "pictures/calendar.hpp"
#include "pictures/civil.hpp"

namespace qivra_core::datetime {

namespace {

// As a result of parse_datetime, NaN means that the text matched but gives no instant in range; an
// empty optional means that it did not match.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Entry = DateTimeReader::Entry;
using Read = DateTimeReader::Read;

Error component_error(Error error, char32_t component) {
    Text text;
    utf::append_utf8(text, component);
    return std::move(error).with("value", std::move(text));
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The name table of F, M, x or P, each name cut to `max` characters when given (never for P).
Vec<Text> name_table(char32_t component, std::optional<std::uint64_t> max) {
    Vec<Text> names;
    // The position in this table is the value of P: am is 0 and pm is 1. parse_datetime tests for
    // 1 to add twelve hours, so the order matters.
    if (component == U'P') {
        names.emplace_back("am");
        names.emplace_back("pm");
        return names;
    }
    const auto add = [&](std::string_view name) {
        // Cut as the writer cuts them, so that "Tue" written with a maximum of 3 reads back. Short
        // cuts may make names equal, and the reader then takes the first: with a maximum of 1, "J"
        // is January.
        if (max && name.size() > *max) name = name.substr(0, *max);
        names.emplace_back(name);
    };
    if (component == U'F') {
        // Starts at 1 to pass over the empty name, so that index k here is the ISO weekday k + 1,
        // as index k of the months is month k + 1.
        for (std::size_t i = 1; i < kDayNames.size(); ++i) add(kDayNames[i]);
    } else {
        for (std::string_view name : kMonthNames) add(name);
    }
    return names;
}

// The milliseconds of a fraction's digits: the first three, as thousandths.
double fraction_millis(std::string_view digits) noexcept {
    double v = 0;
    std::size_t i = 0;
    for (; i < 3 && i < digits.size(); ++i) v = v * 10 + (digits[i] - '0');
    // Missing places count as zeros: "5" is 500 ms and "05" is 50 ms. Digits after the third are
    // dropped, so "1239" is 123.
    for (; i < 3; ++i) v *= 10;
    return v;
}

// A timezone text ("+05:30", "+0530", "-5") as minutes east of UTC.
double timezone_minutes(std::string_view t, char32_t separator) {
    double hours = 0, minutes = 0;
    Text sep;
    if (separator != 0) utf::append_utf8(sep, separator);
    // A separator of 0 means that the picture has none; the length of the text then decides how it
    // splits.
    const std::size_t at = separator != 0 ? t.find(sep) : std::string_view::npos;
    if (at != std::string_view::npos) {
        hours = pictures::js_parse_int(t.substr(0, at));
        minutes = pictures::js_parse_int(t.substr(at + sep.size()));
    } else if (utf::char_position(t, t.size()) >= 4) {
        // Sign and two digits, then the minutes; the text is ASCII here.
        hours = pictures::js_parse_int(t.substr(0, 3));
        // "+0530" splits into "+05" and "30", which makes 330 minutes. A shorter text such as "-5"
        // is hours alone.
        minutes = pictures::js_parse_int(t.substr(3));
    } else {
        hours = pictures::js_parse_int(t);
    }
    // The hours lose their sign and the whole offset takes it back from the first character. This
    // keeps "-00:30" at -30 minutes, since the parsed hours of -0 could not carry the sign.
    const double offset = std::fabs(hours) * 60 + minutes;
    return !t.empty() && t[0] == '-' ? -offset : offset;
}

// The components read, by their (ASCII) character.
struct Components {
    std::array<double, 256> value{};
    std::array<bool, 256> read{};

    bool has(char c) const noexcept { return read[static_cast<unsigned char>(c)]; }
    // A component that was not read gives 0, which callers use as its default; one read as NaN
    // stays NaN.
    double get(char c) const noexcept { return has(c) ? value[static_cast<unsigned char>(c)] : 0; }
    void set(char c, double v) noexcept {
        value[static_cast<unsigned char>(c)] = v;
        read[static_cast<unsigned char>(c)] = true;
    }
    // The bits of the components, most significant first, read with a value other than 0 and NaN.
    unsigned mask(std::string_view order) const noexcept {
        // With h = 9, m = 30 and P = 0 (am) read, the order "PHhmsf" gives binary 001100, or 0x0C.
        // P leaves no bit because its value is 0.
        unsigned bits = 0;
        for (char c : order) {
            const double v = get(c);
            bits = bits << 1 | (has(c) && v != 0 && !std::isnan(v) ? 1u : 0u);
        }
        return bits;
    }
};

// True when some bit is set and none lies outside the type. The mask 0x0C fits 0x2F (P, h, m, s,
// f) but not 0x17 (H, m, s, f), because of its h bit.
bool of_type(unsigned mask, unsigned type) noexcept { return mask != 0 && (mask & ~type) == 0; }

// Whether `text` is valid UTF-8, tested a piece at a time, each a step of `poll` (when given),
// whose error ends the test; a text short of a piece is weighed.
Result<bool> valid_polled(std::string_view text, pictures::Poll* poll) {
    constexpr std::size_t kPiece = value::BytePoll::kPiece;
    // Without a poll the loop is passed over and the text is tested in one go. The strict
    // comparison keeps `text[cut]` inside the text when `cut` is still a full piece.
    while (poll && text.size() > kPiece) {
        QIVRA_STOP(poll->steps_bytes(kPiece));
        // Cut before a character that the piece's end would split: at most three bytes back.
        std::size_t cut = kPiece;
        while (cut > kPiece - 3 && utf::is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
        if (!utf::valid(text.substr(0, cut))) return false;
        text.remove_prefix(cut);
    }
    if (poll) poll->weigh_bytes(text.size());
    return utf::valid(text);
}

}  // namespace

std::optional<Error> append_escaped(Text& out, std::string_view text, pictures::Poll* poll) {
    return pictures::each_index(0, text.size(), poll, [&](std::size_t i) {
        const char c = text[i];
        // Escaping byte by byte is enough for UTF-8, since these characters are ASCII and no byte
        // of a longer character equals one of them.
        if (std::string_view(".*+?^${}()|[]\\").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
        return true;
    });
}

Result<DateTimeReader> build_reader(std::string_view picture, pictures::Poll* poll) {
    // The engine reads well-formed UTF-8 only; a stray byte stands for U+FFFD.
    Text repaired;
    if (!utf::valid(picture)) {
        repaired = utf::replace_invalid(picture);
        picture = repaired;
    }
    const DateTimePicture parts = QIVRA_TRY(analyse_datetime_picture(picture, poll));
    // Both ends are anchored, so the whole timestamp must match. Every part adds one group and one
    // entry in the same order, and parse_datetime pairs them by index; a matcher's expression must
    // therefore add no capturing group of its own.
    Text pattern = "^";
    Vec<Entry> entries;
    entries.reserve(parts.size());
    for (const Part& part : parts) {
        QIVRA_STOP(pictures::step(poll));
        Entry entry;
        pattern.push_back('(');
        if (!part.is_marker()) {
            QIVRA_STOP(append_escaped(pattern, part.literal, poll));
        } else {
            const Marker& m = *part.marker;
            const char32_t c = m.component;
            // The fraction and the timezone are tested before the general integer case because
            // they can carry an integer format too, but are read by their own rules.
            if (c == U'f') {
                pattern.append("[0-9]+");
                entry.read = Read::Fraction;
            } else if (c == U'Z' || c == U'z') {
                if (c == U'z') pattern.append("GMT");
                pattern.append("[-+][0-9]+");
                const IntegerFormat& format = *m.integer_format;
                if (format.regular && !format.separators.empty()) {
                    // Only the character of the first separator counts, not its place. It goes
                    // into the expression and into the entry, where timezone_minutes splits the
                    // text at it.
                    entry.separator = format.separators.front().character;
                    Text separator;
                    utf::append_utf8(separator, entry.separator);
                    QIVRA_STOP(append_escaped(pattern, separator, poll));
                    pattern.append("[0-9]+");
                }
                entry.read = Read::Timezone;
            } else if (m.integer_format) {
                pictures::IntegerMatcher matcher = QIVRA_TRY(pictures::integer_matcher(*m.integer_format));
                pattern.append(matcher.expression);
                entry.integer.emplace(std::move(matcher.read));
                entry.read = Read::Integer;
            } else if (c == U'F' || c == U'M' || c == U'x' || c == U'P') {
                pattern.append("[a-zA-Z]+");
                entry.names = name_table(c, m.width ? m.width->max : std::nullopt);
                entry.read = Read::Name;
            } else {
                return std::unexpected(component_error(Error("D3133"), c));
            }
            entry.component = static_cast<char>(c);  // every component read here is ASCII
        }
        pattern.push_back(')');
        entries.push_back(std::move(entry));
    }
    pattern.push_back('$');
    // The engine's compile takes time in proportion to the picture's literal text, so it asks the
    // poll too; its error then ends the building.
    std::optional<Error> stop;
    qivra_regex::InterruptCallback hook;
    if (poll && poll->check)
        hook = [&] {
            stop = poll->check(poll->context);
            return stop.has_value();
        };
    // The "i" flag makes literals match in either case as well, so a "T" in the picture accepts
    // "t".
    auto regex = qivra_regex::Regex::compile(pattern, "i", std::move(hook));
    // Tested before the result of the compile, so that a stop by the poll is returned as the
    // poll's own error and not as D3136.
    if (stop) return std::unexpected(std::move(*stop));
    if (!regex) return std::unexpected(Error("D3136").with("message", std::string_view(regex.error().text)));
    return DateTimeReader{std::move(*regex), std::move(entries)};
}

Result<std::optional<double>> parse_datetime(const DateTimeReader& reader, std::string_view timestamp, Search& search,
                                             double now, pictures::Poll* poll) {
    Text repaired;
    if (!QIVRA_TRY(valid_polled(timestamp, poll))) {
        if (poll) poll->weigh_bytes(timestamp.size());
        repaired = utf::replace_invalid(timestamp);
        timestamp = repaired;
    }
    const auto found = QIVRA_TRY(search.find(reader.regex, timestamp));
    if (!found) return std::nullopt;

    Components got;
    bool any = false, two_digit_year = false;
    for (std::size_t i = 0; i < reader.entries.size() && i < found->captures.size(); ++i) {
        const Entry& entry = reader.entries[i];
        const auto& range = found->captures[i];
        if (entry.read == Read::Literal || !range) continue;
        const std::string_view text = timestamp.substr(range->start, range->end - range->start);
        double v = kNaN;
        switch (entry.read) {
            case Read::Fraction: v = fraction_millis(text); break;
            case Read::Timezone:
                // The expression for z begins with "GMT", so three characters are dropped and the
                // text starts with its sign, as timezone_minutes expects.
                v = timezone_minutes(entry.component == 'z' ? text.substr(3) : text, entry.separator);
                break;
            case Read::Integer: v = QIVRA_TRY((*entry.integer)(text, poll)); break;
            case Read::Name: {
                bool known = false;
                for (std::size_t k = 0; k < entry.names.size() && !known; ++k)
                    if (same_ignoring_ascii_case(text, entry.names[k])) {
                        known = true;
                        v = entry.component == 'P' ? static_cast<double>(k) : static_cast<double>(k + 1);
                    }
                // The expression accepts any run of letters, so a word such as "Foo" is first
                // refused here, as a text that does not match.
                if (!known) return std::nullopt;
                break;
            }
            case Read::Literal: break;
        }
        // When a picture has the same component twice, the later one replaces the earlier.
        got.set(entry.component, v);
        any = true;
        // Counts the characters written, not the value, so "0099" stays the year 99 while "99"
        // becomes 1999.
        if (entry.component == 'Y') two_digit_year = utf::char_position(text, text.size()) <= 2;
    }
    if (!any) return std::nullopt;

    const unsigned date = got.mask("YXMxWwdD");
    const unsigned time = got.mask("PHhmsf");
    // The bits follow the order above: 0xA1 is Y, M, D; 0x82 is Y, d; 0x54 is X, x, w; 0x48 is X,
    // W. F is in no mask and does not affect the choice.
    const bool date_a = of_type(date, 0xA1);
    const bool date_b = !date_a && of_type(date, 0x82);
    const bool date_c = of_type(date, 0x54);
    const bool date_d = !date_c && of_type(date, 0x48);
    const bool time_b = !of_type(time, 0x17) && of_type(time, 0x2F);

    // Before the first component read, the current time; after the last, the lowest values; none
    // may be missing in between.
    const std::string_view date_order = date_b ? "Yd" : date_c ? "XxwF" : date_d ? "XWF" : "YMD";
    const std::string_view time_order = time_b ? "Phmsf" : "Hmsf";
    // Noted before the gaps are filled, because afterwards Y also counts as read when it was taken
    // from the current time.
    const bool year_read = got.has('Y');
    const DateFields current = broken_down(std::trunc(now));
    bool started = false, ended = false;
    for (const std::string_view order : {date_order, time_order})
        for (char c : order) {
            if (got.has(c)) {
                // A component after a filled gap is an error: hours and seconds without minutes
                // fill m with 0 and then fail at s. Hours and minutes alone pass, with the date of
                // `now` and zero seconds.
                if (ended) return std::unexpected(Error("D3136"));
                started = true;
            } else if (!started) {
                // P gives a text here and is not set, so a 12-hour time without am or pm counts as
                // am.
                const ComponentValue from_now = fragment(current, static_cast<char32_t>(c));
                if (from_now.kind == ComponentValue::Kind::Number) got.set(c, from_now.number);
            } else {
                got.set(c, c == 'M' || c == 'D' || c == 'd' ? 1 : 0);
                ended = true;
            }
        }
    if (date_c || date_d) return std::unexpected(Error("D3136"));

    // A year read from one or two characters, 0 to 99, stands for 1900 to 1999.
    double year = got.get('Y');
    if (year_read && two_digit_year && std::trunc(year) >= 0 && std::trunc(year) <= 99) year = std::trunc(year) + 1900;
    const double m = got.get('M');
    // calendar_millis counts months from 0. A month of 0 or NaN fails the comparison and becomes
    // January.
    double month = m > 0 ? m - 1 : 0;
    double day = got.get('D');
    if (date_b) {
        // The day of the year, carried into the year it reaches.
        if (!std::isfinite(year) || std::fabs(year) > 1e6) return kNaN;
        double d = std::trunc(got.get('d'));
        if (std::isnan(d)) d = 0;
        // Day d lies d - 1 days after the first of January: day 60 of 2024 is February 29, and day
        // 366 of 2023 is January 1, 2024.
        const double days =
            static_cast<double>(days_from_civil(static_cast<std::int64_t>(std::trunc(year)), 1)) + d - 1;
        if (std::fabs(days) > kMaxMillis / static_cast<double>(kMillisPerDay)) return kNaN;
        const CivilDate reached = civil_from_days(static_cast<std::int64_t>(days));
        year = static_cast<double>(reached.year);
        month = static_cast<double>(reached.month - 1);
        day = static_cast<double>(reached.day);
    }
    double hours = got.get('H');
    if (time_b) {
        const double h = got.get('h');
        // 12 counts as 0 before the half day is added: 12 am is 0, 12 pm is 12 and 3 pm is 15.
        hours = (h == 12 ? 0 : h) + (got.get('P') == 1 ? 12 : 0);
    }
    double millis = calendar_millis(year, month, day, hours, got.get('m'), got.get('s'), got.get('f'));
    // Written as a negated "at most" so that NaN is caught with the values out of range. The local
    // time must be in range by itself, before the offset is applied.
    if (!(std::fabs(millis) <= kMaxMillis)) return kNaN;
    const double offset = got.has('Z') ? got.get('Z') : got.has('z') ? got.get('z') : 0;
    if (offset != 0) {
        // The offset counts minutes east of UTC, so it is subtracted: 14:30 at +05:30 loses 330
        // minutes and is 09:00 UTC. The shift can leave the range, hence the second test, which
        // also catches a NaN offset.
        millis -= offset * 60000;
        if (!(std::fabs(millis) <= kMaxMillis)) return kNaN;
    }
    return millis;
}

}  // namespace qivra_core::datetime
