// The run-time value of an evaluation.
//
// A Value is 16 bytes: a kind and a payload (a boolean, a double, or a pointer to a counted heap
// payload). Texts, arrays, objects and functions are shared by non-atomic counts, so copying a
// value never copies its payload; payloads belong to one evaluation on one thread, except immortal
// ones (literals of a compiled tree), which are never counted. Every heap payload starts with its
// count, so retaining a value is one test and one increment whatever its kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "base/ordered_map.hpp"
#include "base/refcount.hpp"
#include "base/str.hpp"
#include "error/error.hpp"
#include "json/json.hpp"
#include "value/gc.hpp"
#include "value/poll.hpp"

namespace qivra_core::value {

// In this order; the signature letter of a kind is "mlbnsaof"[kind].
enum class Kind : std::uint8_t { Undefined, Null, Bool, Number, String, Array, Object, Function };

inline constexpr char kSignatureSymbols[] = "mlbnsaof";

struct ArrayData;
struct ObjectData;
struct FunctionData;
struct LazyItems;
struct Pending;
struct Shared;
struct JsonRef;
class Keys;
class Texts;
class Value;

using Items = Vec<Value>;
using Entries = OrderedMap<Str, Value>;

// Flags of arrays.
namespace flags {
inline constexpr std::uint8_t kSequence = 1;       // produced by evaluation, not constructed
inline constexpr std::uint8_t kKeepSingleton = 2;  // a sequence that stays an array with one item
inline constexpr std::uint8_t kOuterWrapper = 4;   // the one-item sequence around an input array
inline constexpr std::uint8_t kConstructed = 8;    // made by an array constructor
inline constexpr std::uint8_t kTupleStream = 16;   // a sequence of tuples (always with kSequence)
}  // namespace flags

class Value {
public:
    Value() noexcept : kind_(Kind::Undefined), p_(nullptr) {}
    static Value undefined() noexcept { return Value(); }
    static Value null() noexcept { return Value(Kind::Null); }
    static Value boolean(bool b) noexcept {
        Value v(Kind::Bool);
        v.b_ = b;
        return v;
    }
    static Value number(double n) noexcept {
        Value v(Kind::Number);
        v.n_ = n;
        return v;
    }
    // A String holding a new shared copy of `text`.
    static Value string(std::string_view text);
    static Value string(Str s) noexcept {
        Value v(Kind::String);
        v.s_ = s.leak();
        return v;
    }
    // An Array with the items, no lazy part and flags 5 (sequence, outer wrapper).
    static Value array(Items items);
    // An Array with the items and flags 1 (sequence).
    static Value sequence(Items items);
    // An Array with the items and the given flags.
    static Value array_with_flags(Items items, std::uint8_t flags);
    // A complete Object holding the entries.
    static Value object(Entries entries = {});
    // A Function value taking over the creator's count of `f`.
    static Value function(FunctionData* f) noexcept {
        Value v(Kind::Function);
        v.f_ = f;
        return v;
    }
    // The value of a JSON value of an input: scalars directly, empty containers as plain empty
    // ones, non-empty containers as lazy values read one level at a time (see lazy.hpp).
    static Value lazy(const JsonRef& json, const Rc<Shared>& shared);
    // An array / object standing for an unread JSON level.
    static Value lazy_array(Pending pending);
    static Value lazy_object(Pending pending);

    // Values adopting a payload count.
    static Value adopt_array(ArrayData* a) noexcept {
        Value v(Kind::Array);
        v.a_ = a;
        return v;
    }
    static Value adopt_object(ObjectData* o) noexcept {
        Value v(Kind::Object);
        v.o_ = o;
        return v;
    }

    Value(const Value& o) noexcept : kind_(o.kind_), p_(o.p_) {
        if (kind_ >= Kind::String) retain(refs());
    }
    Value(Value&& o) noexcept : kind_(o.kind_), p_(o.p_) { o.kind_ = Kind::Undefined; }
    Value& operator=(const Value& o) noexcept {
        Value tmp(o);
        swap(tmp);
        return *this;
    }
    Value& operator=(Value&& o) noexcept {
        Value tmp(std::move(o));
        swap(tmp);
        return *this;
    }
    ~Value() {
        if (kind_ >= Kind::String) drop();
    }
    // Lets go of the value without noting it as a possible root of a cycle (gc.hpp): for a value
    // that a frame whose scope runs binds as well, whose end notes or frees what it binds.
    void release_bound() noexcept {
        if (kind_ >= Kind::String) {
            std::uint32_t& r = refs();
            if (r != kImmortal && --r == 0) free_payload();
        }
        kind_ = Kind::Undefined;
    }
    void swap(Value& o) noexcept {
        std::swap(kind_, o.kind_);
        std::swap(p_, o.p_);
    }

    // A mark that the host sets on a string it read from its input, to find its own object again
    // should the string come back unchanged in the result (0: none; always 0 for other kinds). It
    // is kept in the string's payload: copies of the value, and values sharing that payload, keep
    // it; strings computed during the evaluation do not have it. A string read from JSON takes the
    // mark of its JSON string (json::Value::host_tag), and a string written as JSON gives it back.
    std::uint32_t host_tag() const noexcept { return kind_ == Kind::String ? s_->host_tag() : 0; }
    // Sets the mark on a string whose payload only this value holds (as made by `string`); the
    // shared empty string is never marked.
    Value&& with_host_tag(std::uint32_t tag) && noexcept {
        if (kind_ == Kind::String && s_->refs == 1) s_->set_host_tag(tag);
        return std::move(*this);
    }

    Kind kind() const noexcept { return kind_; }
    bool is_undefined() const noexcept { return kind_ == Kind::Undefined; }
    bool is_null() const noexcept { return kind_ == Kind::Null; }
    bool is_bool() const noexcept { return kind_ == Kind::Bool; }
    bool is_number() const noexcept { return kind_ == Kind::Number; }
    bool is_string() const noexcept { return kind_ == Kind::String; }
    bool is_array() const noexcept { return kind_ == Kind::Array; }
    bool is_object() const noexcept { return kind_ == Kind::Object; }
    bool is_function() const noexcept { return kind_ == Kind::Function; }
    char signature_symbol() const noexcept { return kSignatureSymbols[static_cast<int>(kind_)]; }

    bool as_bool() const noexcept { return b_; }
    double as_number() const noexcept { return n_; }
    std::string_view as_string() const noexcept { return s_->view(); }
    Str string_handle() const noexcept { return Str::share(s_); }
    StrData* string_data() const noexcept { return s_; }
    ArrayData& as_array() const noexcept { return *a_; }
    ObjectData& as_object() const noexcept { return *o_; }
    FunctionData& as_function() const noexcept { return *f_; }
    // The payload's address (identity of arrays, objects and functions).
    const void* payload() const noexcept { return p_; }

    // A finite number gives true, NaN false, an infinity the error D1001; other kinds false.
    Result<bool> is_numeric() const;

    // Deep equality (equality.cpp): NaN equals nothing, 0 equals -0, texts by bytes, functions by
    // identity, arrays item by item, objects by key regardless of order. Containers deeper than
    // 999 levels fail with U1001. `poll`, when given, is asked every few thousand comparisons and
    // its error ends the comparison (time limits and cancellation).
    Result<bool> deep_eq_at(const Value& other, std::size_t depth, Poll* poll = nullptr) const;

    // Conversion from JSON values (convert.cpp): numbers become the nearest float, arrays plain
    // (flags 0), objects complete, keys interned so equal keys share one string, a long string
    // that the value holds in many places made once (Texts), and strings keep their host tags.
    static Value from_json(const json::Value& json);
    static Value from_json_with(const json::Value& json, Keys& keys, Texts& texts, std::size_t depth);
    // The same under `poll`, for a value converted during an evaluation (a host function's result,
    // the arguments of a function a host applies): every member is a step and a long string is
    // copied a piece at a time; the poll's error ends the conversion.
    static Result<Value> from_json_polled(const json::Value& json, Keys& keys, Texts& texts, Poll& poll,
                                          std::size_t depth = 0);
    // The JSON value of a null, boolean or number value (the JSON number rule for numbers).
    json::Value to_json_at(std::size_t depth) const;

    // For an array its items (read lazily when needed), each shared; for any other value
    // (undefined included) a one-item list holding it.
    Items items_or_self() const;

private:
    friend struct Teardown;
    explicit Value(Kind k) noexcept : kind_(k), p_(nullptr) {}
    // Every heap payload is a standard-layout struct whose first member is its count.
    std::uint32_t& refs() const noexcept { return *static_cast<std::uint32_t*>(p_); }
    // Lets go of the count of a payload: frees it at zero; above zero, an array, object or
    // function that may close a cycle is a possible root of one (gc.hpp).
    void drop() noexcept {
        std::uint32_t& r = refs();
        if (r == kImmortal) return;
        if (--r == 0) free_payload();
        else if (kind_ >= Kind::Array && (gc::marks(p_) & (gc::kAcyclic | gc::kNoted)) == 0) note_root();
    }
    void note_root() const noexcept;
    [[gnu::cold]] void free_payload() noexcept;

    Kind kind_;
    union {
        void* p_;
        bool b_;
        double n_;
        StrData* s_;
        ArrayData* a_;
        ObjectData* o_;
        FunctionData* f_;
    };
};

static_assert(sizeof(Value) == 16);

struct ArrayData {
    std::uint32_t refs = 1;
    std::uint8_t flags = 0;
    std::uint8_t host = 0;  // a host container (host.hpp): 1 before it is read, 2 after
    std::uint8_t spare = 0;
    std::uint8_t gc = 0;        // the collector's marks (gc.hpp)
    Items stored;               // the items, when the array is not read lazily (or host, once read)
    LazyItems* lazy = nullptr;  // owned; present for an array that stands for an unread JSON level

    // The items: read from the JSON level on first access when lazy, from the host when a host
    // container not read yet, else `stored`.
    Items& items();
    bool has(std::uint8_t f) const noexcept { return (flags & f) != 0; }
};

// How far an object's fields have been read from its pending level or host object. It only grows.
enum class ObjectState : std::uint8_t {
    Unread,    // nothing read yet
    Partial,   // some fields read one at a time and kept
    Complete,  // read in full, or never lazy: the entries are all the fields
};

// An object's fields.
// What a field read looks at (the state, the pending level, the start of the entries) comes first,
// within the payload's first cache line.
struct ObjectData {
    std::uint32_t refs = 1;
    ObjectState state = ObjectState::Complete;
    bool host = false;  // a host container (host.hpp); `state` tells how far it was read
    std::uint8_t spare = 0;
    std::uint8_t gc = 0;         // the collector's marks (gc.hpp)
    Pending* pending = nullptr;  // owned; the unread JSON level this object stands for
    Entries entries;

    // The entries, after reading a pending level in full. Every walker of an object's fields
    // goes through these (or through the single-field read).
    const Entries& borrow();
    Entries& borrow_mut();
};

// Runs `release(payload)`, which frees something whose count reached zero, now, or, when releases
// nest too deep already (a long chain of frames and functions), once the outermost one is done:
// freeing a chain of any length takes no more native stack than a short one.
void release_deep(void* payload, void (*release)(void*) noexcept) noexcept;

// Appends copies of `items` to `out`, stepping `poll` once per item (a chunk at a time); the
// poll's error ends the copy, with `out` extended in part.
Result<void> append_items(Items& out, std::span<const Value> items, Poll& poll);
// The same, moving the items: for a list that nothing else reads any more.
Result<void> move_items(Items& out, Items& items, Poll& poll);

// A new string of `text`, copied a piece at a time under `poll` (see append_polled): what
// Value::string does, for a text that may be long.
Result<Value> copy_string(std::string_view text, Poll& poll);

// The head of every function payload; the kinds and their bodies are defined by the evaluator,
// which embeds this head first in each kind's struct and sets `destroy` to free the whole payload.
struct FunctionData {
    std::uint32_t refs = 1;
    std::uint8_t kind = 0;
    std::uint8_t spare[2] = {0, 0};
    std::uint8_t gc = 0;  // the collector's marks (gc.hpp)
    void (*destroy)(FunctionData*) noexcept = nullptr;
};

static_assert(offsetof(ArrayData, gc) == 7 && offsetof(ObjectData, gc) == 7 && offsetof(FunctionData, gc) == 7);

}  // namespace qivra_core::value
