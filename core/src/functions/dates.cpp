// Built-ins of the clock: $now, $millis, $fromMillis and $toMillis. Every one of an evaluation sees
// the same instant (the `now` option, else one clock reading); analysed pictures come from the
// evaluation's picture cache.
#include "eval/context.hpp"
#include "functions/builtins.hpp"
#include "pictures/datetime_format.hpp"
#include "pictures/datetime_parse.hpp"
#include "pictures/iso8601.hpp"

namespace qivra_core::functions {

namespace {

using eval::PictureCache;

// An argument that is not a string counts as not given, so a number passed as the picture or
// timezone is ignored here, not refused. The view borrows the argument's own characters and is
// good only while `args` holds that string.
std::optional<std::string_view> text_arg(const Items& args, std::size_t index) noexcept {
    const Value& v = arg(args, index);
    if (!v.is_string()) return std::nullopt;
    return v.as_string();
}

// The timezone is read first, then the picture analysed, then the instant written.
Result<Value> write(Context& context, double millis, std::optional<std::string_view> picture,
                    std::optional<std::string_view> timezone) {
    // With no timezone the default-made offset is passed on as it is.
    datetime::Offset offset;
    if (timezone) offset = QIVRA_TRY(datetime::read_timezone(*timezone, &context.poller()));
    // Stays null when no picture was given; `write_datetime` is called either way and gets that
    // null.
    const datetime::DateTimePicture* analysed = nullptr;
    if (picture) {
        weigh_picture_lookup(context, *picture);
        PictureCache& cache = context.pictures();
        analysed = cache.find<datetime::DateTimePicture>(PictureCache::Kind::DateTime, *picture);
        // On a miss, a picture that fails its analysis leaves the function before `add` runs, so
        // only pictures that were analysed in full enter the cache. The pointer is to the cache's
        // own entry, not to a copy.
        if (!analysed)
            analysed = cache.add(PictureCache::Kind::DateTime, *picture,
                                 QIVRA_TRY(datetime::analyse_datetime_picture(*picture, &context.poller())));
    }
    Text out;
    out.reserve(32);
    // The result here is an optional error: empty means success, and the text is then in `out`.
    if (auto e =
            datetime::write_datetime(out, analysed, offset, context.max_string_length(), millis, &context.poller()))
        return std::unexpected(std::move(*e));
    return value::copy_string(out, context.poller());
}

// The search of a picture's expression, under the evaluation's time limit and cancel flag.
class EvaluationSearch final : public datetime::Search {
public:
    // Keeps a reference only, so the search must not outlive the context; `to_millis` makes one on
    // its stack for a single parse.
    explicit EvaluationSearch(Context& context) : context_(context) {}
    Result<std::optional<qivra_regex::Match>> find(const qivra_regex::Regex& regex, std::string_view text) override {
        // The search covers the given text from its first byte.
        return context_.find_regex(regex, text, 0);
    }

private:
    Context& context_;
};

}  // namespace

// The picture and timezone are arguments 0 and 1 here, but 1 and 2 in `from_millis`, where the
// number comes first.
Result<Value> dates::now(Context& context, Items args, const Call&) {
    return write(context, context.now_millis(), text_arg(args, 0), text_arg(args, 1));
}

Result<Value> dates::millis(Context& context, Items, const Call&) { return Value::number(context.now_millis()); }

Result<Value> dates::from_millis(Context& context, Items args, const Call&) {
    const Value& millis = arg(args, 0);
    // Anything but a number, undefined included, gives undefined before the picture or timezone is
    // looked at, so a bad picture goes unreported in that case.
    if (!millis.is_number()) return Value();
    return write(context, millis.as_number(), text_arg(args, 1), text_arg(args, 2));
}

Result<Value> dates::to_millis(Context& context, Items args, const Call&) {
    const Value& timestamp = arg(args, 0);
    if (!timestamp.is_string()) return Value();
    // The evaluation's instant is handed to the parser along with the timestamp.
    const double now = context.now_millis();
    const std::optional<std::string_view> picture = text_arg(args, 1);
    // Without a picture the timestamp is read as ISO 8601, and a failure there is an error, not
    // undefined.
    if (!picture) return Value::number(QIVRA_TRY(datetime::parse_iso8601(timestamp.as_string(), &context.poller())));
    weigh_picture_lookup(context, *picture);
    PictureCache& cache = context.pictures();
    // Readers are cached under their own kind, apart from the `DateTime` analyses that `write`
    // looks up: one picture text may be used both for writing and for reading, and the two need
    // different types.
    const auto* reader = cache.find<datetime::DateTimeReader>(PictureCache::Kind::DateTimeReader, *picture);
    if (!reader)
        reader = cache.add(PictureCache::Kind::DateTimeReader, *picture,
                           QIVRA_TRY(datetime::build_reader(*picture, &context.poller())));
    EvaluationSearch search(context);
    const std::optional<double> read =
        QIVRA_TRY(datetime::parse_datetime(*reader, timestamp.as_string(), search, now, &context.poller()));
    // An empty result becomes undefined; errors have already left through QIVRA_TRY.
    return read ? Value::number(*read) : Value();
}

}  // namespace qivra_core::functions
