// Read sets: copying, uniting, and the JSON form in both directions.
#include "reads/reads.hpp"

#include <algorithm>
#include <string>

#include "base/stack.hpp"
#include "error/error.hpp"

namespace qivra_core::reads {

// ---- Copying, dropping, comparing, uniting ----------------------------------------------------

// Each level checks the stack (stack::grow), since a read built by hand may be of any depth.
Read::Read(const Read& o) : whole_(o.whole_) {
    // Copying the entries calls this constructor again for each child, so every level makes its
    // own stack check. A read without fields has nothing to recurse into and skips it.
    if (!o.fields_.empty()) stack::grow([&] { fields_ = o.fields_; });
}

Read& Read::operator=(const Read& o) {
    if (this != &o) {
        // The copy is complete before the old fields are dropped, so `o` may be a read inside this
        // one, as in `r = *r.find("a")`.
        Read copy(o);
        *this = std::move(copy);
    }
    return *this;
}

Read::~Read() {
    // Clearing here rather than leaving it to the member's own destructor keeps the recursion
    // through the children on the checked stack.
    if (!fields_.empty()) stack::grow_noexcept([&] { fields_.clear(); });
}

bool operator==(const ReadMap& a, const ReadMap& b) noexcept {
    // Names are ordered and unique, so equal maps have equal entries at equal positions and no
    // lookup by name is needed.
    if (a.entries_.size() != b.entries_.size()) return false;
    return stack::grow([&] {
        for (std::size_t i = 0; i < a.entries_.size(); ++i)
            if (a.entries_[i].first != b.entries_[i].first || !(a.entries_[i].second == b.entries_[i].second))
                return false;
        return true;
    });
}

ReadMap ReadMap::from_entries(Vec<Entry> entries) {
    // The sort must be stable: std::unique keeps the first of equal neighbours, which is then the
    // first one given. Entries b:1, a:2, b:3 become a:2, b:1.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::string_view(a.first) < std::string_view(b.first);
    });
    entries.erase(
        std::unique(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.first == b.first; }),
        entries.end());
    ReadMap map;
    map.entries_ = std::move(entries);
    return map;
}

// Own entries are moved and those of `other` copied. Uniting {a, c} with {b, c} moves a, copies b,
// then widens c by the other c and moves it.
void ReadMap::unite(const ReadMap& other, std::size_t depth) {
    // Both maps are ordered, so one merge pass into a new list finds every name.
    Vec<Entry> merged;
    merged.reserve(entries_.size() + other.entries_.size());
    std::size_t i = 0;
    for (const Entry& e : other.entries_) {
        // Own names that sort before the other's name go first, which keeps the merged list
        // ordered for the binary search in lower_bound.
        while (i < entries_.size() && std::string_view(entries_[i].first) < std::string_view(e.first))
            merged.push_back(std::move(entries_[i++]));
        if (i < entries_.size() && entries_[i].first == e.first) {
            entries_[i].second.unite(e.second, depth + 1);
            merged.push_back(std::move(entries_[i++]));
        } else {
            merged.push_back(e);
        }
    }
    while (i < entries_.size()) merged.push_back(std::move(entries_[i++]));
    entries_ = std::move(merged);
}

void Read::unite(const Read& other, std::size_t depth) {
    if (whole_) return;
    if (other.whole_) {
        // Dropping the fields matters for equality too, which compares the field maps even when
        // both reads are whole.
        make_whole();
        return;
    }
    stack::nest(depth, [&] { fields_.unite(other.fields_, depth); });
}

void Reads::unite(const Reads& other) {
    // An absent input means it is never read, so it adds nothing; if only `other` has one, it is
    // copied as it stands.
    if (other.input) {
        if (input) input->unite(*other.input);
        else input = other.input;
    }
    bindings.unite(other.bindings);
    every_binding = every_binding || other.every_binding;
}

// ---- The written form --------------------------------------------------------------------------

json::Value Read::to_json() const { return to_json_at(0); }

json::Value Read::to_json_at(std::size_t depth) const {
    // A whole read is written as true and a read without fields as {}, so the two stay distinct
    // when parsed back.
    if (whole_) return json::Value(true);
    json::Object o;
    o.reserve(fields_.size());
    stack::nest(depth, [&] {
        for (const ReadMap::Entry& e : fields_.entries()) o.push_unique(e.first, e.second.to_json_at(depth + 1));
    });
    return json::Value(std::move(o));
}

// An absent input is left out rather than written as null, so an empty read set becomes
// {"bindings":{}}.
json::Value Reads::serialize() const {
    json::Object o;
    if (input) o.push_unique(Text("input"), input->to_json());
    json::Object b;
    b.reserve(bindings.size());
    for (const ReadMap::Entry& e : bindings.entries()) b.push_unique(e.first, e.second.to_json());
    o.push_unique(Text("bindings"), json::Value(std::move(b)));
    if (every_binding) o.push_unique(Text("everyBinding"), json::Value(true));
    return json::Value(std::move(o));
}

// ---- The accepted form -------------------------------------------------------------------------

namespace {

constexpr std::string_view kExpectedRead = "true, or an object of the fields read";

// The description of a value found where something else was expected.
Text describe(const json::Value& v) {
    // Scalars are shown with their value, such as integer `3`, while arrays and objects are named
    // by kind alone, which keeps messages short however large the value is.
    Text out;
    switch (v.kind()) {
        case json::Kind::Null: out = "null"; break;
        case json::Kind::Bool: out = v.as_bool() ? "boolean `true`" : "boolean `false`"; break;
        case json::Kind::Unsigned:
        case json::Kind::Signed:
            out = "integer `";
            json::append_compact(out, v);
            out += '`';
            break;
        case json::Kind::Float:
            out = "floating point `";
            json::append_compact(out, v);
            out += '`';
            break;
        case json::Kind::String:
            out = "string ";
            json::write_json_string(out, v.as_string());
            break;
        case json::Kind::Array: out = "sequence"; break;
        case json::Kind::Object: out = "map"; break;
    }
    return out;
}

// For false given as a read, the message is: invalid value: boolean `false`, expected true, or an
// object of the fields read.
std::unexpected<FormError> refuse(std::string_view what, const json::Value& found, std::string_view expected) {
    Text m(what);
    m += describe(found);
    m += ", expected ";
    m += expected;
    return std::unexpected(FormError{std::move(m)});
}

std::unexpected<FormError> invalid_type(const json::Value& found, std::string_view expected) {
    return refuse("invalid type: ", found, expected);
}

// The three members, each with its default when absent.
Accepted<std::optional<Read>> input_of(const json::Value& v) {
    // Null counts the same as leaving the input out: it is not read.
    if (v.is_null()) return std::optional<Read>();
    Read r = QIVRA_TRY(ReadSeed{}.parse(v));
    return std::optional<Read>(std::move(r));
}

Accepted<ReadMap> bindings_of(const json::Value& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    Vec<ReadMap::Entry> entries;
    entries.reserve(v.as_object().size());
    // Each binding's read is parsed from depth 0, so the binding's name does not count towards the
    // limit on field names.
    for (const auto& e : v.as_object()) entries.emplace_back(e.key, QIVRA_TRY(ReadSeed{}.parse(e.value)));
    return ReadMap::from_entries(std::move(entries));
}

Accepted<bool> every_binding_of(const json::Value& v) {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    return v.as_bool();
}

}  // namespace

Accepted<Read> ReadSeed::parse(const json::Value& v) const {
    if (v.is_bool()) {
        if (v.as_bool()) return Read::whole();
        // A boolean is of an accepted type, so false is refused as an invalid value and not as an
        // invalid type.
        return refuse("invalid value: ", v, kExpectedRead);
    }
    if (!v.is_object()) return invalid_type(v, kExpectedRead);
    // Only objects reach this check. One beneath 100 names is accepted and one beneath 101
    // refused, while a true beneath 101 names still passes because it returned above.
    if (depth > kMaxFieldNames) {
        Text m("a read nests more than ");
        m += std::to_string(kMaxFieldNames);
        m += " field names";
        return std::unexpected(FormError{std::move(m)});
    }
    Vec<ReadMap::Entry> entries;
    entries.reserve(v.as_object().size());
    for (const auto& e : v.as_object()) {
        // The depth passed on counts the name just entered, and stack::nest wraps the call because
        // parsing recurses once per level.
        Read member = QIVRA_TRY(stack::nest(depth, [&] { return ReadSeed{depth + 1}.parse(e.value); }));
        entries.emplace_back(e.key, std::move(member));
    }
    return Read::fields(ReadMap::from_entries(std::move(entries)));
}

// Members not given keep their defaults: no input, no bindings, every_binding false. The first
// member refused ends the parse with its message.
Accepted<Reads> Reads::deserialize(const json::Value& v) {
    Reads out;
    if (v.is_object()) {
        for (const auto& e : v.as_object()) {
            std::string_view name = e.key;
            if (name == "input") {
                out.input = QIVRA_TRY(input_of(e.value));
            } else if (name == "bindings") {
                out.bindings = QIVRA_TRY(bindings_of(e.value));
            } else if (name == "everyBinding") {
                out.every_binding = QIVRA_TRY(every_binding_of(e.value));
            } else {
                // An unknown name is an error, so a misspelled member cannot silently narrow the
                // read set.
                Text m("unknown field `");
                m += name;
                m += "`, expected one of `input`, `bindings`, `everyBinding`";
                return std::unexpected(FormError{std::move(m)});
            }
        }
        return out;
    }
    if (v.is_array()) {
        const json::Array& items = v.as_array();
        // The length is checked before any item is parsed, so an array that is too long gets this
        // message even if its items are malformed too.
        if (items.size() > 3) {
            Text m("invalid length ");
            m += std::to_string(items.size());
            m += ", expected fewer elements in array";
            return std::unexpected(FormError{std::move(m)});
        }
        // Items are taken by position and may stop early: [null, {}, true] sets only
        // every_binding, and [] gives the empty read set.
        if (items.size() > 0) out.input = QIVRA_TRY(input_of(items[0]));
        if (items.size() > 1) out.bindings = QIVRA_TRY(bindings_of(items[1]));
        if (items.size() > 2) out.every_binding = QIVRA_TRY(every_binding_of(items[2]));
        return out;
    }
    return invalid_type(v, "struct Reads");
}

Accepted<Reads> union_reads(std::span<const json::Value> items) {
    Reads out;
    // Inputs {"a": true} and {"b": true} unite to {"a": true, "b": true}. No items give the empty
    // read set, and a refused item discards what was united so far.
    for (const json::Value& item : items) out.unite(QIVRA_TRY(Reads::deserialize(item)));
    return out;
}

}  // namespace qivra_core::reads
