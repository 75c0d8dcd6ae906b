// Errors, their messages, and diagnostics.
#include "error/error.hpp"

#include <charconv>

#include "base/number_text.hpp"
#include "base/utf.hpp"
#include "error/error_codes.hpp"

namespace qivra_core::error {

// Builds errors and turns them into text. An Error owns one heap record, which chained setters
// fill with details, quotes, span and position; no message is formatted until message,
// short_message or debug is called. The first two look the code up with find_template and hand the
// template and the record to populate, which inserts each detail through append_quote and bounds
// its length. A warning takes the same road at once: Diagnostic::warning fills its message on
// creation and keeps no details. The setters and readers dereference the record unchecked, so a
// moved-from Error must not be read, set or copied.
Error::Error(Code code) : inner_(new ErrorInner{}) { inner_->code.assign(code.text()); }

Error Error::syntax_errors(ast::Span span) {
    Error e("S0500");
    e.set_position(0);
    e.set_span(span);
    return e;
}

Error::Error(const Error& o) : inner_(new ErrorInner(*o.inner_)) {}

Error& Error::operator=(const Error& o) {
    if (this != &o) {
        // The copy is complete before the old record is given up. After the swap `copy` holds the
        // old record and frees it at the end of the block; a moved-from target works too, since
        // its null pointer is what gets swapped out.
        Error copy(o);
        std::swap(inner_, copy.inner_);
    }
    return *this;
}

void Error::destroy() noexcept { delete inner_; }

Error& Error::with(std::string_view name, json::Value value) & {
    inner_->details.insert(Text(name), std::move(value));
    return *this;
}

Error& Error::quoting(std::string_view name, Text quote) & {
    // Stored as a string value because populate reads each quote with as_string().
    inner_->quotes.insert(Text(name), json::Value(std::move(quote)));
    return *this;
}

Error& Error::located(std::string_view text, ast::Span span, std::uint64_t offset) & {
    inner_->span = span;
    // `offset` counts bytes, the position UTF-16 units: in "é+1" the plus sign is at byte 2 but at
    // position 1.
    inner_->position = utf::utf16_position(text, offset);
    return *this;
}

std::optional<Text> Error::token() const {
    const json::Value* t = detail("token");
    if (!t) return std::nullopt;
    if (t->is_string()) return Text(t->as_string());
    return json::compact(*t);
}

Text Error::message() const {
    if (const std::string_view* templ = find_template(inner_->code))
        return populate(*templ, inner_->details, &inner_->quotes);
    const json::Value* m = detail("message");
    if (m && m->is_string()) return Text(m->as_string());
    return Text("Unknown error");
}

Text Error::short_message() const {
    const std::string_view* templ = find_template(inner_->code);
    const json::Value* m = detail("message");
    // A code outside the table has its `message` detail for a template of one placeholder.
    if (!templ && !(m && m->is_string())) return Text("Unknown error");
    // The final `true` bounds even a lone "{{{message}}}", which message() gives whole.
    return populate(templ ? *templ : std::string_view("{{{message}}}"), inner_->details, &inner_->quotes, true);
}

Text Error::debug() const {
    // Error(ErrorInner { code: "S0201", position: Some(3), span: Some(Span { start: 3, end: 4 }),
    //       details: {"token": String("x")} })

    Text out("Error(ErrorInner { code: ");
    json::write_json_string(out, inner_->code);
    out.append(", position: ");
    if (inner_->position) {
        out.append("Some(");
        append_integer(out, *inner_->position);
        out.push_back(')');
    } else {
        out.append("None");
    }
    out.append(", span: ");
    if (inner_->span) {
        out.append("Some(Span { start: ");
        append_integer(out, inner_->span->start);
        out.append(", end: ");
        append_integer(out, inner_->span->end);
        out.append(" })");
    } else {
        out.append("None");
    }
    out.append(", details: ");
    json::append_compact(out, json::Value(json::Object(inner_->details)));
    out.append(" })");
    return out;
}

const std::string_view* find_template(std::string_view code) noexcept {
    // The row is taken by reference because the returned pointer must lead into the static table,
    // not to a copy that ends with the loop.
    for (const CodeTemplate& row : code_table())
        if (row.code == code) return &row.text;
    return nullptr;
}

namespace {

// Appends the text of a placeholder: a string's characters (`raw`) or any detail's compact JSON
// text, at most `max` bytes of it and "…" when there was more (all of it when `max` is npos).
void append_quote(Text& out, const json::Value& v, bool raw, std::size_t max) {
    if (max == std::string_view::npos) {
        if (raw && v.is_string()) out.append(v.as_string());
        else json::append_compact(out, v);
        return;
    }
    bool cut;
    if (raw && v.is_string()) {
        const std::string_view s = v.as_string();
        cut = s.size() > max;
        // Cutting at a boundary can keep fewer than `max` bytes: when a three-byte character
        // starts at byte 4095, a limit of 4096 keeps 4095. The "…" comes on top of `max`.
        out.append(cut ? s.substr(0, utf::floor_boundary(s, max)) : s);
    } else {
        cut = json::append_compact_within(out, v, max);
    }
    if (cut) out.append(kQuoteCut);
}

}  // namespace

Text populate(std::string_view templ, const json::Object& details, const json::Object* quotes, bool quote_all) {
    // For "{{{message}}}", 13 bytes long, the first "}}}" is at 10 = 13 - 3, so it counts as
    // whole; "{{{a}}}{{{b}}}" closes earlier and does not.
    Text out;
    out.reserve(templ.size() + 16);
    // The whole of a template such as "{{{message}}}" is the text it names (of $error, $assert and
    // the limits): a message of its own, not a quote inside one, and so not cut.
    const bool whole = !quote_all && templ.starts_with("{{{") && templ.find("}}}") == templ.size() - 3;
    const std::size_t max = whole ? std::string_view::npos : kMaxQuote;
    std::string_view rest = templ;
    while (true) {
        std::size_t open = rest.find("{{");
        if (open == std::string_view::npos) {
            out.append(rest);
            return out;
        }
        out.append(rest.substr(0, open));
        const bool triple = rest.substr(open).starts_with("{{{");
        const std::string_view opener = triple ? "{{{" : "{{";
        const std::string_view closer = triple ? "}}}" : "}}";
        const std::size_t name_start = open + opener.size();
        const std::size_t close = rest.find(closer, name_start);
        if (close == std::string_view::npos) {
            // This ends the filling, so placeholders further on are copied as they stand too.
            out.append(rest.substr(open));
            return out;
        }
        const std::string_view name = rest.substr(name_start, close - name_start);
        // A detail wins over a quote of the same name. Quotes go in uncut, so whoever calls
        // quoting() has to bound them.
        if (const json::Value* v = details.find(name)) append_quote(out, *v, triple, max);
        else if (const json::Value* q = quotes ? quotes->find(name) : nullptr) out.append(q->as_string());
        else out.append("undefined");
        rest = rest.substr(close + closer.size());
    }
}

Diagnostic Diagnostic::warning(std::string_view code, std::uint64_t start, std::uint64_t end,
                               std::optional<std::pair<std::string_view, std::string_view>> detail) {
    json::Object details;
    if (detail) details.insert(Text(detail->first), json::Value(detail->second));
    const std::string_view* templ = find_template(code);
    Diagnostic d;
    d.code.assign(code);
    // No quotes are passed here, so a placeholder that `detail` does not name reads "undefined".
    d.message = populate(templ ? *templ : std::string_view("{{{message}}}"), details);
    d.start = start;
    d.end = end;
    d.severity = Severity::Warning;
    return d;
}

}  // namespace qivra_core::error
