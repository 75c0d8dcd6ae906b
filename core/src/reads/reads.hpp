// Read sets: which parts of its input and of its bindings an expression can read.
//
// A Read says what is read of one value: the whole value, or the value itself and, of its fields,
// only those named in a map, each to the extent of its own Read. A Reads is the read set of one
// expression: what it reads of its input, of each binding it names, and whether it may read every
// binding. Both have a JSON form, the external interface for them: {"input": ..., "bindings": {...},
// "everyBinding": true}, where a Read is true (whole) or an object of the fields read. JSON text is
// parsed keeping only the fields the input part names (document::Document::parse_cut).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "json/json.hpp"

namespace qivra_core::reads {

// The most field names an accepted Read object may lie beneath, and the most names a path of the
// analysis follows.
inline constexpr std::size_t kMaxFieldNames = 100;

class Read;

// Reads by name, ordered by the names' UTF-8 bytes (a prefix first); names are unique.
class ReadMap {
public:
    using Entry = std::pair<Text, Read>;

    // Defined after Read, which they need complete.
    std::size_t size() const noexcept;
    bool empty() const noexcept;
    const Vec<Entry>& entries() const noexcept { return entries_; }

    // The read of a name, or nullptr.
    const Read* find(std::string_view name) const noexcept;
    Read* find(std::string_view name) noexcept;
    // The read of a name, inserted as `initial` when absent. Cheap when names come in order (an
    // insertion elsewhere shifts the entries after it): build from names in any order with
    // `from_entries`.
    Read& get(std::string_view name, Read initial);
    // A map of the entries, sorted once; of entries with the same name the first stays.
    static ReadMap from_entries(Vec<Entry> entries);
    // Widens the entry of each name of `other` by its read, inserting copies of missing ones.
    void unite(const ReadMap& other, std::size_t depth = 0);
    void clear() noexcept;

    friend bool operator==(const ReadMap& a, const ReadMap& b) noexcept;

private:
    std::size_t lower_bound(std::string_view name) const noexcept;
    Vec<Entry> entries_;
};

class Read {
public:
    // The whole value, at any depth (JSON form true).
    static Read whole() { return Read(true); }
    // The value itself and no field of it yet (JSON form {}).
    static Read fields() { return Read(false); }
    // The value itself and these fields of it.
    static Read fields(ReadMap map) {
        Read r(false);
        r.fields_ = std::move(map);
        return r;
    }

    // Copying and dropping recurse along the tree, on a fresh stack segment when the stack runs low.
    Read(const Read& o);
    Read(Read&& o) noexcept = default;
    Read& operator=(const Read& o);
    Read& operator=(Read&& o) noexcept = default;
    ~Read();

    bool is_whole() const noexcept { return whole_; }
    std::size_t field_count() const noexcept { return fields_.size(); }
    const Vec<ReadMap::Entry>& entries() const noexcept { return fields_.entries(); }

    // The read of a field, or nullptr when the field is not read.
    const Read* find(std::string_view name) const noexcept { return fields_.find(name); }
    Read* find(std::string_view name) noexcept { return fields_.find(name); }

    // The read of a field, added as `initial` when absent. Only a field map has fields.
    Read& field(std::string_view name, Read initial = Read::fields()) { return fields_.get(name, std::move(initial)); }

    // Reads the value whole from now on; its fields are dropped.
    void make_whole() noexcept {
        whole_ = true;
        fields_.clear();
    }

    // Widens this read to the union of both: whole absorbs, field maps unite name by name.
    void unite(const Read& other, std::size_t depth = 0);

    // The JSON form: true, or an object of the fields in name order.
    json::Value to_json() const;

    friend bool operator==(const Read& a, const Read& b) noexcept {
        return a.whole_ == b.whole_ && a.fields_ == b.fields_;
    }

private:
    explicit Read(bool whole) : whole_(whole) {}
    json::Value to_json_at(std::size_t depth) const;

    bool whole_;
    ReadMap fields_;
};

inline std::size_t ReadMap::size() const noexcept { return entries_.size(); }
inline bool ReadMap::empty() const noexcept { return entries_.empty(); }
inline void ReadMap::clear() noexcept { entries_.clear(); }

// Why a JSON value is not in the accepted form of a Read or a Reads: the message alone, in the
// manner of the JSON library's messages (no position).
struct FormError {
    Text message;
};

template <class T>
using Accepted = std::expected<T, FormError>;

// Parses one Read from a JSON value: true is the whole value, an object maps field names to the
// reads of those fields. `depth` is the number of field names the value lies beneath: 0 for a read
// given at top level; an object beneath more than kMaxFieldNames names is refused.
struct ReadSeed {
    std::size_t depth = 0;

    Accepted<Read> parse(const json::Value& v) const;
};

// What one expression reads.
struct Reads {
    std::optional<Read> input;   // absent: the input is never read
    ReadMap bindings;            // by binding name, without "$"; a binding not read has no entry
    bool every_binding = false;  // any binding may be read whole, also one not named

    // The written form: {"input" (when present), "bindings" (always), "everyBinding" (when true)}.
    json::Value serialize() const;

    // The accepted form: an object with any of "input" (null or a read), "bindings" (an object of
    // reads) and "everyBinding" (a boolean), or an array of up to three items taken as those three by
    // position.
    static Accepted<Reads> deserialize(const json::Value& v);

    // Widens this read set by `other`.
    void unite(const Reads& other);

    friend bool operator==(const Reads& a, const Reads& b) noexcept {
        return a.input == b.input && a.bindings == b.bindings && a.every_binding == b.every_binding;
    }
};

// The union of read sets given in their accepted form: the empty read set widened by each in turn.
// Refused with the message of the first item that is not in the accepted form.
Accepted<Reads> union_reads(std::span<const json::Value> items);

// ---------------------------------------------------------------------------------------------

inline const Read* ReadMap::find(std::string_view name) const noexcept {
    const std::size_t i = lower_bound(name);
    return i < entries_.size() && entries_[i].first == name ? &entries_[i].second : nullptr;
}

inline Read* ReadMap::find(std::string_view name) noexcept {
    const std::size_t i = lower_bound(name);
    return i < entries_.size() && entries_[i].first == name ? &entries_[i].second : nullptr;
}

inline Read& ReadMap::get(std::string_view name, Read initial) {
    const std::size_t i = lower_bound(name);
    if (i < entries_.size() && entries_[i].first == name) return entries_[i].second;
    return entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(i), Entry(Text(name), std::move(initial)))
        ->second;
}

inline std::size_t ReadMap::lower_bound(std::string_view name) const noexcept {
    std::size_t lo = 0;
    std::size_t hi = entries_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (std::string_view(entries_[mid].first) < name) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

}  // namespace qivra_core::reads
