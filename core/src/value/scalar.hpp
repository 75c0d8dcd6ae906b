// Values without parts as comparisons, sorts and equality see them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "value/value.hpp"

namespace qivra_core::value {

// A value reduced to its kind and, for a boolean, a number or a string, its content. The text is
// borrowed from wherever the value lives. Arrays, objects and functions keep only their kind.
struct Scalar {
    Kind kind = Kind::Undefined;
    bool boolean = false;
    std::uint32_t host_tag = 0;  // a string's (Value::host_tag), kept for the value made again of it
    double number = 0;
    std::string_view text;

    static Scalar of(const Value& v) noexcept {
        Scalar s;
        s.kind = v.kind();
        switch (s.kind) {
            case Kind::Bool: s.boolean = v.as_bool(); break;
            case Kind::Number: s.number = v.as_number(); break;
            case Kind::String:
                s.text = v.as_string();
                s.host_tag = v.host_tag();
                break;
            default: break;
        }
        return s;
    }
    static Scalar null() noexcept {
        Scalar s;
        s.kind = Kind::Null;
        return s;
    }
    static Scalar boolean_of(bool b) noexcept {
        Scalar s;
        s.kind = Kind::Bool;
        s.boolean = b;
        return s;
    }
    static Scalar number_of(double x) noexcept {
        Scalar s;
        s.kind = Kind::Number;
        s.number = x;
        return s;
    }
    static Scalar text_of(std::string_view t) noexcept {
        Scalar s;
        s.kind = Kind::String;
        s.text = t;
        return s;
    }

    // Whether the value has no parts (not an array, object or function).
    bool plain() const noexcept { return kind < Kind::Array; }
};

// Equality of two values without parts: the same kind and the same content. NaN equals nothing,
// 0 equals -0, texts compare by their bytes, and undefined equals undefined.
inline bool same_scalar(const Scalar& a, const Scalar& b) noexcept {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Kind::Bool: return a.boolean == b.boolean;
        case Kind::Number: return a.number == b.number;
        case Kind::String: return a.text == b.text;
        default: return true;
    }
}

// The bytes that comparing two texts reads at most, the cost that a caller weighs on its poll:
// telling whether they are equal reads them only when their lengths agree (then up to their
// length); ordering them reads up to the shorter length.
inline std::size_t equality_bytes(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() ? a.size() : 0;
}
inline std::size_t order_bytes(std::string_view a, std::string_view b) noexcept { return std::min(a.size(), b.size()); }

// The bytes that same_scalar reads: none unless both are strings.
inline std::size_t same_scalar_bytes(const Scalar& a, const Scalar& b) noexcept {
    return a.kind == Kind::String && b.kind == Kind::String ? equality_bytes(a.text, b.text) : 0;
}

}  // namespace qivra_core::value
