// The evaluator's side of regular expressions: searches under the time limit, regex literals
// through the evaluation's cache, and the application of regex values and of the "next" of a match.
#include <optional>

#include "base/limits.hpp"
#include "base/number_text.hpp"
#include "eval/eval.hpp"
#include "eval/function_values.hpp"
#include "eval/regex.hpp"
#include "qivra_regex/regex.hpp"

namespace qivra_core::eval {

namespace {

namespace engine = qivra_regex;
using Found = Result<std::optional<engine::Match>>;

// Steps of the poll that a unit of the matcher's work weighs: BYTES_PER_EVENT bytes scanned.
constexpr std::uint64_t kStepsPerUnit = engine::BYTES_PER_EVENT / value::Poll::kBytesPerStep;

Error backtrack_error() {
    return Error("U1001").with("message", limits::backtrack_message(engine::BACKTRACK_LIMIT_BYTES));
}

// The search proper. `poll.check` is the evaluation's time check, or null when it has neither a
// time limit nor a cancel flag: then the engine searches without polling.
Found search(const engine::Regex& regex, std::string_view text, std::size_t start, value::Poll& poll) {
    if (start > text.size()) return std::nullopt;
    if (!poll.check) {
        engine::Matches matches(regex, text, start);
        auto found = matches.next();
        if (!found) return std::unexpected(backtrack_error());
        return std::move(*found);
    }
    // Every 1024 units of the matcher's work it asks the hook; the time check's error stops the
    // search. The poll is weighed by that work too, so that searches too short to ask the hook
    // (a few hundred steps back, a scan of some kilobytes) still bring the next read of the clock
    // nearer: a unit is a step back or BYTES_PER_EVENT bytes scanned, some steps of the poll.
    std::optional<Error> stop;
    engine::Matches matches(regex, text, start, [&] {
        stop = poll.check(poll.context);
        return stop.has_value();
    });
    auto found = matches.next();
    poll.weigh(matches.work() * kStepsPerUnit);
    if (!found) {
        if (found.error() == engine::Stop::BacktrackLimit) return std::unexpected(backtrack_error());
        return std::unexpected(stop ? std::move(*stop) : Error("U1003"));
    }
    return std::move(*found);
}

}  // namespace

Found Context::find_regex(const engine::Regex& regex, std::string_view text, std::size_t start) {
    return regex::with_regex_stack([&] { return search(regex, text, start, poll_); });
}

Result<Value> Evaluator::regex_literal(const ast::Node& node) {
    // One compile per evaluation for each pair of pattern and flags as written: the key is the
    // flags, "/", then the pattern (flags hold no "/", so no two pairs share a key).
    const std::string_view pattern(node.text);
    Rare& rare = this->rare();
    rare.regex_key.assign(std::string_view(node.regex_flags));
    rare.regex_key.push_back('/');
    // A pattern may be megabytes long (one built by $eval): the key is copied under the poll, and
    // the look-up, which hashes and compares it, weighs its length.
    QIVRA_STOP(value::append_polled(rare.regex_key, pattern, &poll_));
    QIVRA_STOP(poll_.steps_bytes(2 * rare.regex_key.size()));
    if (const Rc<regex::Regex>* cached = rare.regexes.find(rare.regex_key)) return regex_value(*cached);
    auto compiled = regex::Regex::compile(pattern, std::string_view(node.regex_flags), &poll_);
    if (!compiled) {
        if (stops_evaluation(compiled.error())) return std::unexpected(std::move(compiled.error()));
        return std::unexpected(located_at(std::move(compiled.error()), node));
    }
    // The key moves in (the next look-up writes it afresh); the index hashes it once more.
    poll_.weigh_bytes(rare.regex_key.size());
    rare.regexes.push_unique(std::move(rare.regex_key), *compiled);
    return regex_value(*compiled);
}

Value Evaluator::regex_value(const Rc<regex::Regex>& regex) {
    return value::make_function<value::RegexFunction>([&](value::RegexFunction& f) { f.regex = regex; });
}

Result<Value> Evaluator::apply_regex(const value::RegexFunction& function, const Items& args) {
    if (args.empty() || !args[0].is_string()) return Value();
    const Str subject = args[0].string_handle();
    // Only a Number above 0 moves the start; it counts UTF-16 code units, truncated and saturated.
    std::uint64_t index = 0;
    if (args.size() > 1 && args[1].is_number()) index = saturating_u64(args[1].as_number());
    const regex::Position from =
        index == 0 ? regex::Position{} : QIVRA_TRY(regex::position_of(subject.view(), index, poll_));
    return regex::exec(*this, function.regex, subject, from);
}

Result<Value> Evaluator::apply_regex_next(const value::RegexNextFunction& function) {
    if (function.position.byte >= function.subject.size()) return Value();
    return regex::exec(*this, function.regex, function.subject, function.position, true);
}

}  // namespace qivra_core::eval
