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

// JSON values for error details: long strings are cut, and charged what is kept.
struct DetailBuilder : JsonBuilder {
    json::Value string(std::string_view s) const { return error::detail_text(s); }
    std::uint64_t string_cost(std::string_view s) const noexcept {
        // The kept bytes, the mark of a cut (three bytes) and the quotes.
        return std::min<std::uint64_t>(s.size(), error::kMaxDetailText + 3) + 2;
    }
};
static_assert(Builder<DetailBuilder>);

}  // namespace

Result<std::optional<json::Value>> to_json_detail(const Value& v, Poll* poll) {
    std::uint64_t budget = kDetailBudget;
    DetailBuilder builder;
    auto written = write_spending(v, builder, budget, 0, poll);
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
