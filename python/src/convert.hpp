// Conversions between Python objects and JSON values, and core errors as Python exceptions.
#pragma once

#include "compat.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "base/limits.hpp"
#include "base/str.hpp"
#include "error/error.hpp"
#include "json/json.hpp"
#include "ref.hpp"
#include "value/lazy.hpp"
#include "value/scalar.hpp"

namespace qivra_py {
class Originals;
}

namespace qivra_py::convert {

using qivra_core::Text;
using qivra_core::Vec;
namespace json = qivra_core::json;

// The UTF-8 text of a Python string: borrowed from the string object when the interpreter can
// give it, else an owned re-encoding.
class Utf8 {
public:
    static Utf8 borrowed(std::string_view v) noexcept {
        Utf8 u;
        u.borrowed_ = v;
        return u;
    }
    static Utf8 owned(Text t) noexcept {
        Utf8 u;
        u.owned_ = std::move(t);
        u.is_owned_ = true;
        return u;
    }
    std::string_view view() const noexcept { return is_owned_ ? std::string_view(owned_) : borrowed_; }
    // An owned copy (moved out when the text is owned already).
    Text take() && { return is_owned_ ? std::move(owned_) : Text(borrowed_); }

private:
    Utf8() = default;
    std::string_view borrowed_;
    Text owned_;
    bool is_owned_ = false;
};

// Why a Python object cannot be converted: reported as RuntimeError when a container `changed`
// while it was converted, else as ValueError when `value_error`, else as TypeError.
struct Invalid {
    bool value_error;
    Text reason;
    bool changed = false;
};

// What one Python object is, as far as JSON goes.
struct Scalar {
    enum class Kind : std::uint8_t { Null, Bool, Integer, Float, Text, Container };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    double real = 0;  // finite
    std::optional<Utf8> text;
};

// The state of one conversion of Python objects to JSON values: strong references to the
// containers whose members are being converted, outermost first, and the long strs met so far,
// each converted once. Every later reference to a str converted before shares its JSON string (a
// str is immutable), so that a value holding one long str in many places costs its size once; the
// str is held by a strong reference meanwhile, so that no other object takes its address. With a
// call's table (`originals`) the long strs are kept there instead, so that every conversion of the
// call (bindings, host results, Function arguments) converts a str once.
struct Conversion {
    // The strs of at least this many characters (so of at least as many bytes) are long, as for
    // the core (value::Texts).
    static constexpr Py_ssize_t kLong = qivra_core::value::Texts::kMinBytes;

    Vec<Ref> ancestors;
    boost::unordered_flat_map<PyObject*, std::pair<Ref, json::Value>> strs;
    // The call's table of strs, when Python values made by the call may hand them back: the long
    // strs converted are tagged in it (Originals::tagged).
    Originals* originals = nullptr;
};

// The deepest nesting of containers a conversion accepts.
inline constexpr std::size_t kMaxNesting = qivra_core::limits::kMaxNesting;

// The UTF-8 text of a str (or subclass). Lone surrogates become U+FFFD and a surrogate pair the
// character it encodes. Never fails and leaves no exception pending.
Utf8 text(PyObject* str);

// The __name__ of the object's type ("?" when it cannot be had).
Text type_name(PyObject* obj);

// A dict key: its text when it is a str (or subclass), else the failure text.
std::expected<Utf8, Text> key(PyObject* obj);

// The value of an int or float (or subclass; not a bool) as a 64-bit float; nothing for any other
// object or an int beyond the float range. Leaves no exception pending.
std::optional<double> number(PyObject* obj);

// An object of an exact scalar type, read as the core reads it, when reading it runs no code and
// cannot fail: None; a bool; an int within 64 bits (`whole`, and as `scalar` its nearest float);
// a float (null when it is not finite); a str that has UTF-8 (no lone surrogates), its text
// borrowed from the str, unless it is long and not ASCII and the interpreter keeps no UTF-8 in it
// yet (making it could be a long step: the roads of long strs make it under the call's poll).
// Every road that reads Python input reads its scalars through this.
struct Plain {
    qivra_core::value::Scalar scalar;
    bool integer = false;  // an int: `whole` holds it exactly
    std::int64_t whole = 0;
};

// `obj` as a Plain; false (nothing pending) for anything else: containers, subclasses, ints beyond
// 64 bits, strs without UTF-8, long strs that are not ASCII whose UTF-8 is not made yet.
inline bool plain(PyObject* obj, Plain& out) noexcept {
    using qivra_core::value::Scalar;
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) {
        Py_ssize_t n = 0;
        const char* p;
        if (PyUnicode_IS_ASCII(obj)) {
            p = static_cast<const char*>(PyUnicode_DATA(obj));
            n = PyUnicode_GET_LENGTH(obj);
        } else if (PyUnicode_GET_LENGTH(obj) < Conversion::kLong ? !(p = PyUnicode_AsUTF8AndSize(obj, &n))
                                                                 : !compat::kept_utf8(obj, p, n)) {
            PyErr_Clear();
            return false;
        }
        out.scalar = Scalar::text_of(std::string_view(p, static_cast<std::size_t>(n)));
        return true;
    }
    if (type == &PyLong_Type) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow != 0) return false;
        out.scalar = Scalar::number_of(static_cast<double>(v));
        out.integer = true;
        out.whole = v;
        return true;
    }
    if (type == &PyFloat_Type) {
        const double d = PyFloat_AS_DOUBLE(obj);
        out.scalar = std::isfinite(d) ? Scalar::number_of(d) : Scalar::null();
        return true;
    }
    if (type == &PyBool_Type) {
        out.scalar = Scalar::boolean_of(obj == Py_True);
        return true;
    }
    if (obj == Py_None) {
        out.scalar = Scalar::null();
        return true;
    }
    return false;
}

// Classifies one object (exact types first); a failure text is always reported as TypeError.
std::expected<Scalar, Text> scalar(PyObject* obj);

// A conversion made for a running evaluation (the arguments and result of a host call): the
// evaluation's poll, stepped for every member, and the error with which it stopped the conversion.
struct Stop {
    qivra_core::value::Poll* poll = nullptr;
    std::optional<qivra_core::Error> error;

    // Counts the conversion of a text of `bytes` bytes (the next step asks when it uses up the count).
    void weigh(std::size_t bytes) noexcept {
        if (poll) poll->weigh_bytes(bytes);
    }

    // True when the conversion must stop here.
    bool step() {
        if (!poll) return false;
        if (auto e = poll->step()) [[unlikely]] {
            error = std::move(*e);
            return true;
        }
        return false;
    }
};

// Converts one object and everything below it, each long str weighed on `stop` by its size. When
// `stop` stops it, the failure's reason is empty and `stop->error` holds why.
std::expected<json::Value, Invalid> to_json_level(PyObject* obj, Conversion& conversion, Stop* stop = nullptr);

// Converts one object and everything below it into the core's value, as the core converts the JSON
// value that to_json_level makes (numbers as their nearest float, short keys interned once per
// conversion), its long strs read where they lie and tagged in `conversion.originals` when given
// (Originals::long_string), each weighed on `stop`. Fails as to_json_level does.
std::expected<qivra_core::value::Value, Invalid> to_value_level(PyObject* obj, Conversion& conversion,
                                                                Stop* stop = nullptr);

// Converts a Python object to a JSON value, its long strs tagged in `originals` when given. On
// failure raises TypeError or ValueError with the message `description` + " cannot be converted to
// JSON: " + the reason, and returns nothing.
std::optional<json::Value> to_json(PyObject* obj, std::string_view description, Originals* originals = nullptr);

// The same as a part of an evaluation's call, under its time limit (`stop`) and sharing the strs
// converted with the call's other values (`conversion`): when `stop` stops it, the QivraError of
// the limit is raised (with positions in characters of `source`).
std::optional<json::Value> to_json(PyObject* obj, std::string_view description, Conversion& conversion, Stop& stop,
                                   std::string_view source);

// Raises the TypeError or ValueError for an object that cannot be converted to JSON, with the
// message `description` + " cannot be converted to JSON: " + the reason.
void raise_invalid(std::string_view description, const Invalid& why);

// Makes Python objects of JSON values. A string or key tagged in `originals` is the str the tag
// names (when it still stands for it); a string or key whose text is shared (json::Value's
// string_identity, json::Key's identity) and of `share_from` bytes or more is made once, so that
// a text held in many places of the values, in the same converter, is one str. Texts are weighed
// on `stop` as they are made, and its poll stepped for every item and entry. The values converted
// must live as long as the converter: a shared text is known by its address.
class ToPy {
public:
    explicit ToPy(Stop* stop = nullptr, const Originals* originals = nullptr,
                  std::size_t share_from = qivra_core::value::Texts::kMinBytes) noexcept
        : stop_(stop), originals_(originals), share_from_(share_from) {}
    ToPy(const ToPy&) = delete;
    ToPy& operator=(const ToPy&) = delete;

    // A new Python object for `value`, or nullptr with an exception pending (or, when `stop`
    // stopped it, with `stop->error` set and no exception).
    PyObject* make(const json::Value& value);

private:
    // The str of a string or key: see the class.
    Ref str(const void* identity, std::uint32_t tag, std::string_view text);

    Stop* stop_;
    const Originals* originals_;
    std::size_t share_from_;
    boost::unordered_flat_map<const void*, Ref> strs_;
};

// A new Python object for a JSON value, as a ToPy of its own makes it.
PyObject* to_py(const json::Value& value, Stop* stop = nullptr, const Originals* originals = nullptr);

// Character offsets in `text`: of a position counted in UTF-16 code units, and of a byte offset.
std::size_t chars_of_utf16(std::string_view text, std::uint64_t position) noexcept;
std::size_t chars_of_bytes(std::string_view text, std::uint64_t offset) noexcept;

// A QivraError instance (new reference) for a core error, positions counted in characters of
// `source`; nullptr with that failure pending when converting its value or setting an attribute
// fails. An error's value is converted under `stop` (the call's time limit, when it has one): when
// the limit passes while a long value is converted, `stop->error` holds the limit's error and the
// instance is the QivraError for it. Its strings tagged in `originals` are handed back as to_py
// hands them back.
PyObject* error(const qivra_core::Error& error, std::string_view source, Stop* stop = nullptr,
                const Originals* originals = nullptr);

// Raises the QivraError for a core error (see `error`), its value converted under `poll`.
void raise_error(const qivra_core::Error& error, std::string_view source, qivra_core::value::Poll* poll = nullptr);

}  // namespace qivra_py::convert
