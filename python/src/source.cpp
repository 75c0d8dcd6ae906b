// Lazy reading of Python input: the input's source, its levels, and the writer that turns one
// Python object into a value of the core.
#include "source.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "convert.hpp"

namespace qivra_py::source {

namespace value = qivra_core::value;
using qivra_core::Rc;

namespace {

// A sink never reserves room for more members than this on the strength of a container's size,
// which may change while the container is read.
constexpr Py_ssize_t kMaxReserve = 65536;

constexpr std::string_view kDictChangedSize = "dictionary changed size during iteration";
constexpr std::string_view kDictKeysChanged = "dictionary keys changed during iteration";
constexpr std::string_view kListChangedSize = "list changed size during iteration";

// The pending exception as its type's name, ": " and its str(); clears it.
Text exception_display() {
    Ref exc = Ref::steal(compat::take_exception());
    if (!exc) return Text("SystemError: error return without exception set");
    Text out = convert::type_name(exc.get());
    out += ": ";
    if (Ref s = Ref::steal(PyObject_Str(exc.get()))) {
        out += convert::text(s.get()).view();
    } else {
        PyErr_Clear();
        out += "<exception str() failed>";
    }
    return out;
}

std::unexpected<Text> failure(std::string_view text) { return std::unexpected(Text(text)); }

void reserve(value::Sink& sink, Py_ssize_t n) { sink.reserve(static_cast<std::size_t>(std::min(n, kMaxReserve))); }

// Converts Python objects of one container (or the input itself) and pushes them into a sink. The
// containers it meets are numbered in one new level, made when the first one is met.
class Writer {
public:
    Writer(Context& context, PyObject* current, Level* level) noexcept
        : context_(context), current_(current), level_(level) {}

    std::expected<void, Text> put(PyObject* obj, value::Sink& sink) {
        PyTypeObject* type = Py_TYPE(obj);
        // The common exact types first, by pointer comparison.
        if (type == &PyUnicode_Type) {
            Py_ssize_t n = 0;
            if (const char* p = PyUnicode_AsUTF8AndSize(obj, &n)) {
                sink.push(value::Value::string(std::string_view(p, static_cast<std::size_t>(n))));
                return {};
            }
            PyErr_Clear();
            sink.push(value::Value::string(convert::text(obj).view()));
            return {};
        }
        if (type == &PyLong_Type) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
            if (overflow == 0) {
                sink.push(value::Value::number(static_cast<double>(v)));
                return {};
            }
        } else if (type == &PyFloat_Type) {
            const double d = PyFloat_AS_DOUBLE(obj);
            sink.push(std::isfinite(d) ? value::Value::number(d) : value::Value::null());
            return {};
        } else if (type == &PyDict_Type || type == &PyList_Type) {
            return container(obj, sink);
        }
        auto s = convert::scalar(obj);
        if (!s) return std::unexpected(std::move(s.error()));
        switch (s->kind) {
            case convert::Scalar::Kind::Null: sink.push(value::Value::null()); break;
            case convert::Scalar::Kind::Bool: sink.push(value::Value::boolean(s->boolean)); break;
            case convert::Scalar::Kind::Integer:
                sink.push(value::Value::number(static_cast<double>(s->integer)));
                break;
            case convert::Scalar::Kind::Float: sink.push(value::Value::number(s->real)); break;
            case convert::Scalar::Kind::Text: sink.push(value::Value::string(s->text->view())); break;
            case convert::Scalar::Kind::Container: return container(obj, sink);
        }
        return {};
    }

private:
    std::expected<void, Text> container(PyObject* obj, value::Sink& sink) {
        // A container that is one of its own ancestors: the one being read, its parent (the origin
        // of the level that holds it), and so on up to the input.
        if (current_) {
            if (obj == current_ || (level_ && level_->has_ancestor_origin(obj)))
                return failure("Circular reference detected");
        }
        std::uint32_t member = 0;
        if (!created_) {
            Rc<value::Sources> parent = level_ ? Rc<value::Sources>::share(level_) : Rc<value::Sources>();
            created_ = Rc<value::Sources>::adopt(
                new Level(Rc<Context>::share(&context_), Ref::borrow(obj), Ref::borrow(current_), std::move(parent)));
        } else {
            auto numbered = static_cast<Level*>(created_.get())->add(obj);
            if (!numbered) return failure("too many lists and dicts in one level");
            member = *numbered;
        }
        value::Pending pending{Rc<value::Shared>::share(&sink.owner()), created_, {}};
        sink.push(PyDict_Check(obj) ? value::Value::lazy_object(std::move(pending), member)
                                    : value::Value::lazy_array(std::move(pending), member));
        return {};
    }

    Context& context_;
    PyObject* current_;  // the container whose members are written; none for the input
    Level* level_;       // the level that holds `current_`
    Rc<value::Sources> created_;
};

// Marks the call as failed by a container that changed under the read, and gives the read's failure.
std::unexpected<Text> changed(Context& context, std::string_view text) {
    if (!context.changed) context.changed.emplace(text);
    return failure(text);
}

std::expected<void, Text> read_dict(Context& context, PyObject* dict, Writer& writer, value::Sink& sink) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    reserve(sink, size);
    Py_ssize_t pos = 0, seen = 0;
    for (;;) {
        Ref key, item;
        {
            compat::CriticalSection section(dict);
            PyObject *k = nullptr, *v = nullptr;
            if (!PyDict_Next(dict, &pos, &k, &v)) break;
            key = Ref::borrow(k);
            item = Ref::borrow(v);
        }
        if (++seen > size) return changed(context, kDictKeysChanged);
        if (auto stop = sink.owner().step()) [[unlikely]]
            return std::unexpected(std::move(*stop));
        auto text = convert::key(key.get());
        if (!text) return std::unexpected(std::move(text.error()));
        // Reading a str subclass's text or converting a value may run Python code, which may
        // change the dict: the strong references keep key and value alive meanwhile.
        if (PyDict_GET_SIZE(dict) != size) return changed(context, kDictChangedSize);
        sink.set_key(sink.intern(text->view()));
        auto put = writer.put(item.get(), sink);
        if (!put) return put;
        if (PyDict_GET_SIZE(dict) != size) return changed(context, kDictChangedSize);
    }
    if (seen != size) return changed(context, kDictKeysChanged);
    return {};
}

std::expected<void, Text> read_list(Context& context, PyObject* list, Writer& writer, value::Sink& sink) {
    const Py_ssize_t size = PyList_GET_SIZE(list);
    reserve(sink, size);
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (auto stop = sink.owner().step()) [[unlikely]]
            return std::unexpected(std::move(*stop));
        Ref item;
        {
            compat::CriticalSection section(list);
            if (PyList_GET_SIZE(list) != size) return changed(context, kListChangedSize);
            item = Ref::steal(compat::list_get_item_ref(list, i));
        }
        if (!item) return std::unexpected(exception_display());
        auto put = writer.put(item.get(), sink);
        if (!put) return put;
    }
    if (PyList_GET_SIZE(list) != size) return changed(context, kListChangedSize);
    return {};
}

std::expected<void, Text> read_tuple(PyObject* tuple, Writer& writer, value::Sink& sink) {
    const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
    reserve(sink, size);
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (auto stop = sink.owner().step()) [[unlikely]]
            return std::unexpected(std::move(*stop));
        auto put = writer.put(PyTuple_GET_ITEM(tuple, i), sink);
        if (!put) return put;
    }
    return {};
}

}  // namespace

Rc<Context> Context::make(const KeyMap& keys) {
    auto* c = new (qivra_core::allocate(sizeof(Context))) Context();
    c->keys = &keys;
    return Rc<Context>::adopt(c);
}

void Context::destroy(Context* c) noexcept {
    c->~Context();
    qivra_core::deallocate(c);
}

Level::Level(Rc<Context> context, Ref head, Ref origin, Rc<value::Sources> parent)
    : context_(std::move(context)), head_(std::move(head)), origin_(std::move(origin)), parent_(std::move(parent)) {
    if (const Level* p = this->parent()) {
        depth_ = p->depth_ + 1;
        // Skew-binary jump pointers: following jumps and parents reaches any ancestor in a number
        // of steps logarithmic in the depth.
        const Level* j = p->jump_;
        jump_ = (p->depth_ - j->depth_ == j->depth_ - j->jump_->depth_) ? j->jump_ : p;
    }
    if (depth_ >= kIndexedDepth && origin_) {
        auto [it, inserted] = context_->deep_origins.try_emplace(origin_.get(), this);
        if (!inserted) {
            next_same_origin_ = it->second;
            it->second->prev_same_origin_ = this;
            it->second = this;
        }
    }
}

Level::~Level() {
    if (depth_ >= kIndexedDepth && origin_) {
        if (prev_same_origin_) {
            prev_same_origin_->next_same_origin_ = next_same_origin_;
        } else if (next_same_origin_) {
            context_->deep_origins[origin_.get()] = next_same_origin_;
        } else {
            context_->deep_origins.erase(origin_.get());
        }
        if (next_same_origin_) next_same_origin_->prev_same_origin_ = prev_same_origin_;
    }
    // Releases the chain of ancestors that only this level holds one at a time: each is freed with
    // its own parent already taken, so freeing a chain as deep as the input never recurses.
    Rc<value::Sources> up = std::move(parent_);
    while (up && up->refs == 1) {
        Rc<value::Sources> next = std::move(static_cast<Level*>(up.get())->parent_);
        up = std::move(next);
    }
}

const Level* Level::ancestor_at(std::uint32_t depth) const noexcept {
    const Level* l = this;
    while (l->depth_ > depth) l = l->jump_->depth_ >= depth ? l->jump_ : l->parent();
    return l;
}

bool Level::has_ancestor_origin(PyObject* container) const noexcept {
    // Shallow part of the chain: walked.
    const Level* l = depth_ >= kIndexedDepth ? ancestor_at(kIndexedDepth - 1) : this;
    for (; l; l = l->parent())
        if (l->origin() == container) return true;
    if (depth_ < kIndexedDepth) return false;
    // Deep part: every deep level with that origin, tested for being on this chain.
    auto it = context_->deep_origins.find(container);
    if (it == context_->deep_origins.end()) return false;
    for (const Level* m = it->second; m; m = m->next_same_origin_)
        if (m->depth_ <= depth_ && ancestor_at(m->depth_) == m) return true;
    return false;
}

std::optional<std::uint32_t> Level::add(PyObject* container) {
    // Number 0 is the head; the last number is the largest 32-bit one.
    const bool full = rest_.size() >= std::numeric_limits<std::uint32_t>::max();
    rest_.push_back(Ref::borrow(container));
    if (full) return std::nullopt;
    return static_cast<std::uint32_t>(rest_.size());
}

PyObject* Level::container(std::uint32_t member) const noexcept {
    if (member == 0) return head_.get();
    return member <= rest_.size() ? rest_[member - 1].get() : nullptr;
}

std::expected<void, Text> Level::read(std::uint32_t member, value::Sink& sink) {
    // The level and the container stay alive for the whole read, whatever Python code runs.
    Rc<value::Sources> self = Rc<value::Sources>::share(this);
    Ref container = Ref::borrow(this->container(member));
    if (!container) return failure("no such member in this level");
    PyObject* obj = container.get();
    Writer writer(*context_, obj, this);
    if (PyDict_Check(obj)) return read_dict(*context_, obj, writer, sink);
    if (PyList_Check(obj)) return read_list(*context_, obj, writer, sink);
    if (PyTuple_Check(obj)) return read_tuple(obj, writer, sink);
    Text text("'");
    text += convert::type_name(obj);
    text += "' object cannot be converted to 'list'";
    return std::unexpected(std::move(text));
}

std::expected<bool, Text> Level::read_field(std::uint32_t member, std::string_view key, value::Sink& sink) {
    Rc<value::Sources> self = Rc<value::Sources>::share(this);
    Ref dict = Ref::borrow(container(member));
    if (!dict || !PyDict_Check(dict.get())) return false;
    // The expression's interned str for the name when it has one (met before in this evaluation,
    // or looked up in its key map), else a temporary str.
    PyObject* name = context_->recent.find(key);
    Ref temporary;
    if (!name) {
        auto interned = context_->keys->find(key);
        if (interned != context_->keys->end()) {
            name = interned->second.get();
            context_->recent.remember(key, name);
        } else {
            temporary = Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
            if (!temporary) return std::unexpected(exception_display());
            name = temporary.get();
        }
    }
    PyObject* found = nullptr;
    const int status = compat::dict_get_item_ref(dict.get(), name, &found);
    if (status < 0) return std::unexpected(exception_display());
    if (status == 0) return true;
    Ref item = Ref::steal(found);
    Writer writer(*context_, dict.get(), this);
    auto put = writer.put(item.get(), sink);
    if (!put) return std::unexpected(std::move(put.error()));
    return true;
}

PySource::PySource(PyObject* input, const KeyMap& keys) : input_(input), context_(Context::make(keys)) {}

std::expected<void, Text> PySource::read(value::Sink& sink) {
    Writer writer(*context_, nullptr, nullptr);
    return writer.put(input_, sink);
}

namespace {

bool intern_fields(const qivra_core::reads::Read& read, KeyMap& keys) {
    if (read.is_whole()) return true;
    for (const auto& [name, field] : read.entries()) {
        if (!keys.contains(std::string_view(name))) {
            PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
            if (!s) return false;
            PyUnicode_InternInPlace(&s);
            keys.emplace(name, Ref::steal(s));
        }
        if (!intern_fields(field, keys)) return false;
    }
    return true;
}

}  // namespace

std::optional<KeyMap> intern_keys(const qivra_core::reads::Read& read) {
    KeyMap keys;
    if (!intern_fields(read, keys)) return std::nullopt;
    return keys;
}

}  // namespace qivra_py::source
