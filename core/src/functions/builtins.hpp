// The built-in function library: the rows of the built-in table, and the bodies the rows refer to.
//
// Every body has the shape of `NativeFn` (native.hpp): it receives the evaluation's context, the argument list
// after the signature test (an optional argument the call leaves out may be missing from the list)
// and the call record, and returns a value or an error. Bodies never set an error's position; the
// call step adds it. A body stays defined for any argument list, because a partial application can
// hand it arguments that no signature has looked at: an argument of a type it does not handle
// counts as absent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "base/str.hpp"
#include "error/error.hpp"
#include "eval/context.hpp"
#include "eval/native.hpp"
#include "value/value.hpp"

namespace qivra_core::functions {

using eval::Call;
using eval::Context;
using eval::Native;
using eval::NativeFn;
using value::Items;
using value::Value;

// The group a built-in belongs to (descriptive only: nothing in evaluation reads it).
enum class NativeCategory : std::uint8_t {
    String = 0,
    Numeric = 1,
    Aggregation = 2,
    Boolean = 3,
    Array = 4,
    Object = 5,
    HigherOrder = 6,
    DateTime = 7,
    Encoding = 8,
    Misc = 9,
};

// One row of the table as written in table.cpp: everything a `Native` record is made from, plus
// the descriptive data that the records leave out.
struct NativeRow {
    std::string_view name;  // without "$"
    std::string_view signature;
    std::array<std::string_view, 4> params{};  // the first `param_count` are used
    std::size_t param_count = 0;
    std::size_t arity = 0;
    NativeCategory category = NativeCategory::Misc;
    std::string_view description;
    NativeFn fn = nullptr;

    std::span<const std::string_view> parameters() const noexcept { return {params.data(), param_count}; }
};

// The 65 rows, in look-up order.
std::span<const NativeRow> rows() noexcept;

// The records made from the rows, signatures parsed. `table()` calls it once per process; a
// signature that does not parse is a fault of the library and aborts.
Vec<Native> build();

// The built-in table, built once on first use (safe when threads ask at once) and never changed:
// the library every evaluation is given.
const Vec<Native>& table();

// A record whose signature is parsed from `signature_text` (empty: none). Built-in texts are
// fixed, so a signature that does not parse is a fault of the library: it aborts.
Native make_native(std::string_view name, std::string_view signature_text,
                   std::initializer_list<std::string_view> params, NativeFn fn, std::size_t arity);

// How many times `build` has run in this process (1 once the table is in use).
std::size_t build_count() noexcept;

// The aggregations (aggregate.cpp).
namespace aggregate {
Result<Value> sum(Context&, Items args, const Call&);
Result<Value> count(Context&, Items args, const Call&);
Result<Value> max(Context&, Items args, const Call&);
Result<Value> min(Context&, Items args, const Call&);
Result<Value> average(Context&, Items args, const Call&);
}  // namespace aggregate

// Casts to text and to truth values (casts.cpp).
namespace casts {
Result<Value> string(Context&, Items args, const Call&);
Result<Value> boolean(Context&, Items args, const Call&);
Result<Value> not_(Context&, Items args, const Call&);
Result<Value> exists(Context&, Items args, const Call&);
}  // namespace casts

// Numbers (numeric.cpp): rounding, the random generator, radix conversion, number parsing; and
// formatting by decimal-format pictures (pictures.cpp).
namespace numeric {
Result<Value> floor(Context&, Items args, const Call&);
Result<Value> ceil(Context&, Items args, const Call&);
Result<Value> round(Context&, Items args, const Call&);
Result<Value> abs(Context&, Items args, const Call&);
Result<Value> random(Context&, Items args, const Call&);
Result<Value> format_base(Context&, Items args, const Call&);
Result<Value> number(Context&, Items args, const Call&);
Result<Value> sqrt(Context&, Items args, const Call&);
Result<Value> power(Context&, Items args, const Call&);
Result<Value> format_number(Context&, Items args, const Call&);  // pictures.cpp

// x times ten to the power n, worked out on the decimal text of x so that digits move instead of
// being multiplied: shift(1.005, 2) is exactly 100.5. NaN when n is not a whole number or either
// argument is not finite; overflow gives an infinity, underflow a zero.
double shift(double x, double n) noexcept;

// Rounds half to even at a decimal position (`precision` places; negative rounds to tens,
// hundreds...). A precision that is not whole is cut toward zero. D1001 when the result is infinite.
Result<double> round_half_even(double x, double precision);

// The value of a literal "0x..." / "0o..." / "0b..." (prefix letter in either case, one or more
// digits of the radix and nothing else), as the nearest float (infinite when it has more than
// 1024 significant bits). Nothing for any other text.
std::optional<double> radix_literal(std::string_view text) noexcept;
// The same with the text walked under `bytes` (when given): its error, kept in `stop`, ends the
// walk with nothing.
std::optional<double> radix_literal(std::string_view text, value::BytePoll* bytes, std::optional<Error>& stop);

// One draw of the evaluation's random generator, in [0, 1): a multiple of 2^-53. An unseeded
// generator (state 0) is seeded from the real-time clock first. $random and $shuffle share it.
double draw(Context& context) noexcept;
}  // namespace numeric

// Arrays and objects (collections.cpp, higher_order.cpp, arrays.cpp, objects.cpp), and the errors,
// assertions, types and evaluated texts of misc.cpp.
namespace collections {
Result<Value> lookup(Context&, Items args, const Call&);
Result<Value> append(Context&, Items args, const Call&);
Result<Value> clone(Context&, Items args, const Call&);

Result<Value> map(Context&, Items args, const Call&);
Result<Value> filter(Context&, Items args, const Call&);
Result<Value> single(Context&, Items args, const Call&);
Result<Value> reduce(Context&, Items args, const Call&);
Result<Value> sift(Context&, Items args, const Call&);
Result<Value> each(Context&, Items args, const Call&);

// The fields of an object as (key, value) pairs in key order, keys and values shared; a pending
// level of host input is read first. Empty for any other value.
Vec<std::pair<Str, Value>> entries(const Value& v);

// The deep copy that $clone (and so every transform) makes: arrays and objects are new, numbers
// keep their value, undefined fields are left out, undefined items become null, functions the
// empty string and NaN null. Fails with D1001 for an infinite number, with U1001 when the value is
// nested 1000 levels or more, or when its compact JSON text would be longer than `limit` bytes;
// `poll` (the evaluation's) is stepped for every item and entry, and its error ends the copy.
Result<Value> deep_copy(const Value& v, std::uint64_t limit, value::Poll& poll);

Result<Value> zip(Context&, Items args, const Call&);
Result<Value> keys(Context&, Items args, const Call&);
Result<Value> spread(Context&, Items args, const Call&);
Result<Value> merge(Context&, Items args, const Call&);
Result<Value> reverse(Context&, Items args, const Call&);
Result<Value> sort(Context&, Items args, const Call&);
Result<Value> shuffle(Context&, Items args, const Call&);
Result<Value> distinct(Context&, Items args, const Call&);
Result<Value> error(Context&, Items args, const Call&);
Result<Value> assert_(Context&, Items args, const Call&);
Result<Value> type_(Context&, Items args, const Call&);
Result<Value> eval(Context&, Items args, const Call&);
}  // namespace collections

// Text (strings.cpp, patterns.cpp, encoding.cpp).
namespace strings {
Result<Value> substring(Context&, Items args, const Call&);
Result<Value> substring_before(Context&, Items args, const Call&);
Result<Value> substring_after(Context&, Items args, const Call&);
Result<Value> lowercase(Context&, Items args, const Call&);
Result<Value> uppercase(Context&, Items args, const Call&);
Result<Value> length(Context&, Items args, const Call&);
Result<Value> trim(Context&, Items args, const Call&);
Result<Value> pad(Context&, Items args, const Call&);
Result<Value> match_(Context&, Items args, const Call&);
Result<Value> contains(Context&, Items args, const Call&);
Result<Value> replace(Context&, Items args, const Call&);
Result<Value> split(Context&, Items args, const Call&);
Result<Value> join(Context&, Items args, const Call&);
Result<Value> base64encode(Context&, Items args, const Call&);
Result<Value> base64decode(Context&, Items args, const Call&);
Result<Value> encode_url_component(Context&, Items args, const Call&);
Result<Value> encode_url(Context&, Items args, const Call&);
Result<Value> decode_url_component(Context&, Items args, const Call&);
Result<Value> decode_url(Context&, Items args, const Call&);
}  // namespace strings

// Dates, times and integer pictures ($formatInteger and $parseInteger in pictures.cpp; the clock
// in dates.cpp).
namespace dates {
Result<Value> format_integer(Context&, Items args, const Call&);
Result<Value> parse_integer(Context&, Items args, const Call&);
Result<Value> now(Context&, Items args, const Call&);
Result<Value> millis(Context&, Items args, const Call&);
Result<Value> from_millis(Context&, Items args, const Call&);
Result<Value> to_millis(Context&, Items args, const Call&);
}  // namespace dates

// Weighs on the evaluation's poll the search of the picture cache for `text`, which compares it
// with the pictures of its kind kept there. A picture of a few hundred bytes, as people write
// them, compares in less than a node takes: left out.
inline void weigh_picture_lookup(Context& context, std::string_view text) noexcept {
    if (text.size() > 256) [[unlikely]]
        context.poller().weigh_bytes(text.size() * eval::PictureCache::kPerKind);
}

// The argument at `index`, or undefined past the end of the list.
inline const Value& arg(const Items& args, std::size_t index) noexcept {
    static const Value undefined;
    return index < args.size() ? args[index] : undefined;
}

}  // namespace qivra_core::functions
