// Encodings: $base64encode and $base64decode (one byte per character up to U+00FF), and the
// percent-encoding of URLs and their components over UTF-8 bytes.
#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf.hpp"
#include "functions/builtins.hpp"
#include "value/error_value.hpp"

namespace qivra_core::functions::strings {

namespace {

// The position of a character is its digit value. The encoder indexes this string and
// `kDigitValues` is built from it, so the two directions cannot drift apart.
constexpr char kDigits64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";
// Used twice: $encodeUrl leaves these characters bare, and $decodeUrl leaves their escapes
// undecoded.
constexpr std::string_view kReserved = ";/?:@&=+$,#";

// Base64 digit values; -1 for a byte that is skipped, -2 for "=".
constexpr std::array<signed char, 256> kDigitValues = [] {
    std::array<signed char, 256> t{};
    // Every byte starts as skipped; the digits and "=" then overwrite their own entries.
    for (auto& x : t) x = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kDigits64[i])] = static_cast<signed char>(i);
    // "-" and "_" are second spellings of 62 and 63, next to "+" and "/", so URL-safe Base64
    // decodes too. The encoder writes only "+" and "/".
    t['-'] = 62;
    t['_'] = 63;
    t['='] = -2;
    return t;
}();

// Bytes kept unencoded: bit 0 by both encoders, bit 1 by $encodeUrl only.
constexpr std::array<unsigned char, 256> kKept = [] {
    std::array<unsigned char, 256> t{};
    // Entries from 128 up stay 0, so each byte of a multi-byte UTF-8 character is escaped by both
    // encoders.
    for (int c = 0; c < 128; ++c) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // 3 sets both bits and 2 only the second. For "/", 2 & 1 is 0, so the component encoder
        // writes %2F, while 2 & 2 is not 0 and $encodeUrl keeps it.
        if (alnum || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) t[c] = 3;
        else if (kReserved.find(static_cast<char>(c)) != std::string_view::npos) t[c] = 2;
    }
    return t;
}();

// Whether no byte of the text is past ASCII, eight at a time.
bool is_ascii(std::string_view s) noexcept {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t any = 0;
    std::size_t i = 0;
    // `i` never passes the size, so the subtraction cannot wrap. The bytes are gathered by OR and
    // their high bits tested once at the end; memcpy reads the word without needing alignment.
    for (; s.size() - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        any |= w;
    }
    for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
    return (any & kHigh) == 0;
}

Error base64_range_error(std::string_view character, char32_t c) {
    Text message("$base64encode() takes characters up to U+00FF only, not \"");
    message.append(character);
    message.append("\" (U+");
    char hex[8];
    int n = 0;
    // Digits come out lowest first, at least four of them, and are then written in reverse: U+20AC
    // is stored as C, A, 0, 2. Eight places hold any 32-bit value.
    for (char32_t x = c; x != 0 || n < 4; x >>= 4) hex[n++] = kHex[x & 15];
    while (n > 0) message.push_back(hex[--n]);
    message.append(")");
    return Error("D3137").with("message", std::move(message));
}

// `kept_bit` is the mask tested against `kKept`: 1 for a component, 2 for a whole URL.
Result<Value> encode(Context& context, const Value& v, unsigned char kept_bit) {
    const std::string_view s = v.as_string();
    // The walks step once per piece: a short text is weighed, as much again for what it writes.
    context.poller().weigh_bytes(2 * s.size());
    value::BytePoll bytes(context.poller());
    std::size_t i = 0;
    // Finds the first byte that needs an escape. When there is none, the input value itself is
    // returned and nothing is allocated.
    while (i < s.size() && (kKept[static_cast<unsigned char>(s[i])] & kept_bit)) {
        QIVRA_STOP(bytes.at(i));
        ++i;
    }
    if (i == s.size()) return v;
    // Measured first: each escaped byte takes three.
    std::size_t size = s.size();
    value::BytePoll counted(context.poller());
    for (std::size_t k = i; k < s.size(); ++k) {
        QIVRA_STOP(counted.at(k));
        // "a b" measures 3 + 2 = 5, the length of "a%20b".
        if (!(kKept[static_cast<unsigned char>(s[k])] & kept_bit)) size += 2;
    }
    // Checked before the buffer is made, so a result over the limit costs no allocation.
    QIVRA_STOP(context.check_string(size));
    StrBuffer out(size);
    QIVRA_STOP(value::append_polled(out, s.substr(0, i), &context.poller()));
    // The prefix holds no escapes and takes exactly `i` bytes, so the loop below must fill exactly
    // `size - i`. This count and the loop have to test the same bit.
    char* d = out.extend(size - i);
    for (; i < s.size(); ++i) {
        QIVRA_STOP(bytes.at(i));
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (kKept[b] & kept_bit) {
            *d++ = static_cast<char>(b);
        } else {
            // Works byte by byte: "é" is C3 A9 in UTF-8 and becomes %C3%A9.
            d[0] = '%';
            d[1] = kHex[b >> 4];
            d[2] = kHex[b & 15];
            d += 3;
        }
    }
    return Value::string(out.finish());
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of the escape at `i` ("%" and exactly two hexadecimal digits), or -1.
int escape_at(std::string_view s, std::size_t i) noexcept {
    // The length test comes first, so an escape cut off by the end of the text, such as "%4",
    // gives -1 without reading past it.
    if (i + 3 > s.size() || s[i] != '%') return -1;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    // The shift binds before the OR: "%2F" gives 2 << 4 | 15 = 47.
    return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

// `keep_reserved` leaves escapes of the reserved characters as they stand; `name` only goes into
// the error.
Result<Value> decode(Context& context, const Value& v, bool keep_reserved, std::string_view name) {
    const std::string_view s = v.as_string();
    const auto malformed = [&]() -> Result<Value> {
        Error e("D3140");
        // Attaching the text can itself fail, and that error is then returned in place of D3140.
        QIVRA_STOP(value::attach_text(e, "value", s, &context.poller(), v.string_data()->json_tag()));
        return std::unexpected(std::move(e.with("functionName", name)));
    };
    // The walks step once per piece: a short text is weighed, as much again for what it writes.
    context.poller().weigh_bytes(2 * s.size());
    value::BytePoll bytes(context.poller());
    value::BytePoll searched(context.poller());
    std::size_t i = 0;
    // Jumps to the first "%" a piece at a time, so that the poll gets its turn between the memchr
    // calls. A text without "%" is returned as the same value.
    while (i < s.size() && s[i] != '%') {
        QIVRA_STOP(searched.at(i));
        const std::size_t end = std::min(s.size(), i + value::BytePoll::kPiece);
        const void* hit = std::memchr(s.data() + i, '%', end - i);
        i = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : end;
    }
    if (i == s.size()) return v;
    // The input size is enough: an escape of three bytes yields one byte, or three when it is
    // kept.
    StrBuffer out(s.size());
    QIVRA_STOP(value::append_polled(out, s.substr(0, i), &context.poller()));
    while (i < s.size()) {
        QIVRA_STOP(bytes.at(i));
        if (s[i] != '%') {
            out.push_back(s[i++]);
            continue;
        }
        const int b = escape_at(s, i);
        if (b < 0) return malformed();
        if (b < 0x80) {
            // The escape is copied as written, digit case included: $decodeUrl leaves "%2f" as
            // "%2f", where $decodeUrlComponent gives "/".
            if (keep_reserved && kReserved.find(static_cast<char>(b)) != std::string_view::npos)
                out.append(s.substr(i, 3));
            else out.push_back(static_cast<char>(b));
            i += 3;
            continue;
        }
        // The lead byte fixes how many escapes make up the character. A stray continuation byte
        // (80 to BF) or anything from F8 up gets 0 and is malformed.
        const std::size_t length = b >= 0xC0 && b <= 0xDF   ? 2
                                   : b >= 0xE0 && b <= 0xEF ? 3
                                   : b >= 0xF0 && b <= 0xF7 ? 4
                                                            : 0;
        if (length == 0) return malformed();
        char bytes[4] = {static_cast<char>(b)};
        i += 3;
        // The remaining bytes must be escapes too, following directly; a raw byte or the end of
        // the text gives -1, which the lower bound also catches.
        for (std::size_t k = 1; k < length; ++k, i += 3) {
            const int c = escape_at(s, i);
            if (c < 0x80 || c > 0xBF) return malformed();
            bytes[k] = static_cast<char>(c);
        }
        const std::string_view sequence(bytes, length);
        // The ranges above check only the shape: C0 80 passes them, although it is an overlong
        // form. The assembled bytes are therefore validated as a whole.
        if (!utf::valid(sequence)) return malformed();
        out.append(sequence);
    }
    return Value::string(out.finish());
}

}  // namespace

Result<Value> base64encode(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    const std::string_view s = v.as_string();
    // The bytes: one per character, each at most U+00FF; ASCII text is its own bytes.
    Text latin;
    std::string_view bytes = s;
    value::Poll& poll = context.poller();
    // The walks step once per piece: a short text is weighed, as much again for what it writes.
    poll.weigh_bytes(2 * s.size());
    bool ascii = true;
    for (std::size_t at = 0; at < s.size() && ascii; at += value::BytePoll::kPiece) {
        if (at != 0) QIVRA_STOP(poll.steps(value::BytePoll::kPiece));
        // Stops at the first piece with a byte past ASCII, as one is enough to need the conversion
        // below.
        ascii = is_ascii(s.substr(at, value::BytePoll::kPiece));
    }
    if (!ascii) {
        // One byte per character is at most the UTF-8 size, so this reserve is enough.
        latin.reserve(s.size());
        value::BytePoll read(context.poller());
        for (std::size_t i = 0; i < s.size();) {
            QIVRA_STOP(read.at(i));
            const std::size_t start = i;
            const char32_t c = utf::decode(s, i);
            // Decoding moves `i` on and may take it past the end at a cut-off sequence; the clamp
            // keeps `i - start` within the text for the error.
            if (i > s.size()) i = s.size();
            if (c > 0xFF) return std::unexpected(base64_range_error(s.substr(start, i - start), c));
            // The code point itself is the byte: "é" (U+00E9), two bytes in UTF-8, becomes the
            // single byte E9.
            latin.push_back(static_cast<char>(c));
        }
        // From here `bytes` views `latin`, which is declared outside this block so that it lives
        // until the encoding is done.
        bytes = latin;
    }
    // Four digits for every three bytes or fewer, measured before they are written.
    const std::size_t size = (bytes.size() + 2) / 3 * 4;
    QIVRA_STOP(context.check_string(size));
    StrBuffer out(size);
    char* d = out.extend(size);
    const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    std::size_t k = 0;
    value::BytePoll encoded(context.poller());
    for (; k + 3 <= bytes.size(); k += 3, d += 4) {
        QIVRA_STOP(encoded.at(k));
        // Three bytes form 24 bits, cut into four digits from the top: "Man" is 4D616E, digits 19,
        // 22, 5 and 46, giving "TWFu".
        const std::uint32_t x = byte(k) << 16 | byte(k + 1) << 8 | byte(k + 2);
        d[0] = kDigits64[x >> 18];
        d[1] = kDigits64[(x >> 12) & 63];
        d[2] = kDigits64[(x >> 6) & 63];
        d[3] = kDigits64[x & 63];
    }
    const std::size_t rest = bytes.size() - k;
    if (rest > 0) {
        // One or two bytes are left over; the absent ones count as zero bits and "=" fills the
        // places. "M" alone gives digits 19 and 16, so "TQ==".
        const std::uint32_t x = byte(k) << 16 | (rest == 2 ? byte(k + 1) << 8 : 0);
        d[0] = kDigits64[x >> 18];
        d[1] = kDigits64[(x >> 12) & 63];
        d[2] = rest == 2 ? kDigits64[(x >> 6) & 63] : '=';
        d[3] = '=';
    }
    return Value::string(out.finish());
}

Result<Value> base64decode(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    const std::string_view s = v.as_string();
    // The walk steps once per piece: a short text is weighed, as much again for what it writes.
    context.poller().weigh_bytes(2 * s.size());
    StrBuffer out(s.size());
    const auto put = [&](std::uint32_t b) {
        // Each byte is the character of that code, written in UTF-8.
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            // Codes 80 to FF need two bytes in UTF-8: E9 is written as C3 A9.
            out.push_back(static_cast<char>(0xC0 | b >> 6));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    };
    std::uint32_t group = 0;
    int held = 0;
    value::BytePoll bytes(context.poller());
    for (std::size_t i = 0; i < s.size();) {
        QIVRA_STOP(bytes.at(i));
        const unsigned char lead = static_cast<unsigned char>(s[i]);
        int d;
        // Only ASCII bytes are looked up in the table. For others the lead byte tells how far to
        // skip, and the loop condition ends the walk should that pass the end.
        if (lead < 0x80) {
            d = kDigitValues[lead];
            ++i;
        } else {
            // Characters above U+007F are never digits: skipped whole.
            i += lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            continue;
        }
        // The first "=" ends the reading, and whatever follows it is ignored. Other characters
        // that are not digits, such as line breaks, are passed over without an error.
        if (d == -2) break;
        if (d < 0) continue;
        group = group << 6 | static_cast<std::uint32_t>(d);
        // Four digits of six bits make 24 bits, written as three bytes from the top.
        if (++held == 4) {
            put(group >> 16);
            put((group >> 8) & 0xFF);
            put(group & 0xFF);
            group = 0;
            held = 0;
        }
    }
    // Without a full group, 3 digits hold 18 bits and give two bytes, 2 digits hold 12 and give
    // one; the spare low bits are dropped. "TQ" is 19 << 6 | 16 = 1232, and 1232 >> 4 = 77, "M". A
    // single digit is less than a byte and writes nothing.
    if (held == 3) {
        put(group >> 10);
        put((group >> 2) & 0xFF);
    } else if (held == 2) {
        put(group >> 4);
    }
    return Value::string(out.finish());
}

Result<Value> encode_url_component(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    return encode(context, v, 1);
}

Result<Value> encode_url(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    return encode(context, v, 2);
}

Result<Value> decode_url_component(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    // "a%2Fb%20c" becomes "a/b c" here, and "a%2Fb c" in `decode_url`, which passes true.
    return decode(context, v, false, "decodeUrlComponent");
}

Result<Value> decode_url(Context& context, Items args, const Call&) {
    const Value& v = arg(args, 0);
    if (!v.is_string()) return Value();
    return decode(context, v, true, "decodeUrl");
}

}  // namespace qivra_core::functions::strings
