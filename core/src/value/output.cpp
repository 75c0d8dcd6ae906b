// Writing results within a size budget: the JSON instances and the limit message.
#include "value/output.hpp"

#include <charconv>

#include "base/limits.hpp"

namespace qivra_core::value {

namespace {

// Absent covers two cases: a failed write (budget spent or nesting too deep), and undefined or a
// function, where the write succeeds with an empty optional.
std::optional<json::Value> to_json_within(const Value& v, std::uint64_t budget) {
    JsonBuilder builder;
    auto written = write_spending(v, builder, budget, 0);
    if (!written) return std::nullopt;
    return std::move(*written);
}

}  // namespace

PolledJsonBuilder::PolledJsonBuilder(Poll* poll) noexcept : poll_(poll) {}

json::Value PolledJsonBuilder::string(std::string_view s) {
    if (!poll_) return json::Value(s);
    // The null stands for a text that was not copied; insert_shared tests is_string() and drops a
    // key that comes back this way.
    if (stopped_) return json::Value();
    if (s.size() <= BytePoll::kPiece) {
        // A short text is copied in one go, so its bytes are only added to the poll's count; the
        // writer's next step does the asking.
        poll_->weigh_bytes(s.size());
        return json::Value(s);
    }
    std::optional<Text> copy = copy_polled(s);
    if (!copy) return json::Value();
    return json::Value(std::move(*copy));
}

void PolledJsonBuilder::insert(json::Object& o, std::string_view key, json::Value&& v) {
    if (!poll_ || key.size() <= BytePoll::kPiece) {
        if (poll_) poll_->weigh_bytes(key.size());
        JsonBuilder::insert(o, key, std::move(v));
        return;
    }
    if (stopped_) return;
    // When the copy is stopped, the entry is left out along with its value.
    if (std::optional<Text> copy = copy_polled(key)) o.insert(std::move(*copy), std::move(v));
}

std::optional<Text> PolledJsonBuilder::copy_polled(std::string_view s) {
    Text copy;
    if (auto stop = append_polled(copy, s, poll_)) [[unlikely]] {
        stopped_ = std::move(stop);
        // Uses up a whole interval of the poll's count, so that the writer's next step asks the
        // poll at once instead of writing on.
        poll_->weigh(Poll::kEvery);
        return std::nullopt;
    }
    return copy;
}

Result<std::optional<json::Value>> to_json_detail(const Value& v, Poll* poll) {
    std::uint64_t budget = kDetailBudget;
    // Error details may hold long strings and keys.
    PolledJsonBuilder builder(poll);
    auto written = write_spending(v, builder, budget, 0, poll);
    // Must come before the look at `written`: a long root string has no step after its copy, so a
    // stopped copy would otherwise be returned as a successful null.
    if (auto stopped = builder.stopped()) return std::unexpected(std::move(*stopped));
    if (written) return std::move(*written);
    if (written.error().stopped) return std::unexpected(std::move(*written.error().stopped));
    // Left here are a spent budget and too deep a nesting, which the caller can't tell apart.
    return std::nullopt;
}

std::optional<json::Value> to_json(const Value& v) {
    // With the largest budget there is, the nesting limit is what still ends a write.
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
