// Date/time pictures: scanning literals and markers, and analysing one marker into its
// component, presentation, width and integer format.
#include "pictures/datetime_picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/immortal.hpp"
#include "base/number_text.hpp"
#include "base/utf.hpp"

namespace qivra_core::datetime {

namespace {

// U+200B and U+FEFF are not in this set, so inside a marker they stay as ordinary characters,
// while what is listed here is dropped before the marker is taken apart.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The components with a default presentation, and that default.
std::optional<std::string_view> default_presentation(char32_t c) noexcept {
    // A component without a default here fails with D3132 when its marker gives no presentation,
    // but it passes the analysis when it does give one.
    switch (c) {
        case U'Y':
        case U'M':
        case U'D':
        case U'd':
        case U'W':
        case U'w':
        case U'X':
        case U'x':
        case U'H':
        case U'h':
        case U'f': return "1";
        case U'F':
        case U'P':
        case U'C':
        case U'E': return "n";
        case U'm':
        case U's': return "01";
        case U'Z':
        case U'z': return "01:01";
        default: return std::nullopt;
    }
}

// The test for c < 0x80 must come before the cast: U+0159 narrowed to a char would be 0x59, "Y",
// and would pass for the year.
bool is_integer_component(char32_t c) noexcept {
    return c < 0x80 && std::string_view("YMDdFWwXxHhmsf").find(static_cast<char>(c)) != std::string_view::npos;
}

using Chars = Vec<char32_t>;
using pictures::each_index;
using pictures::Poll;

// Writes the characters in [from, to) as UTF-8. `to` is cut to the length, and from == to gives an
// empty text, as for a maximum with nothing after its "-".
Result<Text> utf8(const Chars& chars, std::size_t from, std::size_t to, Poll* poll) {
    Text out;
    QIVRA_STOP(each_index(from, std::min(to, chars.size()), poll, [&](std::size_t i) {
        utf::append_utf8(out, chars[i]);
        return true;
    }));
    return out;
}

// A width bound: absent for "*", for no text and for a text without a leading number.
std::optional<std::uint64_t> bound(const std::optional<Text>& text) {
    if (!text || *text == "*") return std::nullopt;
    const double v = pictures::js_parse_int(*text);
    if (std::isnan(v)) return std::nullopt;
    // A minus sign can only reach a maximum, because the minimum ends at the first "-": in ",2--3"
    // the maximum's text is "-3", which becomes 0.
    return v < 0 ? 0 : saturating_u64(v);
}

std::optional<Error> add_literal(DateTimePicture& parts, std::string_view text, Poll* poll) {
    if (text.empty()) return std::nullopt;
    Part part;
    part.literal.reserve(text.size());
    // "]]" stands for "]", read from the left without overlap.
    bool skip = false;
    if (auto stop = each_index(0, text.size(), poll, [&](std::size_t i) {
            // `skip` is set by the first "]" of a pair and consumed by the second. For "]]]" the
            // first is kept, the second dropped and the third kept, giving "]]"; a lone "]" is
            // kept as it is.
            if (std::exchange(skip, false)) return true;
            part.literal.push_back(text[i]);
            skip = text[i] == ']' && i + 1 < text.size() && text[i + 1] == ']';
            return true;
        }))
        return stop;
    parts.push_back(std::move(part));
    return std::nullopt;
}

// Works on the text between the brackets. `previous` is the part just before this marker, or null,
// and its integer format may be changed here, so the caller must pass the stored part and not a
// copy.
Result<Marker> analyse_marker(std::string_view text, Part* previous, Poll* poll) {
    Chars chars;
    // White space goes first, so every index below counts the characters that remain, and "[ Y
    // 0001 ]" reads as "[Y0001]".
    for (std::size_t i = 0; i < text.size();) {
        QIVRA_STOP(pictures::step(poll));
        const char32_t c = utf::decode(text, i);
        if (!is_white_space(c)) chars.push_back(c);
    }
    Marker m;
    m.component = chars.empty() ? U' ' : chars[0];

    // The width: after the last comma, its minimum, then after the first "-" its maximum.
    std::size_t comma = chars.size(), dash = chars.size();
    // The search runs from the end because earlier commas can be grouping separators of the
    // integer picture: "[Y9,999,*]" has the presentation "9,999" and the width "*".
    QIVRA_STOP(each_index(0, chars.size(), poll, [&](std::size_t i) {
        if (chars[chars.size() - 1 - i] != U',') return true;
        comma = chars.size() - 1 - i;
        return false;
    }));
    std::size_t from = 1, to = chars.size();
    if (comma != chars.size()) {
        const std::size_t k = comma;
        QIVRA_STOP(each_index(k + 1, chars.size(), poll, [&](std::size_t i) {
            if (chars[i] != U'-') return true;
            dash = i;
            return false;
        }));
        const std::size_t d = dash;
        std::optional<Text> max;
        // Without a "-", d is the length, so the minimum takes all the text after the comma and
        // the maximum stays absent. "[D01,2-4]" has k = 3 and d = 5, hence minimum 2 and maximum
        // 4.
        if (dash != chars.size()) max = QIVRA_TRY(utf8(chars, d + 1, chars.size(), poll));
        m.width = Width{bound(QIVRA_TRY(utf8(chars, k + 1, d, poll))), bound(max)};
        // Normally the presentation runs from 1 to the comma. For a marker that starts with a
        // comma, k is 0 and the bounds become 0 and 1, so the comma is both component and
        // presentation.
        from = std::min<std::size_t>(1, k);
        to = std::max<std::size_t>(1, k);
    }
    // Zero covers an empty marker (from 1, to 0) and a marker with only a width, such as "[D,2]"
    // (from 1, to 1); both then look for the default presentation.
    const std::size_t length = to > from && from < chars.size() ? std::min(to, chars.size()) - from : 0;

    if (length == 0) {
        const auto fallback = default_presentation(m.component);
        if (!fallback) {
            Text component;
            utf::append_utf8(component, m.component);
            return std::unexpected(Error("D3132").with("value", std::move(component)));
        }
        m.presentation1 = Text(*fallback);
    } else {
        const char32_t last = chars[from + length - 1];
        // A single letter is the presentation itself, not a second modifier: "[Da]" has the
        // presentation "a", while "[D1o]" splits into "1" and "o".
        if (length >= 2 && (last == U'a' || last == U'c' || last == U'o' || last == U't')) {
            m.presentation2 = last;
            m.presentation1 = QIVRA_TRY(utf8(chars, from, from + length - 1, poll));
        } else {
            m.presentation1 = QIVRA_TRY(utf8(chars, from, from + length, poll));
        }
    }

    const std::string_view p1 = m.presentation1;
    if (!p1.empty() && p1[0] == 'N') m.names = p1.size() >= 2 && p1[1] == 'n' ? NameCase::Title : NameCase::Upper;
    else if (!p1.empty() && p1[0] == 'n') m.names = NameCase::Lower;

    // A component such as F comes here only when its presentation is not a name: "[F]" defaults to
    // "n" and gets no integer format, but "[F1]" gets one.
    if (!m.names && is_integer_component(m.component)) {
        // The integer picture analyser takes the second modifier after a semicolon, so "1o" is
        // handed over as "1;o".
        Text picture = m.presentation1;
        if (m.presentation2) {
            picture.push_back(';');
            utf::append_utf8(picture, *m.presentation2);
        }
        IntegerFormat format = QIVRA_TRY(pictures::analyse_integer_picture(picture, poll));
        if (m.width && m.width->min)
            format.mandatory_digits = std::max<std::uint64_t>(format.mandatory_digits, *m.width->min);
        if (m.component == U'Y') {
            if (m.width && m.width->max) {
                // For a year the maximum replaces the mandatory digits, even those the minimum has
                // just raised: "[Y0001,2-2]" goes from 4 to 2.
                format.mandatory_digits = *m.width->max;
                // The cap at INT64_MAX matters because a saturated maximum cast directly would
                // become -1, which means a whole year.
                m.year_digits = static_cast<std::int64_t>(std::min<std::uint64_t>(*m.width->max, INT64_MAX));
            } else {
                const std::size_t n = format.mandatory_digits + format.optional_digits;
                // A huge minimum can make the sum wrap round; the test keeps a wrapped sum from
                // being taken for a two-digit picture.
                const bool overflow = n < format.mandatory_digits;
                if (!overflow && n == 2) m.year_digits = 2;
            }
        }
        // A numeric marker right after another makes the earlier one read a fixed number of digits.
        if (previous && previous->is_marker() && previous->marker->integer_format) {
            // In "[Y0001][M01]" analysing the month fixes the year at 4 digits, so the year cannot
            // take the month's digits when read. Any literal between them prevents this, as
            // `previous` is then not a marker. A timezone marker before a number is fixed too,
            // since it also has an integer format.
            IntegerFormat& earlier = *previous->marker->integer_format;
            earlier.fixed_width = earlier.mandatory_digits;
        }
        m.integer_format = std::move(format);
    }
    // The second modifier and the width play no part in this format, and the marker before a
    // timezone is left as it is: in "[f001][Z01:01t]" the milliseconds get no fixed width.
    if (m.component == U'Z' || m.component == U'z')
        m.integer_format = QIVRA_TRY(pictures::analyse_integer_picture(m.presentation1, poll));
    return m;
}

}  // namespace

Result<DateTimePicture> analyse_datetime_picture(std::string_view picture, Poll* poll) {
    DateTimePicture parts;
    // `literal` is where the text not yet stored begins and `pos` is the character being looked
    // at; both move past each marker or "[[" together.
    std::size_t literal = 0, pos = 0;
    while (pos < picture.size()) {
        QIVRA_STOP(pictures::step(poll));
        if (picture[pos] != '[') {
            ++pos;
            continue;
        }
        // The pending text must be stored before the marker is analysed, so that the last part is
        // the marker's true neighbour. Empty text adds no part, which keeps adjacent markers
        // adjacent.
        QIVRA_STOP(add_literal(parts, picture.substr(literal, pos - literal), poll));
        // The bracket becomes a part of its own: "a[[b" gives the three literals "a", "[" and "b".
        if (pos + 1 < picture.size() && picture[pos + 1] == '[') {
            Part bracket;
            bracket.literal = "[";
            parts.push_back(std::move(bracket));
            pos += 2;
            literal = pos;
            continue;
        }
        // The first "]" ends the marker; a doubled one has no special meaning inside it.
        const std::size_t close = picture.find(']', pos);
        if (close == std::string_view::npos) return std::unexpected(Error("D3135"));
        Part part;
        // The pointer to the last part is used only during this call. The new part is appended
        // afterwards, since growing the list may move its elements.
        part.marker = QIVRA_TRY(
            analyse_marker(picture.substr(pos + 1, close - pos - 1), parts.empty() ? nullptr : &parts.back(), poll));
        parts.push_back(std::move(part));
        pos = literal = close + 1;
    }
    QIVRA_STOP(add_literal(parts, picture.substr(literal), poll));
    return parts;
}

const DateTimePicture& default_picture() {
    static const Immortal<DateTimePicture> picture([] {
        // No poll is passed, so a failure can only come from the constant picture itself, and the
        // process stops instead of running without a default.
        auto analysed = analyse_datetime_picture(kDefaultPicture);
        if (!analysed) {
            std::fputs("qivra: the default date/time picture does not analyse\n", stderr);
            std::abort();
        }
        return std::move(*analysed);
    }());
    return picture.get();
}

}  // namespace qivra_core::datetime
