// Built-ins of pictures: $formatNumber (decimal-format pictures), $formatInteger and
// $parseInteger (integer pictures). Analysed pictures come from the evaluation's picture cache.
#include <cmath>

#include "base/immortal.hpp"
#include "eval/context.hpp"
#include "functions/builtins.hpp"
#include "pictures/decimal_picture.hpp"
#include "pictures/integer_picture.hpp"
#include "pictures/number_format.hpp"

namespace qivra_core::functions {

namespace {

using eval::PictureCache;

// A picture argument: the string, else the empty picture.
std::string_view picture_arg(const Items& args, std::size_t index) noexcept {
    const Value& v = arg(args, index);
    return v.is_string() ? v.as_string() : std::string_view();
}

// The text alone does not identify an analysed picture: a cached one is reused only if its symbols
// also equal those asked for, so the same text under other symbols is analysed anew. The caller
// gets a pointer obtained from the cache and does not own the picture.
Result<const pictures::Picture*> number_picture(Context& context, std::string_view text,
                                                const pictures::Symbols& symbols) {
    weigh_picture_lookup(context, text);
    PictureCache& cache = context.pictures();
    if (const auto* hit = cache.find<pictures::Picture>(
            PictureCache::Kind::Number, text, [&](const pictures::Picture& p) { return p.symbols == symbols; }))
        return hit;
    // A failed analysis returns here, before the add, so a bad picture is never stored and its
    // error is found again on the next call.
    pictures::Picture analysed = QIVRA_TRY(pictures::analyse_picture(text, symbols, &context.poller()));
    return cache.add(PictureCache::Kind::Number, text, std::move(analysed));
}

// Works like number_picture, but the lookup needs no predicate, since no symbols enter the
// analysis and the text is the whole key.
Result<const pictures::IntegerFormat*> integer_picture(Context& context, std::string_view text) {
    weigh_picture_lookup(context, text);
    PictureCache& cache = context.pictures();
    if (const auto* hit = cache.find<pictures::IntegerFormat>(PictureCache::Kind::Integer, text)) return hit;
    pictures::IntegerFormat analysed = QIVRA_TRY(pictures::analyse_integer_picture(text, &context.poller()));
    return cache.add(PictureCache::Kind::Integer, text, std::move(analysed));
}

}  // namespace

Result<Value> numeric::format_number(Context& context, Items args, const Call&) {
    const Value& number = arg(args, 0);
    if (!number.is_number()) return Value();
    // A picture that is not a string is not refused here; it goes on as empty text, and the
    // analysis decides what that means.
    const std::string_view text = picture_arg(args, 1);
    const Value& options = arg(args, 2);
    const pictures::Picture* picture = nullptr;
    if (options.is_object()) {
        pictures::Symbols symbols;
        // Entries whose value is not a string are skipped, so they leave the symbols as they were.
        for (const auto& entry : options.as_object().borrow())
            if (entry.value.is_string()) symbols.set(entry.key.view(), entry.value.as_string());
        // The picture is used after this block ends and symbols is destroyed, so a Picture must
        // not keep references into it.
        picture = QIVRA_TRY(number_picture(context, text, symbols));
    } else {
        // Built on the first call without an options object and shared by later ones, which saves
        // making a set per call.
        static const Immortal<pictures::Symbols> defaults;
        picture = QIVRA_TRY(number_picture(context, text, defaults.get()));
    }
    Text out;
    // Here a returned value means failure, so it is tested before out is read.
    if (auto stop = pictures::format_number(*picture, number.as_number(), out, &context.poller()))
        return std::unexpected(std::move(*stop));
    return value::copy_string(out, context.poller());
}

Result<Value> dates::format_integer(Context& context, Items args, const Call&) {
    const Value& number = arg(args, 0);
    if (!number.is_number()) return Value();
    const pictures::IntegerFormat* format = QIVRA_TRY(integer_picture(context, picture_arg(args, 1)));
    const Text text = QIVRA_TRY(
        pictures::format_integer_by(*format, context.max_string_length(), number.as_number(), &context.poller()));
    return value::copy_string(text, context.poller());
}

Result<Value> dates::parse_integer(Context& context, Items args, const Call&) {
    const Value& text = arg(args, 0);
    if (!text.is_string()) return Value();
    const pictures::IntegerFormat* format = QIVRA_TRY(integer_picture(context, picture_arg(args, 1)));
    // An unsupported picture can be analysed and cached without error, so its kind has to be
    // tested before any reading.
    if (format->kind == pictures::IntegerKind::Unsupported)
        return std::unexpected(Error("D3130").with("value", std::string_view(format->text)));
    const double read = QIVRA_TRY(pictures::read_integer(*format, text.as_string(), &context.poller()));
    // A double has a finite range; a reading that ends as infinity of either sign becomes an error
    // instead of a result.
    if (std::isinf(read)) return std::unexpected(Error("D1001").with("value", json::Value()));
    return Value::number(read);
}

}  // namespace qivra_core::functions
