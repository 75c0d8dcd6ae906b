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
#include "originals.hpp"
#include "str_utf8.hpp"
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

// The same, `stop`'s poll having given `e`.
std::unexpected<Invalid> stopped(Stop* stop, qivra_core::Error e) {
    if (stop) stop->error = std::move(e);
    return stopped();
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
    Originals* originals = conversion.originals;
    if (originals) {
        if (const json::Value* known = originals->converted(str)) return *known;
    } else if (auto it = conversion.strs.find(str); it != conversion.strs.end()) {
        return it->second.second;
    }
    bool surrogates = false;
    qivra_core::Result<Text> made = str_utf8::long_text(str, stop ? stop->poll : nullptr, surrogates);
    if (!made) return stopped(stop, std::move(made.error()));
    json::Value value(std::move(*made));
    if (originals) return originals->tagged(str, std::move(value), surrogates, stop ? stop->poll : nullptr);
    conversion.strs.emplace(str, std::pair<Ref, json::Value>(Ref::borrow(str), value));
    return value;
}

// Why a dict's key is refused, unless it is a str.
std::optional<Invalid> not_a_key(PyObject* key) {
    if (PyUnicode_Check(key)) return std::nullopt;
    Text reason("keys must be str, not ");
    reason += type_name(key);
    return Invalid{false, std::move(reason)};
}

// An empty container with room for `size` members.
template <class C>
C reserved(std::size_t size) {
    C c;
    c.reserve(size);
    return c;
}

// What a conversion makes of Python objects: JSON values.
struct JsonTarget {
    using Out = json::Value;
    using Key = json::Key;
    using Object = json::Object;
    using Array = json::Array;

    Conversion& conversion;
    Stop* stop;

    Out null() const noexcept { return json::Value(); }
    Out boolean(bool b) const noexcept { return json::Value(b); }
    Out integer(std::int64_t i) const noexcept { return json::Value(static_cast<long long>(i)); }
    Out real(double d) const noexcept { return json::Value::number(d); }
    Out text(Utf8&& t) const { return json::Value(std::move(t).take()); }
    std::expected<Out, Invalid> str(PyObject* obj) { return string(obj, conversion, stop); }
    // A long key is converted once per conversion, as a string is, and shares its text with every
    // other use of it.
    std::expected<Key, Invalid> key(PyObject* obj) {
        if (auto refused = not_a_key(obj)) return std::unexpected(std::move(*refused));
        if (PyUnicode_GET_LENGTH(obj) < Conversion::kLong) return json::Key(short_text(obj).view());
        auto shared = string(obj, conversion, stop);
        if (!shared) return std::unexpected(std::move(shared.error()));
        return json::Key::of(*shared);
    }
    Object object(std::size_t size) const { return reserved<Object>(size); }
    void insert(Object& o, Key&& k, Out&& v) const { o.insert(std::move(k), std::move(v)); }
    Out end_object(Object&& o) const { return json::Value(std::move(o)); }
    Array array(std::size_t size) const { return reserved<Array>(size); }
    Out end_array(Array&& a) const { return json::Value(std::move(a)); }
};

// What a conversion makes of Python objects: the core's values, as the core makes them of the JSON
// values of JsonTarget (numbers as their nearest float, short keys interned once per conversion),
// but for the long strs, read where they lie as the call's table reads them (tagged there) rather
// than copied twice.
struct ValueTarget {
    using Out = qivra_core::value::Value;
    using Key = qivra_core::Str;
    using Object = qivra_core::value::Entries;
    using Array = qivra_core::value::Items;

    Originals* originals;
    Stop* stop;
    qivra_core::value::Keys keys;

    Out null() const noexcept { return Out::null(); }
    Out boolean(bool b) const noexcept { return Out::boolean(b); }
    Out integer(std::int64_t i) const noexcept { return Out::number(static_cast<double>(i)); }
    Out real(double d) const noexcept { return Out::number(d); }
    Out text(Utf8&& t) const { return Out::string(t.view()); }
    std::expected<Out, Invalid> str(PyObject* obj) {
        if (PyUnicode_GET_LENGTH(obj) < Conversion::kLong) return Out::string(short_text(obj).view());
        auto made = long_string(obj, false);
        if (!made) return std::unexpected(std::move(made.error()));
        return Out::string(std::move(*made));
    }
    std::expected<Key, Invalid> key(PyObject* obj) {
        if (auto refused = not_a_key(obj)) return std::unexpected(std::move(*refused));
        if (PyUnicode_GET_LENGTH(obj) < Conversion::kLong) return keys.get(short_text(obj).view());
        return long_string(obj, true);
    }
    Object object(std::size_t size) const { return reserved<Object>(size); }
    void insert(Object& o, Key&& k, Out&& v) const { o.insert(std::move(k), std::move(v)); }
    Out end_object(Object&& o) const { return Out::object(std::move(o)); }
    Array array(std::size_t size) const { return reserved<Array>(size); }
    Out end_array(Array&& a) const { return Out::array_with_flags(std::move(a), 0); }

private:
    // The string of a long str (hashed: a key), under the poll.
    std::expected<qivra_core::Str, Invalid> long_string(PyObject* obj, bool hashed) {
        qivra_core::value::Poll* poll = stop ? stop->poll : nullptr;
        if (originals) {
            auto made = originals->long_string(obj, poll, hashed, true);
            if (!made) return stopped(stop, std::move(made.error()));
            return std::move(*made);
        }
        bool surrogates = false;
        auto made = str_utf8::long_str(obj, poll, surrogates);
        if (!made) return stopped(stop, std::move(made.error()));
        if (hashed) {
            auto hash = qivra_core::value::hash_text_polled(made->view(), poll);
            if (!hash) return stopped(stop, std::move(hash.error()));
            made->raw()->hash = *hash;
        }
        return std::move(*made);
    }
};

// One object and everything below it, converted into what `Target` makes. Containers are held by
// strong references while their members are converted (`conversion.ancestors`, which refuses a
// container met again inside itself), nested at most kMaxNesting deep.
template <class Target>
class Walk {
public:
    using Out = typename Target::Out;

    Walk(Target& target, Conversion& conversion, Stop* stop) noexcept
        : target_(target), conversion_(conversion), stop_(stop) {}

    std::expected<Out, Invalid> level(PyObject* obj) {
        if (PyUnicode_Check(obj)) return target_.str(obj);
        auto s = scalar(obj);
        if (!s) return std::unexpected(Invalid{false, std::move(s.error())});
        switch (s->kind) {
            case Scalar::Kind::Null: return target_.null();
            case Scalar::Kind::Bool: return target_.boolean(s->boolean);
            case Scalar::Kind::Integer: return target_.integer(s->integer);
            case Scalar::Kind::Float: return target_.real(s->real);
            case Scalar::Kind::Text: return target_.text(std::move(*s->text));
            case Scalar::Kind::Container: break;
        }
        Vec<Ref>& ancestors = conversion_.ancestors;
        for (const Ref& a : ancestors)
            if (a.get() == obj) return std::unexpected(Invalid{true, Text("Circular reference detected")});
        if (ancestors.size() >= kMaxNesting) {
            char reason[64];
            std::snprintf(reason, sizeof reason, "it is nested more than %zu levels deep", kMaxNesting);
            return std::unexpected(Invalid{true, Text(reason)});
        }
        ancestors.push_back(Ref::borrow(obj));
        auto result = qivra_core::stack::grow([&]() -> std::expected<Out, Invalid> {
            return PyDict_Check(obj) ? dict_members(obj) : sequence_members(obj);
        });
        ancestors.pop_back();
        return result;
    }

private:
    // The members of a dict (or subclass), converted as they are met. Each entry is taken inside
    // the dict's critical section and held by strong references while it is converted, since
    // converting may run Python code that changes the dict: a change of its size fails the
    // conversion, as it fails Python's own iteration.
    std::expected<Out, Invalid> dict_members(PyObject* dict) {
        const Py_ssize_t size = PyDict_GET_SIZE(dict);
        typename Target::Object object = target_.object(static_cast<std::size_t>(size));
        Py_ssize_t pos = 0, seen = 0;
        for (;;) {
            Ref key, item;
            if (!next_entry(dict, pos, key, item)) break;
            if (++seen > size) return changed(kDictKeysChanged);
            if (stop_ && stop_->step()) return stopped();
            auto k = target_.key(key.get());
            if (!k) return std::unexpected(std::move(k.error()));
            auto v = level(item.get());
            if (!v) return std::unexpected(std::move(v.error()));
            if (PyDict_GET_SIZE(dict) != size) return changed(kDictChangedSize);
            target_.insert(object, std::move(*k), std::move(*v));
        }
        if (seen != size) return changed(kDictKeysChanged);
        return target_.end_object(std::move(object));
    }

    // The items of a list (or subclass) or tuple, converted as they are met. A list's item is read
    // by its index when its turn comes, held by a strong reference while it is converted, up to
    // the list's length at that time, as Python's own iteration reads it.
    std::expected<Out, Invalid> sequence_members(PyObject* seq) {
        const bool list = PyList_Check(seq);
        typename Target::Array array =
            target_.array(static_cast<std::size_t>(list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq)));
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
            if (stop_ && stop_->step()) return stopped();
            auto v = level(item.get());
            if (!v) return std::unexpected(std::move(v.error()));
            array.push_back(std::move(*v));
        }
        return target_.end_array(std::move(array));
    }

    Target& target_;
    Conversion& conversion_;
    Stop* stop_;
};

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
    JsonTarget target{conversion, stop};
    return Walk<JsonTarget>(target, conversion, stop).level(obj);
}

std::expected<qivra_core::value::Value, Invalid> to_value_level(PyObject* obj, Conversion& conversion, Stop* stop) {
    ValueTarget target{conversion.originals, stop, {}};
    return Walk<ValueTarget>(target, conversion, stop).level(obj);
}

std::optional<json::Value> to_json(PyObject* obj, std::string_view description, Originals* originals) {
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

PyObject* to_py(const json::Value& value, Stop* stop, const Originals* originals) {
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

PyObject* error(const qivra_core::Error& e, std::string_view source, Stop* stop, const Originals* originals) {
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
