// Python objects to JSON values and back, and core errors as QivraError instances.
#include "convert.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

#include "base/stack.hpp"
#include "base/utf.hpp"
#include "module.hpp"
#include "output.hpp"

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

// The direct members of a dict, list or tuple (subclasses included), each held by a strong
// reference: items in order, or keys and values alternating. Taken inside the container's critical
// section, where no Python code runs, so the snapshot is consistent whatever happens later.
struct Members {
    bool pairs = false;
    Vec<Ref> refs;
};

Members snapshot(PyObject* obj) {
    Members m;
    compat::CriticalSection section(obj);
    if (PyDict_Check(obj)) {
        m.pairs = true;
        m.refs.reserve(2 * static_cast<std::size_t>(PyDict_GET_SIZE(obj)));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(obj, &pos, &k, &v)) {
            m.refs.push_back(Ref::borrow(k));
            m.refs.push_back(Ref::borrow(v));
        }
    } else if (PyList_Check(obj)) {
        const Py_ssize_t n = PyList_GET_SIZE(obj);
        m.refs.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(obj); ++i) {
            Ref item = Ref::steal(compat::list_get_item_ref(obj, i));
            if (!item) {
                PyErr_Clear();
                break;
            }
            m.refs.push_back(std::move(item));
        }
    } else {
        const Py_ssize_t n = PyTuple_GET_SIZE(obj);
        m.refs.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) m.refs.push_back(Ref::borrow(PyTuple_GET_ITEM(obj, i)));
    }
    return m;
}

std::expected<json::Value, Invalid> convert_members(const Members& m, Conversion& conversion, Stop* stop) {
    if (m.pairs) {
        json::Object object;
        object.reserve(m.refs.size() / 2);
        for (std::size_t i = 0; i + 1 < m.refs.size(); i += 2) {
            if (stop && stop->step()) return std::unexpected(Invalid{false, Text()});
            auto k = key(m.refs[i].get());
            if (!k) return std::unexpected(Invalid{false, std::move(k.error())});
            auto v = to_json_level(m.refs[i + 1].get(), conversion, stop);
            if (!v) return std::unexpected(std::move(v.error()));
            object.insert(std::move(*k).take(), std::move(*v));
        }
        return json::Value(std::move(object));
    }
    json::Array array;
    array.reserve(m.refs.size());
    for (const Ref& item : m.refs) {
        if (stop && stop->step()) return std::unexpected(Invalid{false, Text()});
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
    if (PyUnicode_Check(obj) && PyUnicode_GET_LENGTH(obj) >= Conversion::kLong) {
        if (auto it = conversion.strs.find(obj); it != conversion.strs.end()) return it->second.second;
        json::Value made(text(obj).take());
        if (conversion.originals) made = conversion.originals->tagged(obj, std::move(made));
        if (stop) stop->weigh(made.as_string().size());
        conversion.strs.emplace(obj, std::pair<Ref, json::Value>(Ref::borrow(obj), made));
        return made;
    }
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
    Members members = snapshot(obj);
    ancestors.push_back(Ref::borrow(obj));
    auto result = qivra_core::stack::grow(
        [&]() -> std::expected<json::Value, Invalid> { return convert_members(members, conversion, stop); });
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
    if (m) PyErr_SetObject(why.value_error ? PyExc_ValueError : PyExc_TypeError, m.get());
}

namespace {

// Makes the Python objects of one JSON value (see to_py).
class Back {
public:
    Back(Stop* stop, const output::Originals* originals) noexcept : stop_(stop), originals_(originals) {}

    PyObject* make(const json::Value& value) {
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
            case json::Kind::String: return string(value);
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
                        Ref key = Ref::steal(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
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

private:
    // The str the string's tag names, else a new one; a long string is made (or found) once, by
    // its text's identity, which the value holds meanwhile.
    PyObject* string(const json::Value& value) {
        const std::string_view s = value.as_string();
        const bool long_text = s.size() >= qivra_core::value::Texts::kMinBytes;
        if (long_text)
            if (auto it = long_strings_.find(value.string_identity()); it != long_strings_.end())
                return Py_NewRef(it->second.get());
        PyObject* made = nullptr;
        if (originals_ && value.host_tag() != 0)
            if (PyObject* same = originals_->find(value.host_tag(), s)) made = Py_NewRef(same);
        if (!made) {
            if (stop_) stop_->weigh(s.size());
            made = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
            if (!made) return nullptr;
        }
        if (long_text) long_strings_.emplace(value.string_identity(), Ref::borrow(made));
        return made;
    }

    Stop* stop_;
    const output::Originals* originals_;
    boost::unordered_flat_map<const void*, Ref> long_strings_;
};

}  // namespace

PyObject* to_py(const json::Value& value, Stop* stop, const output::Originals* originals) {
    return Back(stop, originals).make(value);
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
    // An allocation of the core that failed: the interpreter's own out-of-memory error.
    if (e.code() == qivra_core::Error::kOutOfMemory && !e.detail("hostException"))
        return PyObject_CallNoArgs(PyExc_MemoryError);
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
