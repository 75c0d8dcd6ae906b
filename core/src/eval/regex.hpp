// Regular expressions of the language: a compiled pattern with its source text, the search that
// gives the language's match object, and the conversion of UTF-16 positions to byte offsets.
//
// The engine (qivra_regex/regex.hpp) works in byte offsets of UTF-8 text; the language counts UTF-16 code
// units. A match object is {"match", "start", "end", "groups", "next"}: "start" and "end" in
// UTF-16 units, "groups" the captures of groups 1..n (undefined for a group that took no part),
// "next" a function that resumes the search at the match's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/alloc.hpp"
#include "base/refcount.hpp"
#include "base/stack.hpp"
#include "base/str.hpp"
#include "error/error.hpp"
#include "qivra_regex/regex.hpp"
#include "value/value.hpp"

namespace qivra_core::eval {
class Context;
}

namespace qivra_core::regex {

// A compiled pattern of the language. Immutable once made; shared by a non-atomic count between
// the evaluation's cache and the function values made from it.
struct Regex : Allocated {
    std::uint32_t refs = 1;
    qivra_regex::Regex regex;
    Text source;  // the pattern as written (the flags are not kept)

    Regex(qivra_regex::Regex&& compiled, std::string_view pattern) : regex(std::move(compiled)), source(pattern) {}
    static void destroy(Regex* r) noexcept { delete r; }

    // Compiles `pattern` under `flags` (i, m, s, u, v count; other letters are ignored). A pattern
    // the engine refuses gives S0302 with the details "value" (the pattern) then "message" (the
    // engine's text), without a position. Needs at least 1 MiB of stack and takes a fresh segment
    // when less remains, so deeply nested patterns compile anywhere.
    // A program compiled before on this thread for the same pattern and flags is shared instead
    // of compiled again (the result is the same).
    // With a `poll` (an evaluation's), the compile goes under it: the engine asks its check as it
    // parses, optimizes and emits, and its error ends the compile; the pattern's length then
    // weighs on it. Without one (or with one that has no check) nothing is asked.
    static Result<Rc<Regex>> compile(std::string_view pattern, std::string_view flags, value::Poll* poll = nullptr);
    // Always compiles.
    static Result<Rc<Regex>> compile_anew(std::string_view pattern, std::string_view flags,
                                          value::Poll* poll = nullptr);
};

// Runs f() with at least 1 MiB of stack below it, on a fresh segment when less remains: the
// engine's parser and matcher recurse with the nesting of groups and lookarounds.
inline constexpr std::size_t kStackNeeded = 1u << 20;
template <class F>
std::invoke_result_t<F> with_regex_stack(F&& f) {
    if (stack::remaining() < kStackNeeded) [[unlikely]]
        return stack::on_new_segment(std::forward<F>(f));
    return std::invoke(std::forward<F>(f));
}

// Regexes made ready for evaluations on this thread so far, compiled or shared (for tests of the
// evaluation's cache).
std::size_t compile_count() noexcept;

// A position in the subject: its byte offset (on a character boundary) and the UTF-16 code units
// before it.
struct Position {
    std::size_t byte = 0;
    std::uint64_t units = 0;
};

// The position of UTF-16 index `index` in `text`: the first character boundary with at least
// `index` units before it, or the end of the text. An index between the two units of a character
// beyond U+FFFF gives the character after it. The walk goes under `poll` (the evaluation's), whose
// error ends it.
Result<Position> position_of(std::string_view text, std::uint64_t index, value::Poll& poll);

// One search of `regex` in `subject` from `from`: undefined when `from` lies beyond the subject
// or nothing matches, else a match object whose "next" resumes at the match's end. With
// `refuse_empty` (the search of a "next") an empty match is the error D1004 with the source as
// "value". The errors of the search (D1012, U1003, U1001) come back unchanged.
Result<value::Value> exec(eval::Context& context, const Rc<Regex>& regex, const Str& subject, Position from,
                          bool refuse_empty = false);

}  // namespace qivra_core::regex
