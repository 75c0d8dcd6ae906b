// Reading integers written by integer pictures: the matcher's expression text, the word list, and
// the lenient readers of digits, letters, roman numerals and words.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/immortal.hpp"
#include "base/utf.hpp"
#include "pictures/integer_picture.hpp"
#include "qivra_regex/regex.hpp"

namespace qivra_core::pictures {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr std::array<std::pair<std::string_view, double>, 66> kWords = {{
    {"zero", 0},          {"one", 1},         {"two", 2},          {"three", 3},       {"four", 4},
    {"five", 5},          {"six", 6},         {"seven", 7},        {"eight", 8},       {"nine", 9},
    {"ten", 10},          {"eleven", 11},     {"twelve", 12},      {"thirteen", 13},   {"fourteen", 14},
    {"fifteen", 15},      {"sixteen", 16},    {"seventeen", 17},   {"eighteen", 18},   {"nineteen", 19},
    {"zeroth", 0},        {"first", 1},       {"second", 2},       {"third", 3},       {"fourth", 4},
    {"fifth", 5},         {"sixth", 6},       {"seventh", 7},      {"eighth", 8},      {"ninth", 9},
    {"tenth", 10},        {"eleventh", 11},   {"twelfth", 12},     {"thirteenth", 13}, {"fourteenth", 14},
    {"fifteenth", 15},    {"sixteenth", 16},  {"seventeenth", 17}, {"eighteenth", 18}, {"nineteenth", 19},
    {"twenty", 20},       {"twentieth", 20},  {"thirty", 30},      {"thirtieth", 30},  {"forty", 40},
    {"fortieth", 40},     {"fifty", 50},      {"fiftieth", 50},    {"sixty", 60},      {"sixtieth", 60},
    {"seventy", 70},      {"seventieth", 70}, {"eighty", 80},      {"eightieth", 80},  {"ninety", 90},
    {"ninetieth", 90},    {"hundred", 100},   {"hundredth", 100},  {"thousand", 1e3},  {"thousandth", 1e3},
    {"million", 1e6},     {"millionth", 1e6}, {"billion", 1e9},    {"billionth", 1e9}, {"trillion", 1e12},
    {"trillionth", 1e12},
}};

// The words by first letter, each letter's run in list order: a lookup compares a piece with the
// few words that share its first letter.
struct WordIndex {
    std::array<std::uint8_t, 27> start{};  // start[c - 'a'] .. start[c - 'a' + 1] in `order`
    std::array<std::uint8_t, kWords.size()> order{};
};

constexpr WordIndex make_word_index() {
    WordIndex index;
    std::array<std::uint8_t, 26> counts{};
    for (const auto& [word, value] : kWords) ++counts[static_cast<std::size_t>(word[0] - 'a')];
    for (std::size_t c = 0; c < 26; ++c) index.start[c + 1] = static_cast<std::uint8_t>(index.start[c] + counts[c]);
    std::array<std::uint8_t, 26> filled{};
    for (std::size_t k = 0; k < kWords.size(); ++k) {
        const std::size_t c = static_cast<std::size_t>(kWords[k].first[0] - 'a');
        index.order[index.start[c] + filled[c]++] = static_cast<std::uint8_t>(k);
    }
    return index;
}

constexpr WordIndex kWordIndex = make_word_index();

double word_value(std::string_view piece) noexcept {
    if (piece.empty() || piece[0] < 'a' || piece[0] > 'z') return kNaN;
    const std::size_t c = static_cast<std::size_t>(piece[0] - 'a');
    for (std::size_t k = kWordIndex.start[c]; k < kWordIndex.start[c + 1]; ++k)
        if (kWords[kWordIndex.order[k]].first == piece) return kWords[kWordIndex.order[k]].second;
    return kNaN;
}

// The splitter of written words: ", ", " and ", or one white-space character, backslash or "-".
// Compiled once per process; the compiled form is immutable and shared by every thread.
const qivra_regex::Regex& word_splitter() {
    static const Immortal<qivra_regex::Regex> splitter([] {
        auto compiled = qivra_regex::Regex::compile(",\\s|\\sand\\s|[\\s\\\\-]");
        if (!compiled) {
            std::fputs("qivra: the word splitter is not a valid regex\n", stderr);
            std::abort();
        }
        return std::move(*compiled);
    }());
    return splitter.get();
}

// The characters of `t`, one step each.
Result<Vec<char32_t>> decode(std::string_view t, Poll* poll) {
    Vec<char32_t> chars;
    chars.reserve(t.size());
    for (std::size_t i = 0; i < t.size();) {
        QIVRA_STOP(step(poll));
        chars.push_back(utf::decode(t, i));
    }
    return chars;
}

// `separators`: sorted, without repeats.
Result<double> read_digits(std::string_view t, bool ordinal, char32_t zero, std::span<const char32_t> separators,
                           Poll* poll) {
    Text text;
    text.reserve(t.size());
    // Characters, so that dropping the ordinal suffix and shifting the family work on characters.
    Vec<char32_t> chars = QIVRA_TRY(decode(t, poll));
    if (ordinal) chars.resize(chars.size() >= 2 ? chars.size() - 2 : 0);
    const std::uint32_t shift = static_cast<std::uint32_t>(zero) - U'0';
    QIVRA_STOP(each_index(0, chars.size(), poll, [&](std::size_t i) {
        char32_t c = chars[i];
        if (std::binary_search(separators.begin(), separators.end(), c)) return true;
        if (shift != 0) {
            const std::uint32_t code = static_cast<std::uint32_t>(c);
            const std::uint32_t back = code - shift;
            c = code < shift || utf::is_surrogate(back) || back > 0x10FFFF ? utf::kReplacementCharacter : back;
        }
        utf::append_utf8(text, c);
        return true;
    }));
    return js_parse_int(text);
}

Result<double> read_letters(std::string_view t, bool upper, Poll* poll) {
    const Vec<char32_t> chars = QIVRA_TRY(decode(t, poll));
    const double base = upper ? 64 : 96;
    double sum = 0, weight = 1;
    QIVRA_STOP(each_index(0, chars.size(), poll, [&](std::size_t k) {
        sum += (static_cast<double>(chars[chars.size() - 1 - k]) - base) * weight;
        weight *= 26;
        return true;
    }));
    return sum;
}

// The value of a roman digit after upper-casing, NaN for any other character. Of all characters
// only the ASCII letters and U+0131 (dotless i) have an upper case made of roman digits, so the
// full upper-case mapping comes to this.
double roman_digit(char32_t c) noexcept {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    if (c == 0x0131) c = U'I';
    switch (c) {
        case U'M': return 1000;
        case U'D': return 500;
        case U'C': return 100;
        case U'L': return 50;
        case U'X': return 10;
        case U'V': return 5;
        case U'I': return 1;
        default: return kNaN;
    }
}

Result<double> read_roman(std::string_view t, Poll* poll) {
    const Vec<char32_t> chars = QIVRA_TRY(decode(t, poll));
    double sum = 0, largest = 1;
    QIVRA_STOP(each_index(0, chars.size(), poll, [&](std::size_t k) {
        const double v = roman_digit(chars[chars.size() - 1 - k]);
        if (v < largest) sum -= v;
        else sum += v;
        if (v > largest) largest = v;
        if (std::isnan(v)) sum = kNaN;
        return !std::isnan(v);
    }));
    return sum;
}

Result<double> read_words(std::string_view t, Poll* poll) {
    // Lower case: only ASCII letters matter, since no other character has a lower case that could
    // complete a number word or a separator (U+212A KELVIN SIGN gives "k", which no word holds).
    char small[256];
    Text large;
    char* lowered = small;
    if (t.size() > sizeof small) {
        large.resize(t.size());
        lowered = large.data();
    }
    QIVRA_STOP(each_index(0, t.size(), poll, [&](std::size_t i) {
        const char c = t[i];
        lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        return true;
    }));
    const std::string_view text(lowered, t.size());
    // The groups: all but the last summed in order, and the last.
    double before = 0, last = 0;
    bool first = true;
    const auto add = [&](std::string_view piece) {
        const double w = word_value(piece);
        if (w >= 100) {
            last *= w;
        } else if (last >= 1000) {
            before = first ? last : before + last;
            first = false;
            last = w;
        } else {
            last += w;
        }
    };
    // Every match of the splitter is at least one character long, so the iteration, which steps
    // over a character only after an empty match, never skips one of a piece.
    qivra_regex::Matches matches(word_splitter(), text);
    std::size_t start = 0;
    while (start < text.size()) {
        QIVRA_STOP(step(poll));
        const auto found = matches.next();
        if (!found || !*found) break;
        add(text.substr(start, (*found)->range.start - start));
        start = (*found)->range.end;
    }
    add(text.substr(start));
    return first ? last : before + last;
}

}  // namespace

std::span<const std::pair<std::string_view, double>> word_values() noexcept { return kWords; }

IntegerReader::IntegerReader(const IntegerFormat& format)
    : kind_(format.kind), ordinal_(format.ordinal), upper_(format.name_case == NameCase::Upper),
      zero_digit_(format.zero_digit) {
    for (const Separator& s : format.separators) separators_.push_back(s.character);
    std::sort(separators_.begin(), separators_.end());
    separators_.erase(std::unique(separators_.begin(), separators_.end()), separators_.end());
}

Result<double> IntegerReader::operator()(std::string_view text, Poll* poll) const {
    return read_integer(kind_, ordinal_, upper_, zero_digit_, separators_, text, poll);
}

Result<double> read_integer(const IntegerFormat& format, std::string_view text, Poll* poll) {
    std::array<char32_t, 8> few{};
    Vec<char32_t> many;
    std::span<char32_t> separators;
    if (format.separators.size() <= few.size()) {
        separators = std::span<char32_t>(few.data(), format.separators.size());
    } else {
        many.resize(format.separators.size());
        separators = many;
    }
    QIVRA_STOP(each_index(0, separators.size(), poll, [&](std::size_t k) {
        separators[k] = format.separators[k].character;
        return true;
    }));
    std::sort(separators.begin(), separators.end());
    separators = separators.first(
        static_cast<std::size_t>(std::unique(separators.begin(), separators.end()) - separators.begin()));
    return read_integer(format.kind, format.ordinal, format.name_case == NameCase::Upper, format.zero_digit, separators,
                        text, poll);
}

Result<double> read_integer(IntegerKind kind, bool ordinal, bool upper, char32_t zero,
                            std::span<const char32_t> separators, std::string_view text, Poll* poll) {
    switch (kind) {
        case IntegerKind::Decimal: return read_digits(text, ordinal, zero, separators, poll);
        case IntegerKind::Letters: return read_letters(text, upper, poll);
        case IntegerKind::Roman: return read_roman(text, poll);
        case IntegerKind::Words: return read_words(text, poll);
        case IntegerKind::Unsupported: break;
    }
    return kNaN;
}

Result<IntegerMatcher> integer_matcher(const IntegerFormat& format) {
    Text expression;
    switch (format.kind) {
        case IntegerKind::Decimal:
            expression = "[0-9]";
            if (format.fixed_width) {
                expression.push_back('{');
                char buffer[24];
                const int n = std::snprintf(buffer, sizeof buffer, "%zu", *format.fixed_width);
                expression.append(buffer, static_cast<std::size_t>(n));
                expression.push_back('}');
            } else {
                expression.push_back('+');
            }
            if (format.ordinal) expression.append("(?:th|st|nd|rd)");
            break;
        case IntegerKind::Letters: expression = format.name_case == NameCase::Upper ? "[A-Z]+" : "[a-z]+"; break;
        case IntegerKind::Roman: expression = format.name_case == NameCase::Upper ? "[MDCLXVI]+" : "[mdclxvi]+"; break;
        case IntegerKind::Words:
            expression = "(?:";
            for (const auto& [word, value] : kWords) {
                expression.append(word);
                expression.push_back('|');
            }
            expression.append("and|[\\-, ])+");
            break;
        case IntegerKind::Unsupported:
            return std::unexpected(Error("D3130").with("value", std::string_view(format.text)));
    }
    return IntegerMatcher{std::move(expression), IntegerReader(format)};
}

}  // namespace qivra_core::pictures
