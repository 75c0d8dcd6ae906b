// Cost of the front end's first stage: lexing and parsing expression texts into raw trees (and
// dropping the trees). A set of realistic expressions, from a short path to a 2000-character
// report, is parsed many times each; every case reports the best of several passes as
// microseconds per expression and megabytes of expression text per second.
//
//     compile_bench [passes] [milliseconds per pass]
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
    const int passes = arg(argc, argv, 1, 5);
    const std::chrono::milliseconds budget(arg(argc, argv, 2, 200L));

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
    return 0;
}
