// The built-in table: the 65 rows in look-up order, and the records made from them.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/immortal.hpp"
#include "functions/builtins.hpp"
#include "syntax/signature.hpp"

namespace qivra_core::functions {

namespace {

using C = NativeCategory;

// A row; the parameter count is that of the names given.
template <std::size_t N>
constexpr NativeRow row(std::string_view name, std::string_view signature, const std::string_view (&params)[N],
                        std::size_t arity, C category, std::string_view description, NativeFn fn) {
    // The name slots start empty and N goes into the count, so the count can't drift from the
    // names given. Arity is passed separately because the two may differ: "string" gives two names
    // and arity 1.
    NativeRow r{name, signature, {}, N, arity, category, description, fn};
    // This copies views, not characters, so a braced list written in a row may vanish once the
    // call returns; the names themselves must be literals or other text that lives as long as the
    // table. There is no bounds check here: the name array of NativeRow must have room for N
    // entries.
    for (std::size_t i = 0; i < N; ++i) r.params[i] = params[i];
    return r;
}

// The same for a built-in without parameters.
constexpr NativeRow row(std::string_view name, std::string_view signature, std::size_t arity, C category,
                        std::string_view description, NativeFn fn) {
    // A separate overload is needed because C++ has no zero-length arrays, so an empty name list
    // could not match the array parameter above. The rows for zip, random and millis come through
    // here, each with a count of 0.
    return NativeRow{name, signature, {}, 0, arity, category, description, fn};
}

// Name lists that several rows share. A row with other names writes its list in place, and both
// forms reach the same overload of row(), which takes the length from the array type.
constexpr std::string_view kArray[] = {"array"};
constexpr std::string_view kArg[] = {"arg"};
constexpr std::string_view kStr[] = {"str"};

// Row order matters: build() walks this array from front to back, so the record at an index of
// table() belongs to the row at the same index of rows(). The signature is plain text here and is
// parsed when the records are built, so a mistake in it passes the compiler and ends the process
// at the first build. Category and description stay in the rows; make_native() is not given them.
const NativeRow kRows[] = {
    row("sum", "<a<n>:n>", kArray, 1, C::Aggregation, "Sum of an array of numbers", aggregate::sum),
    row("count", "<a:n>", kArray, 1, C::Aggregation, "Number of items in an array", aggregate::count),
    row("max", "<a<n>:n>", kArray, 1, C::Aggregation, "Largest number in an array", aggregate::max),
    row("min", "<a<n>:n>", kArray, 1, C::Aggregation, "Smallest number in an array", aggregate::min),
    row("average", "<a<n>:n>", kArray, 1, C::Aggregation, "Mean of an array of numbers", aggregate::average),
    // Two parameters but arity 1: used as a callback it receives the item alone, never an index
    // taken for the prettify flag.
    row("string", "<x-b?:s>", {"arg", "prettify"}, 1, C::String,
        "Casts a value to a string; objects and arrays become JSON", casts::string),
    row("substring", "<s-nn?:s>", {"str", "start", "length"}, 3, C::String,
        "Characters from a start position, optionally limited to a length", strings::substring),
    row("substringBefore", "<s-s:s>", {"str", "chars"}, 2, C::String,
        "The part of a string before the first occurrence of a substring", strings::substring_before),
    row("substringAfter", "<s-s:s>", {"str", "chars"}, 2, C::String,
        "The part of a string after the first occurrence of a substring", strings::substring_after),
    row("lowercase", "<s-:s>", kStr, 1, C::String, "Converts a string to lower case", strings::lowercase),
    row("uppercase", "<s-:s>", kStr, 1, C::String, "Converts a string to upper case", strings::uppercase),
    row("length", "<s-:n>", kStr, 1, C::String, "Number of characters in a string", strings::length),
    row("trim", "<s-:s>", kStr, 1, C::String, "Normalizes and trims whitespace", strings::trim),
    row("pad", "<s-ns?:s>", {"str", "width", "char"}, 3, C::String,
        "Pads a string to a width; positive pads on the right, negative on the left", strings::pad),
    row("match", "<s-f<s:o>n?:a<o>>", {"str", "regex", "limit"}, 3, C::String,
        "Matches a regular expression, returning the matches with their positions and groups", strings::match_),
    row("contains", "<s-(sf):b>", {"str", "token"}, 2, C::String,
        "Whether a string contains a substring or matches a regular expression", strings::contains),
    row("replace", "<s-(sf)(sf)n?:s>", {"str", "pattern", "replacement", "limit"}, 4, C::String,
        "Replaces occurrences of a substring or regular expression", strings::replace),
    row("split", "<s-(sf)n?:a<s>>", {"str", "separator", "limit"}, 3, C::String,
        "Splits a string by a separator or regular expression", strings::split),
    row("join", "<a<s>s?:s>", {"strs", "separator"}, 2, C::String,
        "Joins an array of strings with an optional separator", strings::join),
    row("formatNumber", "<n-so?:s>", {"value", "picture", "options"}, 3, C::Numeric,
        "Formats a number with an XPath picture string", numeric::format_number),
    row("formatBase", "<n-n?:s>", {"value", "radix"}, 2, C::Numeric, "Formats a number in another base (2 to 36)",
        numeric::format_base),
    row("formatInteger", "<n-s:s>", {"value", "picture"}, 2, C::Numeric,
        "Formats an integer with an XPath picture string (words, roman, letters, digits)", dates::format_integer),
    row("parseInteger", "<s-s:n>", {"value", "picture"}, 2, C::Numeric,
        "Parses an integer written according to an XPath picture string", dates::parse_integer),
    row("number", "<(nsb)-:n>", kArg, 1, C::Numeric, "Casts a value to a number", numeric::number),
    row("floor", "<n-:n>", kArg, 1, C::Numeric, "Rounds down", numeric::floor),
    row("ceil", "<n-:n>", kArg, 1, C::Numeric, "Rounds up", numeric::ceil),
    row("round", "<n-n?:n>", {"arg", "precision"}, 2, C::Numeric,
        "Rounds half to even, optionally to a number of decimal places", numeric::round),
    row("abs", "<n-:n>", kArg, 1, C::Numeric, "Absolute value", numeric::abs),
    row("sqrt", "<n-:n>", kArg, 1, C::Numeric, "Square root", numeric::sqrt),
    row("power", "<n-n:n>", {"arg", "exp"}, 2, C::Numeric, "Raises a number to a power", numeric::power),
    row("random", "<:n>", 0, C::Numeric, "A pseudo-random number between 0 (inclusive) and 1 (exclusive)",
        numeric::random),
    row("boolean", "<x-:b>", kArg, 1, C::Boolean, "The effective boolean value of a value", casts::boolean),
    row("not", "<x-:b>", kArg, 1, C::Boolean, "Logical negation of the effective boolean value", casts::not_),
    row("exists", "<x:b>", kArg, 1, C::Boolean, "Whether a value is defined", casts::exists),
    row("map", "<af>", {"arr", "func"}, 2, C::HigherOrder, "Applies a function to each item of an array",
        collections::map),
    row("zip", "<a+>", 0, C::Array, "Combines arrays item by item into an array of arrays", collections::zip),
    row("filter", "<af>", {"arr", "func"}, 2, C::HigherOrder, "The items of an array for which a predicate holds",
        collections::filter),
    row("single", "<af?>", {"arr", "func"}, 2, C::HigherOrder,
        "The only item of an array matching a predicate; an error otherwise", collections::single),
    row("reduce", "<afj?:j>", {"sequence", "func", "init"}, 3, C::HigherOrder,
        "Folds an array into a single value with a function", collections::reduce),
    row("sift", "<o-f?:o>", {"arg", "func"}, 2, C::HigherOrder,
        "The key/value pairs of an object for which a predicate holds", collections::sift),
    row("keys", "<x-:a<s>>", kArg, 1, C::Object, "The keys of an object, or the union of keys of an array of objects",
        collections::keys),
    row("lookup", "<x-s:x>", {"input", "key"}, 2, C::Object,
        "The value of a key in an object, or in each object of an array", collections::lookup),
    row("spread", "<x-:a<o>>", kArg, 1, C::Object, "Splits an object into an array of single-key objects",
        collections::spread),
    row("merge", "<a<o>:o>", kArg, 1, C::Object, "Merges an array of objects into one; later keys win",
        collections::merge),
    row("each", "<o-f:a>", {"obj", "func"}, 2, C::Object, "Applies a function to each key/value pair of an object",
        collections::each),
    row("append", "<xx:a>", {"arg1", "arg2"}, 2, C::Array, "Concatenates two values into an array",
        collections::append),
    row("reverse", "<a:a>", {"arr"}, 1, C::Array, "Reverses an array", collections::reverse),
    row("sort", "<af?:a>", {"arr", "comparator"}, 2, C::Array, "Sorts an array, optionally with a comparator function",
        collections::sort),
    row("shuffle", "<a:a>", {"arr"}, 1, C::Array, "Shuffles an array into a random order", collections::shuffle),
    row("distinct", "<x:x>", {"arr"}, 1, C::Array, "Removes duplicate values from an array", collections::distinct),
    row("error", "<s?:x>", {"message"}, 1, C::Misc, "Raises an error (D3137) with a message", collections::error),
    row("assert", "<bs?:x>", {"condition", "message"}, 2, C::Misc, "Raises an error (D3141) when a condition is false",
        collections::assert_),
    row("type", "<x:s>", {"value"}, 1, C::Misc,
        "The type of a value: null, number, string, boolean, array, object or function", collections::type_),
    row("eval", "<sx?:x>", {"expr", "focus"}, 2, C::Misc, "Parses and evaluates an expression given as a string",
        collections::eval),
    row("clone", "<(oa)-:o>", kArg, 1, C::Misc, "A deep copy of a value", collections::clone),
    row("base64encode", "<s-:s>", kStr, 1, C::Encoding, "Encodes a string as Base64 (each character taken as a byte)",
        strings::base64encode),
    row("base64decode", "<s-:s>", kStr, 1, C::Encoding, "Decodes a Base64 string (each byte becomes a character)",
        strings::base64decode),
    row("encodeUrlComponent", "<s-:s>", kStr, 1, C::Encoding, "Percent-encodes a URL component",
        strings::encode_url_component),
    row("encodeUrl", "<s-:s>", kStr, 1, C::Encoding, "Percent-encodes a URL, leaving reserved characters",
        strings::encode_url),
    row("decodeUrlComponent", "<s-:s>", kStr, 1, C::Encoding, "Decodes a percent-encoded URL component",
        strings::decode_url_component),
    row("decodeUrl", "<s-:s>", kStr, 1, C::Encoding,
        "Decodes a percent-encoded URL, leaving reserved characters encoded", strings::decode_url),
    row("now", "<s?s?:s>", {"picture", "timezone"}, 2, C::DateTime,
        "The evaluation's timestamp as an ISO 8601 string, or formatted with a picture", dates::now),
    row("millis", "<:n>", 0, C::DateTime, "The evaluation's timestamp in milliseconds since the epoch", dates::millis),
    row("fromMillis", "<n-s?s?:s>", {"millis", "picture", "timezone"}, 3, C::DateTime,
        "Formats milliseconds since the epoch as a timestamp string", dates::from_millis),
    row("toMillis", "<s-s?:n>", {"timestamp", "picture"}, 2, C::DateTime,
        "Parses a timestamp string into milliseconds since the epoch", dates::to_millis),
};

// Adding or removing a row means changing this number as well, so a row lost or doubled by
// accident in an edit stops the compilation.
static_assert(std::size(kRows) == 65);

// Counts the calls of build(), whether they come through table() or directly. It is atomic because
// several threads may build at the same time.
std::atomic<std::size_t> g_builds{0};

}  // namespace

// Gives the static rows themselves: nothing is parsed or allocated, build_count() stays as it was,
// and the span remains valid while the program runs. Use this for the category or description of a
// built-in, and table() for its parsed signature.
std::span<const NativeRow> rows() noexcept { return kRows; }

// A relaxed load is enough for a plain tally. It gives no ordering with other memory, so a count
// of 1 seen here doesn't mean that the records of that build are finished or visible to this
// thread.
std::size_t build_count() noexcept { return g_builds.load(std::memory_order_relaxed); }

// Makes one record from loose parts, so that a built-in can be made without a row in the table.
// Name and function are stored as given, the signature text is parsed on the spot, and a text that
// doesn't parse ends the process instead of returning an error. The caller therefore has to pass a
// signature fixed in the program, never one that comes from input.
Native make_native(std::string_view name, std::string_view signature_text,
                   std::initializer_list<std::string_view> params, NativeFn fn, std::size_t arity) {
    Native n;
    n.name = name;
    // An empty text means a built-in without a signature: the member keeps its default state and
    // the parser is not called. Each row of kRows has a text, so this case concerns direct
    // callers.
    if (!signature_text.empty()) {
        auto parsed = signature::Signature::parse(signature_text);
        if (!parsed) {
            // The texts are fixed: a failure here is a fault of the library, not of its use.
            const Text message = parsed.error().message();
            // A string_view need not end in a zero byte, so both texts are printed with an
            // explicit length, which printf expects as an int. The message is kept in a local so
            // that its bytes are still there while they are printed.
            std::fprintf(stderr, "qivra: valid built-in signature expected for $%.*s: %.*s\n",
                         static_cast<int>(name.size()), name.data(), static_cast<int>(message.size()), message.data());
            // Stopping here keeps a half-made record from reaching the table, where it would look
            // like a built-in that has no signature.
            std::abort();
        }
        // The parse result is a local that is not used again, so its signature is moved out
        // instead of copied.
        n.signature = std::move(*parsed);
    }
    // The array behind an initializer_list lasts no longer than the call, so the record takes its
    // own list of the names.
    n.params.assign(params.begin(), params.end());
    n.fn = fn;
    n.arity = arity;
    return n;
}

// Each call makes a fresh, independent set of records and parses all 65 signatures again. Code
// that just needs to read the built-ins should go through table(), which pays for this once.
Vec<Native> build() {
    // Counted before any work is done, so a build that fails half-way with an exception is
    // included in the tally.
    g_builds.fetch_add(1, std::memory_order_relaxed);
    Vec<Native> records;
    // The final size is known, so the vector allocates once and no record has to be moved while
    // later ones are added.
    records.reserve(std::size(kRows));
    for (const NativeRow& r : kRows) {
        // The names are left out here because an initializer_list can't be made from a row's
        // run-time count of names. The two lines below fill them in, and until then the record has
        // an arity but no parameter names.
        Native n = make_native(r.name, r.signature, {}, r.fn, r.arity);
        const auto params = r.parameters();
        // Replaces the empty list from make_native() with the names of the row. For "pad" that
        // gives str, width and char; for "random" the list stays empty.
        n.params.assign(params.begin(), params.end());
        records.push_back(std::move(n));
    }
    return records;
}

// All callers share one set of records, and since it is const and lives until the process ends,
// references and pointers into it may be kept. Should build() throw, the static counts as not
// initialized and the next call tries again, which also raises build_count() once more.
const Vec<Native>& table() {
    // A function-local static: the first caller builds the records while any other thread that
    // arrives meanwhile waits, and every later call reads them without a lock. Never destroyed:
    // a thread may still be evaluating while the process exits.
    static const Immortal<Vec<Native>> records(build());
    return records.get();
}

}  // namespace qivra_core::functions
