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

}  // namespace

Result<std::optional<json::Value>> to_json_detail(const Value& v, Poll* poll) {
    std::uint64_t budget = kDetailBudget;
    JsonBuilder builder;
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
