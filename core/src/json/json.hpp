// JSON values (the interchange form of host-function arguments and results, error details, read
// sets and audit records) and the JSON text writer.
//
// A number is exactly one of: an unsigned 64-bit integer (every non-negative integer), a signed
// 64-bit integer (only negative ones) or a finite 64-bit float. Objects keep insertion order. The
// text of a string is shared by every copy of the value (it is immutable, and counted atomically,
// as a parsed value may be read by several threads): a converted input that holds one long string
// in many places holds its text once. A string may carry a host's mark with its text (host_tag).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/alloc.hpp"
#include "base/ordered_map.hpp"

namespace qivra_core::json {

class Value;
class Key;
using Array = Vec<Value>;
using Object = OrderedMap<Key, Value>;

namespace detail {

// The text of a string, with the count of the values and keys sharing it and the host's mark.
struct SharedText {
    std::atomic<std::uint32_t> refs;
    std::uint32_t host_tag;
    Text text;
};

SharedText* new_text(std::string_view s);
SharedText* new_text(Text&& s);
inline void retain(SharedText* t) noexcept { t->refs.fetch_add(1, std::memory_order_relaxed); }
void release(SharedText* t) noexcept;

}  // namespace detail

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

class Value {
public:
    Value() noexcept : kind_(Kind::Null), u_(0) {}
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept : kind_(Kind::Bool), b_(b) {}
    Value(int v) noexcept { set_signed(v); }
    Value(long v) noexcept { set_signed(v); }
    Value(long long v) noexcept { set_signed(v); }
    Value(unsigned v) noexcept : kind_(Kind::Unsigned), u_(v) {}
    Value(unsigned long v) noexcept : kind_(Kind::Unsigned), u_(v) {}
    Value(unsigned long long v) noexcept : kind_(Kind::Unsigned), u_(v) {}
    // A float must be finite; use `number` to map NaN and infinities to null.
    Value(double f) noexcept : kind_(Kind::Float), f_(f) {}
    Value(std::string_view s) : kind_(Kind::String), s_(detail::new_text(s)) {}
    Value(const char* s) : Value(std::string_view(s)) {}
    Value(Text s) : kind_(Kind::String), s_(detail::new_text(std::move(s))) {}
    // The string value of a key, sharing the key's text when it is a shared one.
    explicit Value(const Key& key);
    Value(Array a);
    Value(Object o);

    // The JSON number holding `f`, or null when `f` is NaN or infinite.
    static Value number(double f) noexcept;
    // The JSON number of a run-time number: an integer when |f| < 2^53 and f is integral (-0 gives
    // 0), null for NaN and infinities, else the float.
    static Value integral_or_float(double f) noexcept;
    static Value array() { return Value(Array{}); }
    static Value object();  // defined after Key, which an Object holds

    Value(const Value& o);
    Value(Value&& o) noexcept : kind_(o.kind_), u_(o.u_) { o.kind_ = Kind::Null; }
    Value& operator=(const Value& o) {
        if (this != &o) {
            Value tmp(o);
            swap(tmp);
        }
        return *this;
    }
    Value& operator=(Value&& o) noexcept {
        Value tmp(std::move(o));
        swap(tmp);
        return *this;
    }
    ~Value() {
        if (kind_ >= Kind::String) destroy();
    }
    void swap(Value& o) noexcept {
        std::swap(kind_, o.kind_);
        std::swap(u_, o.u_);
    }

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::Null; }
    bool is_bool() const noexcept { return kind_ == Kind::Bool; }
    bool is_number() const noexcept { return kind_ >= Kind::Unsigned && kind_ <= Kind::Float; }
    bool is_string() const noexcept { return kind_ == Kind::String; }
    bool is_array() const noexcept { return kind_ == Kind::Array; }
    bool is_object() const noexcept { return kind_ == Kind::Object; }

    bool as_bool() const noexcept { return b_; }
    std::uint64_t as_unsigned() const noexcept { return u_; }
    std::int64_t as_signed() const noexcept { return i_; }
    double as_float() const noexcept { return f_; }
    // The nearest 64-bit float of any number kind.
    double to_double() const noexcept;
    std::string_view as_string() const noexcept { return s_->text; }
    // The address of a string's text, the same for every copy of the value: who makes something of
    // a long string once can find it again by this.
    const void* string_identity() const noexcept { return s_; }
    // A mark that a host sets on a string it converted from an object of its own, to find that
    // object again should the string come back (0: none; always 0 for other kinds). It is kept with
    // the text, so every copy of the value has it; the run-time value made of the string carries
    // it on (value::Value::host_tag).
    std::uint32_t host_tag() const noexcept { return kind_ == Kind::String ? s_->host_tag : 0; }
    // How many values and keys hold a string's text (this one among them).
    std::uint32_t text_holders() const noexcept { return s_->refs.load(std::memory_order_relaxed); }
    // Sets the mark on a string whose text only this value holds (as a constructor makes it).
    Value&& with_host_tag(std::uint32_t tag) && noexcept {
        if (kind_ == Kind::String && s_->refs.load(std::memory_order_relaxed) == 1) s_->host_tag = tag;
        return std::move(*this);
    }
    const Array& as_array() const noexcept { return *a_; }
    Array& as_array() noexcept { return *a_; }
    const Object& as_object() const noexcept { return *o_; }
    Object& as_object() noexcept { return *o_; }

    // Structural equality: numbers of different kinds are different values (1 and 1.0 differ),
    // objects compare as ordered lists of entries.
    friend bool operator==(const Value& a, const Value& b) noexcept;

private:
    // Non-negative integers are always stored unsigned, so each integer has one representation.
    void set_signed(long long v) noexcept {
        if (v < 0) {
            kind_ = Kind::Signed;
            i_ = v;
        } else {
            kind_ = Kind::Unsigned;
            u_ = static_cast<std::uint64_t>(v);
        }
    }
    friend class Key;
    using SharedText = detail::SharedText;

    void destroy() noexcept;

    Kind kind_;
    union {
        bool b_;
        std::uint64_t u_;
        std::int64_t i_;
        double f_;
        SharedText* s_;
        Array* a_;
        Object* o_;
    };
};

// The key of an object's entry: a short text held in place, or a text shared with string values
// and other keys (counted as theirs is), so that a converted input that holds one long key in many
// objects holds its text once. 16 bytes: a key of up to kInline bytes needs no allocation.
class Key {
public:
    static constexpr std::size_t kInline = 15;

    Key() noexcept { set_short({}); }
    Key(std::string_view s) {
        if (s.size() <= kInline) set_short(s);
        else set_shared(detail::new_text(s));
    }
    Key(const char* s) : Key(std::string_view(s)) {}
    Key(const Text& s) : Key(std::string_view(s)) {}
    Key(Text&& s) {
        if (s.size() <= kInline) set_short(s);
        else set_shared(detail::new_text(std::move(s)));
    }
    // The key of a string value's text, shared with it (a short text is held in place).
    static Key of(const Value& string) {
        const std::string_view s = string.as_string();
        Key k;
        if (s.size() <= kInline) {
            k.set_short(s);
        } else {
            detail::retain(string.s_);
            k.set_shared(string.s_);
        }
        return k;
    }

    // The key of a string value's text, shared with it whatever its length, so that it keeps the
    // string's host tag.
    static Key shared_of(const Value& string) noexcept {
        Key k;
        detail::retain(string.s_);
        k.set_shared(string.s_);
        return k;
    }

    Key(const Key& o) noexcept {
        std::memcpy(bytes_, o.bytes_, sizeof bytes_);
        if (SharedText* t = shared()) detail::retain(t);
    }
    Key(Key&& o) noexcept {
        std::memcpy(bytes_, o.bytes_, sizeof bytes_);
        o.set_short({});
    }
    Key& operator=(const Key& o) noexcept {
        Key tmp(o);
        swap(tmp);
        return *this;
    }
    Key& operator=(Key&& o) noexcept {
        Key tmp(std::move(o));
        swap(tmp);
        return *this;
    }
    ~Key() {
        if (SharedText* t = shared()) detail::release(t);
    }
    void swap(Key& o) noexcept {
        unsigned char tmp[sizeof bytes_];
        std::memcpy(tmp, bytes_, sizeof bytes_);
        std::memcpy(bytes_, o.bytes_, sizeof bytes_);
        std::memcpy(o.bytes_, tmp, sizeof bytes_);
    }

    std::string_view view() const noexcept {
        if (const SharedText* t = shared()) return t->text;
        return {reinterpret_cast<const char*>(bytes_), kInline - bytes_[kInline]};
    }
    operator std::string_view() const noexcept { return view(); }
    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return view().empty(); }
    const char* data() const noexcept { return view().data(); }
    // The address of a shared text, the same as Value::string_identity of the values sharing it;
    // nullptr for a text held in place.
    const void* identity() const noexcept { return shared(); }
    // The host's mark of a shared text (Value::host_tag); 0 for a text held in place.
    std::uint32_t host_tag() const noexcept {
        const SharedText* t = shared();
        return t ? t->host_tag : 0;
    }

    friend bool operator==(const Key& a, const Key& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const Key& a, const char* b) noexcept { return a.view() == std::string_view(b); }

private:
    friend class Value;
    using SharedText = detail::SharedText;
    static constexpr unsigned char kShared = 0x80;

    SharedText* shared() const noexcept {
        if (bytes_[kInline] != kShared) return nullptr;
        SharedText* t;
        std::memcpy(&t, bytes_, sizeof t);
        return t;
    }
    void set_short(std::string_view s) noexcept {
        if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
        bytes_[kInline] = static_cast<unsigned char>(kInline - s.size());
    }
    void set_shared(SharedText* t) noexcept {
        std::memcpy(bytes_, &t, sizeof t);
        bytes_[kInline] = kShared;
    }

    // A text held in place: its bytes, and in the last byte kInline minus its size; a shared text:
    // its address, and kShared in the last byte.
    alignas(8) unsigned char bytes_[kInline + 1];
};

inline Value Value::object() { return Value(Object{}); }

inline Value::Value(const Key& key) : kind_(Kind::String) {
    if (SharedText* t = key.shared()) {
        detail::retain(t);
        s_ = t;
    } else {
        s_ = detail::new_text(key.view());
    }
}

}  // namespace qivra_core::json

namespace qivra_core {

template <>
struct KeyTraits<json::Key> {
    static std::string_view view(const json::Key& k) noexcept { return k.view(); }
    static std::uint64_t hash(const json::Key& k) noexcept { return hash_text(k.view()); }
};

}  // namespace qivra_core

namespace qivra_core::json {

// Appends `s` as a quoted JSON string: the short escapes for \b \t \n \f \r " \, \u00XX for the
// other control characters, and every other character (U+007F and non-ASCII included) as itself.
void write_json_string(Text& out, std::string_view s);
// The same without the quotes: the characters of `s` as they stand inside one. A text cut at any
// byte and written piece by piece gives the same characters.
void write_json_string_chars(Text& out, std::string_view s);

// The layout step of pretty output: a line feed and two spaces per level (nothing when compact).
inline void newline(bool pretty, Text& out, std::size_t depth) {
    if (!pretty) return;
    out.push_back('\n');
    out.append(depth * 2, ' ');
}

// Appends the text of `v`: compact, or indented two spaces per level when `pretty`. Floats take the
// ECMAScript number text. `depth` is the nesting level of `v` (0 for a root). Cannot fail.
void write(Text& out, const Value& v, bool pretty, std::size_t depth = 0);

// The compact text of `v` in the layout of the JSON library that messages and tokens use: floats
// take their shortest digits with at least one fractional digit ("10.0") and exponent form outside
// 1e-5 <= |x| < 1e16 ("1e+16", "1e-6").
void append_compact(Text& out, const Value& v);
Text compact(const Value& v);

// Appends the compact text of `v` as append_compact does, but no more of it than `max` bytes:
// true when the text is longer, and then what was appended is its first bytes, cut at the last
// character boundary within `max`. Only about `max` bytes are ever written, however large `v` is.
bool append_compact_within(Text& out, const Value& v, std::size_t max);

// The piecewise form of append_compact_within, for writers that mix JSON values with values of
// their own: appends the compact text of `v` until `out` is longer than `end` bytes, and says
// whether it stopped there. What it appended past `end` (a few bytes, the tail of a cut string
// among them) is the caller's to cut (see cut_within). With `as_doubles`, each number is written
// as the nearest 64-bit float is (see Value::integral_or_float), as run-time values hold it.
bool append_compact_until(Text& out, const Value& v, std::size_t end, bool as_doubles = false);

// The same for one string, quoted and escaped as append_compact writes it.
bool append_string_until(Text& out, std::string_view s, std::size_t end);

// Cuts what was appended to `out` from byte `start` on to at most `max` bytes, at the last
// character boundary within them, when it is longer: true when it was cut.
bool cut_within(Text& out, std::size_t start, std::size_t max);

}  // namespace qivra_core::json
