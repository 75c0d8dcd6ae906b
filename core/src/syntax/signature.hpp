// Function signatures such as "<n-n?:n>": parsing into parameters, and matching argument lists
// against them.
//
// Every value has a one-letter type symbol ("mlbnsaof": undefined, null, boolean, number, string,
// array, object, function). A signature is parsed into parameters, each of which is a small
// pattern over those symbols: a class of accepted symbols and a quantifier ("[nm]", "[nm]?",
// "[asnblfom]+", "f"). Validation turns the argument list into a string of symbols, matches the
// parameters' pieces against it (a greedy backtracking search for short lists; for long ones a
// sweep of bit sets that finds the same assignment without searching again), and from the
// assignment found builds the argument list the function receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "base/alloc.hpp"
#include "error/error.hpp"
#include "value/value.hpp"

namespace qivra_core::signature {

// The bit of a value symbol ("mlbnsaof") in a piece's mask, or -1 for any other character.
int symbol_bit(char c) noexcept;

// The `max` of a piece that takes any number of arguments.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The matching form of one parameter's pattern.
struct Piece {
    Text class_;            // the type symbols the piece accepts ("class"; the name is a keyword)
    std::size_t min = 1;    // fewest arguments taken: 0 or 1
    std::size_t max = 1;    // most arguments taken: 1 or kUnbounded
    std::uint8_t mask = 0;  // the symbols of `class_` among "mlbnsaof", bit i for "mlbnsaof"[i]

    // True when `symbol` occurs in `class_`.
    bool accepts(char symbol) const noexcept;
};

// The piece of a pattern: "[" class "]" or a single character, then quantifiers. A "+" anywhere
// after the class makes it one-or-more, else a "?" makes it optional, else it takes exactly one
// argument; an empty pattern gives an empty class taking exactly one.
Piece piece(std::string_view pattern);

// The arguments one piece took: indices [start, end) into the symbol string.
struct ArgSpan {
    std::size_t start = 0;
    std::size_t end = 0;
};

// Matches `pieces` against `symbols` from index `start`, each piece taking as many symbols as it
// can and giving them back one at a time (rightmost pieces first) until the rest matches. With
// `anchored` the match must end at the end of `symbols`. On true, spans[i] holds the span of
// pieces[i]; `spans` must have at least as many slots as there are pieces (false otherwise).
bool match_pieces(std::span<const Piece> pieces, std::string_view symbols, std::size_t start, std::span<ArgSpan> spans,
                  bool anchored);

// The outcome of match_all.
struct Match {
    bool matched = false;
    // On failure, how far the arguments match: the end of the last piece in the match of the
    // longest prefix of the pieces that match_pieces, unanchored, finds (0 when none does).
    std::size_t good_to = 0;
};

// Matches all of `symbols` against `pieces` and finds the same spans as
// match_pieces(pieces, symbols, 0, spans, true), without searching again: one sweep per piece over
// the words (64 positions each) where the positions it can start from lie, keeping every
// sqrt(pieces)-th set. The work is linear in the symbols and the pieces while each piece can start
// from few words' worth of positions, as when most take exactly one argument; it grows beyond that
// only with the spread that optional and repeated pieces give, at most pieces x symbols / 64 words.
// `poll`, when given, is stepped by the words swept; the error with which it stops the sweep is the
// outcome.
Result<Match> match_all(std::span<const Piece> pieces, std::string_view symbols, std::span<ArgSpan> spans,
                        value::Poll* poll);

// One declared parameter.
struct Param {
    Text type_text;                       // as written: one letter, or a choice group "(sf)"
    Text pattern;                         // accepted symbols and quantifiers: "[nm]", "[nm]?", "f", "[asnblfom]+"
    std::optional<Text> context_pattern;  // the pattern before the "?" that a "-" mark adds
    std::optional<Text> subtype;          // the type parameter after "a" or "f", as written ("n", "sn:s")
    bool context = false;                 // a missing argument is taken from the context value

    // piece(pattern) and piece(*context_pattern), computed once by Signature::parse so that
    // validation does not re-read the patterns. A Param assembled by hand must set them too.
    Piece piece;
    std::optional<Piece> context_piece;
};

// match_all over the parameters' pieces; `spans` has a slot for each parameter.
Result<Match> match_params(std::span<const Param> params, std::string_view symbols, ArgSpan* spans, value::Poll* poll);

// A parsed signature; immutable once made, and safe to read from any number of threads.
struct Signature {
    Text text;  // the whole signature text, unchanged
    Vec<Param> params;

    // Parses a signature text. Fails with S0401 (a type parameter after something other than "a"
    // or "f") or S0402 (a choice group holding a type parameter); those errors carry the details
    // `value` and `offset` (in characters of the signature text) and no position: a caller that
    // read the signature from a larger text turns `offset` into a place in that text.
    static Result<Signature> parse(std::string_view text);

    // Matches `args` against the parameters and returns the list the function receives: a
    // parameter that took no argument receives the context value when it is marked with "-" (and
    // the context fits its type), else undefined; a single value given for an "a" parameter is
    // wrapped into a one-item array; every other argument passes unchanged. Total for any argument
    // list. When no parameter went without an argument the list is edited in place, and only the
    // one-item arrays that wrap single values are allocated.
    //
    // Failures, all without position and without the function's name:
    //   T0410 {index, value}        the arguments match only up to argument `index`;
    //   T0411 {index, value}        the context value does not fit parameter `index`;
    //   T0412 {index, type, value}  argument `index` is not an array of the declared item type.
    // `index` counts from 1; `value` is the offending value's JSON form, left out for undefined,
    // functions and values too large or deep to write (and for T0410 past the last argument).
    // The caller locates the error at the call (Error::located or set_position/set_span) and adds
    // the function's name as the detail `token`, which the messages print. `poll` (the
    // evaluation's), when given, is stepped for every item checked and every part of a `value`
    // written; the error with which it stops them is the outcome.
    Result<value::Items> validate(value::Items args, const value::Value& context, value::Poll* poll = nullptr) const;
};

}  // namespace qivra_core::signature
