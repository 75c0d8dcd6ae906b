// The language's behaviour as tables of cases: every tests/cases/*.json file holds an array of
// cases, each an object with
//   "expr":     the expression text
//   "input":    the input as JSON (absent: no input)
//   "bindings": an object of values bound by name (optional)
//   "options":  {"max_depth", "max_string_length", "max_array_length", "max_result_size",
//                "timeout_ms", "now", "seed"} (optional)
// and one expectation:
//   "result":     the expected result as JSON
//   "undefined":  true when the result is undefined
//   "error":      {"code", and optionally "position", "token", "value", "value2", "message"}
// ("position" counts UTF-16 code units of the expression). tests/python/test_cases.py runs the same
// tables through the Python API; a case's optional "python" field ({"skip": ...} or {"xfail": ...})
// is read there only. Every case is also run audited at each level, with the same expectation, and
// every case whose expression has an evaluation plan is run on its input as core values with and
// without plans, which must give the same answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "eval/cycles.hpp"
#include "expression.hpp"
#include "json/json_reader.hpp"
#include "plan/attempt.hpp"
#include "value/lazy.hpp"

namespace {

using namespace qivra_core;

// An input given as a parsed JSON value, read lazily like host input.
class JsonSource : public value::Source {
public:
    explicit JsonSource(const json::Value* input) : input_(input) {}
    std::expected<void, Text> read(value::Sink& sink) override {
        if (!input_) return {};
        auto owner = std::make_shared<const json::Value>(*input_);
        sink.push(value::Value::lazy(value::JsonRef{owner, owner.get()}, Rc<value::Shared>::share(&sink.owner())));
        return {};
    }

private:
    const json::Value* input_;
};

struct Case {
    std::string file;
    std::size_t index;
    json::Value spec;
};

std::vector<Case> load_cases() {
    std::vector<Case> cases;
    const std::filesystem::path dir = std::filesystem::path(QIVRA_TEST_DATA) / ".." / "cases";
    if (!std::filesystem::is_directory(dir)) return cases;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream in(path);
        std::stringstream buffer;
        buffer << in.rdbuf();
        auto parsed = json::parse(buffer.str());
        if (!parsed || !parsed->is_array()) {
            ADD_FAILURE() << path << ": not a JSON array of cases"
                          << (parsed ? "" : std::string(": ") + std::string(parsed.error().display()));
            continue;
        }
        for (std::size_t i = 0; i < parsed->as_array().size(); ++i)
            cases.push_back({path.filename().string(), i, parsed->as_array()[i]});
    }
    return cases;
}

std::string text_of(const json::Value& v) { return std::string(json::compact(v)); }

Options options_of(const json::Value* o) {
    Options options;
    if (!o || !o->is_object()) return options;
    auto number = [&](const char* name) -> std::optional<double> {
        const json::Value* v = o->as_object().find(name);
        return v && v->is_number() ? std::optional<double>(v->to_double()) : std::nullopt;
    };
    if (auto v = number("max_depth")) options.max_depth = static_cast<std::size_t>(*v);
    if (auto v = number("max_string_length")) options.max_string_length = static_cast<std::size_t>(*v);
    if (auto v = number("max_array_length")) options.max_array_length = static_cast<std::size_t>(*v);
    if (auto v = number("max_result_size")) options.max_result_size = static_cast<std::size_t>(*v);
    if (auto v = number("now")) options.now = static_cast<std::int64_t>(*v);
    if (auto v = number("seed")) options.seed = static_cast<std::uint64_t>(*v);
    if (auto v = number("timeout_ms")) {
        auto ms = static_cast<std::uint64_t>(*v);
        options.timeout = Timeout{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)};
    }
    return options;
}

// Runs the case plainly, or audited at `level`.
void run_case(const Case& c, std::optional<audit::AuditLevel> level = std::nullopt) {
    const json::Object& spec = c.spec.as_object();
    const json::Value* expr = spec.find("expr");
    ASSERT_TRUE(expr && expr->is_string()) << "a case needs \"expr\"";
    const std::string where = c.file + " #" + std::to_string(c.index) + ": " + std::string(expr->as_string());

    auto compiled = Expression::compile(expr->as_string());
    Result<std::optional<json::Value>> outcome =
        compiled ? Result<std::optional<json::Value>>() : std::unexpected(compiled.error());
    if (compiled) {
        Bindings bindings;
        if (const json::Value* b = spec.find("bindings"); b && b->is_object())
            for (const auto& e : b->as_object()) bindings.value(e.key, e.value);
        if (level) {
            const json::Value* input = spec.find("input");
            auto owned = input ? std::make_shared<const json::Value>(*input) : nullptr;
            outcome = std::move(compiled
                                    ->evaluate_audited(owned, bindings, options_of(spec.find("options")), *level,
                                                       audit::CaptureLimits{})
                                    .result);
        } else {
            JsonSource source(spec.find("input"));
            value::JsonBuilder builder;
            outcome = compiled->evaluate_source_to(source, bindings, options_of(spec.find("options")), builder);
        }
    }

    if (const json::Value* error = spec.find("error")) {
        ASSERT_FALSE(outcome.has_value()) << where << "\n  expected error " << text_of(*error) << ", got "
                                          << (*outcome ? text_of(**outcome) : "undefined");
        const Error& e = outcome.error();
        const json::Object& want = error->as_object();
        if (const json::Value* code = want.find("code")) {
            EXPECT_EQ(e.code(), code->as_string()) << where << "\n  " << e.message();
        }
        if (const json::Value* pos = want.find("position")) {
            EXPECT_EQ(e.position(), std::optional<std::uint64_t>(pos->as_unsigned())) << where;
        }
        if (const json::Value* token = want.find("token")) {
            const json::Value* got = e.detail("token");
            EXPECT_TRUE(got && *got == *token) << where << "\n  token " << (got ? text_of(*got) : "absent");
        }
        for (const char* name : {"value", "value2"}) {
            if (const json::Value* v = want.find(name)) {
                const json::Value* got = e.detail(name);
                EXPECT_TRUE(got && *got == *v) << where << "\n  " << name << " " << (got ? text_of(*got) : "absent");
            }
        }
        if (const json::Value* message = want.find("message")) {
            EXPECT_EQ(e.message(), message->as_string()) << where;
        }
        return;
    }
    ASSERT_TRUE(outcome.has_value()) << where << "\n  " << outcome.error().code() << ": " << outcome.error().message();
    if (const json::Value* u = spec.find("undefined"); u && u->is_bool() && u->as_bool()) {
        EXPECT_FALSE(outcome->has_value()) << where << "\n  got " << text_of(**outcome);
        return;
    }
    const json::Value* result = spec.find("result");
    ASSERT_TRUE(result) << where << ": a case needs \"result\", \"undefined\" or \"error\"";
    ASSERT_TRUE(outcome->has_value()) << where << "\n  expected " << text_of(*result) << ", got undefined";
    EXPECT_EQ(text_of(**outcome), text_of(*result)) << where;
}

TEST(Cases, AllTables) {
    auto cases = load_cases();
    ASSERT_FALSE(cases.empty()) << "no cases found";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " #" + std::to_string(c.index));
        run_case(c);
    }
}

// The outcome of a case's expression on its input read as core values (as documents are), as text:
// the result's JSON, "undefined", or the error's code, position and message.
std::string outcome_on_values(const Expression& compiled, const json::Object& spec) {
    Bindings bindings;
    if (const json::Value* b = spec.find("bindings"); b && b->is_object())
        for (const auto& e : b->as_object()) bindings.value(e.key, e.value);
    const json::Value* input = spec.find("input");
    value::Value root = input ? value::Value::from_json(*input) : value::Value();
    auto outcome = compiled.evaluate_prepared(std::move(root), bindings, options_of(spec.find("options")),
                                              [](const value::Value& v, std::uint64_t limit, value::Poll* poll) {
                                                  return to_json(output::Output{v, limit, nullptr, poll});
                                              });
    if (!outcome) {
        const Error& e = outcome.error();
        return "error " + std::string(e.code()) + " at " + std::to_string(e.position().value_or(0)) + ": " +
               std::string(e.message());
    }
    return *outcome ? text_of(**outcome) : "undefined";
}

// Turns plans off while it lives.
class WithoutPlans {
public:
    WithoutPlans() noexcept : before_(plan::use_plans(false)) {}
    ~WithoutPlans() { plan::use_plans(before_); }
    WithoutPlans(const WithoutPlans&) = delete;
    WithoutPlans& operator=(const WithoutPlans&) = delete;

private:
    bool before_;
};

TEST(Cases, PlansGiveTheEvaluatorsAnswers) {
    std::size_t planned = 0;
    for (const Case& c : load_cases()) {
        const json::Object& spec = c.spec.as_object();
        const json::Value* expr = spec.find("expr");
        if (!expr || !expr->is_string()) continue;
        auto compiled = Expression::compile(expr->as_string());
        if (!compiled || !compiled->plan()) continue;
        ++planned;
        const std::string with = outcome_on_values(*compiled, spec);
        std::string without;
        {
            WithoutPlans off;
            without = outcome_on_values(*compiled, spec);
        }
        EXPECT_EQ(with, without) << c.file << " #" << c.index << ": " << expr->as_string();
    }
    EXPECT_GT(planned, 0u) << "no case has a plan";
}

// Collects cycles at every chance while it lives.
class CollectingAlways {
public:
    CollectingAlways() noexcept { eval::CycleCollector::set_least_roots(1); }
    ~CollectingAlways() { eval::CycleCollector::set_least_roots(0); }
    CollectingAlways(const CollectingAlways&) = delete;
    CollectingAlways& operator=(const CollectingAlways&) = delete;
};

// A collection at every chance frees nothing that a later step still reaches: every table gives
// its answers, plain and audited.
TEST(Cases, AllTablesCollectingCyclesAlways) {
    CollectingAlways always;
    for (const Case& c : load_cases()) {
        SCOPED_TRACE(c.file + " #" + std::to_string(c.index));
        run_case(c);
        run_case(c, audit::AuditLevel::Full);
    }
}

TEST(Cases, AllTablesAudited) {
    auto cases = load_cases();
    for (audit::AuditLevel level : {audit::AuditLevel::Off, audit::AuditLevel::Decisions, audit::AuditLevel::Full}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(audit::level_text(level)) + " " + c.file + " #" + std::to_string(c.index));
            run_case(c, level);
        }
    }
}

}  // namespace
