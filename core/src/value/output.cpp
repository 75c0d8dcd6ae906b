// Writing results within a size budget: the JSON instances and the limit message.
#include "value/output.hpp"

#include <charconv>

#include "base/limits.hpp"

namespace qivra_core::value {

namespace {

std::optional<json::Value> to_json_within(const Value& v, std::uint64_t budget) {
    JsonBuilder builder;
    auto written = write_spending(v, builder, budget, 0);
    if (!written) return std::nullopt;
    return std::move(*written);
}

// JSON values for error details, whose strings and keys may be long: the writer steps the poll per
// item, and the builder weighs it by the bytes it copies, a long string a piece at a time (see
// append_polled). Once the poll has stopped a copy, nothing more is copied, the next step of the
// writer asks the poll again and ends the write, and `stopped` keeps the error for the outcome.
struct DetailBuilder : JsonBuilder {
    Poll* poll = nullptr;
    std::optional<Error> stopped;

    json::Value string(std::string_view s) {
        if (!poll) return json::Value(s);
        if (stopped) return json::Value();
        if (s.size() <= BytePoll::kPiece) {
            poll->weigh_bytes(s.size());
            return json::Value(s);
        }
        Text copy;
        if (auto stop = append_polled(copy, s, poll)) [[unlikely]] {
            stopped = std::move(stop);
            poll->weigh(Poll::kEvery);
            return json::Value();
        }
        return json::Value(std::move(copy));
    }
    json::Value string_value(const Value& v) {
        return shared_string(v, [this](std::string_view s) { return string(s); });
    }
    void insert(json::Object& o, std::string_view key, json::Value&& v) const {
        if (poll) poll->weigh_bytes(key.size());
        JsonBuilder::insert(o, key, std::move(v));
    }
};
static_assert(Builder<DetailBuilder>);

}  // namespace

Result<std::optional<json::Value>> to_json_detail(const Value& v, Poll* poll) {
    std::uint64_t budget = kDetailBudget;
    DetailBuilder builder{{}, poll, std::nullopt};
    auto written = write_spending(v, builder, budget, 0, poll);
    if (builder.stopped) return std::unexpected(std::move(*builder.stopped));
    if (written) return std::move(*written);
    if (written.error().stopped) return std::unexpected(std::move(*written.error().stopped));
    return std::nullopt;
}

std::optional<json::Value> to_json(const Value& v) {
    return to_json_within(v, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace qivra_core::value

namespace qivra_core::output {

Text spent_message(std::uint64_t limit) { return limits::size_message(limits::Sized::Result, limit); }

}  // namespace qivra_core::output

namespace qivra_core {

Result<std::optional<json::Value>> to_json(const output::Output& out) {
    value::JsonBuilder builder;
    return out.write(builder);
}

}  // namespace qivra_core
