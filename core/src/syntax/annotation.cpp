// Reading documentation comments into annotations.
#include "syntax/annotation.hpp"

#include <algorithm>

#include "base/utf.hpp"
#include "json/json_reader.hpp"

namespace qivra_core::annotation {

namespace {

// Byte length of the white-space character that ends just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) noexcept {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (utf::white_space_at(s, end - len) == len) return len;
    return 0;
}

std::string_view trim(std::string_view s) noexcept {
    std::size_t i = 0, j = s.size();
    while (i < j) {
        const std::size_t n = utf::white_space_at(s.substr(0, j), i);
        if (n == 0) break;
        i += n;
    }
    while (j > i) {
        const std::size_t n = space_before(s.substr(i, j - i), j - i);
        if (n == 0) break;
        j -= n;
    }
    return s.substr(i, j - i);
}

// The description part: each line trimmed, its leading "*" removed, trimmed again; empty lines
// dropped; the rest joined by single spaces.
std::optional<Text> description(std::string_view part) {
    Text out;
    while (true) {
        const std::size_t nl = part.find('\n');
        // A carriage return before the line feed is trimmed as white space.
        std::string_view line = trim(part.substr(0, nl));
        line.remove_prefix(std::min(line.size(), line.find_first_not_of('*')));
        line = trim(line);
        if (!line.empty()) {
            if (!out.empty()) out.push_back(' ');
            out.append(line);
        }
        if (nl == std::string_view::npos) break;
        part.remove_prefix(nl + 1);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool is_tag_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the tags begin: the first "@" at the start of the text or after a tab, line feed, form
// feed, carriage return, space or "*". An "@" anywhere else (as in a@b) is description text.
std::size_t tags_begin(std::string_view text) noexcept {
    for (std::size_t i = text.find('@'); i != std::string_view::npos; i = text.find('@', i + 1)) {
        if (i == 0) return 0;
        switch (text[i - 1]) {
            case '\t':
            case '\n':
            case '\f':
            case '\r':
            case ' ':
            case '*': return i;
            default: break;
        }
    }
    return std::string_view::npos;
}

// The end of a quoted value that starts with the double quote at `open`: the index of its closing
// quote, or npos when a line feed or the end of the text comes first. A backslash skips the
// character after it.
std::size_t closing_quote(std::string_view text, std::size_t open) noexcept {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (c == '\n') {
            return std::string_view::npos;
        } else if (c == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

// The text of a quoted value when it is exactly one valid JSON string literal.
std::optional<Text> json_string(std::string_view quoted) {
    auto parsed = json::parse(quoted);
    if (!parsed || !parsed->is_string()) return std::nullopt;
    return Text(parsed->as_string());
}

}  // namespace

void read_comment(const DocComment& comment, Annotation& into, Vec<error::Diagnostic>& diagnostics) {
    const std::string_view text = comment.text;
    const std::size_t begin = tags_begin(text);
    if (auto d = description(text.substr(0, begin))) into.description = std::move(d);
    if (begin == std::string_view::npos) return;

    std::size_t pos = begin;
    while (true) {
        const std::size_t at = text.find('@', pos);
        if (at == std::string_view::npos) break;
        std::size_t p = at + 1;
        while (p < text.size() && is_tag_char(text[p])) ++p;
        const std::string_view tag = text.substr(at + 1, p - at - 1);
        const std::size_t name_end = p;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;

        std::optional<Text> value;
        bool literal = false;
        std::size_t raw_from = p;
        if (p < text.size() && text[p] == '"') {
            const std::size_t close = closing_quote(text, p);
            if (close != std::string_view::npos) {
                value = json_string(text.substr(p, close - p + 1));
                literal = value.has_value();
                raw_from = close + 1;
                pos = close + 1;
            }
        }
        if (!literal) {
            // Raw value: up to the next line feed or "@", trimmed, trailing "*" removed, trimmed.
            std::size_t stop = text.find_first_of("\n@", raw_from);
            if (stop == std::string_view::npos) stop = text.size();
            std::string_view raw = trim(text.substr(raw_from, stop - raw_from));
            while (!raw.empty() && raw.back() == '*') raw.remove_suffix(1);
            value = Text(trim(raw));
            pos = stop;
        }

        const std::uint64_t from = comment.text_start + at;
        const std::uint64_t to = comment.text_start + name_end;
        std::optional<Text>* field = nullptr;
        if (tag == "label") field = &into.label;
        else if (tag == "message") field = &into.message;
        else if (tag == "id") field = &into.id;
        if (!field) {
            diagnostics.push_back(error::Diagnostic::warning("W0102", from, to, {{"tag", tag}}));
            continue;
        }
        *field = std::move(value);
        if (!literal) diagnostics.push_back(error::Diagnostic::warning("W0103", from, to, {{"tag", tag}}));
    }
}

std::unique_ptr<Annotation> read_annotation(std::span<const DocComment> comments, Vec<error::Diagnostic>& diagnostics) {
    auto a = std::unique_ptr<Annotation>(new Annotation());
    a->start = comments.front().start;
    a->end = comments.front().end;
    for (const DocComment& c : comments) {
        read_comment(c, *a, diagnostics);
        a->start = std::min(a->start, c.start);
        a->end = std::max(a->end, c.end);
    }
    return a;
}

}  // namespace qivra_core::annotation
