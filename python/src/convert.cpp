// Python objects to JSON values and back, and core errors as QivraError instances.
#include "convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "base/stack.hpp"
#include "base/utf.hpp"
#include "dict_entries.hpp"
#include "module.hpp"
#include "output.hpp"
#include "value/poll.hpp"

namespace qivra_py::convert {

namespace {

// Decodes UTF-16LE bytes (an odd last byte is dropped); a surrogate that is not part of a pair
// becomes U+FFFD.
Text from_utf16le(const unsigned char* b, std::size_t n) {
    Text out;
    out.reserve(n);
    auto unit = [&](std::size_t i) -> char32_t { return char32_t{b[i]} | (char32_t{b[i + 1]} << 8); };
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        char32_t u = unit(i);
        if (qivra_core::utf::is_high_surrogate(u) && i + 3 < n) {
            char32_t next = unit(i + 2);
            if (qivra_core::utf::is_low_surrogate(next)) {
                qivra_core::utf::append_utf8(out, qivra_core::utf::combine_surrogates(u, next));
                i += 2;
                continue;
            }
        }
        qivra_core::utf::append_utf8(out,
                                     qivra_core::utf::is_surrogate(u) ? qivra_core::utf::kReplacementCharacter : u);
    }
    return out;
}

// The bytes of what `encode` returned: bytes and bytearray directly, anything else as a sequence of
// byte values. Nothing when they cannot be read.
std::optional<Vec<unsigned char>> bytes_of(PyObject* obj) {
    Vec<unsigned char> out;
    if (PyBytes_Check(obj)) {
        auto p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(obj));
        out.assign(p, p + PyBytes_GET_SIZE(obj));
        return out;
    }
    if (PyByteArray_Check(obj)) {
        auto p = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(obj));
        out.assign(p, p + PyByteArray_GET_SIZE(obj));
        return out;
    }
    Ref seq = Ref::steal(PySequence_Fast(obj, "not a sequence"));
    if (!seq) return std::nullopt;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        long v = PyLong_AsLong(PySequence_Fast_GET_ITEM(seq.get(), i));
        if ((v == -1 && PyErr_Occurred()) || v < 0 || v > 255) return std::nullopt;
        out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

// The pending exception as text: its type's qualified name, ": " and its str(). Clears it.
Text exception_text() {
    Ref exc = Ref::steal(compat::take_exception());
    Text out;
    if (!exc) return out;
    if (Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(exc.get())))) {
        out = text(name.get()).take();
    } else {
        PyErr_Clear();
    }
    out += ": ";
    if (Ref s = Ref::steal(PyObject_Str(exc.get()))) {
        out += text(s.get()).view();
    } else {
        PyErr_Clear();
    }
    return out;
}

Scalar float_scalar(double d) {
    Scalar s;
    if (std::isfinite(d)) {
        s.kind = Scalar::Kind::Float;
        s.real = d;
    }
    return s;
}

Scalar integer_scalar(long long v) {
    Scalar s;
    s.kind = Scalar::Kind::Integer;
    s.integer = v;
    return s;
}

Scalar text_scalar(PyObject* obj) {
    Scalar s;
    s.kind = Scalar::Kind::Text;
    s.text.emplace(text(obj));
    return s;
}

Scalar container_scalar() {
    Scalar s;
    s.kind = Scalar::Kind::Container;
    return s;
}

// What Python says of a container changed while it is iterated.
constexpr std::string_view kDictChangedSize = "dictionary changed size during iteration";
constexpr std::string_view kDictKeysChanged = "dictionary keys changed during iteration";

std::unexpected<Invalid> changed(std::string_view text) { return std::unexpected(Invalid{false, Text(text), true}); }

// The failure of a conversion that `stop` stopped: its reason is empty, `stop->error` says why.
std::unexpected<Invalid> stopped() { return std::unexpected(Invalid{false, Text()}); }

// The UTF-8 encoding of the code points of a str's data (`Unit` its kind), as `text` gives it: a
// surrogate pair becomes the character it encodes and a lone surrogate U+FFFD. Made a piece of
// BytePoll::kPiece code points at a time, the poll (when given) stepped by each piece but the
// last: first the exact size is counted, so that the text is allocated once, then it is written.
template <class Unit>
class Encoder {
public:
    Encoder(const Unit* units, std::size_t n) noexcept : units_(units), n_(n) {}

    // The size in bytes, or the poll's error; notes whether the str holds surrogate code points.
    qivra_core::Result<std::size_t> size(qivra_core::value::Poll* poll) {
        std::size_t bytes = 0;
        auto counted = pieces(poll, [&](std::size_t i, std::size_t end) {
            if constexpr (sizeof(Unit) == 1) {
                // Latin-1: one byte, and one more from U+0080 on (a loop the compiler vectorizes).
                std::size_t extra = 0;
                for (std::size_t k = i; k < end; ++k) extra += units_[k] >> 7;
                bytes += end - i + extra;
                return end;
            }
            for (; i < end; ++i) {
                const char32_t c = units_[i];
                if (c < 0x80) bytes += 1;
                else if (c < 0x800) bytes += 2;
                else if (!qivra_core::utf::is_surrogate(c)) bytes += c < 0x10000 ? 3 : 4;
                else if (!pair_at(i)) {
                    bytes += 3;  // U+FFFD
                    surrogates_ = true;
                } else {
                    bytes += 4;
                    surrogates_ = true;
                    ++i;
                }
            }
            return i;
        });
        if (!counted) return std::unexpected(std::move(counted.error()));
        return bytes;
    }

    // Writes the text from `out` on (room made for it, as `size` counted), or gives the poll's
    // error.
    qivra_core::Result<void> write(char* out, qivra_core::value::Poll* poll) const {
        return pieces(poll, [&](std::size_t i, std::size_t end) {
            char* p = out;  // a local, which the stores through it cannot alias
            for (; i < end; ++i) {
                char32_t c = units_[i];
                if (c < 0x80) {
                    *p++ = static_cast<char>(c);
                    continue;
                }
                if constexpr (sizeof(Unit) > 1) {
                    if (qivra_core::utf::is_surrogate(c)) {
                        if (pair_at(i)) {
                            c = qivra_core::utf::combine_surrogates(c, units_[i + 1]);
                            ++i;
                        } else {
                            c = qivra_core::utf::kReplacementCharacter;
                        }
                    }
                }
                if (c < 0x800) {
                    *p++ = static_cast<char>(0xC0 | (c >> 6));
                } else {
                    if (c < 0x10000) {
                        *p++ = static_cast<char>(0xE0 | (c >> 12));
                    } else {
                        *p++ = static_cast<char>(0xF0 | (c >> 18));
                        *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                    }
                    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                }
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
            }
            out = p;
            return i;
        });
    }

private:
    // Whether a high surrogate at `i` starts a pair.
    bool pair_at(std::size_t i) const noexcept {
        return qivra_core::utf::is_high_surrogate(units_[i]) && i + 1 < n_ &&
               qivra_core::utf::is_low_surrogate(units_[i + 1]);
    }

    // Runs `piece(from, to)` (which answers where it ended: a pair may take it one past `to`) over
    // the units a piece at a time.
    template <class Piece>
    qivra_core::Result<void> pieces(qivra_core::value::Poll* poll, Piece&& piece) const {
        constexpr std::size_t kPiece = qivra_core::value::BytePoll::kPiece;
        std::size_t i = 0;
        while (n_ - i > kPiece) {
            i = piece(i, i + kPiece);
            if (poll)
                if (auto stop = poll->steps(kPiece)) [[unlikely]]
                    return std::unexpected(std::move(*stop));
        }
        if (i < n_) piece(i, n_);
        return {};
    }

public:
    // Whether `size` met surrogate code points (whose text is not the str's own).
    bool surrogates() const noexcept { return surrogates_; }

private:
    const Unit* units_;
    std::size_t n_;
    bool surrogates_ = false;
};

// The strs of at most this many characters have their UTF-8 made whole by the interpreter, which
// keeps it in the str: one step of at most 16 MiB of text (some 6 ms here, for the widest
// characters; well within the slack of a time limit on a machine ten times slower). Longer ones
// are encoded a piece at a time, and their text is not kept in the str.
constexpr Py_ssize_t kOneStep = Py_ssize_t{4} << 20;
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

// The UTF-8 text of a long str into `out` (a Text or a StrBuffer, empty), as long_text makes it.
template <class Out>
bool encode_long(PyObject* str, Stop* stop, bool& surrogates, Out& out) {
    qivra_core::value::Poll* poll = stop ? stop->poll : nullptr;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(str) < 0) {
        PyErr_Clear();
        return true;
    }
#endif
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    auto failed = [&](qivra_core::Error e) {
        stop->error = std::move(e);
        return false;
    };
    // Text made already (the str's own, or the interpreter's) is copied a piece of kCopyPiece bytes
    // at a time, the poll asked by the bytes of each: in pieces of 64 KiB the copies took a sixth
    // longer.
    auto copy = [&](std::string_view text) {
        out.reserve(text.size());
        while (text.size() > kCopyPiece) {
            if (poll)
                if (auto e = poll->steps_bytes(kCopyPiece)) return failed(std::move(*e));
            out.append(text.substr(0, kCopyPiece));
            text.remove_prefix(kCopyPiece);
        }
        out.append(text);
        return true;
    };
    if (PyUnicode_IS_ASCII(str)) return copy({static_cast<const char*>(PyUnicode_DATA(str)), n});
    // The text the interpreter keeps, else made and kept by it when that is one short step (it
    // fails, having kept nothing, on surrogate code points, which a str of one byte a character
    // cannot hold): copied a piece at a time. A second evaluation of the same str copies it.
    const char* kept = nullptr;
    Py_ssize_t size = 0;
    if (!compat::kept_utf8(str, kept, size) && static_cast<Py_ssize_t>(n) <= kOneStep) {
        kept = PyUnicode_AsUTF8AndSize(str, &size);
        if (!kept) PyErr_Clear();
        // Making it (or failing to) cost a pass over the str.
        if (stop) stop->weigh(kept ? static_cast<std::size_t>(size) : n * PyUnicode_KIND(str));
    }
    if (kept) return copy({kept, static_cast<std::size_t>(size)});
    auto encode = [&](auto&& encoder) {
        auto size = encoder.size(poll);
        if (!size) return failed(std::move(size.error()));
        surrogates = encoder.surrogates();
        qivra_core::Result<void> written;
        if constexpr (std::is_same_v<Out, Text>) {
            out.resize_and_overwrite(*size, [&](char* data, std::size_t n) {
                written = encoder.write(data, poll);
                return written ? n : std::size_t{0};
            });
        } else {
            out.reserve(*size);
            written = encoder.write(out.extend(*size), poll);
        }
        if (!written) return failed(std::move(written.error()));
        return true;
    };
    const void* data = PyUnicode_DATA(str);
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND: return encode(Encoder<Py_UCS1>(static_cast<const Py_UCS1*>(data), n));
        case PyUnicode_2BYTE_KIND: return encode(Encoder<Py_UCS2>(static_cast<const Py_UCS2*>(data), n));
        default: return encode(Encoder<Py_UCS4>(static_cast<const Py_UCS4*>(data), n));
    }
}

// The text of a short str: an exact str of ASCII read in place, any other through `text`.
inline Utf8 short_text(PyObject* str) {
    if (Py_TYPE(str) == &PyUnicode_Type && PyUnicode_IS_ASCII(str))
        return Utf8::borrowed(
            {static_cast<const char*>(PyUnicode_DATA(str)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(str))});
    return text(str);
}

// A str (or subclass) as a JSON string. A long one is converted once per conversion (once per call
// when the call has a table of strs), a piece at a time under `stop`: every later reference to it
// shares that string. Reading a str runs no code of the user's.
std::expected<json::Value, Invalid> string(PyObject* str, Conversion& conversion, Stop* stop) {
    if (PyUnicode_GET_LENGTH(str) < Conversion::kLong) return json::Value(short_text(str).view());
    output::Originals* originals = conversion.originals;
    if (originals) {
        if (const json::Value* known = originals->converted(str)) return *known;
    } else if (auto it = conversion.strs.find(str); it != conversion.strs.end()) {
        return it->second.second;
    }
    bool surrogates = false;
    std::optional<Text> made = long_text(str, stop, surrogates);
    if (!made) return stopped();
    json::Value value(std::move(*made));
    if (originals) return originals->tagged(str, std::move(value), surrogates, stop ? stop->poll : nullptr);
    conversion.strs.emplace(str, std::pair<Ref, json::Value>(Ref::borrow(str), value));
    return value;
}

// A dict's key as the key of a JSON object: a long str is converted once per conversion, as a
// string is, and shares its text with every other use of it.
std::expected<json::Key, Invalid> object_key(PyObject* key, Conversion& conversion, Stop* stop) {
    if (!PyUnicode_Check(key)) {
        Text reason("keys must be str, not ");
        reason += type_name(key);
        return std::unexpected(Invalid{false, std::move(reason)});
    }
    if (PyUnicode_GET_LENGTH(key) < Conversion::kLong) return json::Key(short_text(key).view());
    auto shared = string(key, conversion, stop);
    if (!shared) return std::unexpected(std::move(shared.error()));
    return json::Key::of(*shared);
}

// The members of a dict (or subclass), converted as they are met. Each entry is taken inside the
// dict's critical section and held by strong references while it is converted, since converting
// may run Python code that changes the dict: a change of its size fails the conversion, as it
// fails Python's own iteration.
std::expected<json::Value, Invalid> dict_members(PyObject* dict, Conversion& conversion, Stop* stop) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    json::Object object;
    object.reserve(static_cast<std::size_t>(size));
    Py_ssize_t pos = 0, seen = 0;
    for (;;) {
        Ref key, item;
        if (!next_entry(dict, pos, key, item)) break;
        if (++seen > size) return changed(kDictKeysChanged);
        if (stop && stop->step()) return stopped();
        auto k = object_key(key.get(), conversion, stop);
        if (!k) return std::unexpected(std::move(k.error()));
        auto v = to_json_level(item.get(), conversion, stop);
        if (!v) return std::unexpected(std::move(v.error()));
        if (PyDict_GET_SIZE(dict) != size) return changed(kDictChangedSize);
        object.insert(std::move(*k), std::move(*v));
    }
    if (seen != size) return changed(kDictKeysChanged);
    return json::Value(std::move(object));
}

// The items of a list (or subclass) or tuple, converted as they are met. A list's item is read by
// its index when its turn comes, held by a strong reference while it is converted, up to the
// list's length at that time, as Python's own iteration reads it.
std::expected<json::Value, Invalid> sequence_members(PyObject* seq, Conversion& conversion, Stop* stop) {
    const bool list = PyList_Check(seq);
    json::Array array;
    array.reserve(static_cast<std::size_t>(list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq)));
    for (Py_ssize_t i = 0;; ++i) {
        Ref item;
        if (list) {
            compat::CriticalSection section(seq);
            if (i >= PyList_GET_SIZE(seq)) break;
            item = Ref::steal(compat::list_get_item_ref(seq, i));
        } else {
            if (i >= PyTuple_GET_SIZE(seq)) break;
            item = Ref::borrow(PyTuple_GET_ITEM(seq, i));
        }
        if (!item) {
            PyErr_Clear();
            break;
        }
        if (stop && stop->step()) return stopped();
        auto v = to_json_level(item.get(), conversion, stop);
        if (!v) return std::unexpected(std::move(v.error()));
        array.push_back(std::move(*v));
    }
    return json::Value(std::move(array));
}

}  // namespace

Utf8 text(PyObject* str) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(str, &n)) return Utf8::borrowed({p, static_cast<std::size_t>(n)});
    // Surrogate code points: UTF-8 cannot hold them, UTF-16 with surrogatepass can.
    PyErr_Clear();
    Ref encoded = Ref::steal(PyObject_CallMethod(str, "encode", "ss", "utf-16-le", "surrogatepass"));
    std::optional<Vec<unsigned char>> bytes;
    if (encoded) bytes = bytes_of(encoded.get());
    if (!bytes) {
        PyErr_Clear();
        return Utf8::owned(Text());
    }
    return Utf8::owned(from_utf16le(bytes->data(), bytes->size()));
}

std::optional<Text> long_text(PyObject* str, Stop* stop, bool& surrogates) {
    Text out;
    if (!encode_long(str, stop, surrogates, out)) return std::nullopt;
    return out;
}

std::optional<qivra_core::Str> long_str(PyObject* str, Stop* stop, bool& surrogates) {
    qivra_core::StrBuffer out;
    if (!encode_long(str, stop, surrogates, out)) return std::nullopt;
    return out.finish();
}

bool same_text(PyObject* str, std::string_view utf8) noexcept {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    const void* data = PyUnicode_DATA(str);
    if (PyUnicode_IS_ASCII(str)) return n == utf8.size() && std::memcmp(data, utf8.data(), n) == 0;
    const char* kept = nullptr;
    Py_ssize_t size = 0;
    if (compat::kept_utf8(str, kept, size))
        return static_cast<std::size_t>(size) == utf8.size() && std::memcmp(kept, utf8.data(), utf8.size()) == 0;
    // UTF-8 takes one to four bytes a character.
    if (utf8.size() < n || utf8.size() / 4 > n) return false;
    auto compare = [&]<class Unit>(const Unit* units) {
        constexpr std::size_t kChunk = 1024;
        char buffer[4 * kChunk];
        std::size_t at = 0;
        for (std::size_t i = 0; i < n; i += kChunk) {
            Encoder<Unit> encoder(units + i, std::min(kChunk, n - i));
            auto size = encoder.size(nullptr);
            if (!size || encoder.surrogates() || *size > utf8.size() - at || !encoder.write(buffer, nullptr) ||
                std::memcmp(buffer, utf8.data() + at, *size) != 0)
                return false;
            at += *size;
        }
        return at == utf8.size();
    };
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND: return compare(static_cast<const Py_UCS1*>(data));
        case PyUnicode_2BYTE_KIND: return compare(static_cast<const Py_UCS2*>(data));
        default: return compare(static_cast<const Py_UCS4*>(data));
    }
}

Text type_name(PyObject* obj) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
    if (!name) {
        PyErr_Clear();
        return Text("?");
    }
    return text(name.get()).take();
}

std::expected<Utf8, Text> key(PyObject* obj) {
    if (PyUnicode_Check(obj)) return text(obj);
    Text reason("keys must be str, not ");
    reason += type_name(obj);
    return std::unexpected(std::move(reason));
}

std::optional<double> number(PyObject* obj) {
    if (PyBool_Check(obj) || !(PyLong_Check(obj) || PyFloat_Check(obj))) return std::nullopt;
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return d;
}

std::expected<Scalar, Text> scalar(PyObject* obj) {
    Plain p;
    if (plain(obj, p)) {
        switch (p.scalar.kind) {
            case qivra_core::value::Kind::Bool: {
                Scalar s;
                s.kind = Scalar::Kind::Bool;
                s.boolean = p.scalar.boolean;
                return s;
            }
            case qivra_core::value::Kind::Number:
                return p.integer ? integer_scalar(p.whole) : float_scalar(p.scalar.number);
            case qivra_core::value::Kind::String: {
                Scalar s;
                s.kind = Scalar::Kind::Text;
                s.text.emplace(Utf8::borrowed(p.scalar.text));
                return s;
            }
            default: return Scalar{};
        }
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) return text_scalar(obj);
    if (type == &PyDict_Type || type == &PyList_Type) return container_scalar();
    if (PyBool_Check(obj)) {
        Scalar s;
        s.kind = Scalar::Kind::Bool;
        s.boolean = obj == Py_True;
        return s;
    }
    if (PyLong_Check(obj)) {
        long long v = PyLong_AsLongLong(obj);
        if (v != -1 || !PyErr_Occurred()) return integer_scalar(v);
        PyErr_Clear();
        double d = PyFloat_AsDouble(obj);
        if (d == -1.0 && PyErr_Occurred()) return std::unexpected(exception_text());
        return float_scalar(d);
    }
    if (PyFloat_Check(obj)) {
        double d = PyFloat_AsDouble(obj);
        if (d == -1.0 && PyErr_Occurred()) return std::unexpected(exception_text());
        return float_scalar(d);
    }
    if (PyUnicode_Check(obj)) return text_scalar(obj);
    if (PyDict_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj)) return container_scalar();
    Text reason("Object of type ");
    reason += type_name(obj);
    reason += " is not JSON serializable";
    return std::unexpected(std::move(reason));
}

std::expected<json::Value, Invalid> to_json_level(PyObject* obj, Conversion& conversion, Stop* stop) {
    if (PyUnicode_Check(obj)) return string(obj, conversion, stop);
    auto s = scalar(obj);
    if (!s) return std::unexpected(Invalid{false, std::move(s.error())});
    switch (s->kind) {
        case Scalar::Kind::Null: return json::Value();
        case Scalar::Kind::Bool: return json::Value(s->boolean);
        case Scalar::Kind::Integer: return json::Value(static_cast<long long>(s->integer));
        case Scalar::Kind::Float: return json::Value::number(s->real);
        case Scalar::Kind::Text: return json::Value(std::move(*s->text).take());
        case Scalar::Kind::Container: break;
    }
    Vec<Ref>& ancestors = conversion.ancestors;
    for (const Ref& a : ancestors)
        if (a.get() == obj) return std::unexpected(Invalid{true, Text("Circular reference detected")});
    if (ancestors.size() >= kMaxNesting) {
        char reason[64];
        std::snprintf(reason, sizeof reason, "it is nested more than %zu levels deep", kMaxNesting);
        return std::unexpected(Invalid{true, Text(reason)});
    }
    ancestors.push_back(Ref::borrow(obj));
    auto result = qivra_core::stack::grow([&]() -> std::expected<json::Value, Invalid> {
        return PyDict_Check(obj) ? dict_members(obj, conversion, stop) : sequence_members(obj, conversion, stop);
    });
    ancestors.pop_back();
    return result;
}

std::optional<json::Value> to_json(PyObject* obj, std::string_view description, output::Originals* originals) {
    Conversion conversion;
    conversion.originals = originals;
    auto result = to_json_level(obj, conversion);
    if (result) return std::move(*result);
    raise_invalid(description, result.error());
    return std::nullopt;
}

std::optional<json::Value> to_json(PyObject* obj, std::string_view description, Conversion& conversion, Stop& stop,
                                   std::string_view source) {
    auto result = to_json_level(obj, conversion, &stop);
    if (result) return std::move(*result);
    if (stop.error) raise_error(*stop.error, source);
    else raise_invalid(description, result.error());
    return std::nullopt;
}

void raise_invalid(std::string_view description, const Invalid& why) {
    Text message(description);
    message += " cannot be converted to JSON: ";
    message += why.reason;
    Ref m = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    PyObject* type = why.changed ? PyExc_RuntimeError : why.value_error ? PyExc_ValueError : PyExc_TypeError;
    if (m) PyErr_SetObject(type, m.get());
}

PyObject* ToPy::make(const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::Null: return Py_NewRef(Py_None);
        case json::Kind::Bool: return PyBool_FromLong(value.as_bool());
        case json::Kind::Unsigned: {
            std::uint64_t u = value.as_unsigned();
            if (u < (std::uint64_t{1} << 63)) return PyLong_FromLongLong(static_cast<long long>(u));
            return PyLong_FromUnsignedLongLong(u);
        }
        case json::Kind::Signed: return PyLong_FromLongLong(value.as_signed());
        case json::Kind::Float: {
            double f = value.as_float();
            if (std::trunc(f) == f && std::fabs(f) < 1e21) return PyLong_FromDouble(f);
            return PyFloat_FromDouble(f);
        }
        case json::Kind::String: return str(value.string_identity(), value.host_tag(), value.as_string()).release();
        case json::Kind::Array:
            return qivra_core::stack::grow([&]() -> PyObject* {
                Ref list = Ref::steal(PyList_New(0));
                if (!list) return nullptr;
                for (const json::Value& item : value.as_array()) {
                    if (stop_ && stop_->step()) return nullptr;
                    Ref py = Ref::steal(make(item));
                    if (!py || PyList_Append(list.get(), py.get()) < 0) return nullptr;
                }
                return list.release();
            });
        case json::Kind::Object:
            return qivra_core::stack::grow([&]() -> PyObject* {
                Ref dict = Ref::steal(PyDict_New());
                if (!dict) return nullptr;
                for (const auto& [k, v] : value.as_object()) {
                    Ref key = str(k.identity(), k.host_tag(), k.view());
                    if (!key) return nullptr;
                    if (stop_ && stop_->step()) return nullptr;
                    Ref py = Ref::steal(make(v));
                    if (!py || PyDict_SetItem(dict.get(), key.get(), py.get()) < 0) return nullptr;
                }
                return dict.release();
            });
    }
    return nullptr;
}

Ref ToPy::str(const void* identity, std::uint32_t tag, std::string_view s) {
    // Shared texts are known by their identity, which the values converted hold meanwhile.
    const bool shared = identity && s.size() >= share_from_;
    if (shared)
        if (auto it = strs_.find(identity); it != strs_.end()) return Ref::borrow(it->second.get());
    Ref made;
    if (originals_ && tag != 0)
        if (PyObject* same = originals_->find(tag, s)) made = Ref::borrow(same);
    if (!made) {
        if (stop_) stop_->weigh(s.size());
        made = Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
        if (!made) return made;
    }
    if (shared) strs_.emplace(identity, Ref::borrow(made.get()));
    return made;
}

PyObject* to_py(const json::Value& value, Stop* stop, const output::Originals* originals) {
    return ToPy(stop, originals).make(value);
}

std::size_t chars_of_utf16(std::string_view text, std::uint64_t position) noexcept {
    return qivra_core::utf::utf16_to_chars(text, position);
}

std::size_t chars_of_bytes(std::string_view text, std::uint64_t offset) noexcept {
    return qivra_core::utf::char_position(text, offset);
}

namespace {

PyObject* new_str(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

Ref optional_size(std::optional<std::size_t> n) { return n ? Ref::steal(PyLong_FromSize_t(*n)) : Ref::borrow(Py_None); }

}  // namespace

PyObject* error(const qivra_core::Error& e, std::string_view source, Stop* stop, const output::Originals* originals) {
    // An allocation of the core that failed: the interpreter's own out-of-memory error, made once
    // the core's heap has given back what it keeps for later.
    if (e.code() == qivra_core::Error::kOutOfMemory && !e.detail("hostException")) {
        qivra_core::give_back_memory();
        return PyObject_CallNoArgs(PyExc_MemoryError);
    }
    PyObject* type = error_type();
    if (!type) return nullptr;
    Text text = e.message();
    Ref message = Ref::steal(new_str(text));
    if (!message) return nullptr;
    Ref exc = Ref::steal(PyObject_CallOneArg(type, message.get()));
    if (!exc) return nullptr;

    Ref value;
    if (const json::Value* v = e.detail("value")) {
        value = Ref::steal(to_py(*v, stop, originals));
        if (!value) {
            if (stop && stop->error) return error(*stop->error, source);
            return nullptr;
        }
    } else {
        value = Ref::borrow(Py_None);
    }
    Ref code = Ref::steal(new_str(e.code()));
    if (!code) return nullptr;
    std::optional<std::size_t> position, start, end;
    if (auto p = e.position()) position = chars_of_utf16(source, *p);
    if (auto span = e.span()) {
        start = chars_of_bytes(source, span->start);
        end = chars_of_bytes(source, span->end);
    }
    Ref pos = optional_size(position), st = optional_size(start), en = optional_size(end);
    if (!pos || !st || !en) return nullptr;
    Ref token;
    if (auto t = e.token()) {
        token = Ref::steal(new_str(*t));
        if (!token) return nullptr;
    } else {
        token = Ref::borrow(Py_None);
    }

    const std::pair<const char*, PyObject*> attributes[] = {
        {"code", code.get()}, {"position", pos.get()}, {"start", st.get()},
        {"end", en.get()},    {"token", token.get()},  {"value", value.get()},
    };
    for (const auto& [name, v] : attributes)
        if (PyObject_SetAttrString(exc.get(), name, v) < 0) return nullptr;
    return exc.release();
}

void raise_error(const qivra_core::Error& e, std::string_view source, qivra_core::value::Poll* poll) {
    Stop stop{poll, std::nullopt};
    if (PyObject* exc = error(e, source, &stop)) compat::raise_exception(exc);
}

}  // namespace qivra_py::convert
