// Throughput of the JSON reader on a generated document of orders (about 50 MB): a full read into
// a handler that only counts, a full json::parse, a narrow cut that keeps three fields of each order
// and skips the rest, the same two roads into run-time values (documents), and the way back out:
// a large result written through the JSON builder, as JSON text, and as JSON text directly (also
// under a time limit). Last, the order book of bench/json_bench.py (Python's json.dumps layout,
// ASCII with \u escapes) read as a document under the cut of `orders.total`: the reading part of
// its narrow query. Each case runs several passes over the same data, warm, and reports the best.
//
//     json_read_bench [megabytes] [passes]
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common.hpp"
#include "json/json_reader.hpp"
#include "value/document.hpp"
#include "value/output.hpp"
#include "value/output_text.hpp"
#include "value/value_text.hpp"

namespace {

using namespace qivra_core;
using namespace qivra_bench;

void field(std::string& out, std::string_view name) {
    out += '"';
    out += name;
    out += "\":";
}
void str(std::string& out, std::string_view s) {
    out += '"';
    out += s;
    out += '"';
}

const char* const kFirst[] = {"Anna", "José", "Zoë", "Mika",  "Łukasz", "Chloé",
                              "Sven", "Aiko", "Olu", "Søren", "Priya",  "Björn"};
const char* const kLast[] = {"Müller", "García",    "Nakamura", "O'Brien", "Kowalski",
                             "Dubois", "Andersson", "Okafor",   "Ivanova", "Smith"};
const char* const kCity[] = {"München", "Zürich", "Kraków", "São Paulo", "Reykjavík",
                             "Berlin",  "Lyon",   "Tōkyō",  "Austin",    "Oslo"};
const char* const kStreet[] = {"Hauptstraße", "Rue de la Paix", "Main Street",
                               "Calle Mayor", "Ulica Długa",    "Königsallee"};
const char* const kStatus[] = {"new", "paid", "packed", "shipped", "delivered", "cancelled", "returned"};
const char* const kProduct[] = {"Widget \\\"Pro\\\"", "Gadget 3\\u00d7",     "Tea — Sencha 100 g",
                                "Café crème beans",   "Cable\\/adapter",     "Notebook A5 (dotted)",
                                "Mug ☕ 350 ml",       "Socks, wool, size 42"};
const char* const kNote[] = {
    "Leave at the door.\\nRing twice.",
    "Bitte beim Nachbarn abgeben — Danke!",
    "Gift wrap please \\ud83c\\udf81 and no invoice in the box",
    "Call before delivery: \\\"urgent\\\"\\t(after 5pm)",
    "",
    "Fragile: glass \\u2014 handle with care. 取扱注意",
};
const char* const kTag[] = {"gift", "express", "b2b", "first-order", "repeat", "promo"};

// One order of about 1 KB.
void order(std::string& out, Rng& r, std::uint64_t id) {
    out += '{';
    field(out, "id");
    put(out, id);
    out += ',';
    field(out, "number");
    out += "\"ORD-2024-";
    put(out, 100000 + id);
    out += "\",";
    field(out, "status");
    str(out, r.pick(kStatus));
    out += ',';
    field(out, "created");
    out += "\"2024-0";
    put(out, 1 + r.below(9));
    out += "-1";
    put(out, r.below(10));
    out += "T12:";
    put(out, 10 + r.below(50));
    out += ":00Z\",";
    field(out, "priority");
    out += r.below(4) == 0 ? "true," : "false,";
    field(out, "coupon");
    out += r.below(3) == 0 ? "\"SPRING-10\"," : "null,";
    field(out, "tags");
    out += '[';
    for (std::uint64_t i = 0, n = r.below(4); i < n; ++i) {
        if (i) out += ',';
        str(out, r.pick(kTag));
    }
    out += "],";

    field(out, "customer");
    out += '{';
    field(out, "id");
    put(out, std::uint64_t{9000000000} + r.below(1000000000));
    out += ',';
    field(out, "name");
    out += '"';
    out += r.pick(kFirst);
    out += ' ';
    out += r.pick(kLast);
    out += "\",";
    field(out, "email");
    out += "\"customer";
    put(out, r.below(100000));
    out += "@example.com\",";
    field(out, "balance");
    put(out, -static_cast<std::int64_t>(r.below(50000)));
    out += ',';
    field(out, "loyalty");
    put(out, static_cast<double>(r.below(100000)) / 1000.0);
    out += ',';
    field(out, "address");
    out += '{';
    field(out, "street");
    out += '"';
    out += r.pick(kStreet);
    out += ' ';
    put(out, 1 + r.below(200));
    out += "\",";
    field(out, "city");
    str(out, r.pick(kCity));
    out += ',';
    field(out, "zip");
    out += '"';
    put(out, 10000 + r.below(90000));
    out += "\",";
    field(out, "geo");
    out += "{\"lat\":";
    put(out, -90.0 + static_cast<double>(r.below(180000000)) / 1e6);
    out += ",\"lon\":";
    put(out, -180.0 + static_cast<double>(r.below(360000000)) / 1e6);
    out += "}}},";

    field(out, "items");
    out += '[';
    double total = 0;
    for (std::uint64_t i = 0, n = 1 + r.below(5); i < n; ++i) {
        if (i) out += ',';
        const std::uint64_t qty = 1 + r.below(9);
        const double price = static_cast<double>(99 + r.below(20000)) / 100.0;
        total += price * static_cast<double>(qty);
        out += '{';
        field(out, "sku");
        out += "\"SKU-";
        put(out, 10000 + r.below(90000));
        out += "\",";
        field(out, "name");
        str(out, r.pick(kProduct));
        out += ',';
        field(out, "qty");
        put(out, qty);
        out += ',';
        field(out, "price");
        put(out, price);
        out += ',';
        field(out, "weight");
        put(out, static_cast<double>(1 + r.below(5000)) / 1000.0);
        out += ',';
        field(out, "ratio");
        out += r.below(2) ? "6.02214076e23" : "-1.5E-7";
        out += ',';
        field(out, "attributes");
        out += "{\"color\":\"";
        out += r.below(2) ? "red" : "blau";
        out += "\",\"size\":\"M\",\"gift\":";
        out += r.below(2) ? "true" : "false";
        out += '}';
        out += '}';
    }
    out += "],";
    field(out, "total");
    put(out, static_cast<double>(static_cast<std::int64_t>(total * 100)) / 100.0);
    out += ',';
    field(out, "checksum");
    put(out, r.next());
    out += ',';
    field(out, "note");
    str(out, r.pick(kNote));
    out += '}';
}

std::string orders_document(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 4096);
    Rng r;
    out += "[\n";
    for (std::uint64_t id = 1; out.size() < bytes; ++id) {
        if (id > 1) out += ",\n";
        order(out, r, id);
    }
    out += "\n]\n";
    return out;
}

// The order book of bench/json_bench.py, laid out as json.dumps writes it (`, ` and `: ` between
// tokens, non-ASCII letters as \u escapes), of about `bytes` bytes: an object with two short fields
// and "orders", each order an id, a status, a customer with an address, one to four items, a note
// and a total.
std::string order_book(std::size_t bytes) {
    const char* const statuses[] = {"pending", "paid", "shipped", "delivered", "returned"};
    const char* const cities[] = {"Cork", "Malm\\u00f6", "Lyon", "Porto", "Gda\\u0144sk", "Bergen"};
    std::string out;
    out.reserve(bytes + 4096);
    Rng r;
    out += "{\"store\": \"Northwind\", \"currency\": \"EUR\", \"orders\": [";
    for (std::uint64_t i = 0; out.size() < bytes; ++i) {
        if (i) out += ", ";
        out += "{\"id\": \"A-";
        std::string id;
        put(id, 10000000 + i);
        out += id.substr(1);
        out += "\", \"status\": \"";
        out += r.pick(statuses);
        out += "\", \"customer\": {\"name\": \"Customer ";
        put(out, 1 + r.below(300000));
        out += r.below(5) == 0 ? "\", \"tier\": \"gold\"" : "\", \"tier\": \"standard\"";
        out += ", \"address\": {\"city\": \"";
        out += r.pick(cities);
        out += "\", \"zip\": \"";
        put(out, 10000 + r.below(90000));
        out += "\"}}, \"items\": [";
        double total = 0;
        for (std::uint64_t k = 0, n = 1 + r.below(4); k < n; ++k) {
            if (k) out += ", ";
            const double price = static_cast<double>(200 + r.below(39800)) / 100.0;
            const std::uint64_t quantity = 1 + r.below(5);
            total += price * static_cast<double>(quantity);
            out += "{\"sku\": \"SKU-";
            put(out, 1 + r.below(5000));
            out += "\", \"price\": ";
            put(out, price);
            out += ", \"quantity\": ";
            put(out, quantity);
            out += '}';
        }
        out += r.below(10) == 0 ? "], \"note\": \"handle with care\", \"total\": " : "], \"note\": \"\", \"total\": ";
        put(out, static_cast<double>(static_cast<std::int64_t>(total * 100)) / 100.0);
        out += '}';
    }
    out += "]}";
    return out;
}

// Counts what it is told, touching every value so none of the work can be left out.
struct Counting {
    std::uint64_t events = 0;
    std::uint64_t mix = 0;
    void null() { ++events; }
    void boolean(bool b) { events += 1 + b; }
    void number_unsigned(std::uint64_t n) { mix += n; }
    void number_signed(std::int64_t n) { mix += static_cast<std::uint64_t>(n); }
    void number_float(double x) { mix += static_cast<std::uint64_t>(x > 0 ? x : -x); }
    void string(std::string_view s) { mix += s.size(); }
    void begin_array() { ++events; }
    void end_array() { ++events; }
    void begin_object() { ++events; }
    void end_object() { ++events; }
    bool key(std::string_view k) {
        mix += k.size();
        return true;
    }
};

// Keeps "id", "status" and "total" of each order (the objects at depth 2) and skips the rest.
struct Narrow : Counting {
    std::size_t depth = 0;
    void begin_array() { ++depth; }
    void end_array() { --depth; }
    void begin_object() { ++depth; }
    void end_object() { --depth; }
    bool key(std::string_view k) {
        if (depth != 2) return false;
        return k == "id" || k == "status" || k == "total";
    }
};

void row(std::string_view name, std::size_t bytes, double seconds) {
    std::string line(name);
    line.resize(28, ' ');
    append_fixed(line, seconds * 1e3, 2, 10);
    line += " ms";
    append_fixed(line, static_cast<double>(bytes) / 1e6 / seconds, 0, 10);
    line += " MB/s\n";
    std::fputs(line.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = arg<std::size_t>(argc, argv, 1, 50);
    const int passes = arg(argc, argv, 2, 10);

    const std::string text = orders_document(megabytes * 1000000);
    std::string head = "document: ";
    put(head, static_cast<std::uint64_t>(text.size()));
    head += " bytes; best of ";
    put(head, static_cast<std::uint64_t>(passes));
    head += " passes\n";
    std::fputs(head.c_str(), stdout);

    json::Reader reader;
    std::uint64_t sink = 0;
    bool ok = true;

    const double full = warm_best_of(passes, [&] {
        Counting h;
        const auto t0 = Clock::now();
        ok = ok && reader.read(text, h).has_value();
        const double t = seconds_since(t0);
        sink += h.events + h.mix;
        return t;
    });
    const double value = warm_best_of(passes, [&] {
        const auto t0 = Clock::now();
        auto v = json::parse(text);
        const double t = seconds_since(t0);
        ok = ok && v.has_value();
        sink += v ? v->as_array().size() : 0;
        return t;  // freeing the value is not timed
    });
    const double narrow = warm_best_of(passes, [&] {
        Narrow h;
        const auto t0 = Clock::now();
        ok = ok && reader.read(text, h).has_value();
        const double t = seconds_since(t0);
        sink += h.events + h.mix;
        return t;
    });

    reads::Read three = reads::Read::fields();
    for (const char* name : {"id", "status", "total"}) three.field(name, reads::Read::whole());
    const double document_full = warm_best_of(passes, [&] {
        const auto t0 = Clock::now();
        auto d = document::Document::parse(text);
        const double t = seconds_since(t0);
        ok = ok && d.has_value();
        return t;
    });
    const double document_narrow = warm_best_of(passes, [&] {
        const auto t0 = Clock::now();
        auto d = document::Document::parse_cut(text, three);
        const double t = seconds_since(t0);
        ok = ok && d.has_value();
        return t;
    });

    // Output: the whole document as a result, through the JSON builder and as text.
    auto whole = document::Document::parse(text);
    ok = ok && whole.has_value();
    std::size_t json_bytes = 0;
    const double built = warm_best_of(passes, [&] {
        const auto t0 = Clock::now();
        auto v = to_json(output::Output{(*whole)->root, std::uint64_t{1} << 40, nullptr});
        const double t = seconds_since(t0);
        ok = ok && v.has_value();
        if (v && *v) {
            Text out;
            json::write(out, **v, false);
            json_bytes = out.size();
        }
        return t;
    });
    const double stringified = warm_best_of(passes, [&] {
        const auto t0 = Clock::now();
        auto s = value::stringify((*whole)->root, false, std::uint64_t{1} << 40);
        const double t = seconds_since(t0);
        ok = ok && s.has_value();
        return t;
    });

    // What evaluate_json writes: the compact text straight from the values, no JSON value between.
    const double direct = warm_best_of(passes, [&] {
        const auto t0 = Clock::now();
        auto s = output::to_json_text(output::Output{(*whole)->root, std::uint64_t{1} << 40, nullptr});
        const double t = seconds_since(t0);
        ok = ok && s.has_value() && *s && (*s)->size() == json_bytes;
        return t;
    });

    // The same under a time limit that never comes: a poll that is asked and answers nothing.
    value::Poll never;
    never.check = [](void*) -> std::optional<Error> { return std::nullopt; };
    const double direct_polled = warm_best_of(passes, [&] {
        const auto t0 = Clock::now();
        auto s = output::to_json_text(output::Output{(*whole)->root, std::uint64_t{1} << 40, nullptr, &never});
        const double t = seconds_since(t0);
        ok = ok && s.has_value() && *s && (*s)->size() == json_bytes;
        return t;
    });

    // The reading part of bench/json_bench.py's narrow query, on its layout of an order book.
    const std::string book = order_book(megabytes * 1000000);
    reads::Read total = reads::Read::fields();
    total.field("total", reads::Read::whole());
    reads::Read orders_total = reads::Read::fields();
    orders_total.field("orders", total);
    const double book_narrow = warm_best_of(passes, [&] {
        const auto t0 = Clock::now();
        auto d = document::Document::parse_cut(book, orders_total);
        const double t = seconds_since(t0);
        ok = ok && d.has_value();
        return t;
    });

    if (!ok) {
        std::fputs("the document failed to read or write\n", stderr);
        return 1;
    }
    row("full read, counting", text.size(), full);
    row("json::parse", text.size(), value);
    row("narrow cut (3 per order)", text.size(), narrow);
    row("document, full", text.size(), document_full);
    row("document, narrow cut", text.size(), document_narrow);
    row("result to JSON values", json_bytes, built);
    row("result as JSON text", json_bytes, stringified);
    row("result as JSON text, direct", json_bytes, direct);
    row("  the same under a time limit", json_bytes, direct_polled);
    row("order book, orders.total cut", book.size(), book_narrow);
    return sink == 42 ? 2 : 0;  // keeps the results observable
}
