// Pattern-driven text built-ins: $match, $contains, $replace and $split, by a literal string or by
// a matcher (a function, a regular expression among them, returning match objects with UTF-16
// positions and a "next" function for the following match).
#include <algorithm>
#include <cmath>

#include "base/number_text.hpp"
#include "base/utf.hpp"
#include "functions/builtins.hpp"
#include "functions/text_search.hpp"
#include "json/json.hpp"
#include "value/error_value.hpp"

namespace qivra_core::functions::strings {

namespace {

// The value under `key` of an object (a pending level read first); undefined otherwise.
Value field(const Value& v, std::string_view key) {
    if (!v.is_object()) return Value();
    const Value* found = v.as_object().borrow().find(key);
    return found ? *found : Value();
}

// The keys of $match's objects, made once per process and never counted.
StrData* const kMatchKey = StrData::make_immortal("match");
StrData* const kIndexKey = StrData::make_immortal("index");
StrData* const kGroupsKey = StrData::make_immortal("groups");

// A position read from a match object: a number truncated toward zero, negatives and anything
// else 0.
std::size_t position_of(const Value& v) noexcept {
    if (!v.is_number() || !(v.as_number() > 0)) return 0;
    return static_cast<std::size_t>(saturating_u64(v.as_number()));
}

// UTF-16 code units of a text, a piece at a time under the poll: a step for each whole piece, and
// the rest weighed.
Result<std::size_t> utf16_units(std::string_view text, value::Poll& poll) {
    constexpr std::size_t kPiece = value::BytePoll::kPiece;
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
        const std::size_t end = std::min(text.size(), at + kPiece);
        if (end - at == kPiece) QIVRA_STOP(poll.steps_bytes(kPiece));
        else poll.weigh_bytes(end - at);
        for (std::size_t i = at; i < end; ++i) units += utf::utf16_units_of_lead(static_cast<unsigned char>(text[i]));
    }
    return units;
}

// The UTF-16 length of a match object's "match" (0 when it is not a string).
Result<std::size_t> match_length(const Value& m, value::Poll& poll) {
    const Value text = field(m, "match");
    if (!text.is_string()) return 0;
    return utf16_units(text.as_string(), poll);
}

// Calls a matcher with one argument and checks what it returns: undefined, or an object whose
// "start" is a number, "groups" an array or "next" a function; anything else is T1010.
Result<Value> evaluate_matcher(Context& context, const Value& matcher, Value subject, eval::Frame& frame) {
    Items args;
    args.push_back(std::move(subject));
    Value m = QIVRA_TRY(context.callback(matcher, std::move(args), frame));
    if (m.is_undefined()) return m;
    if (m.is_object() &&
        (field(m, "start").is_number() || field(m, "groups").is_array() || field(m, "next").is_function()))
        return m;
    return std::unexpected(Error("T1010"));
}

Result<Value> next_match(Context& context, const Value& m, eval::Frame& frame) {
    return evaluate_matcher(context, field(m, "next"), Value(), frame);
}

// Cuts a text by UTF-16 positions, walking forward from the last cut so that successive cuts cost
// what they cover, under the evaluation's poll. Half of a surrogate pair cut from its partner
// becomes U+FFFD.
class Utf16Cutter {
public:
    // Measures the text first.
    static Result<Utf16Cutter> of(std::string_view text, value::Poll& poll) {
        const std::size_t units = QIVRA_TRY(utf16_units(text, poll));
        return Utf16Cutter(text, units, poll);
    }

    std::size_t units() const noexcept { return units_; }

    // Appends the text between two positions (in either order; clamped to the text's end).
    std::optional<Error> append(StrBuffer& out, std::size_t a, std::size_t b) {
        a = std::min(a, units_);
        b = std::min(b, units_);
        if (a > b) std::swap(a, b);
        if (a == b) return std::nullopt;
        bool split_low = false, split_high = false;
        if (auto stop = seek(a, split_low)) return stop;
        std::size_t from = byte_;
        if (split_low) {
            out.append(kReplacement);
            from += 4;  // past the pair, which is four bytes
        }
        if (auto stop = seek(b, split_high)) return stop;
        const std::size_t to = byte_;
        if (to > from)
            if (auto stop = value::append_polled(out, text_.substr(from, to - from), &poll_)) return stop;
        if (split_high) out.append(kReplacement);
        return std::nullopt;
    }

private:
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    static constexpr std::size_t kPiece = value::BytePoll::kPiece;

    Utf16Cutter(std::string_view text, std::size_t units, value::Poll& poll) noexcept
        : text_(text), units_(units), poll_(poll) {}

    // Moves to the character holding position `p` (byte_ its offset); `inside` when `p` falls
    // between the two units of a pair.
    std::optional<Error> seek(std::size_t p, bool& inside) {
        if (p < unit_) unit_ = byte_ = next_poll_ = 0;
        while (unit_ < p && byte_ < text_.size()) {
            if (byte_ >= next_poll_) [[unlikely]] {
                if (auto stop = poll_.steps(kPiece)) return stop;
                next_poll_ = byte_ + kPiece;
            }
            const std::size_t w = utf::utf16_units_of_lead(static_cast<unsigned char>(text_[byte_]));
            if (unit_ + w > p) break;
            unit_ += w;
            ++byte_;
            while (byte_ < text_.size() && utf::is_continuation(static_cast<unsigned char>(text_[byte_]))) ++byte_;
        }
        inside = unit_ < p;
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t units_;
    value::Poll& poll_;
    std::size_t unit_ = 0;
    std::size_t byte_ = 0;
    std::size_t next_poll_ = kPiece;  // the byte at which the walk next steps the poll
};

// Reads up to `most` ASCII digits from `i` as a number; `read` is how many were taken.
std::size_t read_digits(std::string_view s, std::size_t i, std::size_t most, std::size_t& read) noexcept {
    std::size_t k = 0;
    read = 0;
    while (read < most && i + read < s.size() && s[i + read] >= '0' && s[i + read] <= '9')
        k = k * 10 + static_cast<std::size_t>(s[i + read++] - '0');
    return k;
}

// The error of a string longer than the limit, or than memory can hold when there is no limit.
Error too_long(const Context& context) {
    if (auto e = context.check_string(SIZE_MAX)) return std::move(*e);
    return Error::out_of_memory();
}

// Appends `text` to `out` under the poll, unless the string would pass the limit.
std::optional<Error> put(Context& context, StrBuffer& out, std::string_view text) {
    const std::size_t most = context.max_string_length();
    if (out.size() > most || text.size() > most - out.size()) return too_long(context);
    return value::append_polled(out, text, &context.poller());
}

// Appends the replacement text with its "$" references resolved against match object `m`:
// "$$" a dollar, "$0" the match, "$k" group k read with at most as many digits as the group count
// has (one fewer when that reads past the last group).
std::optional<Error> substitute(Context& context, StrBuffer& out, std::string_view replacement, const Value& m,
                                const Items* groups) {
    const std::size_t count = groups ? groups->size() : 0;
    std::size_t width = 1;
    for (std::size_t g = count; g >= 10; g /= 10) ++width;
    // The replacement is read once per match: a long one is walked under the poll, a short one
    // weighed.
    value::Poll& poll = context.poller();
    poll.weigh_bytes(replacement.size());
    value::BytePoll read(poll);
    std::size_t i = 0;
    while (i < replacement.size()) {
        if (auto stop = read.at(i)) return stop;
        const std::size_t dollar = replacement.find('$', i);
        if (dollar == std::string_view::npos) return put(context, out, replacement.substr(i));
        if (auto stop = put(context, out, replacement.substr(i, dollar - i))) return stop;
        i = dollar + 1;
        if (i < replacement.size() && replacement[i] == '$') {
            out.push_back('$');
            ++i;
            continue;
        }
        if (i < replacement.size() && replacement[i] == '0') {
            const Value text = field(m, "match");
            if (text.is_string())
                if (auto stop = put(context, out, text.as_string())) return stop;
            ++i;
            continue;
        }
        std::size_t read = 0;
        std::size_t k = read_digits(replacement, i, width, read);
        if (width >= 2 && k > count) k = read_digits(replacement, i, width - 1, read);
        if (read == 0) {
            out.push_back('$');
            continue;
        }
        i += read;
        if (count != 0 && k >= 1 && k <= count && (*groups)[k - 1].is_string())
            if (auto stop = put(context, out, (*groups)[k - 1].as_string())) return stop;
    }
    return std::nullopt;
}

// The limit argument: nothing when absent (or not a number), else its value.
std::optional<double> limit_of(const Value& v) noexcept {
    if (!v.is_number()) return std::nullopt;
    return v.as_number();
}

Error limit_error(Error e, double limit, std::uint64_t index) {
    return std::move(e).with("value", json::Value::integral_or_float(limit)).with("index", index);
}

std::optional<Error> check_items(const Context& context, const Items& items) {
    if (items.size() > context.max_array_length()) return eval::array_limit_error(context.max_array_length());
    return std::nullopt;
}

Result<Value> replace_literal(Context& context, const Value& str, std::string_view pattern, const Value& replacement,
                              std::optional<double> limit) {
    const std::string_view s = str.as_string();
    const std::string_view with = replacement.is_string() ? replacement.as_string() : std::string_view();
    value::Poll& poll = context.poller();
    const std::size_t first = QIVRA_TRY(find_text(s, pattern, 0, poll));
    if (first == std::string_view::npos) return str;
    const auto more = [&](double count) { return !(limit && count >= *limit); };
    // A longer replacement makes the result grow: its size is counted first, so that a result past
    // the limit is refused before any of it is made, and the one that fits made without moving.
    std::size_t size = s.size();
    if (with.size() > pattern.size()) {
        const std::size_t growth = with.size() - pattern.size();
        const std::size_t most = context.max_string_length();
        double count = 0;
        for (std::size_t at = first; at != std::string_view::npos && more(count);) {
            if (size > most || growth > most - size) return std::unexpected(too_long(context));
            size += growth;
            count += 1;
            QIVRA_POLL(context);
            at = QIVRA_TRY(find_text(s, pattern, at + pattern.size(), poll));
        }
    }
    StrBuffer out(size);
    std::size_t pos = 0;
    double count = 0;
    for (std::size_t at = first; at != std::string_view::npos && more(count);) {
        QIVRA_STOP(value::append_polled(out, s.substr(pos, at - pos), &poll));
        QIVRA_STOP(value::append_polled(out, with, &poll));
        QIVRA_POLL(context);
        pos = at + pattern.size();
        count += 1;
        at = QIVRA_TRY(find_text(s, pattern, pos, poll));
    }
    QIVRA_STOP(value::append_polled(out, s.substr(pos), &poll));
    QIVRA_STOP(context.check_string(out.size()));
    // The copies of a text shorter than a piece go unstepped.
    poll.weigh_bytes(out.size());
    return Value::string(out.finish());
}

Result<Value> replace_matching(Context& context, const Value& str, const Value& pattern, const Value& replacement,
                               std::optional<double> limit, eval::Frame& frame) {
    Value m = QIVRA_TRY(evaluate_matcher(context, pattern, str, frame));
    if (m.is_undefined()) return str;
    value::Poll& poll = context.poller();
    Utf16Cutter cutter = QIVRA_TRY(Utf16Cutter::of(str.as_string(), poll));
    // The cuts walk the text again and copy most of it: a short text goes unstepped.
    poll.weigh_bytes(str.as_string().size());
    StrBuffer out;
    std::size_t pos = 0;
    double count = 0;
    while (true) {
        const std::size_t start = position_of(field(m, "start"));
        QIVRA_STOP(cutter.append(out, pos, start));
        if (replacement.is_string()) {
            const Value groups = field(m, "groups");
            QIVRA_STOP(substitute(context, out, replacement.as_string(), m,
                                  groups.is_array() ? &groups.as_array().items() : nullptr));
        } else {
            Items args;
            args.push_back(m);
            const Value text = QIVRA_TRY(context.callback(replacement, std::move(args), frame));
            if (!text.is_string()) {
                Error e("D3012");
                QIVRA_STOP(value::attach_value(e, "value", text, &poll));
                return std::unexpected(std::move(e));
            }
            QIVRA_STOP(put(context, out, text.as_string()));
        }
        QIVRA_STOP(context.check_string(out.size()));
        pos = start + QIVRA_TRY(match_length(m, poll));
        count += 1;
        if (limit && count >= *limit) break;
        m = QIVRA_TRY(next_match(context, m, frame));
        if (m.is_undefined()) break;
    }
    QIVRA_STOP(cutter.append(out, pos, cutter.units()));
    QIVRA_STOP(context.check_string(out.size()));
    return Value::string(out.finish());
}

Result<Value> split_literal(Context& context, const Value& str, std::string_view separator,
                            std::optional<double> limit) {
    const std::string_view s = str.as_string();
    // A limit keeps the first T(limit) pieces.
    const std::uint64_t most = limit ? saturating_u64(std::trunc(*limit)) : UINT64_MAX;
    Items pieces;
    const auto full = [&] { return pieces.size() >= most; };
    if (separator.empty()) {
        for (std::size_t i = 0; i < s.size() && !full();) {
            const std::size_t start = i;
            ++i;
            while (i < s.size() && utf::is_continuation(static_cast<unsigned char>(s[i]))) ++i;
            pieces.push_back(Value::string(s.substr(start, i - start)));
            QIVRA_STOP(check_items(context, pieces));
            QIVRA_POLL(context);
        }
        return Value::array_with_flags(std::move(pieces), 0);
    }
    std::size_t pos = 0;
    // The pieces copy the text: a short one goes unstepped.
    context.poller().weigh_bytes(s.size());
    while (!full()) {
        const std::size_t at = QIVRA_TRY(find_text(s, separator, pos, context.poller()));
        if (at == std::string_view::npos) {
            // The whole text when the separator is nowhere in it.
            pieces.push_back(pos == 0 ? str : QIVRA_TRY(value::copy_string(s.substr(pos), context.poller())));
            break;
        }
        pieces.push_back(QIVRA_TRY(value::copy_string(s.substr(pos, at - pos), context.poller())));
        QIVRA_STOP(check_items(context, pieces));
        QIVRA_POLL(context);
        pos = at + separator.size();
    }
    QIVRA_STOP(check_items(context, pieces));
    return Value::array_with_flags(std::move(pieces), 0);
}

Result<Value> split_matching(Context& context, const Value& str, const Value& separator, std::optional<double> limit,
                             eval::Frame& frame) {
    Items pieces;
    Value m = QIVRA_TRY(evaluate_matcher(context, separator, str, frame));
    if (m.is_undefined()) {
        pieces.push_back(str);
        return Value::array_with_flags(std::move(pieces), 0);
    }
    Utf16Cutter cutter = QIVRA_TRY(Utf16Cutter::of(str.as_string(), context.poller()));
    // The cuts walk the text again and copy it: a short text goes unstepped.
    context.poller().weigh_bytes(str.as_string().size());
    std::size_t pos = 0;
    double count = 0;
    while (true) {
        StrBuffer piece;
        QIVRA_STOP(cutter.append(piece, pos, position_of(field(m, "start"))));
        pieces.push_back(Value::string(piece.finish()));
        QIVRA_STOP(check_items(context, pieces));
        pos = position_of(field(m, "end"));
        count += 1;
        if (limit && count >= *limit) break;
        m = QIVRA_TRY(next_match(context, m, frame));
        if (m.is_undefined()) {
            StrBuffer last;
            QIVRA_STOP(cutter.append(last, pos, cutter.units()));
            pieces.push_back(Value::string(last.finish()));
            break;
        }
    }
    QIVRA_STOP(check_items(context, pieces));
    return Value::array_with_flags(std::move(pieces), 0);
}

}  // namespace

Result<Value> match_(Context& context, Items args, const Call& call) {
    const Value& str = arg(args, 0);
    if (!str.is_string()) return Value();
    const std::optional<double> limit = limit_of(arg(args, 2));
    if (limit && *limit < 0) return std::unexpected(limit_error(Error("D3040"), *limit, 3));
    Items found;
    const Value& matcher = arg(args, 1);
    if ((limit && !(*limit > 0)) || !matcher.is_function()) return Value::sequence(std::move(found));
    Value m = QIVRA_TRY(evaluate_matcher(context, matcher, str, call.frame));
    double count = 0;
    while (!m.is_undefined()) {
        value::Entries entries;
        entries.insert(Str::share(kMatchKey), field(m, "match"));
        entries.insert(Str::share(kIndexKey), field(m, "start"));
        entries.insert(Str::share(kGroupsKey), field(m, "groups"));
        found.push_back(Value::object(std::move(entries)));
        QIVRA_STOP(check_items(context, found));
        count += 1;
        if (limit && count >= *limit) break;
        m = QIVRA_TRY(next_match(context, m, call.frame));
    }
    return Value::sequence(std::move(found));
}

Result<Value> contains(Context& context, Items args, const Call& call) {
    const Value& str = arg(args, 0);
    if (!str.is_string()) return Value();
    const Value& token = arg(args, 1);
    if (token.is_string()) {
        const std::size_t at = QIVRA_TRY(find_text(str.as_string(), token.as_string(), 0, context.poller()));
        return Value::boolean(at != std::string_view::npos);
    }
    if (!token.is_function()) return Value();
    const Value m = QIVRA_TRY(evaluate_matcher(context, token, str, call.frame));
    return Value::boolean(!m.is_undefined());
}

Result<Value> replace(Context& context, Items args, const Call& call) {
    const Value& str = arg(args, 0);
    if (!str.is_string()) return Value();
    const Value& pattern = arg(args, 1);
    if (pattern.is_string() && pattern.as_string().empty())
        return std::unexpected(Error("D3010").with("value", "").with("index", std::uint64_t{2}));
    const std::optional<double> limit = limit_of(arg(args, 3));
    if (limit && *limit < 0) return std::unexpected(limit_error(Error("D3011"), *limit, 4));
    if (!pattern.is_string() && !pattern.is_function()) return Value();
    if (limit && !(*limit > 0)) return str;
    const Value& replacement = arg(args, 2);
    if (pattern.is_string()) return replace_literal(context, str, pattern.as_string(), replacement, limit);
    return replace_matching(context, str, pattern, replacement, limit, call.frame);
}

Result<Value> split(Context& context, Items args, const Call& call) {
    const Value& str = arg(args, 0);
    if (!str.is_string()) return Value();
    const std::optional<double> limit = limit_of(arg(args, 2));
    if (limit && *limit < 0) return std::unexpected(limit_error(Error("D3020"), *limit, 3));
    const Value& separator = arg(args, 1);
    if (!separator.is_string() && !separator.is_function()) return Value();
    if (limit && !(*limit > 0)) return Value::array_with_flags(Items(), 0);
    if (separator.is_string()) return split_literal(context, str, separator.as_string(), limit);
    return split_matching(context, str, separator, limit, call.frame);
}

}  // namespace qivra_core::functions::strings
