// Cost of the front end's first stage: lexing and parsing expression texts into raw trees (and
// dropping the trees). A set of realistic expressions, from a short path to a 2000-character
// report, is parsed many times each; every case reports the best of several passes as
// microseconds per expression and megabytes of expression text per second.
//
// Then the whole compile (Expression::compile) and the read analysis of one flat list (an array,
// an object, a block, call arguments, an array of field names) of 10k, 100k and 1M items, as
// nanoseconds per item: flat figures down a column show that both grow linearly with the text.
//
//     compile_bench [passes] [milliseconds per pass] [most items in a flat list]
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/read_analysis.hpp"
#include "common.hpp"
#include "syntax/parser.hpp"

namespace {

using namespace qivra_core;
using namespace qivra_bench;

struct Case {
    std::string name;
    std::string text;
};

// A report over orders: one field per measure, each a path with predicates, a call or a lambda.
std::string large_report() {
    std::string s = "/** @label \"report\" @id \"r1\" */\n(\n  $rate := 0.2;\n  {\n";
    const char* fields[] = {"books", "games", "music", "tools", "garden", "toys", "food", "shoes"};
    bool first = true;
    for (const char* f : fields) {
        if (!first) s += ",\n";
        first = false;
        s += "    \"";
        s += f;
        s += "\": {\n      \"count\": $count(Account.Order.Product[Category = \"";
        s += f;
        s += "\" and Price > 0]),\n      \"total\": $sum(Account.Order.Product[Category = \"";
        s += f;
        s += "\"].(Price * Quantity * (1 - $rate))),\n      \"top\": Account.Order.Product[Category = \"";
        s += f;
        s += "\"]^(>Price)[0].{\"name\": `Product Name`, \"sku\": SKU}\n    }";
    }
    s += "\n  }\n)";
    return s;
}

std::vector<Case> cases() {
    return {
        {"path", "Account.Order[0].Product[Price > 30].SKU"},
        {"sum", "$sum(Account.Order.Product.(Price * Quantity))"},
        {"predicates",
         "Account.Order[OrderID = \"order103\" or $count(Product) > 2].Product[Quantity >= 2 and "
         "Description.Colour in [\"Black\", \"Red\"]].{\"name\": `Product Name`, \"cost\": Price * "
         "Quantity}"},
        {"object",
         "{\n  \"id\": customer.id,\n  \"name\": customer.firstName & \" \" & customer.lastName,\n  \"email\": "
         "$lowercase(customer.email),\n  \"phones\": customer.phones[type != \"fax\"].number,\n  \"since\": "
         "$fromMillis(customer.created, \"[Y0001]-[M01]-[D01]\"),\n  \"vip\": customer.orders ~> $count() > 10 ? "
         "true : false\n}"},
        {"lambdas",
         "(\n  $discount := function($p, $rate)<n-n:n>{ $p * (1 - $rate) };\n  $total := $reduce(items, "
         "function($acc, $i){ $acc + $discount($i.price, $i.rate) }, 0);\n  $byType := items{type: "
         "$sum(price)};\n  {\"total\": $total, \"count\": $count(items), \"avg\": $total / $count(items), "
         "\"types\": $keys($byType) ~> $sort(function($a, $b){ $a > $b })}\n)"},
        {"strings",
         "$join($map(lines[$contains(text, /^warn(ing)?:/i)], \u03BB($l, $i){ $string($i + 1) & \": \" & "
         "$replace($l.text, \"\\t\", \"\\u00a0\\u00a0\") }), \"\\n\")"},
        {"report", large_report()},
    };
}

// Parses `text` repeatedly for about `budget`; returns seconds per parse.
double time_case(std::string_view text, std::chrono::milliseconds budget, bool& ok) {
    std::size_t batch = 1;
    while (true) {
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < batch; ++i) {
            auto r = parser::parse_raw(text);
            ok = ok && r.has_value();
        }
        const auto elapsed = Clock::now() - t0;
        if (elapsed >= budget) return std::chrono::duration<double>(elapsed).count() / static_cast<double>(batch);
        batch *= 2;
    }
}

// A flat list of n items: its opening, the i-th item, the separator and the closing.
struct Flat {
    const char* name;
    const char* open;
    std::string (*item)(std::size_t i);
    const char* separator;
    const char* close;
};

std::string flat_text(const Flat& f, std::size_t n) {
    std::string s = f.open;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += f.separator;
        s += f.item(i);
    }
    s += f.close;
    return s;
}

std::string numbered(const char* prefix, std::size_t i, const char* suffix) {
    std::string s = prefix;
    put(s, i);
    s += suffix;
    return s;
}

const Flat kFlats[] = {
    {"array", "[", [](std::size_t) { return std::string("1"); }, ",", "]"},
    {"object", "{", [](std::size_t i) { return numbered("\"k", i, "\": 1"); }, ",", "}"},
    {"block", "(", [](std::size_t) { return std::string("1"); }, ";", ")"},
    {"arguments", "$f(", [](std::size_t) { return std::string("1"); }, ",", ")"},
    {"names", "[", [](std::size_t i) { return numbered("k", i, ""); }, ",", "]"},
};

// Compiles and analyses the flat lists, printing nanoseconds per item of each (best of `passes`;
// the tree is dropped outside the timing).
bool flat_lists(int passes, std::size_t most) {
    std::fputs("\nflat list      items      bytes  compile ns/item  analyse ns/item\n", stdout);
    bool ok = true;
    for (const Flat& f : kFlats) {
        for (std::size_t n = 10'000; n <= most; n *= 10) {
            const std::string text = flat_text(f, n);
            double analyse = 1e300;
            const double compile = best_of(passes, [&] {
                const auto t0 = Clock::now();
                auto e = Expression::compile(text);
                const double seconds = seconds_since(t0);
                if (!e) {
                    ok = false;
                    return seconds;
                }
                const auto t1 = Clock::now();
                const reads::Reads r = reads::analyse(*e->ast().root);
                analyse = std::min(analyse, seconds_since(t1));
                return seconds;
            });
            std::string line = f.name;
            line.resize(10, ' ');
            append_count(line, n, 10);
            append_count(line, text.size(), 11);
            append_fixed(line, compile * 1e9 / static_cast<double>(n), 1, 17);
            append_fixed(line, analyse * 1e9 / static_cast<double>(n), 1, 17);
            line += '\n';
            std::fputs(line.c_str(), stdout);
            std::fflush(stdout);
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = arg(argc, argv, 1, 5);
    const std::chrono::milliseconds budget(arg(argc, argv, 2, 200L));
    const std::size_t most = arg(argc, argv, 3, std::size_t{1'000'000});

    std::fputs("case            bytes    us/expr      MB/s\n", stdout);
    bool ok = true;
    double all_seconds = 0;
    std::size_t all_bytes = 0;
    for (const Case& c : cases()) {
        time_case(c.text, budget / 4, ok);  // warm the allocator and the caches
        const double best = best_of(passes, [&] { return time_case(c.text, budget, ok); });
        all_seconds += best;
        all_bytes += c.text.size();
        std::string line = c.name;
        line.resize(12, ' ');
        append_count(line, c.text.size(), 9);
        append_fixed(line, best * 1e6, 2, 11);
        append_fixed(line, static_cast<double>(c.text.size()) / 1e6 / best, 1, 10);
        line += '\n';
        std::fputs(line.c_str(), stdout);
    }
    std::string line = "all";
    line.resize(12, ' ');
    append_count(line, all_bytes, 9);
    append_fixed(line, all_seconds * 1e6 / static_cast<double>(cases().size()), 2, 11);
    append_fixed(line, static_cast<double>(all_bytes) / 1e6 / all_seconds, 1, 10);
    line += '\n';
    std::fputs(line.c_str(), stdout);
    if (!ok) {
        std::fputs("a benchmark expression failed to parse\n", stderr);
        return 1;
    }
    if (!flat_lists(std::min(passes, 3), most)) {
        std::fputs("a flat list failed to compile\n", stderr);
        return 1;
    }
    return 0;
}
