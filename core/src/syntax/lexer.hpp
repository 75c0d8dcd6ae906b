// The lexer: cuts expression text into tokens, one at a time, as the parser asks for them.
//
// It works on the UTF-8 bytes. Every character that ends or separates a token is ASCII, so any
// other character (non-ASCII white space included) simply belongs to the token being read. Tokens
// are views into the text: only a string literal that contains escapes gets text of its own.
// Documentation comments ("/** ... */") met on the way are collected for the next token, where the
// parser reads them as annotations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "base/span.hpp"
#include "error/error.hpp"
#include "syntax/annotation.hpp"
#include "syntax/operators.hpp"
#include "value/poll.hpp"

namespace qivra_core::lexer {

// The text of a token or a raw node: a view into the expression text, or decoded text of its own
// (a string literal with escapes), kept on the heap so that moving it keeps `view()` valid and
// costs no more than moving a view.
class TokenText {
public:
    TokenText() noexcept = default;
    explicit TokenText(std::string_view view) noexcept : view_(view) {}
    explicit TokenText(Text owned) : owned_(make_box<Text>(std::move(owned))), view_(*owned_) {}

    std::string_view view() const noexcept { return view_; }
    // True when the text was decoded into storage of its own.
    bool owned() const noexcept { return owned_ != nullptr; }

private:
    Box<Text> owned_;
    std::string_view view_;
};

// The payload of the words false, true and null.
enum class Constant : std::uint8_t { False, True, Null };

enum class TokKind : std::uint8_t {
    Name,      // text: a name, or a backquoted name without its backquotes
    Variable,  // text: the name without "$" (empty for a lone "$")
    Str,       // text: the string literal with its escapes resolved
    Num,       // number: always finite
    Value,     // constant
    Regex,     // text: the pattern as written between the slashes; flags: only "i" and "m"
    Op,        // text: the text of a row of ops::kSymbols (static storage); op: that row
};

// A scanned token. Only the payload fields of its kind are meaningful (`text` is empty for Num and
// Value); the others keep whatever an earlier token left in them.
struct Token {
    TokKind kind = TokKind::Op;
    Constant constant = Constant::Null;
    std::uint8_t op = 0;  // Op: the row of `text` in ops::kSymbols
    double number = 0;
    TokenText text;
    std::string_view flags;
    ast::Span span;
    // The documentation comments met since the previous token.
    Vec<annotation::DocComment> docs;
};

// Byte classes: the five white-space bytes (space, tab, line feed, vertical tab, carriage return)
// and the operator characters, every character of a symbol of the operator table (! # % & ( ) * +
// , - . / : ; < = > ? @ [ ] ^ { | } ~), which end a name. Every other byte, non-ASCII ones
// included, continues a name.
inline constexpr std::uint8_t kSpaceByte = 1;
inline constexpr std::uint8_t kOperatorByte = 2;
inline constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned char c : std::string_view(" \t\n\v\r")) t[c] = kSpaceByte;
    for (const ops::Symbol& s : ops::kSymbols)
        if (!ops::is_word(s.text))
            for (unsigned char c : s.text) t[c] = kOperatorByte;
    return t;
}();

inline bool is_operator_char(unsigned char c) noexcept { return kByteClass[c] == kOperatorByte; }
inline bool is_space(unsigned char c) noexcept { return kByteClass[c] == kSpaceByte; }

// The end offset of the longest number literal that starts at `offset` (which holds a digit):
// "0" or a non-zero digit and more digits; a fraction only when "." is followed by a digit; an
// exponent only when e/E, an optional sign and a digit follow.
std::size_t scan_number(std::string_view text, std::size_t offset) noexcept;

// The value of the first four characters of `text` when all are hexadecimal digits.
std::optional<std::uint16_t> hex4(std::string_view text) noexcept;

struct NumberParts;

class Lexer {
public:
    // With a `poll`, every scan steps it by the bytes it passes, a piece at a time, and an error it
    // returns ends the scan as its failure: a long text (one name of hundreds of megabytes, say)
    // is cut under the time limit of the evaluation that compiles it.
    explicit Lexer(std::string_view source, value::Poll* poll = nullptr) noexcept : source(source), poll_(poll) {}

    // Scans the next token into `out` (replacing its contents; the collected docs move into it).
    // Returns false at the end of the text, where the docs stay in `docs`. A "/" opens a regular
    // expression literal only when `regex_allowed`.
    Result<bool> next(Token& out, bool regex_allowed);

    // With `pos` on an opening quote: the resolved text of the string literal, `pos` left just after
    // the closing quote. A view into the source when there are no escapes.
    Result<TokenText> scan_string(char quote);

    // An error of `code` over the byte range (start, end): position = UTF-16 length of the text
    // before `end`, span = (start, max(start, end)).
    static Error error(std::string_view text, error::Code code, std::size_t start, std::size_t end);

    Vec<annotation::DocComment> docs;  // documentation comments since the last token handed out
    std::string_view source;
    std::size_t pos = 0;  // the next unread byte

private:
    // Bytes a scan passes between two steps of the poll.
    static constexpr std::size_t kPiece = value::BytePoll::kPiece;
    // Number literals longer than this are read from a short form of their digits.
    static constexpr std::size_t kLongNumeral = 1024;

    Result<void> skip_space_and_comments();
    Result<void> scan_regex(Token& out);
    Result<void> scan_backquoted(Token& out);
    Result<void> scan_number_token(Token& out);
    Result<void> scan_name(Token& out);
    // The end of the run of digits that starts at `from`.
    Result<std::size_t> digits_end(std::size_t from);
    // The value of a long number literal that starts at `start`: nothing when it is out of range.
    Result<std::optional<double>> long_numeral(std::size_t start, const NumberParts& parts);

    // The first position at or after `from` that `find(from, end)` finds among the positions
    // [from, end) (it answers npos when there is none; what it finds may reach past `end`). Without
    // a poll it searches to the end at once; with one a piece at a time, the poll stepped by each
    // piece passed. npos when nothing is found before the end of the text.
    template <class Find>
    Result<std::size_t> search(std::size_t from, Find&& find);
    // The error of the poll, stepped by `bytes` of text passed (none without a poll).
    Result<void> passed(std::size_t bytes);

    value::Poll* poll_;
};

}  // namespace qivra_core::lexer
