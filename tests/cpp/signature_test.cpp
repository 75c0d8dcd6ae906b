// Function signatures: parsing into parameters, the pieces and their greedy matching, and the
// validation of argument lists (filled-in optional and context arguments, array wrapping, errors).
#include "syntax/signature.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json_test_util.hpp"
#include "test_support.hpp"
#include "value/lazy.hpp"
#include "value/output.hpp"

namespace {

using namespace qivra_core;
using namespace qivra_core::value;
using signature::ArgSpan;
using signature::kUnbounded;
using signature::Param;
using signature::Piece;
using signature::Signature;

// ---- fixtures ------------------------------------------------------------------------------------

Value num(double x) { return Value::number(x); }
Value str(std::string_view s) { return Value::string(s); }
Value arr(std::initializer_list<Value> items, std::uint8_t flags = 0) {
    return Value::array_with_flags(Items(items), flags);
}
Value obj1(const char* key, Value v) {
    Entries e;
    e.insert(Str(key), std::move(v));
    return Value::object(std::move(e));
}

// A function value with no body; validation only looks at its kind.
Value fn() {
    auto* f = static_cast<FunctionData*>(allocate(sizeof(FunctionData)));
    new (f) FunctionData{};
    f->destroy = [](FunctionData* p) noexcept { deallocate(p); };
    return Value::function(f);
}

// An array read lazily from a parsed JSON value, as host input is.
Value lazy_array(std::string_view json) {
    auto owner = std::make_shared<json::Value>(test::parse_json(json));
    Value v = Value::lazy(JsonRef{owner, owner.get()}, Shared::make());
    EXPECT_TRUE(v.is_array() && v.as_array().lazy && !v.as_array().lazy->filled);
    return v;
}

std::string show(const Value& v) {
    if (v.is_undefined()) return "undefined";
    if (v.is_function()) return "fn";
    Text t;
    json::write(t, *to_json(v), false);
    return std::string(t);
}

std::string show(const Items& items) {
    std::string out = "(";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + show(items[i]);
    return out + ")";
}

// The code and the details, in order, as compact JSON.
std::string show(const Error& e) {
    Text t;
    json::write(t, json::Value(e.details()), false);
    return std::string(e.code()) + " " + std::string(t);
}

std::string show(const Result<Items>& r) { return r ? show(*r) : show(r.error()); }

// type_text pattern [-context_pattern] [<subtype>]; "-!" flags a context mark without its pattern
// (or a pattern without the mark), which parsing must never produce.
std::string show(const Param& p) {
    std::string out = std::string(p.type_text) + " " + std::string(p.pattern);
    if (p.context != p.context_pattern.has_value()) out += " -!";
    if (p.context_pattern) out += " -" + std::string(*p.context_pattern);
    if (p.subtype) out += " <" + std::string(*p.subtype) + ">";
    return out;
}

std::string show(const Signature& s) {
    std::string out;
    for (std::size_t i = 0; i < s.params.size(); ++i) out += (i ? " | " : "") + show(s.params[i]);
    return out;
}

bool same_piece(const Piece& a, const Piece& b) {
    return a.class_ == b.class_ && a.min == b.min && a.max == b.max && a.mask == b.mask;
}

Signature parsed(std::string_view text) {
    auto s = Signature::parse(text);
    EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : show(s.error()));
    return s ? std::move(*s) : Signature{};
}

// ---- parsing -------------------------------------------------------------------------------------

TEST(SignatureParse, ParametersPatternsAndModifiers) {
    struct Case {
        const char* text;
        const char* params;
    };
    const Case cases[] = {
        {"", ""},
        {"<", ""},
        {"<>", ""},
        {"<n-n?:n>", "n [nm]? -[nm] | n [nm]?"},
        {"<s-nn?:s>", "s [sm]? -[sm] | n [nm] | n [nm]?"},
        {"<n-?>", "n [nm]?? -[nm]"},
        {"<a<n>>", "a [asnblfom] <n>"},
        {"<f<n:n>s>", "f f <n:n> | s [sm]"},
        {"<(sf)(sf)n?:s>", "(sf) [sfm] | (sf) [sfm] | n [nm]?"},
        {"<(oa):o>", "(oa) [oam]"},
        {"<blnosafjx>", "b [bm] | l [lm] | n [nm] | o [om] | s [sm] | a [asnblfom] | f f | j [asnblom] | x [asnblfom]"},
        // Leading modifiers have nothing to apply to; "m", unknown letters, spaces are skipped.
        {"<+n>", "n [nm]"},
        {"<-n>", "n [nm]"},
        {"<?n>", "n [nm]"},
        {"<mn>", "n [nm]"},
        {"<nzq>", "n [nm]"},
        {"< n 1 >", "n [nm]"},
        {"<x+>", "x [asnblfom]+"},
        // A second "-" copies the pattern as it then stands; a second type parameter replaces the first.
        {"<n-+->", "n [nm]?+? -[nm]?+"},
        {"<a<n><s>>", "a [asnblfom] <s>"},
        {"<a<a<n>>>", "a [asnblfom] <a<n>>"},
        {"<f<>>", "f f <>"},
        // The ":" after the return type's start stops reading, even before later letters.
        {"<n:s<x>>", "n [nm]"},
        // Groups and type parameters that are never closed run to the end of the text.
        {"<(sn", "(sn) [snm]"},
        {"<a<n", "a [asnblfom] <n>"},
        // A group's content is taken as it is, nested parentheses included.
        {"<((ab))n>", "((ab)) [(ab)m] | n [nm]"},
        // The first character is skipped whatever it is, also when it is not ASCII.
        {"\xC3\xA9n", "n [nm]"},
        {"nx", "x [asnblfom]"},
        {"\xC3\xA9(s\xC3\xA9)", "(s\xC3\xA9) [s\xC3\xA9m]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Signature s = parsed(c.text);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(show(s), c.params);
        // Every parameter carries the pieces of its patterns, ready for validation.
        for (const Param& p : s.params) {
            EXPECT_TRUE(same_piece(p.piece, signature::piece(p.pattern))) << p.pattern;
            ASSERT_EQ(p.context_piece.has_value(), p.context_pattern.has_value());
            if (p.context_pattern) {
                EXPECT_TRUE(same_piece(*p.context_piece, signature::piece(*p.context_pattern)));
            }
        }
    }
}

TEST(SignatureParse, MisplacedTypeParametersFailWithCharacterOffsets) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"<<n>>", R"(S0401 {"value":null,"offset":1})"},
        {"<n<s>>", R"(S0401 {"value":"n","offset":2})"},
        {"<x<n>>", R"(S0401 {"value":"x","offset":2})"},
        {"<(af)<n>>", R"x(S0401 {"value":"(af)","offset":5})x"},
        {"<(s<n>)>", R"(S0402 {"value":"s<n>","offset":1})"},
        {"<n(a<n>)>", R"(S0402 {"value":"a<n>","offset":2})"},
        {"<(s<", R"(S0402 {"value":"s<","offset":1})"},
        // Offsets count characters: "é" is two bytes but one character.
        {"<\xC3\xA9\xC3\xA9n<s>>", R"(S0401 {"value":"n","offset":4})"},
        {"\xC3\xA9<", R"(S0401 {"value":null,"offset":1})"},
        // The first error ends the parse.
        {"<n<s>(s<n>)>", R"(S0401 {"value":"n","offset":2})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = Signature::parse(c.text);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(show(s.error()), c.error);
        EXPECT_FALSE(s.error().position().has_value());
        EXPECT_FALSE(s.error().span().has_value());
    }
    EXPECT_EQ(Signature::parse("<<n>>").error().message(),
              "Type parameters can only be applied to functions and arrays");
    EXPECT_EQ(Signature::parse("<(s<n>)>").error().message(),
              "Choice groups containing parameterized types are not supported");
}

// ---- pieces and matching -------------------------------------------------------------------------

TEST(SignaturePiece, ClassAndQuantifierFromPattern) {
    struct Case {
        const char* pattern;
        const char* klass;
        std::size_t min, max;
        std::uint8_t mask;  // bit i for "mlbnsaof"[i]
    };
    const Case cases[] = {
        {"", "", 1, 1, 0},
        {"[nm]", "nm", 1, 1, 0b1001},
        {"[nm]?", "nm", 0, 1, 0b1001},
        {"[nm]??", "nm", 0, 1, 0b1001},
        {"[nm]+", "nm", 1, kUnbounded, 0b1001},
        {"[nm]?+", "nm", 1, kUnbounded, 0b1001},  // "+" wins wherever it stands
        {"[nm]-x?", "nm", 0, 1, 0b1001},
        {"f", "f", 1, 1, 0b10000000},
        {"f?", "f", 0, 1, 0b10000000},
        {"[asnblfom]", "asnblfom", 1, 1, 0xFF},
        {"[ab", "ab", 1, 1, 0b100100},  // no "]": the class runs to the end
        {"[a+", "a+", 1, 1, 0b100000},  // ... so the "+" is part of it, not a quantifier
        {"[]+", "", 1, kUnbounded, 0},
        {"[(zq)m]", "(zq)m", 1, 1, 0b1},  // characters that are no value symbol stay in the class
        {"\xC3\xA9?", "\xC3\xA9", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        Piece p = signature::piece(c.pattern);
        EXPECT_EQ(p.class_, c.klass);
        EXPECT_EQ(p.min, c.min);
        EXPECT_EQ(p.max, c.max);
        EXPECT_EQ(p.mask, c.mask);
        for (char sym : std::string_view("mlbnsaofzq(")) {
            EXPECT_EQ(p.accepts(sym), std::string_view(c.klass).find(sym) != std::string_view::npos) << sym;
        }
    }
}

// The matching as first stated: recursive, greedy, no memory of failures.
bool reference_match(const std::vector<Piece>& pieces, std::size_t k, std::string_view s, std::size_t i,
                     std::vector<ArgSpan>& spans, bool anchored) {
    if (k == pieces.size()) return i == s.size() || !anchored;
    const Piece& p = pieces[k];
    std::size_t c = 0;
    while (c < p.max && i + c < s.size() && p.accepts(s[i + c])) ++c;
    if (c < p.min) return false;
    for (std::size_t t = c + 1; t-- > p.min;) {
        spans[k] = {i, i + t};
        if (reference_match(pieces, k + 1, s, i + t, spans, anchored)) return true;
    }
    return false;
}

std::vector<Piece> pieces_of(std::initializer_list<const char*> patterns) {
    std::vector<Piece> out;
    for (const char* p : patterns) out.push_back(signature::piece(p));
    return out;
}

std::string show(std::span<const ArgSpan> spans) {
    std::string out;
    for (const ArgSpan& s : spans) out += "[" + std::to_string(s.start) + "," + std::to_string(s.end) + ")";
    return out;
}

TEST(SignatureMatch, GreedyWithBacktracking) {
    struct Case {
        std::vector<Piece> pieces;
        const char* symbols;
        std::size_t start;
        bool anchored;
        const char* spans;  // nullptr: no match
    };
    const Case cases[] = {
        // "+" takes all three, then gives one back for the required piece after it.
        {pieces_of({"[asnblfom]+", "[nm]"}), "nnn", 0, true, "[0,2)[2,3)"},
        {pieces_of({"[nm]?", "[nm]?", "[sm]"}), "s", 0, true, "[0,0)[0,0)[0,1)"},
        // The rightmost piece gives back first: the first optional piece keeps its argument.
        {pieces_of({"[nm]?", "[nm]?", "[nm]"}), "nn", 0, true, "[0,1)[1,1)[1,2)"},
        {pieces_of({"[nm]"}), "nn", 0, true, nullptr},
        {pieces_of({"[nm]"}), "nn", 0, false, "[0,1)"},
        {pieces_of({"[nm]", "[sm]"}), "nn", 0, false, nullptr},
        {pieces_of({"[sm]"}), "nns", 2, true, "[2,3)"},
        {pieces_of({"[sm]?"}), "nns", 3, true, "[3,3)"},
        {pieces_of({"f"}), "m", 0, true, nullptr},
        {pieces_of({}), "", 0, true, ""},
        {pieces_of({}), "n", 0, true, nullptr},
        {pieces_of({}), "n", 0, false, ""},
        // A start beyond the symbols finds nothing to take.
        {pieces_of({"[nm]?"}), "n", 5, false, "[5,5)"},
        {pieces_of({"[nm]?"}), "n", 5, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.symbols) + " from " + std::to_string(c.start));
        std::vector<ArgSpan> spans(c.pieces.size());
        const bool ok = signature::match_pieces(c.pieces, c.symbols, c.start, spans, c.anchored);
        ASSERT_EQ(ok, c.spans != nullptr);
        if (ok) {
            EXPECT_EQ(show(spans), c.spans);
        }
    }
    // Too few span slots is a failure, not an overrun.
    std::vector<ArgSpan> one(1);
    EXPECT_FALSE(signature::match_pieces(pieces_of({"[nm]", "[nm]"}), "nn", 0, one, true));
}

TEST(SignatureMatch, AgreesWithTheRecursiveSearchOnEverySmallInput) {
    // Every list of up to three pieces from these patterns, against every symbol string of up to
    // four symbols, anchored or not, from the start or one symbol in.
    const char* patterns[] = {"[nm]?", "[nm]", "[nm]+", "[sm]?", "[sm]", "[asnblfom]?", "[asnblfom]+", "f"};
    std::vector<std::vector<Piece>> lists = {{}};
    for (std::size_t len = 1, from = 0; len <= 3; ++len) {
        const std::size_t to = lists.size();
        for (std::size_t l = from; l < to; ++l) {
            for (const char* p : patterns) {
                std::vector<Piece> longer = lists[l];
                longer.push_back(signature::piece(p));
                lists.push_back(std::move(longer));
            }
        }
        from = to;
    }
    std::vector<std::string> strings = {""};
    for (std::size_t i = 0; strings.back().size() < 4; ++i)
        for (char c : std::string_view("nsmf")) strings.push_back(strings[i] + c);
    std::vector<ArgSpan> want(3), got(3);
    for (const auto& pieces : lists) {
        for (const std::string& s : strings) {
            for (bool anchored : {true, false}) {
                for (std::size_t start : {std::size_t{0}, std::size_t{1}}) {
                    const bool expected = reference_match(pieces, 0, s, start, want, anchored);
                    const bool matched = signature::match_pieces(pieces, s, start, got, anchored);
                    ASSERT_EQ(matched, expected) << s << " anchored " << anchored << " start " << start;
                    if (expected) {
                        ASSERT_EQ(show(std::span(got).first(pieces.size())), show(std::span(want).first(pieces.size())))
                            << s;
                    }
                }
            }
        }
    }
}

// How far the arguments match, as first stated: the end of the last piece in the greedy unanchored
// match of ever longer prefixes of the pieces, until one fails.
std::size_t reference_good_to(const std::vector<Piece>& pieces, std::string_view s) {
    std::size_t good_to = 0;
    std::vector<ArgSpan> spans(pieces.size());
    for (std::size_t m = 1; m <= pieces.size(); ++m) {
        const std::vector<Piece> prefix(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(m));
        if (!signature::match_pieces(prefix, s, 0, spans, false)) break;
        good_to = spans[m - 1].end;
    }
    return good_to;
}

// match_all against the backtracking search (itself checked against the recursive one above):
// the same spans when every symbol is matched, else the same place where the match stops.
void expect_same_match(const std::vector<Piece>& pieces, std::string_view s) {
    std::vector<ArgSpan> want(pieces.size()), got(pieces.size());
    const bool expected = signature::match_pieces(pieces, s, 0, want, true);
    auto m = signature::match_all(pieces, s, got, nullptr);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->matched, expected) << s;
    if (expected) {
        ASSERT_EQ(show(got), show(want)) << s;
    } else {
        ASSERT_EQ(m->good_to, reference_good_to(pieces, s)) << s;
    }
}

TEST(SignatureMatchAll, AgreesWithTheSearchOnEverySmallInput) {
    const char* patterns[] = {"[nm]?", "[nm]", "[nm]+", "[sm]?", "[sm]", "[asnblfom]?", "[asnblfom]+", "f", "[]+"};
    std::vector<std::vector<Piece>> lists = {{}};
    for (std::size_t len = 1, from = 0; len <= 3; ++len) {
        const std::size_t to = lists.size();
        for (std::size_t l = from; l < to; ++l) {
            for (const char* p : patterns) {
                std::vector<Piece> longer = lists[l];
                longer.push_back(signature::piece(p));
                lists.push_back(std::move(longer));
            }
        }
        from = to;
    }
    std::vector<std::string> strings = {""};
    for (std::size_t i = 0; strings.back().size() < 4; ++i)
        for (char c : std::string_view("nsmf")) strings.push_back(strings[i] + c);
    for (const auto& pieces : lists)
        for (const std::string& s : strings) expect_same_match(pieces, s);
}

TEST(SignatureMatchAll, AgreesWithTheSearchOnRandomLongInputs) {
    // Lists of up to 200 pieces and symbols, so that the sets span several words and runs cross
    // word boundaries; few symbols and classes, so that matches and failures are both common.
    const char* patterns[] = {"[nm]",  "[nm]?",  "[nm]+",  "[sm]",       "[sm]?",
                              "[sm]+", "[nsm]?", "[nsm]+", "[asnblfom]", "[nm]?+"};
    std::uint64_t seed = 0x9E3779B97F4A7C15u;
    auto next = [&](std::uint64_t bound) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed % bound;
    };
    int matched = 0;
    for (int round = 0; round < 2000; ++round) {
        const std::size_t count = next(round < 1000 ? 12 : 200);
        const std::size_t length = next(round < 1000 ? 12 : 200);
        // Most lists lean on one kind of piece so that long runs of optional or repeated ones occur.
        const std::uint64_t lean = next(std::size(patterns));
        std::vector<Piece> pieces;
        for (std::size_t k = 0; k < count; ++k)
            pieces.push_back(signature::piece(patterns[next(3) == 0 ? next(std::size(patterns)) : lean]));
        std::string s;
        const char* alphabet = next(2) ? "nnnnnnns" : "nsm";
        for (std::size_t j = 0; j < length; ++j) s += alphabet[next(std::strlen(alphabet))];
        SCOPED_TRACE("round " + std::to_string(round));
        expect_same_match(pieces, s);
        std::vector<ArgSpan> spans(pieces.size());
        matched += signature::match_pieces(pieces, s, 0, spans, true);
    }
    EXPECT_GT(matched, 200);  // both outcomes were tried
    EXPECT_LT(matched, 1800);
}

TEST(SignatureMatchAll, WorkGrowsWithTheArgumentsAndPiecesNotTheirProduct) {
    // The sizes that took seconds when each prefix of the pieces was searched again: every
    // argument but the last fits, and the match stops at the last one; and a run of arguments
    // taken by one piece. The poll counts the words swept; a sweep of every piece over every
    // position would ask it over 900 times.
    const std::size_t n = 16000;
    struct Case {
        std::vector<Piece> pieces;
        std::string symbols;
        bool matched;
        std::size_t good_to;
    };
    std::string numbers(n - 1, 'n');
    std::vector<Piece> repeated(n, signature::piece("[nm]+"));
    repeated.push_back(signature::piece("[nm]?"));
    const Case cases[] = {
        {std::vector<Piece>(n, signature::piece("[nm]")), numbers + "s", false, n - 1},
        {std::vector<Piece>(2 * n, signature::piece("[asnblfom]")), std::string(n, 'n'), false, n},
        {pieces_of({"[nm]", "[nm]+", "[nm]?", "[nm]"}), numbers + "s", false, n - 1},
        // Each repeated piece could take any number of arguments but, with as many pieces as
        // arguments, takes exactly one: the sets are cut to the positions the rest can finish from.
        {repeated, numbers + "n", true, n},
    };
    for (const Case& c : cases) {
        test::CountingPoll counting;
        std::vector<ArgSpan> spans(c.pieces.size());
        auto m = signature::match_all(c.pieces, c.symbols, spans, &counting.poll);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->matched, c.matched);
        EXPECT_EQ(m->good_to, c.good_to);
        EXPECT_LT(counting.checks, 60);
    }
    // The poll's error stops a long sweep.
    test::CountingPoll stopping(2);
    std::vector<ArgSpan> spans(n);
    auto stopped =
        signature::match_all(std::vector<Piece>(n, signature::piece("[nm]?")), numbers + "n", spans, &stopping.poll);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code(), "D1012");
}

// ---- validation ----------------------------------------------------------------------------------

struct ValidateCase {
    const char* signature;
    std::vector<Value> args;
    Value context;
    const char* expected;  // the result list, or the error code and details
};

void check(const ValidateCase& c) {
    SCOPED_TRACE(c.signature);
    Signature s = parsed(c.signature);
    Items args(c.args.begin(), c.args.end());
    const std::string shown_args = show(args);
    auto r = s.validate(std::move(args), c.context);
    EXPECT_EQ(show(r), c.expected) << "arguments " << shown_args;
    if (!r) {
        EXPECT_FALSE(r.error().position().has_value());
        EXPECT_EQ(r.error().detail("token"), nullptr);
    }
}

TEST(SignatureValidate, OptionalAndContextArguments) {
    const Value none;
    const ValidateCase cases[] = {
        {"<n-n?:n>", {num(5)}, none, "(5, undefined)"},
        {"<n-n?:n>", {num(5), num(6)}, str("x"), "(5, 6)"},
        {"<n-n?:n>", {}, num(7), "(7, undefined)"},
        {"<n-n?:n>", {}, str("x"), R"(T0411 {"index":1,"value":"x"})"},
        // An undefined context fits any class that accepts undefined.
        {"<n-n?:n>", {}, none, "(undefined, undefined)"},
        {"<s-nn?:s>", {num(3), num(2)}, str("hello"), R"(("hello", 3, 2))"},
        {"<s-nn?:s>", {str("abc"), num(3)}, str("hello"), R"(("abc", 3, undefined))"},
        {"<s-nn?:s>", {num(3)}, num(1), R"(T0411 {"index":1,"value":1})"},
        // The index of T0411 is that of the argument the context would stand for.
        {"<nn-:n>", {num(1)}, str("x"), R"(T0411 {"index":2,"value":"x"})"},
        {"<nn-:n>", {num(1)}, num(2), "(1, 2)"},
        // A context value without JSON form gives no `value` detail.
        {"<s-:s>", {}, fn(), R"(T0411 {"index":1})"},
        {"<f-:s>", {}, fn(), "(fn)"},
        // An optional parameter that takes nothing gets undefined and leaves later arguments to
        // their own parameters.
        {"<n?s>", {str("x")}, none, R"((undefined, "x"))"},
        {"<n?s>", {num(1), str("x")}, none, R"((1, "x"))"},
        {"<n?n?s>", {str("x")}, none, R"((undefined, undefined, "x"))"},
        // Greedy matching gives back from the right: the middle parameter yields its argument.
        {"<n?n?n>", {num(1), num(2)}, none, "(1, undefined, 2)"},
        {"<s?n-s>", {str("a")}, num(4), R"((undefined, 4, "a"))"},
        {"<x-x?>", {}, obj1("k", num(1)), R"(({"k":1}, undefined))"},
        {"<x-x?>", {num(1), str("b")}, none, R"((1, "b"))"},
        {"<x-x?>", {num(1), str("b"), num(3)}, none, R"(T0410 {"index":3,"value":3})"},
    };
    for (const ValidateCase& c : cases) check(c);
}

TEST(SignatureValidate, MismatchesReportHowFarTheArgumentsMatch) {
    const Value none;
    const ValidateCase cases[] = {
        {"<n>", {num(1), num(2)}, none, R"(T0410 {"index":2,"value":2})"},
        {"<n>", {}, none, R"(T0410 {"index":1})"},
        {"<n>", {none}, none, "(undefined)"},
        {"<n>", {str("x")}, none, R"(T0410 {"index":1,"value":"x"})"},
        {"<n>", {fn()}, none, R"(T0410 {"index":1})"},
        {"<f>", {none}, none, R"(T0410 {"index":1})"},
        {"<f>", {fn()}, none, "(fn)"},
        {"<>", {}, none, "()"},
        {"", {}, none, "()"},
        {"<>", {num(1)}, none, R"(T0410 {"index":1,"value":1})"},
        {"<(sn)>", {Value::boolean(true)}, none, R"(T0410 {"index":1,"value":true})"},
        {"<(sn)>", {num(1)}, none, "(1)"},
        {"<(sn)>", {str("a")}, none, R"(("a"))"},
        {"<(sn)>", {none}, none, "(undefined)"},
        {"<(sf)(sf)n?:s>", {str("a"), fn()}, none, R"(("a", fn, undefined))"},
        {"<(sf)(sf)n?:s>", {fn(), str("b"), num(3)}, none, R"((fn, "b", 3))"},
        {"<(sf)(sf)n?:s>", {str("a"), num(2)}, none, R"(T0410 {"index":2,"value":2})"},
        {"<(oa):o>", {obj1("a", num(1))}, none, R"(({"a":1}))"},
        // The prefix that matches stops at the first parameter that cannot: here the second.
        {"<snb>", {str("a"), str("b"), Value::boolean(true)}, none, R"(T0410 {"index":2,"value":"b"})"},
        {"<sn+b>", {str("a"), num(1), num(2), Value::null()}, none, R"(T0410 {"index":4,"value":null})"},
        {"<x+>", {num(1), Value::null(), fn(), none}, none, "(1, null, fn, undefined)"},
        {"<j>", {fn()}, none, R"(T0410 {"index":1})"},
        {"<l>", {Value::null()}, none, "(null)"},
    };
    for (const ValidateCase& c : cases) check(c);
}

TEST(SignatureValidate, ArrayParametersWrapAndCheckItemTypes) {
    const Value none;
    const ValidateCase cases[] = {
        {"<a>", {str("x")}, none, R"((["x"]))"},
        {"<a>", {Value::null()}, none, "([null])"},
        {"<a>", {none}, none, "(undefined)"},
        {"<a>", {arr({num(1)})}, none, "([1])"},
        {"<a+>", {num(1), arr({num(2)}), str("x")}, none, R"(([1], [2], ["x"]))"},
        {"<a<n>>", {arr({num(1), num(2)})}, none, "([1,2])"},
        {"<a<n>>", {arr({})}, none, "([])"},
        {"<a<n>>", {num(5)}, none, "([5])"},
        {"<a<n>>", {none}, none, "(undefined)"},
        {"<a<n>>", {arr({num(1), str("x")})}, none, R"(T0412 {"index":1,"type":"numbers","value":[1,"x"]})"},
        // A single value must have exactly the declared type.
        {"<a<n>>", {str("x")}, none, R"(T0412 {"index":1,"type":"numbers","value":"x"})"},
        {"<sa<s>>", {str("a"), arr({str("b"), num(1)})}, none, R"(T0412 {"index":2,"type":"strings","value":["b",1]})"},
        {"<a<a>>", {arr({num(1)})}, none, R"(T0412 {"index":1,"type":"arrays","value":[1]})"},
        {"<a<b>>", {arr({num(1)})}, none, R"(T0412 {"index":1,"type":"booleans","value":[1]})"},
        {"<a<o>>", {arr({num(1)})}, none, R"(T0412 {"index":1,"type":"objects","value":[1]})"},
        {"<a<f>>", {arr({num(1)})}, none, R"(T0412 {"index":1,"type":"functions","value":[1]})"},
        {"<a<f>>", {arr({fn()})}, none, "([null])"},
        {"<a<x>>", {arr({num(1)})}, none, R"(T0412 {"index":1,"type":"values","value":[1]})"},
        // A longer type parameter: items are checked against its first letter only.
        {"<a<nn>>", {arr({num(1), num(2)})}, none, "([1,2])"},
        {"<a<nn>>", {num(1)}, none, R"(T0412 {"index":1,"type":"values","value":1})"},
        // An empty type parameter lets any array through but no single value.
        {"<a<>>", {arr({num(1), str("x")})}, none, R"(([1,"x"]))"},
        {"<a<>>", {num(1)}, none, R"(T0412 {"index":1,"type":"values","value":1})"},
        // Function parameters' type parameters are not checked here.
        {"<f<n:n>s>", {fn(), str("x")}, none, R"((fn, "x"))"},
    };
    for (const ValidateCase& c : cases) check(c);
}

TEST(SignatureValidate, ArraysPassByIdentityAndWrappersArePlain) {
    Signature s = parsed("<aa>");
    Value seq = arr({num(1), num(2)}, flags::kSequence | flags::kKeepSingleton);
    const void* seq_payload = seq.payload();
    auto r = s.validate(Items{seq, str("x")}, Value());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].payload(), seq_payload);
    EXPECT_EQ((*r)[0].as_array().flags, flags::kSequence | flags::kKeepSingleton);
    ASSERT_TRUE((*r)[1].is_array());
    EXPECT_EQ((*r)[1].as_array().flags, 0);
    EXPECT_EQ(show(*r), R"(([1,2], ["x"]))");
}

TEST(SignatureValidate, LazyHostArraysAreReadForTheirItemTypes) {
    Signature s = parsed("<a<n>>");
    {
        Value good = lazy_array("[1,2,3]");
        auto r = s.validate(Items{good}, Value());
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)[0].payload(), good.payload());
        EXPECT_TRUE(good.as_array().lazy->filled);
    }
    {
        auto r = s.validate(Items{lazy_array(R"([1,"x"])")}, Value());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(show(r.error()), R"(T0412 {"index":1,"type":"numbers","value":[1,"x"]})");
    }
    {
        // Without a type parameter nothing needs reading.
        Value untouched = lazy_array("[1]");
        ASSERT_TRUE(parsed("<a>").validate(Items{untouched}, Value()).has_value());
        EXPECT_FALSE(untouched.as_array().lazy->filled);
    }
}

TEST(SignatureValidate, MessagesOnceTheCallerAddsTheFunctionName) {
    auto r = parsed("<a<n>>").validate(Items{str("x")}, Value());
    ASSERT_FALSE(r.has_value());
    Error e = std::move(r.error());
    e.with("token", "sum");
    EXPECT_EQ(e.message(), R"(Argument 1 of function "sum" must be an array of "numbers")");
}

TEST(SignatureValidate, ManyOptionalParametersFailQuickly) {
    // 40 optional parameters then a function one, given 30 numbers: a search without memory of
    // its failures would try every way of spreading the numbers over the optional parameters.
    std::string text = "<";
    for (int i = 0; i < 40; ++i) text += "x?";
    text += "f>";
    Signature s = parsed(text);
    Items args;
    for (int i = 0; i < 30; ++i) args.push_back(num(i));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = s.validate(std::move(args), Value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(show(r.error()), R"(T0410 {"index":31})");
}

TEST(SignatureValidate, LongSignaturesAndArgumentListsUseTheHeap) {
    // More parameters and arguments than the stack buffers hold.
    std::string text = "<";
    for (int i = 0; i < 300; ++i) text += "n?";
    text += "s>";
    Signature s = parsed(text);
    Items args;
    for (int i = 0; i < 200; ++i) args.push_back(num(i));
    args.push_back(str("end"));
    auto r = s.validate(std::move(args), Value());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 301u);
    EXPECT_EQ((*r)[199].as_number(), 199);
    EXPECT_TRUE((*r)[200].is_undefined());
    EXPECT_EQ((*r)[300].as_string(), "end");

    Items bad;
    for (int i = 0; i < 200; ++i) bad.push_back(num(i));
    bad.push_back(Value::boolean(true));
    auto e = s.validate(std::move(bad), Value());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(show(e.error()), R"(T0410 {"index":201,"value":true})");
}

// Every argument list of up to three values, over every kind, against a range of signatures:
// validation either gives one value per parameter (more only for "+" parameters) or one of its
// three errors with an index within the arguments (or just past them).
TEST(SignatureValidate, TotalOverAllShortArgumentLists) {
    const char* signatures[] = {
        "",       "<>",   "<n-n?:n>", "<s-nn?:s>", "<a<n>>", "<f<n:n>s>", "<(sf)(sf)n?:s>", "<(oa):o>", "<n?s>",
        "<x-x?>", "<a+>", "<n+s?>",   "<a<s>-a?>", "<j-f?>", "<b?l?o?>",  "<x+a<n>?>",      "<a<>>",    "<f>"};
    const std::vector<Value> samples = {Value(),           Value::null(), Value::boolean(false), num(1),
                                        str("s"),          arr({num(1)}), arr({str("s")}),       arr({}),
                                        obj1("k", num(1)), fn()};
    const std::vector<Value> contexts = {Value(), num(2), str("c")};
    for (const char* text : signatures) {
        SCOPED_TRACE(text);
        Signature s = parsed(text);
        bool has_plus = false;
        for (const Param& p : s.params) has_plus |= p.piece.max == kUnbounded;
        for (std::size_t len = 0; len <= 3; ++len) {
            std::size_t total = 1;
            for (std::size_t i = 0; i < len; ++i) total *= samples.size();
            for (std::size_t code = 0; code < total; ++code) {
                Items args;
                for (std::size_t i = 0, x = code; i < len; ++i, x /= samples.size())
                    args.push_back(samples[x % samples.size()]);
                const std::string shown = show(args);
                for (const Value& context : contexts) {
                    auto r = s.validate(args, context);
                    if (r) {
                        if (has_plus) {
                            ASSERT_GE(r->size(), s.params.size()) << shown;
                        } else {
                            ASSERT_EQ(r->size(), s.params.size()) << shown;
                        }
                        ASSERT_GE(r->size(), len) << shown;
                        continue;
                    }
                    const std::string code_text(r.error().code());
                    ASSERT_TRUE(code_text == "T0410" || code_text == "T0411" || code_text == "T0412") << code_text;
                    const json::Value* index = r.error().detail("index");
                    ASSERT_NE(index, nullptr);
                    ASSERT_GE(index->to_double(), 1);
                    ASSERT_LE(index->to_double(), static_cast<double>(len + 1)) << shown;
                }
            }
        }
    }
}

}  // namespace
