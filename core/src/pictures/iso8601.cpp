// ISO 8601 timestamps: a scanner of the one fixed form and the calendar arithmetic of its fields.
// Every part of the form is optional or fixed in length, so one pass from the left decides it: a
// part that begins is either complete or the text has another form.
#include "pictures/iso8601.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "pictures/civil.hpp"

namespace qivra_core::datetime {

namespace {

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool at_end() const noexcept { return pos_ == text_.size(); }
    bool peek(char c) const noexcept { return pos_ < text_.size() && text_[pos_] == c; }
    bool take(char c) noexcept {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }
    bool digit_at(std::size_t i, char highest = '9') const noexcept {
        return i < text_.size() && text_[i] >= '0' && text_[i] <= highest;
    }
    // A two-digit field whose first digit is at most `highest`, at the position.
    bool two_digits(char highest, std::int64_t& out) noexcept {
        if (!digit_at(pos_, highest) || !digit_at(pos_ + 1)) return false;
        out = (text_[pos_] - '0') * 10 + (text_[pos_ + 1] - '0');
        pos_ += 2;
        return true;
    }
    // The field only when `lead` and a two-digit field follow; else nothing is consumed.
    bool lead_and_two_digits(char lead, char highest, std::int64_t& out) noexcept {
        if (!peek(lead) || !digit_at(pos_ + 1, highest) || !digit_at(pos_ + 2)) return false;
        ++pos_;
        return two_digits(highest, out);
    }
    void skip(std::size_t n) noexcept { pos_ += n; }
    std::size_t pos() const noexcept { return pos_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

struct Fields {
    std::int64_t year = 0, month = 1, day = 1, hours = 0, minutes = 0, seconds = 0;
    std::int64_t fraction_millis = 0;
    bool fraction_zero = true;  // every digit of the fraction is 0
    int offset_sign = 0;        // +1, -1, or 0 for none and for "Z"
    std::int64_t offset_hours = 0, offset_minutes = 0;
};

// Whether `text` has the form; a step of `bytes` (when given) per piece of a long fraction, whose
// error, kept in `stop`, ends the scan with false.
bool scan(std::string_view text, Fields& f, std::optional<value::BytePoll>& bytes, std::optional<Error>& stop) {
    Scanner s(text);
    for (std::size_t i = 0; i < 4; ++i)
        if (!s.digit_at(i)) return false;
    f.year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
    s.skip(4);
    if (s.lead_and_two_digits('-', '1', f.month)) {
        if (s.peek('-') && !s.lead_and_two_digits('-', '3', f.day)) return false;
    }
    bool time = false;
    if (s.take('T')) {
        if (!s.two_digits('2', f.hours) || !s.take(':') || !s.two_digits('5', f.minutes) || !s.take(':') ||
            !s.two_digits('5', f.seconds))
            return false;
        time = true;
    }
    if (s.take('.')) {
        const std::size_t start = s.pos();
        std::size_t i = start;
        while (s.digit_at(i)) {
            if (bytes && (stop = bytes->at(i))) return false;
            if (i - start < 3) f.fraction_millis = f.fraction_millis * 10 + (text[i] - '0');
            if (text[i] != '0') f.fraction_zero = false;
            ++i;
        }
        if (i == start) return false;
        for (std::size_t k = i - start; k < 3; ++k) f.fraction_millis *= 10;
        s.skip(i - start);
    }
    if (time) {
        if (s.peek('+') || s.peek('-')) {
            f.offset_sign = s.peek('+') ? 1 : -1;
            s.skip(1);
            if (!s.two_digits('2', f.offset_hours)) return false;
            s.take(':');
            if (!s.two_digits('5', f.offset_minutes)) return false;
        } else {
            s.take('Z');
        }
    }
    return s.at_end();
}

}  // namespace

Result<double> parse_iso8601(std::string_view text, pictures::Poll* poll) {
    Fields f;
    std::optional<value::BytePoll> bytes;
    if (poll) {
        // The part of the text short of a step.
        poll->weigh_bytes(text.size());
        bytes.emplace(*poll);
    }
    std::optional<Error> stop;
    if (!scan(text, f, bytes, stop)) {
        if (stop) return std::unexpected(std::move(*stop));
        return std::unexpected(Error("D3110").with("value", text));
    }
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month)) return kNaN;
    if (f.hours > 24 || (f.hours == 24 && (f.minutes != 0 || f.seconds != 0 || !f.fraction_zero))) return kNaN;
    const std::int64_t days = days_from_civil(f.year, f.month) + f.day - 1;
    double instant = static_cast<double>(f.seconds * 1000) +
                     (static_cast<double>(f.minutes * 60000) +
                      (static_cast<double>(f.hours * 3600000) + static_cast<double>(days * kMillisPerDay))) +
                     static_cast<double>(f.fraction_millis);
    const double offset = static_cast<double>((f.offset_hours * 60 + f.offset_minutes) * 60000);
    if (f.offset_sign < 0) instant += offset;
    else if (f.offset_sign > 0) instant -= offset;
    return instant;
}

}  // namespace qivra_core::datetime
