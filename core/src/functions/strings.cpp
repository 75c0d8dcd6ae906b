// Text built-ins that need no pattern: $substring, $substringBefore, $substringAfter, $lowercase,
// $uppercase, $length, $trim, $pad and $join. Lengths and positions count code points.
#include <cmath>
#include <cstring>

#include "base/number_text.hpp"
#include "base/utf.hpp"
#include "functions/builtins.hpp"
#include "functions/case_tables.hpp"
#include "functions/text_search.hpp"
#include "json/json.hpp"

namespace qivra_core::functions::strings {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Code points of valid UTF-8 text: its bytes less its continuation bytes (10xxxxxx), counted eight
// bytes at a time: a bit per continuation byte, at the bottom of its byte, added up bytewise for up
// to 255 words before the bytes are summed.
std::size_t count_code_points(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size(), continuations = 0;
    while (n >= 8) {
        std::uint64_t counts = 0;
        for (std::size_t k = std::min<std::size_t>(n / 8, 255); k > 0; --k, p += 8, n -= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            counts += (w & ~(w << 1) & kHighBits) >> 7;
        }
        const std::uint64_t pairs = (counts & 0x00FF00FF00FF00FFULL) + ((counts >> 8) & 0x00FF00FF00FF00FFULL);
        continuations += static_cast<std::size_t>((pairs * 0x0001000100010001ULL) >> 48);
    }
    for (; n > 0; --n, ++p) continuations += (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
    return text.size() - continuations;
}

// The same under the poll, a piece at a time, for a text that may be long: a step for each whole
// piece, and the rest weighed.
Result<std::size_t> count_code_points(std::string_view text, value::Poll& poll) {
    constexpr std::size_t kPiece = value::BytePoll::kPiece;
    std::size_t count = 0;
    for (; text.size() > kPiece; text.remove_prefix(kPiece)) {
        QIVRA_STOP(poll.steps_bytes(kPiece));
        count += count_code_points(text.substr(0, kPiece));
    }
    poll.weigh_bytes(text.size());
    return count + count_code_points(text);
}

// Characters (lead bytes) in the eight bytes at `p`.
std::size_t leads_in_word(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // One bit per continuation byte (10xxxxxx), moved to the bottom of its byte and summed by a
    // multiplication (a plain popcount is a library call without the instruction set for it).
    const std::uint64_t continuations = (w & ~(w << 1) & kHighBits) >> 7;
    return 8 - static_cast<std::size_t>((continuations * 0x0101010101010101ULL) >> 56);
}

// Characters in the 32 bytes at `p`.
std::size_t leads_in_block(const char* p) noexcept {
    return leads_in_word(p) + leads_in_word(p + 8) + leads_in_word(p + 16) + leads_in_word(p + 24);
}

constexpr std::size_t kUnknownCount = SIZE_MAX;

// The byte offset of code point `index` of a text of `count` code points (`kUnknownCount` when not
// counted; the text's length at or past the end). ASCII text needs no walk; otherwise the walk starts from the nearer end and skips
// words of eight bytes while they hold fewer characters than remain to pass.
std::size_t offset_of(std::string_view text, std::size_t index, std::size_t count) noexcept {
    const std::size_t n = text.size();
    if (count == n) return std::min(index, n);
    if (index >= count) return n;
    if (count != kUnknownCount && index > count / 2) {
        std::size_t back = count - index;  // lead bytes to pass going back; the last one is it
        std::size_t i = n;
        while (i >= 32) {
            const std::size_t leads = leads_in_block(text.data() + i - 32);
            if (leads >= back) break;
            back -= leads;
            i -= 32;
        }
        while (i >= 8) {
            const std::size_t leads = leads_in_word(text.data() + i - 8);
            if (leads >= back) break;
            back -= leads;
            i -= 8;
        }
        while (i > 0) {
            --i;
            if (!utf::is_continuation(static_cast<unsigned char>(text[i])) && --back == 0) return i;
        }
        return 0;
    }
    std::size_t i = 0;
    while (n - i >= 32) {
        const std::size_t leads = leads_in_block(text.data() + i);
        if (leads > index) break;
        index -= leads;
        i += 32;
    }
    while (n - i >= 8) {
        const std::size_t leads = leads_in_word(text.data() + i);
        if (leads > index) break;
        index -= leads;
        i += 8;
    }
    for (; i < n; ++i) {
        if (utf::is_continuation(static_cast<unsigned char>(text[i]))) continue;
        if (index == 0) return i;
        --index;
    }
    return n;
}

// The same under the poll for a text that may be long: whole pieces are passed by counting their
// characters, each a step of the poll, and the walk proper covers one piece; the bytes it walks
// are weighed.
Result<std::size_t> offset_of(std::string_view text, std::size_t index, std::size_t count, value::Poll& poll) {
    constexpr std::size_t kPiece = value::BytePoll::kPiece;
    const std::size_t n = text.size();
    if (count == n) return std::min(index, n);
    if (index >= count) return n;
    if (count != kUnknownCount && index > count / 2) {
        std::size_t back = count - index;  // characters from the one sought to the end
        std::size_t hi = n;
        while (hi > kPiece) {
            const std::size_t leads = count_code_points(text.substr(hi - kPiece, kPiece));
            if (leads >= back) break;
            back -= leads;
            hi -= kPiece;
            QIVRA_STOP(poll.steps_bytes(kPiece));
        }
        const std::size_t lo = hi > kPiece ? hi - kPiece : 0;
        const std::string_view piece = text.substr(lo, hi - lo);
        const std::size_t leads = count_code_points(piece);
        const std::size_t at = offset_of(piece, leads - back, leads);
        poll.weigh_bytes(piece.size());
        return lo + at;
    }
    std::size_t lo = 0;
    while (n - lo > kPiece) {
        const std::size_t leads = count_code_points(text.substr(lo, kPiece));
        if (leads > index) break;
        index -= leads;
        lo += kPiece;
        QIVRA_STOP(poll.steps_bytes(kPiece));
    }
    const std::size_t at = offset_of(text.substr(lo, kPiece), index, kUnknownCount);
    poll.weigh_bytes(at);
    return lo + at;
}

// A position that may count from the end, clamped into [0, n]: C(T(x)); NaN gives 0.
std::size_t clamp_position(double x, double n) noexcept {
    const double t = std::trunc(x);
    const double c = t < 0 ? std::max(t + n, 0.0) : std::min(t, n);
    return static_cast<std::size_t>(saturating_u64(c));
}

// Decodes the character at `i` and advances `i`, never past the end: a text cut inside a
// character (which a literal's raw bytes can make) stops at its end.
char32_t decode_at(std::string_view s, std::size_t& i) noexcept {
    const char32_t c = utf::decode(s, i);
    if (i > s.size()) i = s.size();
    return c;
}

// The code point that ends just before byte `end`, and moves `end` to its start.
char32_t decode_before(std::string_view s, std::size_t& end) noexcept {
    std::size_t i = end - 1;
    while (i > 0 && utf::is_continuation(static_cast<unsigned char>(s[i]))) --i;
    end = i;
    return decode_at(s, i);
}

constexpr char32_t kCapitalSigma = 0x03A3;

// The final-sigma condition for the capital sigma at bytes [at, after): a cased letter before it
// and none after it, case-ignorable characters skipped on both sides.
bool final_sigma(std::string_view s, std::size_t at, std::size_t after) noexcept {
    using casing::in_ranges;
    bool cased_before = false;
    while (at > 0) {
        const char32_t c = decode_before(s, at);
        if (in_ranges(casing::CASE_IGNORABLE, c)) continue;
        cased_before = in_ranges(casing::CASED, c);
        break;
    }
    if (!cased_before) return false;
    while (after < s.size()) {
        const char32_t c = decode_at(s, after);
        if (in_ranges(casing::CASE_IGNORABLE, c)) continue;
        return !in_ranges(casing::CASED, c);
    }
    return true;
}

// Maps every code point by `map`; the same value when nothing changes.
template <bool kLower>
Result<Value> map_case(Context& context, const Value& v) {
    const casing::CaseMap& map = kLower ? casing::LOWER_MAP : casing::UPPER_MAP;
    const std::string_view s = v.as_string();
    constexpr unsigned char kFrom = kLower ? 'A' : 'a';
    const auto ascii_changes = [](unsigned char b) { return static_cast<unsigned char>(b - kFrom) < 26; };
    // The first byte that changes, or the end.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = kOnes * 0x80;
    // The high bit of each byte of an ASCII word, after two additions, tells whether the byte lies
    // in the letters to flip; no addition carries into the next byte.
    const auto flips = [](std::uint64_t w) {
        return ((w + kOnes * (0x80 - kFrom)) & ~(w + kOnes * (0x80 - kFrom - 26)) & kHigh) >> 2;
    };
    // The walks step once per piece: a short text is weighed, as much again for what it writes.
    context.poller().weigh_bytes(s.size());
    value::BytePoll bytes(context.poller());
    std::size_t i = 0;
    while (i < s.size()) {
        QIVRA_STOP(bytes.at(i));
        if (s.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if ((w & kHigh) == 0 && flips(w) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (ascii_changes(b)) break;
            ++i;
            continue;
        }
        std::size_t j = i;
        const char32_t c = decode_at(s, j);
        if (!map.map(c).empty()) break;
        i = j;
    }
    if (i == s.size()) return v;
    context.poller().weigh_bytes(s.size());
    // Written through a pointer: room for the rest of the input plus slack is kept ahead, so an
    // ASCII run needs no test per byte.
    const std::size_t n = s.size();
    StrBuffer out(n + 64);
    QIVRA_STOP(value::append_polled(out, s.substr(0, i), &context.poller()));
    out.extend(n + 64 - i);
    char* d = out.data();
    std::size_t j = i;
    while (true) {
        QIVRA_STOP(bytes.at(i));
        // Eight ASCII bytes at a time.
        while (n - i >= 8) {
            QIVRA_STOP(bytes.at(i));
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (w & kHigh) break;
            w ^= flips(w);
            std::memcpy(d + j, &w, 8);
            i += 8;
            j += 8;
        }
        while (i < n && static_cast<unsigned char>(s[i]) < 0x80) {
            const unsigned char b = static_cast<unsigned char>(s[i++]);
            d[j++] = static_cast<char>(ascii_changes(b) ? b ^ 0x20 : b);
        }
        if (i >= n) break;
        if (j + (n - i) + 16 > out.size()) {
            if (auto e = context.check_string(j)) return std::unexpected(std::move(*e));
            out.extend(std::max(out.size(), j + (n - i) + 64 - out.size()));
            d = out.data();
        }
        const std::size_t start = i;
        const char32_t c = decode_at(s, i);
        std::string_view image;
        if (kLower && c == kCapitalSigma)
            image = final_sigma(s, start, i) ? std::string_view("\u03C2") : std::string_view("\u03C3");
        else image = map.map(c);
        if (image.empty()) image = s.substr(start, i - start);
        std::memcpy(d + j, image.data(), image.size());
        j += image.size();
    }
    out.truncate(j);
    if (auto e = context.check_string(j)) return std::unexpected(std::move(*e));
    return Value::string(out.finish());
}

bool is_space(unsigned char b) noexcept { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

}  // namespace

Result<Value> substring(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    const std::string_view s = v.as_string();
    value::Poll& poll = context.poller();
    const Value& start = arg(args, 1);
    double from = start.is_number() ? start.as_number() : 0;
    const Value& length = arg(args, 2);
    if (std::trunc(from) >= 0) {
        // Counted from the start: both ends are found by walking forward, without the length.
        const std::size_t b = static_cast<std::size_t>(saturating_u64(std::trunc(from)));
        const std::size_t begin_byte = QIVRA_TRY(offset_of(s, b, kUnknownCount, poll));
        std::size_t end_byte = s.size();
        if (length.is_number()) {
            const double l = length.as_number();
            if (!(l > 0)) return Value::string(Str());
            const std::size_t e = static_cast<std::size_t>(saturating_u64(std::trunc(from + l)));
            if (e <= b) return Value::string(Str());
            end_byte = begin_byte + QIVRA_TRY(offset_of(s.substr(begin_byte), e - b, kUnknownCount, poll));
        }
        if (begin_byte >= end_byte) return Value::string(Str());
        if (begin_byte == 0 && end_byte == s.size()) return v;
        poll.weigh_bytes(end_byte - begin_byte);
        return value::copy_string(s.substr(begin_byte, end_byte - begin_byte), poll);
    }
    const double n = static_cast<double>(QIVRA_TRY(count_code_points(s, poll)));
    if (from + n < 0) from = 0;
    std::size_t b = clamp_position(from, n);
    std::size_t e = static_cast<std::size_t>(n);
    if (length.is_number()) {
        const double l = length.as_number();
        if (!(l > 0)) return Value::string(Str());
        // The end's branch follows the truncated start, so -0.5 counts like 0.
        const double end = std::trunc(from) >= 0 ? from + l : from + n + l;
        e = clamp_position(end, n);
    }
    if (b >= e) return Value::string(Str());
    if (b == 0 && e == static_cast<std::size_t>(n)) return v;
    const std::size_t chars = static_cast<std::size_t>(n);
    const std::size_t begin_byte = QIVRA_TRY(offset_of(s, b, chars, poll));
    // A short cut is measured on from its start; a long one from the nearer end of the text.
    const std::size_t end_byte = e - b <= 64 ? begin_byte + offset_of(s.substr(begin_byte), e - b, kUnknownCount)
                                             : QIVRA_TRY(offset_of(s, e, chars, poll));
    poll.weigh_bytes(end_byte - begin_byte);
    return value::copy_string(s.substr(begin_byte, end_byte - begin_byte), poll);
}

Result<Value> substring_before(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    const Value& chars = arg(args, 1);
    if (!chars.is_string()) return v;
    value::Poll& poll = context.poller();
    const std::size_t at = QIVRA_TRY(find_text(v.as_string(), chars.as_string(), 0, poll));
    if (at == std::string_view::npos) return v;
    poll.weigh_bytes(at);
    return value::copy_string(v.as_string().substr(0, at), poll);
}

Result<Value> substring_after(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    const Value& chars = arg(args, 1);
    if (!chars.is_string()) return v;
    value::Poll& poll = context.poller();
    const std::size_t at = QIVRA_TRY(find_text(v.as_string(), chars.as_string(), 0, poll));
    if (at == std::string_view::npos) return v;
    if (at == 0 && chars.as_string().empty()) return v;
    const std::string_view after = v.as_string().substr(at + chars.as_string().size());
    poll.weigh_bytes(after.size());
    return value::copy_string(after, poll);
}

Result<Value> lowercase(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    return map_case<true>(context, v);
}

Result<Value> uppercase(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    return map_case<false>(context, v);
}

Result<Value> length(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    return Value::number(static_cast<double>(QIVRA_TRY(count_code_points(v.as_string(), context.poller()))));
}

Result<Value> trim(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    const std::string_view s = v.as_string();
    // The walks step once per piece: a short text is weighed, as much again for its copy.
    context.poller().weigh_bytes(2 * s.size());
    // Whitespace is ASCII, so the text can be walked by bytes.
    std::size_t first = 0, last = s.size();
    value::BytePoll ends(context.poller());
    while (first < last && is_space(static_cast<unsigned char>(s[first]))) {
        QIVRA_STOP(ends.at(first));
        ++first;
    }
    while (last > first && is_space(static_cast<unsigned char>(s[last - 1]))) {
        QIVRA_STOP(ends.at(first + s.size() - last));
        --last;
    }
    const std::string_view core = s.substr(first, last - first);
    value::BytePoll bytes(context.poller());
    bool plain = true;  // no run to collapse: no whitespace but single spaces
    for (std::size_t i = 0; i < core.size() && plain; ++i) {
        QIVRA_STOP(bytes.at(i));
        const unsigned char b = static_cast<unsigned char>(core[i]);
        if (is_space(b) && (b != ' ' || is_space(static_cast<unsigned char>(core[i + 1])))) plain = false;
    }
    if (plain) return core.size() == s.size() ? v : value::copy_string(core, context.poller());
    StrBuffer out(core.size());
    value::BytePoll written(context.poller());
    for (std::size_t i = 0; i < core.size();) {
        QIVRA_STOP(written.at(i));
        if (is_space(static_cast<unsigned char>(core[i]))) {
            out.push_back(' ');
            while (i < core.size() && is_space(static_cast<unsigned char>(core[i]))) ++i;
        } else {
            out.push_back(core[i++]);
        }
    }
    return Value::string(out.finish());
}

Result<Value> pad(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    const std::string_view s = v.as_string();
    const Value& width_arg = arg(args, 1);
    const double w = width_arg.is_number() ? std::trunc(width_arg.as_number()) : 0;
    value::Poll& poll = context.poller();
    const double k = std::fabs(w) - static_cast<double>(QIVRA_TRY(count_code_points(s, poll)));
    if (!(k > 0)) return v;
    if (k > 1e7) return std::unexpected(Error("D2016").with("value", json::Value::integral_or_float(k)));
    const Value& char_arg = arg(args, 2);
    const std::string_view fill =
        char_arg.is_string() && !char_arg.as_string().empty() ? char_arg.as_string() : std::string_view(" ");
    const std::size_t count = static_cast<std::size_t>(k);
    const std::size_t fill_chars = QIVRA_TRY(count_code_points(fill, poll));
    const std::size_t whole = count / fill_chars;
    const std::string_view rest = fill.substr(0, QIVRA_TRY(offset_of(fill, count % fill_chars, fill_chars, poll)));
    const std::size_t bytes = s.size() + whole * fill.size() + rest.size();
    if (auto e = context.check_string(bytes)) return std::unexpected(std::move(*e));
    // The copies step once per piece: a short result is weighed.
    poll.weigh_bytes(bytes);
    StrBuffer out(bytes);
    if (w > 0) QIVRA_STOP(value::append_polled(out, s, &poll));
    if (fill.size() == 1) {
        QIVRA_STOP(value::fill_polled(out, whole, fill[0], &poll));
    } else {
        value::BytePoll written(poll);
        for (std::size_t i = 0; i < whole; ++i) {
            QIVRA_STOP(written.at(out.size()));
            QIVRA_STOP(value::append_polled(out, fill, &poll));
        }
    }
    out.append(rest);
    if (w < 0) QIVRA_STOP(value::append_polled(out, s, &poll));
    return Value::string(out.finish());
}

Result<Value> join(Context& context, Items args, const Call&) {
    const Value& strs = arg(args, 0);
    if (strs.is_undefined()) return Value();
    const std::span<const Value> items =
        strs.is_array() ? std::span<const Value>(strs.as_array().items()) : std::span<const Value>(&strs, 1);
    const Value& sep_arg = arg(args, 1);
    const std::string_view sep = sep_arg.is_string() ? sep_arg.as_string() : std::string_view();
    std::size_t bytes = items.empty() ? 0 : sep.size() * (items.size() - 1);
    for (const Value& item : items) {
        QIVRA_POLL(context);
        if (item.is_string()) bytes += item.as_string().size();
    }
    // Measured before anything is built: a join past the limit fails at once.
    if (auto e = context.check_string(bytes)) return std::unexpected(std::move(*e));
    if (items.size() == 1 && items[0].is_string()) return items[0];
    StrBuffer out(bytes);
    value::Poll& poll = context.poller();
    // The copies step once per piece: short ones are weighed.
    poll.weigh_bytes(bytes);
    for (std::size_t i = 0; i < items.size(); ++i) {
        QIVRA_POLL(context);
        if (i > 0) QIVRA_STOP(value::append_polled(out, sep, &poll));
        if (items[i].is_string()) QIVRA_STOP(value::append_polled(out, items[i].as_string(), &poll));
    }
    return Value::string(out.finish());
}

}  // namespace qivra_core::functions::strings
