// Fuzz target: compiling an expression and evaluating it over a small JSON input, within a time
// limit and small size limits. An input is the expression text, then optionally a NUL byte and the
// JSON text of the input. Besides not crashing, the run checks that
//   - every evaluation ends soon after its time limit (see overrun): one that runs on is a loop
//     that does not watch the limit; scripts/fuzz also bounds the time of each whole input, which
//     catches a compile or an analysis that is not linear in the text;
//   - the read set survives its JSON form (deserialize of serialize gives it back);
//   - the input parsed under the cut the read analysis gives yields the same outcome as the whole
//     input (the analysis reads at least what the evaluation reads), also with every built-in the
//     expression names hidden by a host function that gives back its arguments;
//   - a document input and the same JSON read lazily as host input give the same outcome.
// Outcomes that hit the time limit are not compared.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analysis/read_analysis.hpp"
#include "expression.hpp"
#include "functions/builtins.hpp"
#include "fuzz_support.hpp"
#include "json/json_reader.hpp"
#include "same_json.hpp"
#include "value/document.hpp"
#include "value/lazy.hpp"
#include "value/value_text.hpp"

namespace {

using namespace qivra_core;
using qivra_fuzz::fail;

// The input of one evaluation: nothing, a run-time value (a document's root), or a parsed JSON
// value read lazily as a host reads it.
class FuzzSource : public value::Source {
public:
    FuzzSource() = default;
    explicit FuzzSource(value::Value v) : value_(std::move(v)), has_value_(true) {}
    explicit FuzzSource(std::shared_ptr<const json::Value> json) : json_(std::move(json)) {}

    std::expected<void, Text> read(value::Sink& sink) override {
        if (has_value_) sink.push(value_);
        if (json_)
            sink.push(value::Value::lazy(value::JsonRef{json_, json_.get()}, Rc<value::Shared>::share(&sink.owner())));
        return {};
    }

private:
    value::Value value_;
    bool has_value_ = false;
    std::shared_ptr<const json::Value> json_;
};

constexpr auto kLimit = std::chrono::milliseconds(50);

// How far past its limit an evaluation of an input of `size` bytes may end: generous, for the
// sanitizers' pace and a loaded machine, and more for longer inputs, whose linear work between two
// looks at the clock (compiling a regular expression the text holds, say) takes longer. A loop
// that does not watch the limit runs on for as long as its input lets it.
std::chrono::nanoseconds overrun(std::size_t size) {
    return std::chrono::seconds(2) + std::chrono::microseconds(10) * static_cast<std::int64_t>(size);
}

Options fuzz_options() {
    Options o;
    o.timeout = Timeout{0, static_cast<std::uint32_t>(std::chrono::nanoseconds(kLimit).count())};
    o.max_result_size = 1u << 16;
    o.max_string_length = 1u << 16;
    o.max_array_length = 1u << 14;
    o.now = 1'700'000'000'000;
    o.seed = 7;
    return o;
}

using Outcome = Result<std::optional<json::Value>>;

std::string show(const Outcome& o) {
    if (!o) return "error " + std::string(o.error().code()) + ": " + std::string(o.error().message());
    if (!*o) return "undefined";
    return std::string(json::compact(**o));
}

Outcome evaluate(const Expression& e, value::Source& source, std::size_t size, const Bindings& bindings = {}) {
    value::JsonBuilder builder;
    const auto start = std::chrono::steady_clock::now();
    Outcome out = e.evaluate_source_to(source, bindings, fuzz_options(), builder);
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > kLimit + overrun(size))
        fail("an evaluation ran past its time limit",
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms, then " +
                 show(out));
    return out;
}

// A host function that gives back its arguments, an undefined one or a function as null.
class Echo final : public host::HostCallable {
public:
    Result<std::optional<json::Value>> call(host::JsonArgs args, host::HostCall&) const override {
        json::Value out = json::Value::array();
        for (auto& a : args) out.as_array().push_back(a ? std::move(*a) : json::Value());
        return out;
    }
};

// Every built-in the expression names, bound to the echo, which hides it.
Bindings hiding_builtins(const Expression& e) {
    static const auto echo = [] {
        auto f = std::make_shared<host::HostFunction>();
        f->callable = std::make_shared<const Echo>();
        f->arity = 2;
        return f;
    }();
    Bindings out;
    for (const Text& name : e.ast().variables)
        for (const eval::Native& n : functions::table())
            if (n.name == name) out.function(name, echo);
    return out;
}

bool timed_out(const Outcome& o) { return !o && o.error().code() == "D1012"; }

// Same result, or errors of the same code (their details may quote the input, which a cut trims).
void compare(const Outcome& a, const Outcome& b, const char* what) {
    if (timed_out(a) || timed_out(b)) return;
    bool same = a.has_value() == b.has_value();
    if (same && a) {
        same = a->has_value() == b->has_value() && (!a->has_value() || qivra_fuzz::same_json(**a, **b));
    } else if (same) {
        same = a.error().code() == b.error().code();
    }
    if (!same) fail(what, show(a) + "\n  vs\n" + show(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qivra_fuzz::Halves in = qivra_fuzz::split(data, size);
    auto compiled = Expression::compile(in.first);
    if (!compiled) return 0;
    const ast::Node& root = *compiled->ast().root;

    // The read set and its JSON form.
    const reads::Reads read_set = reads::analyse(root);
    const json::Value form = read_set.serialize();
    auto back = reads::Reads::deserialize(form);
    if (!back || !(*back == read_set))
        fail("a read set does not survive its JSON form", std::string(json::compact(form)));
    // What the expression reads of its input (as reads::input_read gives it, from the same analysis).
    const reads::Read cut = read_set.input ? *read_set.input : reads::Read::fields();

    if (!in.has_second) {
        FuzzSource none;
        (void)evaluate(*compiled, none, size);
        return 0;
    }
    auto plain = json::parse(in.second);
    auto whole = document::Document::parse(in.second);
    if (!plain || !whole) return 0;
    auto cut_doc = document::Document::parse_cut(in.second, cut);
    if (!cut_doc)
        fail("the analysed cut refuses an input the whole parse accepts", std::string(cut_doc.error().display()));

    FuzzSource whole_source((*whole)->root);
    const Outcome full = evaluate(*compiled, whole_source, size);
    FuzzSource cut_source((*cut_doc)->root);
    compare(full, evaluate(*compiled, cut_source, size), "the input under the analysed cut gives another outcome");
    FuzzSource host_source(std::make_shared<const json::Value>(std::move(*plain)));
    compare(full, evaluate(*compiled, host_source, size), "a document and host input give different outcomes");

    // Bindings that hide built-ins receive what the built-ins would not have read.
    const Bindings hiding = hiding_builtins(*compiled);
    if (!reads::hides_builtin(compiled->ast(), hiding)) return 0;
    auto hidden_cut = document::Document::parse_cut(in.second, reads::input_read(root, hiding));
    if (!hidden_cut) fail("the cut for hiding bindings refuses an input the whole parse accepts");
    FuzzSource whole_again((*whole)->root);
    FuzzSource hidden_source((*hidden_cut)->root);
    compare(evaluate(*compiled, whole_again, size, hiding), evaluate(*compiled, hidden_source, size, hiding),
            "with bindings that hide built-ins, the input under their cut gives another outcome");
    return 0;
}
