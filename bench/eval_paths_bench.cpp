// Cost of path evaluation over a generated document of orders (10k orders of 1 to 4 products,
// parsed once into run-time values): plain field paths, a filter with a comparison, order-by,
// group-by and a tuple-stream path. Each case runs several passes over the same document, warm,
// and reports the best pass as nanoseconds per input item the path visits (orders plus products).
//
//     eval_paths_bench [orders] [passes] [text that the expressions to run contain]
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common.hpp"
#include "expression.hpp"
#include "run.hpp"
#include "value/document.hpp"

namespace {

using namespace qivra_core;
using namespace qivra_bench;

// {"Account": {"Name": ..., "Order": [{"OrderID": ..., "Status": ..., "Product": [{"Name": ...,
// "SKU": ..., "Price": ..., "Quantity": ..., "Tags": [...]}, ...]}, ...]}}
std::string orders_text(std::size_t orders, std::size_t& products) {
    // The texts go into the JSON unescaped, so a new entry must not hold quotes or backslashes.
    static const char* const names[] = {"Bowler Hat", "Trilby hat", "Cloak", "Umbrella", "Scarf", "Gloves"};
    static const char* const statuses[] = {"open", "shipped", "closed"};
    // A fresh generator with its fixed seed gives the same document for the same order count. The
    // sequence of draws below matters too: adding or moving one changes the values that follow it.
    Rng rng;
    std::string out = "{\"Account\":{\"Name\":\"Firefly\",\"Order\":[";
    products = 0;
    for (std::size_t o = 0; o < orders; ++o) {
        if (o) out += ',';
        out += "{\"OrderID\":\"order";
        put(out, o);
        out += "\",\"Status\":\"";
        out += statuses[rng.below(3)];
        out += "\",\"Product\":[";
        const std::size_t n = 1 + rng.below(4);
        // The inner loop advances p and the caller's total together, so products ends as the sum
        // of all orders' product counts, each 1 to 4.
        for (std::size_t p = 0; p < n; ++p, ++products) {
            if (p) out += ',';
            out += "{\"Name\":\"";
            out += names[rng.below(6)];
            out += "\",\"SKU\":\"";
            // SKUs run from 100000 to 999999, so each has six digits and the sort on SKU compares
            // strings of equal length.
            put(out, 100000 + rng.below(900000));
            out += "\",\"Price\":";
            // The whole number and the literal .5 after it form one JSON number: a draw of 37
            // becomes 37.5. Prices therefore span 1.5 to 200.5, and the filter Price > 100 keeps
            // those from 100.5 up.
            put(out, 1 + rng.below(200));
            out += ".5,\"Quantity\":";
            put(out, 1 + rng.below(5));
            out += ",\"Tags\":[\"a\",\"b\"]}";
        }
        out += "]}";
    }
    out += "]}}";
    return out;
}

struct Case {
    const char* name;
    const char* expr;
};

}  // namespace

int main(int argc, char** argv) {
    // The template argument is spelled out because the literal 10000 would otherwise make the type
    // int.
    const std::size_t orders = arg<std::size_t>(argc, argv, 1, 10000);
    const int passes = arg(argc, argv, 2, 20);
    // Matched against the expression text, not the case name. Left empty, it is found in every
    // expression, so all cases run.
    const std::string_view only = argc > 3 ? argv[3] : "";

    std::size_t products = 0;
    const std::string text = orders_text(orders, products);
    auto doc = document::Document::parse(text);
    if (!doc) fail("document", doc.error().message);
    // One divisor serves all cases, also those that stop at the orders: 10 orders with 25 products
    // give 35 items.
    const std::size_t items = orders + products;
    std::printf("%zu orders, %zu products, %.1f MB of JSON\n", orders, products,
                static_cast<double>(text.size()) / 1e6);

    // The bound 5000 in the index binding case keeps half of the default 10000 orders; with 5000
    // orders or fewer it keeps them all.
    const Case cases[] = {
        {"plain field path", "Account.Order.Product.Price"},
        {"field path, first-level", "Account.Order.OrderID"},
        {"field path + keep-array", "Account.Order.Product.Price[]"},
        {"field path to arrays", "Account.Order.Product.Tags"},
        {"filter, comparison", "Account.Order.Product[Price > 100].SKU"},
        {"filter, string equality", "Account.Order[Status = \"open\"].OrderID"},
        {"positional filter", "Account.Order.Product[0].Price"},
        {"order-by", "Account.Order.Product^(>Price).SKU"},
        {"order-by, one number", "Account.Order.Product^(Price).SKU"},
        {"order-by, one string", "Account.Order.Product^(SKU).Price"},
        {"order-by, two keys", "Account.Order.Product^(Name, >Price).SKU"},
        {"projection, literal keys", "Account.Order.Product.{\"n\": Name, \"s\": SKU, \"p\": Price, \"q\": Quantity}"},
        {"filter, constant list", "Account.Order[Status in [\"open\", \"closed\"]].OrderID"},
        {"group-by", "Account.Order.Product{Name: Price}"},
        {"index binding (tuples)", "Account.Order#$i.Product[$i < 5000].SKU"},
        {"wildcard", "Account.Order.Product.*"},
    };

    const Options options;
    const Bindings bindings;
    for (const Case& c : cases) {
        if (std::string_view(c.expr).find(only) == std::string_view::npos) continue;
        const Expression compiled = compile(c.expr, c.expr);
        std::size_t result_items = 0;
        const double best = best_of(passes, [&] {
            // The Run is built before the clock starts, so only evaluate is timed. Each pass gets
            // a new Run but reads the same parsed document.
            detail::Run run(compiled.ast(), options, Rc<value::Shared>(), nullptr);
            const auto t0 = Clock::now();
            Result<value::Value> r = run.evaluate((*doc)->root, bindings);
            const auto t1 = Clock::now();
            if (!r) fail(c.expr, r.error().message());
            // Counting comes after t1 and so costs the timing nothing. An array counts its items,
            // an object its entries (group-by on Name gives at most six), undefined counts 0 and a
            // single value 1.
            if (r->is_array()) result_items = r->as_array().items().size();
            else if (r->is_object()) result_items = r->as_object().borrow().size();
            else result_items = r->is_undefined() ? 0 : 1;
            return nanos_between(t0, t1);
        });
        // best is in nanoseconds: 3,500,000 over 35,000 items prints as 100.0 ns/item and 3.500
        // ms.
        std::printf("%-26s %-45s %8.1f ns/item  %8.3f ms  (%zu results)\n", c.name, c.expr,
                    best / static_cast<double>(items), best / 1e6, result_items);
    }
    return 0;
}
