// The lexer: one forward pass over the bytes of the expression text.
#include "syntax/lexer.hpp"

#include <algorithm>
#include <array>

#include "base/number_text.hpp"
#include "base/utf.hpp"

namespace qivra_core::lexer {

namespace {

using ops::kSymbols;

// The row of each single-character symbol, -1 for other bytes.
constexpr std::array<std::int8_t, 256> kSingle = [] {
    std::array<std::int8_t, 256> t{};
    // A zero left by the initialiser would read as row 0, which is a real symbol, so every byte
    // has to be marked as absent before the rows go in.
    for (auto& v : t) v = -1;
    // The rows share a signed byte with the -1 mark, so a single-character symbol must sit at row
    // 127 or lower to keep its row non-negative.
    for (std::size_t i = 0; i < std::size(kSymbols); ++i)
        if (kSymbols[i].text.size() == 1)
            t[static_cast<unsigned char>(kSymbols[i].text[0])] = static_cast<std::int8_t>(i);
    return t;
}();

// The two-character symbols by their first byte: their second bytes and rows.
constexpr std::size_t kMostPairs = 2;
// Only the first `count` entries of `second` and `row` are meaningful, and the two arrays run in
// step: the symbol that ends in second[k] is row[k] of kSymbols.
struct Pairs {
    std::uint8_t count = 0;
    std::array<char, kMostPairs> second{};
    std::array<std::uint8_t, kMostPairs> row{};
};
// Two-letter operator words are kept out because they must match a whole name. Taken as a pair,
// "or" would cut "order" in two; scan_name compares them instead.
constexpr bool is_pair(std::string_view text) noexcept { return text.size() == 2 && !ops::is_word(text); }
constexpr bool pairs_fit() {
    for (const ops::Symbol& a : kSymbols) {
        // Counts the pairs that start like `a`, with `a` itself among them. It stays 0 when `a` is
        // not a pair, so other symbols cannot fail the check.
        std::size_t same_first = 0;
        for (const ops::Symbol& b : kSymbols)
            same_first += is_pair(a.text) && is_pair(b.text) && a.text[0] == b.text[0];
        if (same_first > kMostPairs) return false;
    }
    return true;
}
// The loop that fills kPairs writes at p.count without testing it; this check is what keeps that
// index inside the arrays.
static_assert(pairs_fit(), "raise kMostPairs");
constexpr std::array<Pairs, 256> kPairs = [] {
    std::array<Pairs, 256> t{};
    for (std::size_t i = 0; i < std::size(kSymbols); ++i) {
        if (!is_pair(kSymbols[i].text)) continue;
        Pairs& p = t[static_cast<unsigned char>(kSymbols[i].text[0])];
        p.second[p.count] = kSymbols[i].text[1];
        p.row[p.count] = static_cast<std::uint8_t>(i);
        ++p.count;
    }
    return t;
}();

// The row of the two-character symbol "ab", or -1.
int two_char_op(char a, char b) noexcept {
    // A plain char may be signed, so a non-ASCII byte would give a negative index without the
    // cast.
    const Pairs& p = kPairs[static_cast<unsigned char>(a)];
    for (std::uint8_t k = 0; k < p.count; ++k)
        if (p.second[k] == b) return p.row[k];
    return -1;
}

// The rows of the operator words ("and", "or", "in").
constexpr std::size_t kWordCount = [] {
    std::size_t n = 0;
    for (const ops::Symbol& s : kSymbols) n += ops::is_word(s.text);
    return n;
}();
// Holds rows instead of texts, so that scan_name can put the matching row straight into the token.
constexpr auto kWords = [] {
    std::array<std::uint8_t, kWordCount> t{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::size(kSymbols); ++i)
        if (ops::is_word(kSymbols[i].text)) t[n++] = static_cast<std::uint8_t>(i);
    return t;
}();

// The cast wraps bytes below '0' to large values, so one comparison covers both ends of the range:
// '7' gives 7, while '/' gives 255.
bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

// Byte length of the UTF-8 character whose lead byte is `b` (1 for a stray continuation byte).
std::size_t utf8_length(unsigned char b) noexcept {
    if (b < 0xC0) return 1;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    return 4;
}

constexpr char32_t kReplacement = utf::kReplacementCharacter;

}  // namespace

// The parts of a number literal: the integer digits [start, int_end), the fraction digits
// [fraction, fraction_end) (empty when there is no fraction), and the exponent digits after any
// sign [exponent, end) (empty when there is no exponent).
struct NumberParts {
    // For "12.5e-3" at offset 0 the parts are int_end 2, fraction 3, fraction_end 4, exponent 6
    // and end 7.
    std::size_t int_end = 0;
    std::size_t fraction = 0, fraction_end = 0;
    // `end` is the end of the whole literal in both cases: without an exponent the two fields are
    // set to the same offset, just after the last digit.
    std::size_t exponent = 0, end = 0;
    bool negative_exponent = false;
};

namespace {

// The parts of the longest number literal that starts at `offset` (see scan_number), each run of
// digits found by `digits_end(i)`, the end of the run that starts at i, or its error.
template <class DigitsEnd>
Result<NumberParts> number_parts(std::string_view text, std::size_t offset, DigitsEnd&& digits_end) {
    const std::size_t n = text.size();
    NumberParts p;
    std::size_t i = offset;
    // A leading zero is an integer part by itself, so "007" yields the literal "0" and leaves "07"
    // for the tokens after it.
    if (text[i] == '0') ++i;
    else i = QIVRA_TRY(digits_end(i));
    p.int_end = i;
    // The digit after the dot is required before the dot is taken. In "1..5" the literal is "1",
    // and both dots stay in the text for an operator.
    if (i + 1 < n && text[i] == '.' && is_digit(text[i + 1])) {
        p.fraction = i + 1;
        i = QIVRA_TRY(digits_end(i + 1));
        p.fraction_end = i;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        // `j` looks ahead while `i` stays on the "e", so when no digit follows nothing is
        // consumed: "2em" gives the literal "2" and the rest is left to the next token.
        std::size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < n && is_digit(text[j])) {
            // The byte before the first exponent digit is either the sign or the "e" itself, so an
            // exponent without a sign comes out as not negative.
            p.negative_exponent = text[j - 1] == '-';
            p.exponent = j;
            i = QIVRA_TRY(digits_end(j));
            p.end = i;
        }
    }
    // Zero can stand for "no exponent" because a real one has at least a digit and an "e" before
    // it, so its offset is never 0.
    if (p.exponent == 0) p.exponent = p.end = i;
    return p;
}

}  // namespace

std::size_t scan_number(std::string_view text, std::size_t offset) noexcept {
    auto digits_end = [&](std::size_t i) -> Result<std::size_t> {
        while (i < text.size() && is_digit(text[i])) ++i;
        return i;
    };
    // The lambda above cannot fail, so number_parts has no error to pass on and the result is read
    // without a test.
    return number_parts(text, offset, digits_end)->end;
}

// Characters after the fourth are ignored, so the caller can pass all the remaining text. "00e9"
// gives 233; fewer than four characters give nothing.
std::optional<std::uint16_t> hex4(std::string_view text) noexcept {
    if (text.size() < 4) return std::nullopt;
    std::uint16_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = static_cast<std::uint16_t>(v * 16 + d);
    }
    return v;
}

Error Lexer::error(std::string_view text, error::Code code, std::size_t start, std::size_t end) {
    // The maximum keeps the span from running backwards when `end` lies before `start`; the
    // position is still taken from `end` as given.
    return Error(code).located(text, ast::Span{start, std::max(start, end)}, end);
}

Result<void> Lexer::passed(std::size_t bytes) {
    if (poll_) QIVRA_STOP(poll_->steps_bytes(bytes));
    return {};
}

template <class Find>
Result<std::size_t> Lexer::search(std::size_t from, Find&& find) {
    const std::size_t n = source.size();
    while (true) {
        // The text is cut into pieces only when there is a poll and more than one piece remains;
        // otherwise a single call of `find` covers the rest.
        const std::size_t end = poll_ && n - from > kPiece ? from + kPiece : n;
        const std::size_t at = find(from, end);
        // A match, or the last piece, returns before the poll is stepped, so a scan that ends
        // within its first piece costs no step at all.
        if (at != std::string_view::npos || end == n) return at;
        QIVRA_CHECK(passed(end - from));
        from = end;
    }
}

// The polled counterpart of the lambda in scan_number. npos from the search means that the digits
// run up to the end of the text, which is then the answer.
Result<std::size_t> Lexer::digits_end(std::size_t from) {
    const std::size_t at = QIVRA_TRY(search(from, [&](std::size_t i, std::size_t end) {
        for (; i < end; ++i)
            if (!is_digit(source[i])) return i;
        return std::string_view::npos;
    }));
    return at == std::string_view::npos ? source.size() : at;
}

Result<void> Lexer::skip_space_and_comments() {
    const std::size_t n = source.size();
    // Marks where the white space not yet reported to the poll begins, so a run of blanks spread
    // over many turns of the loop is still reported piece by piece.
    std::size_t polled = pos;
    while (pos < n) {
        const char c = source[pos];
        if (is_space(static_cast<unsigned char>(c))) {
            if (++pos - polled >= kPiece) [[unlikely]] {
                QIVRA_CHECK(passed(pos - polled));
                polled = pos;
            }
            continue;
        }
        if (c != '/' || pos + 1 >= n || source[pos + 1] != '*') break;
        // The closing "*/" is searched from the byte after "/*", so "/*/" does not close itself.
        const std::size_t close = QIVRA_TRY(search(pos + 2, [&](std::size_t from, std::size_t end) {
            return source.substr(0, std::min(n, end + 1)).find("*/", from);
        }));
        if (close == std::string_view::npos) [[unlikely]]
            return std::unexpected(error(source, "S0106", pos, pos));
        // "/**" opens a documentation comment, except in "/**/" whose "*" belongs to the "*/".
        if (close > pos + 2 && source[pos + 2] == '*')
            docs.push_back({source.substr(pos + 3, close - (pos + 3)), pos, close + 2, pos + 3});
        pos = close + 2;
        // The search has already stepped the poll for the comment, so the white-space count starts
        // afresh and does not include those bytes again.
        polled = pos;
    }
    return {};
}

Result<bool> Lexer::next(Token& out, bool regex_allowed) {
    QIVRA_CHECK(skip_space_and_comments());
    const std::size_t n = source.size();
    // This return comes before the docs are moved, which is why comments after the last token
    // remain in `docs`.
    if (pos >= n) return false;

    out.docs = std::move(docs);
    docs.clear();
    const std::size_t start = pos;
    // The order of the tests below matters. Two-character symbols come before single ones, or a
    // pair whose first byte is also a symbol would be split. Comments are already skipped, so a
    // "/" here starts a regular expression or an operator.
    const char c = source[pos];

    if (c == '/' && regex_allowed) {
        QIVRA_CHECK(scan_regex(out));
    } else if (int two = pos + 1 < n ? two_char_op(c, source[pos + 1]) : -1; two >= 0) {
        out.kind = TokKind::Op;
        out.op = static_cast<std::uint8_t>(two);
        out.text = TokenText(kSymbols[two].text);
        pos += 2;
    } else if (const int single = kSingle[static_cast<unsigned char>(c)]; single >= 0) {
        out.kind = TokKind::Op;
        out.op = static_cast<std::uint8_t>(single);
        out.text = TokenText(kSymbols[single].text);
        pos += 1;
    } else if (is_operator_char(static_cast<unsigned char>(c))) [[unlikely]] {
        // A character that begins an operator ("!" of "!=", "~" of "~>") but is none alone.
        return std::unexpected(error(source, "S0204", start, start + 1).with("token", source.substr(start, 1)));
    } else if (c == '"' || c == '\'') {
        out.kind = TokKind::Str;
        out.text = QIVRA_TRY(scan_string(c));
    } else if (is_digit(c)) {
        QIVRA_CHECK(scan_number_token(out));
    } else if (c == '`') {
        QIVRA_CHECK(scan_backquoted(out));
    } else {
        // What is left is neither white space, operator character, quote, digit nor backquote, so
        // names, "$" variables and words all arrive here, including those that start with a
        // non-ASCII byte.
        QIVRA_CHECK(scan_name(out));
    }
    // Every branch has moved `pos` just past its token, so the span covers the source as written,
    // with quotes, backquotes, "$" and flags that `text` leaves out.
    out.span = ast::Span{start, pos};
    return true;
}

Result<TokenText> Lexer::scan_string(char quote) {
    const std::size_t n = source.size();
    const std::size_t open = pos;
    // The search uses only the first two entries, so a NUL byte inside a literal is ordinary text.
    const char stops[3] = {quote, '\\', '\0'};
    auto next_stop = [&](std::size_t from) {
        return search(from, [&](std::size_t at, std::size_t end) {
            return source.substr(0, end).find_first_of(std::string_view(stops, 2), at);
        });
    };
    std::size_t i = QIVRA_TRY(next_stop(open + 1));
    if (i == std::string_view::npos) [[unlikely]]
        return std::unexpected(error(source, "S0101", open, n));
    if (source[i] == quote) {
        // No escapes: the literal is a view of the source.
        pos = i + 1;
        return TokenText(source.substr(open + 1, i - open - 1));
    }

    // From here `out` holds the decoded text of everything between the opening quote and `i`; each
    // turn of the loop keeps that true.
    Text out(source.substr(open + 1, i - open - 1));
    while (true) {
        // Reached when no further quote or backslash exists, or when an escape was the very last
        // thing in the text.
        if (i >= n) [[unlikely]]
            return std::unexpected(error(source, "S0101", open, n));
        const char c = source[i];
        if (c == quote) {
            pos = i + 1;
            return TokenText(std::move(out));
        }
        // Plain text up to the next quote or backslash is copied in one append. The current byte
        // is neither, so the loop always advances.
        if (c != '\\') {
            std::size_t stop = QIVRA_TRY(next_stop(i));
            if (stop == std::string_view::npos) stop = n;
            out.append(source.substr(i, stop - i));
            i = stop;
            continue;
        }
        // A backslash as the last character leaves the literal unterminated.
        if (i + 1 >= n) [[unlikely]]
            return std::unexpected(error(source, "S0101", open, n));
        // An escaped single quote is not among the cases, so it is refused with S0103 even in a
        // single-quoted literal.
        const char e = source[i + 1];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '/': out.push_back('/'); break;
            case '\\': out.push_back('\\'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                // The check above ensures i + 2 is at most n, so substr yields an empty view at
                // the end of the text instead of throwing, and hex4 answers nothing.
                const auto unit = hex4(source.substr(i + 2));
                if (!unit) [[unlikely]]
                    return std::unexpected(error(source, "S0104", open, i + 1));
                // Steps over the backslash, the "u" and the four digits, so the test for a second
                // escape looks directly behind the first.
                i += 6;
                char32_t cp = *unit;
                if (utf::is_high_surrogate(cp)) {
                    // A high surrogate joins with a directly following low-surrogate escape;
                    // alone it becomes U+FFFD and the next escape is read on its own.
                    const auto low = i + 1 < n && source[i] == '\\' && source[i + 1] == 'u' ? hex4(source.substr(i + 2))
                                                                                            : std::nullopt;
                    if (low && utf::is_low_surrogate(*low)) {
                        cp = utf::combine_surrogates(cp, *low);
                        i += 6;
                    } else {
                        cp = kReplacement;
                    }
                } else if (utf::is_low_surrogate(cp)) {
                    cp = kReplacement;
                }
                utf::append_utf8(out, cp);
                // `i` already stands after the escape, so the two-byte step below the switch must
                // be skipped.
                continue;
            }
            default: {
                // The error shows the whole character after the backslash, not just its first
                // byte, and is clamped in case the text ends in the middle of it.
                const std::size_t len = std::min(utf8_length(static_cast<unsigned char>(e)), n - (i + 1));
                return std::unexpected(error(source, "S0103", open, i + 1).with("token", source.substr(i + 1, len)));
            }
        }
        i += 2;
    }
}

Result<void> Lexer::scan_regex(Token& out) {
    const std::size_t n = source.size();
    const std::size_t open = pos;
    // One bracket depth for (), [] and {}; it may go negative. A bracket right after a backslash
    // does not count.
    std::ptrdiff_t depth = 0;
    std::size_t close = std::string_view::npos;
    for (std::size_t i = open + 1, polled = i; i < n; ++i) {
        if (i - polled >= kPiece) [[unlikely]] {
            QIVRA_CHECK(passed(i - polled));
            polled = i;
        }
        // A slash closes the literal only outside brackets: in "/[/]/" the middle slash is met at
        // depth 1, so the pattern is "[/]".
        const char b = source[i];
        const bool escaped = source[i - 1] == '\\';
        if (b == '(' || b == '[' || b == '{') {
            if (!escaped) ++depth;
        } else if (b == ')' || b == ']' || b == '}') {
            if (!escaped) --depth;
        } else if (b == '/' && depth == 0) {
            // An odd run of backslashes escapes the slash and an even run only escapes itself:
            // "\/" continues the pattern, while "\\/" ends it. The count stops at the opening
            // slash.
            std::size_t backslashes = 0;
            for (std::size_t k = i - 1; k > open && source[k] == '\\'; --k) ++backslashes;
            if (backslashes % 2 == 0) {
                close = i;
                break;
            }
        }
    }
    // Brackets that never balance also end here, since no slash is then seen at depth 0.
    if (close == std::string_view::npos) [[unlikely]]
        return std::unexpected(error(source, "S0302", open, n));
    if (close == open + 1) [[unlikely]]
        return std::unexpected(error(source, "S0301", open, open + 1));
    // Flags may come in any order and repeat. Another letter ends them and begins the next token,
    // so "/a/gi" has no flags and is followed by the name "gi".
    std::size_t end = close + 1;
    while (end < n && (source[end] == 'i' || source[end] == 'm')) ++end;
    out.kind = TokKind::Regex;
    out.text = TokenText(source.substr(open + 1, close - open - 1));
    out.flags = source.substr(close + 1, end - close - 1);
    pos = end;
    return {};
}

Result<void> Lexer::scan_number_token(Token& out) {
    const std::size_t start = pos;
    const NumberParts parts = QIVRA_TRY(number_parts(source, start, [&](std::size_t i) { return digits_end(i); }));
    const std::size_t end = parts.end;
    const std::string_view literal = source.substr(start, end - start);
    // Both ways give an empty value when the number cannot be represented, and the check below
    // turns that into S0102. `pos` has not moved by then.
    const auto x = literal.size() > kLongNumeral ? QIVRA_TRY(long_numeral(start, parts)) : read_decimal(literal);
    if (!x) [[unlikely]]
        return std::unexpected(error(source, "S0102", start, start).with("token", literal));
    out.kind = TokKind::Num;
    out.number = *x;
    // Drops the text of an earlier token, including any decoded string it owned.
    out.text = TokenText();
    pos = end;
    return {};
}

Result<std::optional<double>> Lexer::long_numeral(std::size_t start, const NumberParts& p) {
    // A double is the nearest one to the first 800 significant digits followed by a non-zero
    // digit when any later digit is not zero (every point halfway between two doubles has fewer
    // significant digits), so the value is read from that short form: 0.DIGITS e EXPONENT.
    constexpr std::size_t kSignificant = 800;
    // The first digit other than "0" in [from, to), or `to` when there is none. An absent part is
    // an empty range and so counts as all zeros.
    auto nonzero = [&](std::size_t from, std::size_t to) -> Result<std::size_t> {
        if (from >= to) return to;
        const std::size_t at = QIVRA_TRY(search(from, [&](std::size_t i, std::size_t end) {
            for (end = std::min(end, to); i < end; ++i)
                if (source[i] != '0') return i;
            // Reaching `to` is reported as a find, which stops the search there; npos would send
            // it on into text beyond the range.
            return i == to ? to : std::string_view::npos;
        }));
        return std::min(at, to);
    };
    // The first significant digit, in the integer part or else in the fraction, and the power of
    // ten of the digit before it.
    std::int64_t power;
    std::size_t first = QIVRA_TRY(nonzero(start, p.int_end));
    std::size_t run_end = p.int_end;
    if (first < p.int_end) {
        // The digits are written after "0.", so the power is the count of integer digits: "123"
        // becomes 0.123e3.
        power = static_cast<std::int64_t>(p.int_end - first);
    } else {
        first = QIVRA_TRY(nonzero(p.fraction, p.fraction_end));
        // With no digit but zeros the value is zero whatever the exponent says.
        if (first >= p.fraction_end) return std::optional<double>(0.0);
        // Each zero after the point lowers the power by one: "0.00456" becomes 0.456e-2.
        power = -static_cast<std::int64_t>(first - p.fraction);
        run_end = p.fraction_end;
    }
    Text text("0.");
    // The size less 2 leaves out the "0." prefix, so the loops count digits only. Zeros after the
    // first significant digit count too.
    std::size_t i = first;
    while (text.size() - 2 < kSignificant && i < run_end) text.push_back(source[i++]);
    // The fraction continues the digit string only once the whole integer part is copied;
    // otherwise its digits would land at the wrong place value.
    if (i == run_end && run_end == p.int_end && p.fraction < p.fraction_end) {
        i = p.fraction;
        run_end = p.fraction_end;
        while (text.size() - 2 < kSignificant && i < run_end) text.push_back(source[i++]);
    }
    // A non-zero digit left over decides which way a halfway digit string rounds.
    bool rest = QIVRA_TRY(nonzero(i, run_end)) < run_end;
    // `run_end` is still the integer end when the limit was reached inside the integer part. The
    // fraction was then not looked at, and a non-zero digit there counts as a remainder too.
    if (!rest && run_end == p.int_end && p.fraction < p.fraction_end)
        rest = QIVRA_TRY(nonzero(p.fraction, p.fraction_end)) < p.fraction_end;
    if (rest) text.push_back('1');
    // The written exponent, saturated far beyond any double's range.
    constexpr std::int64_t kFar = std::int64_t{1} << 40;
    // Leading zeros of the exponent are skipped through the polled search. The loop below then
    // stops as soon as the value reaches kFar, so it takes few turns and cannot overflow.
    const std::size_t exponent_digits = QIVRA_TRY(nonzero(p.exponent, p.end));
    std::int64_t exponent = 0;
    for (std::size_t k = exponent_digits; k < p.end && exponent < kFar; ++k)
        exponent = exponent * 10 + (source[k] - '0');
    exponent = std::min(exponent, kFar);
    if (p.negative_exponent) exponent = -exponent;
    text.push_back('e');
    // The two must be added before the value is read: "1" with 1100 zeros and "e-1100" has power
    // 1101 and exponent -1100, which gives 0.1e1, that is 1.
    text += std::to_string(power + exponent);
    return read_decimal(text);
}

// Nothing is an escape between backquotes, and the text may be empty. The result is a Name without
// any comparison with the words, so `and` in backquotes is a name, not an operator.
Result<void> Lexer::scan_backquoted(Token& out) {
    const std::size_t open = pos;
    const std::size_t close = QIVRA_TRY(
        search(open + 1, [&](std::size_t from, std::size_t end) { return source.substr(0, end).find('`', from); }));
    if (close == std::string_view::npos) [[unlikely]]
        return std::unexpected(error(source, "S0105", open, source.size()));
    out.kind = TokKind::Name;
    out.text = TokenText(source.substr(open + 1, close - open - 1));
    pos = close + 1;
    return {};
}

Result<void> Lexer::scan_name(Token& out) {
    const std::size_t start = pos;
    const std::size_t n = source.size();
    // The first byte was classified by next(), so the search starts after it. Only white space and
    // operator characters stop it; a quote or digit inside a name belongs to the name.
    const std::size_t stop = QIVRA_TRY(search(start + 1, [&](std::size_t i, std::size_t end) {
        while (i < end && kByteClass[static_cast<unsigned char>(source[i])] == 0) ++i;
        return i < end ? i : std::string_view::npos;
    }));
    // npos is the largest value of its type, so the minimum turns "nothing found" into the end of
    // the text.
    const std::size_t i = std::min(stop, n);
    pos = i;
    const std::string_view word = source.substr(start, i - start);
    // Tested before the words, so "$and" and "$true" are variables. Only the first "$" is removed:
    // "$$" gives the text "$".
    if (word[0] == '$') {
        out.kind = TokKind::Variable;
        out.text = TokenText(word.substr(1));
        return {};
    }
    // The words are compared exactly: "True" is a name.
    for (const std::uint8_t row : kWords) {
        // The whole word has to match, so "order" and "index" pass through as names.
        if (word == kSymbols[row].text) {
            out.kind = TokKind::Op;
            // The row is set just as for a symbol, so a word operator and a punctuation operator
            // look alike to whoever reads the token.
            out.op = row;
            out.text = TokenText(kSymbols[row].text);
            return {};
        }
    }
    if (word == "true" || word == "false" || word == "null") {
        out.kind = TokKind::Value;
        out.constant = word == "true" ? Constant::True : word == "false" ? Constant::False : Constant::Null;
        out.text = TokenText();
    } else {
        out.kind = TokKind::Name;
        out.text = TokenText(word);
    }
    return {};
}

}  // namespace qivra_core::lexer
