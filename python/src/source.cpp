// Lazy reading of Python input: the input's source, the reads of its containers, and the writer
// that turns one Python object into a value of the core.
#include "source.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "convert.hpp"
#include "dict_entries.hpp"
#include "dict_keys.hpp"
#include "surrogate_keys.hpp"

namespace qivra_py::source {

namespace value = qivra_core::value;

namespace {

// A sink never reserves room for more members than this on the strength of a container's size,
// which may change while the container is read.
constexpr Py_ssize_t kMaxReserve = 65536;

constexpr std::string_view kDictChangedSize = "dictionary changed size during iteration";
constexpr std::string_view kDictKeysChanged = "dictionary keys changed during iteration";
constexpr std::string_view kListChangedSize = "list changed size during iteration";

// An exception as its type's name, ": " and its str().
Text display(PyObject* exc) {
    Text out = convert::type_name(exc);
    out += ": ";
    if (Ref s = Ref::steal(PyObject_Str(exc))) {
        out += convert::text(s.get()).view();
    } else {
        PyErr_Clear();
        out += "<exception str() failed>";
    }
    return out;
}

constexpr std::string_view kNoException = "SystemError: error return without exception set";

// The pending exception as display() gives it; clears it.
Text exception_display() {
    Ref exc = Ref::steal(compat::take_exception());
    if (!exc) return Text(kNoException);
    return display(exc.get());
}

std::unexpected<Text> failure(std::string_view text) { return std::unexpected(Text(text)); }

void reserve(value::Sink& sink, Py_ssize_t n) { sink.reserve(static_cast<std::size_t>(std::min(n, kMaxReserve))); }

// Pushes the string of a long str (Originals::kLong characters or more), made once per evaluation.
// When the poll stops its copy, its error fails the reads and the str reads as undefined.
void push_long_str(Context& context, PyObject* obj, value::Sink& sink) {
    auto made = context.originals->long_string(obj, sink.owner().poll);
    if (!made) {
        sink.owner().stop(std::move(made.error()));
        sink.push(value::Value());
        return;
    }
    sink.push(value::Value::string(std::move(*made)));
}

// Pushes an object of an exact scalar type that converts without running code and without
// failing, and answers true; false (nothing pushed) for anything else, containers included.
// Strings are the call's strings of their strs (Originals), which every road that makes Python
// values hands back as the strs themselves.
bool push_plain_scalar(Context& context, PyObject* obj, value::Sink& sink) {
    convert::Plain p;
    if (!convert::plain(obj, p)) return false;
    const value::Scalar& s = p.scalar;
    switch (s.kind) {
        case value::Kind::String:
            if (PyUnicode_GET_LENGTH(obj) >= Originals::kLong) {
                push_long_str(context, obj, sink);
            } else if (s.text.empty()) {
                sink.push(value::Value::string(s.text));
            } else {
                sink.push(value::Value::string(context.originals->short_string(obj, s.text)));
            }
            break;
        case value::Kind::Number: sink.push(value::Value::number(s.number)); break;
        case value::Kind::Bool: sink.push(value::Value::boolean(s.boolean)); break;
        default: sink.push(value::Value::null()); break;
    }
    return true;
}

// Converts Python objects of one container (or the input itself) and pushes them into a sink. The
// containers it meets become host containers whose parent is the container being read.
class Writer {
public:
    // `node` is the node of the container being read; none for the input itself.
    Writer(Context& context, value::HostNode* node) noexcept : context_(context), node_(node) {}

    std::expected<void, Text> put(PyObject* obj, value::Sink& sink) {
        // The common exact types first.
        if (push_plain_scalar(context_, obj, sink)) return {};
        PyTypeObject* type = Py_TYPE(obj);
        if (type == &PyDict_Type || type == &PyList_Type) return container(obj, sink);
        if (PyUnicode_Check(obj) && PyUnicode_GET_LENGTH(obj) >= Originals::kLong) {
            push_long_str(context_, obj, sink);
            return {};
        }
        if (type == &PyUnicode_Type) {
            // Text that UTF-8 cannot hold (lone surrogates).
            sink.push(value::Value::string(convert::text(obj).view()));
            return {};
        }
        auto s = convert::scalar(obj);
        // An int subclass beyond 64 bits is read through its own __float__, which may run for any
        // time: the clock is read after it, as after a host call.
        if (PyLong_Check(obj) && type != &PyLong_Type && (!s || s->kind == convert::Scalar::Kind::Float))
            if (auto stopped = sink.owner().ask_after_host_code()) return std::unexpected(std::move(*stopped));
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
        // A container that is one of its own ancestors: the one being read, its parent, and so on
        // up to the input.
        if (node_ && node_->has_ancestor(obj)) return failure("Circular reference detected");
        value::Shared& shared = sink.owner();
        Py_INCREF(obj);  // the count the new value takes over
        sink.push(PyDict_Check(obj) ? value::host_object(obj, shared, node_) : value::host_array(obj, shared, node_));
        return {};
    }

    Context& context_;
    value::HostNode* node_;
};

// Marks the call as failed by a container that changed under the read, and gives the read's failure.
std::unexpected<Text> changed(Context& context, std::string_view text) {
    if (!context.changed) context.changed.emplace(text);
    return failure(text);
}

// The string of a dict's key: for an exact str with UTF-8 text the call's string of that str, as
// for a value (so that the key goes back to Python as the str itself; a long one made once however
// many dicts hold it, and hashed under the poll); for any other str its text, interned.
std::expected<qivra_core::Str, Text> key_string(Context& context, PyObject* key, value::Sink& sink) {
    if (Py_TYPE(key) == &PyUnicode_Type) {
        if (PyUnicode_GET_LENGTH(key) >= Originals::kLong) {
            auto made = context.originals->long_string(key, sink.owner().poll, true);
            if (made) return std::move(*made);
            Text text(made.error().message());
            sink.owner().stop(std::move(made.error()));
            return std::unexpected(std::move(text));
        }
        convert::Plain p;
        if (PyUnicode_GET_LENGTH(key) > 0 && convert::plain(key, p))
            return context.originals->short_string(key, p.scalar.text, true);
    }
    auto text = convert::key(key);
    if (!text) return std::unexpected(std::move(text.error()));
    return sink.intern(text->view());
}

std::expected<void, Text> read_dict(Context& context, PyObject* dict, Writer& writer, value::Sink& sink) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    reserve(sink, size);
    Py_ssize_t pos = 0, seen = 0;
    for (;;) {
        Ref key, item;
        if (!next_entry(dict, pos, key, item)) break;
        if (++seen > size) return changed(context, kDictKeysChanged);
        if (auto stop = sink.owner().step()) [[unlikely]]
            return std::unexpected(std::move(*stop));
        auto name = key_string(context, key.get(), sink);
        if (!name) return std::unexpected(std::move(name.error()));
        // Reading a str subclass's text or converting a value may run Python code, which may
        // change the dict: the strong references keep key and value alive meanwhile.
        if (PyDict_GET_SIZE(dict) != size) return changed(context, kDictChangedSize);
        sink.set_key(std::move(*name));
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

namespace {

Context& context_of(const value::HostNode& node) { return *static_cast<Context*>(node.shared->host_state); }

void release_object(void* object) noexcept { Py_DECREF(static_cast<PyObject*>(object)); }

std::expected<void, Text> read_container(value::HostNode& node, value::Sink& sink) {
    // The container stays alive for the whole read, whatever Python code runs: the node holds it,
    // and the core holds the node's value meanwhile.
    PyObject* obj = static_cast<PyObject*>(node.object);
    Context& context = context_of(node);
    Writer writer(context_of(node), &node);
    if (PyDict_Check(obj)) return read_dict(context, obj, writer, sink);
    if (PyList_Check(obj)) return read_list(context, obj, writer, sink);
    if (PyTuple_Check(obj)) return read_tuple(obj, writer, sink);
    Text text("'");
    text += convert::type_name(obj);
    text += "' object cannot be converted to 'list'";
    return std::unexpected(std::move(text));
}

// The str to look `key` up with: the expression's interned one when it has one (met before in this
// evaluation, or found in its key map), else a new one kept in `temporary`; nullptr with an
// exception pending when making it fails.
PyObject* key_object(Context& context, std::string_view key, Ref& temporary) {
    if (PyObject* recent = context.recent.find(key)) return recent;
    auto interned = context.keys->find(key);
    if (interned != context.keys->end()) {
        context.recent.remember(key, interned->second.get());
        return interned->second.get();
    }
    temporary = Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    return temporary.get();
}

// The failure of a lookup that ran Python code which raised: the exception is kept to be raised by
// the call as it is, unless the reads failed before.
std::unexpected<Text> raised_by_code(Context& context, const value::Shared& shared) {
    if (shared.failed || context.changed) return std::unexpected(exception_display());
    Ref exc = Ref::steal(compat::take_exception());
    if (!exc) return failure(kNoException);
    Text text = display(exc.get());
    context.raised = std::move(exc);
    return std::unexpected(std::move(text));
}

// Reads the field of `dict` (whose keys are all exact str) named by `key`, a name that keys with
// surrogate code points may read as (its str is `name`): the last key that reads as it, as the
// whole read finds; false when that read must run.
std::expected<bool, Text> read_surrogate_field(value::HostNode& node, PyObject* dict, std::string_view key,
                                               PyObject* name, value::Sink& sink) {
    surrogate_keys::Name lookup;
    if (!lookup.prepare(key, name)) return std::unexpected(exception_display());
    PyObject* found = nullptr;
    switch (lookup.find(dict, found, context_of(node).learned, node.shared)) {
        case surrogate_keys::Lookup::Absent: return true;
        case surrogate_keys::Lookup::Whole: return false;
        case surrogate_keys::Lookup::Stopped: return std::unexpected(node.shared->stopped->message());
        case surrogate_keys::Lookup::Failed: return std::unexpected(exception_display());
        case surrogate_keys::Lookup::Found: break;
    }
    Ref item = Ref::steal(found);
    Writer writer(context_of(node), &node);
    auto put = writer.put(item.get(), sink);
    if (!put) return std::unexpected(std::move(put.error()));
    return true;
}

std::expected<bool, Text> read_field(value::HostNode& node, std::string_view key, value::Sink& sink) {
    PyObject* dict = static_cast<PyObject*>(node.object);
    if (!PyDict_Check(dict)) return false;
    // A name that keys with surrogate code points may read as is looked up without running code,
    // or else read with the whole dict.
    const bool surrogate = surrogate_keys::may_name(key);
    if (surrogate && dict_keys::lookup_may_run_code(dict)) return false;
    Context& context = context_of(node);
    Ref temporary;
    PyObject* name = key_object(context, key, temporary);
    if (!name) return std::unexpected(exception_display());
    if (surrogate) return read_surrogate_field(node, dict, key, name, sink);
    // A dict subclass is looked up by its storage, as a dict.
    const bool may_run_code = dict_keys::lookup_may_run_code(dict);
    PyObject* found = nullptr;
    const int status = compat::dict_get_item_ref(dict, name, &found);
    if (may_run_code) [[unlikely]] {
        // A stored key's __eq__ may have run for any time, as a host function may: the clock is
        // read as it returns, and what the lookup gave after the limit is the limit's error.
        if (auto stopped = node.shared->ask_after_host_code()) {
            Py_XDECREF(found);
            PyErr_Clear();
            return std::unexpected(std::move(*stopped));
        }
        if (status < 0) return raised_by_code(context, *node.shared);
    }
    if (status < 0) return std::unexpected(exception_display());
    if (status == 0) return true;
    Ref item = Ref::steal(found);
    Writer writer(context, &node);
    auto put = writer.put(item.get(), sink);
    if (!put) return std::unexpected(std::move(put.error()));
    return true;
}

// Reads a run of names along exact dicts (and, when allowed, exact lists of them) without records
// for them. Only dicts whose lookups run no code are read along: a dict whose keys may not all be
// exact str (a stored key's own __eq__ could run) is left to the general reads.
class Chain {
public:
    Chain(Context& context, value::HostNode& node, std::span<const std::string_view> keys, value::ChainCounts* counts,
          value::Sink& sink) noexcept
        : context_(context), node_(node), keys_(keys), counts_(counts), sink_(sink) {}

    // The str of every name, found once for all the dicts of the run, and of a name that keys
    // with surrogate code points may read as its lookup; false when one cannot be made.
    bool prepare() {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            names_[i] = key_object(context_, keys_[i], temporaries_[i]);
            if (!names_[i] || (surrogate_keys::may_name(keys_[i]) &&
                               !surrogates_.add(static_cast<std::uint32_t>(i), keys_[i], names_[i]))) {
                PyErr_Clear();
                return false;
            }
        }
        return true;
    }

    // Follows the names from `dict` (an exact dict) at name `i`; false when the general reads must
    // run instead.
    bool from(PyObject* dict, std::size_t i, std::size_t depth) {
        if (dict_keys::lookup_may_run_code(dict)) [[unlikely]]
            return false;
        PyObject* found = nullptr;
        const int status = surrogates_.has(static_cast<std::uint32_t>(i))
                               ? surrogate_lookup(dict, i, found)
                               : compat::dict_get_item_ref(dict, names_[i], &found);
        if (status < 0) {
            PyErr_Clear();
            return false;
        }
        if (status == 0) return true;        // absent: nothing further
        const Ref item = Ref::steal(found);  // alive while the way below it is read
        if (i + 1 == keys_.size()) return push_plain_scalar(context_, item.get(), sink_);
        PyTypeObject* type = Py_TYPE(item.get());
        const bool is_list = type == &PyList_Type;
        if (!count(i, is_list ? static_cast<std::size_t>(PyList_GET_SIZE(item.get())) : 1)) return false;
        if (type == &PyDict_Type) return enter(item.get(), depth) && from(item.get(), i + 1, depth + 1);
        if (is_list && counts_) return list(item.get(), i + 1, depth);
        return fieldless(item.get());
    }

private:
    // The lookup of name `i`, one that keys with surrogate code points may read as, as
    // dict_get_item_ref answers it; -1 also where the general reads must read the dict whole, or
    // report the poll's stop.
    int surrogate_lookup(PyObject* dict, std::size_t i, PyObject*& found) {
        switch (surrogates_[static_cast<std::uint32_t>(i)].find(dict, found, context_.learned, &sink_.owner())) {
            case surrogate_keys::Lookup::Absent: return 0;
            case surrogate_keys::Lookup::Found: return 1;
            default: return -1;
        }
    }

    // The items of an exact list at name `i`: each dict read along, each scalar giving nothing.
    bool list(PyObject* items, std::size_t i, std::size_t depth) {
        if (!enter(items, depth)) return false;
        const Py_ssize_t size = PyList_GET_SIZE(items);
        for (Py_ssize_t k = 0; k < size; ++k) {
            if (sink_.owner().step()) return false;  // stopped: the general reads report it
            if (PyList_GET_SIZE(items) != size) return false;
            const Ref item = Ref::steal(compat::list_get_item_ref(items, k));
            if (!item) {
                PyErr_Clear();
                return false;
            }
            if (Py_TYPE(item.get()) == &PyDict_Type) {
                if (!enter(item.get(), depth + 1) || !from(item.get(), i, depth + 2)) return false;
            } else if (!fieldless(item.get())) {
                return false;
            }
        }
        return true;
    }

    // A scalar that reads without running code or failing has no fields: nothing further, as the
    // general reads find. Other values (nested lists, subclasses, objects the input cannot hold)
    // need those reads.
    static bool fieldless(PyObject* obj) {
        convert::Plain p;
        return convert::plain(obj, p);
    }

    // Counts `n` values gathered at name `i` (which is not the last); false beyond the limit, where
    // the general reads fail.
    bool count(std::size_t i, std::size_t n) noexcept {
        if (!counts_) return true;
        std::size_t& at = counts_->at[i];
        if (n > counts_->limit - std::min(at, counts_->limit)) return false;
        at += n;
        return true;
    }

    // Records `container` on the way at `depth`; false when it holds itself (the general reads
    // refuse it) or the way is too long.
    bool enter(PyObject* container, std::size_t depth) {
        if (depth >= way_.size()) return false;
        if (container == node_.object || node_.has_ancestor(container)) return false;
        for (std::size_t k = 0; k < depth; ++k)
            if (way_[k] == container) return false;
        way_[depth] = container;
        return true;
    }

    Context& context_;
    value::HostNode& node_;
    std::span<const std::string_view> keys_;
    value::ChainCounts* counts_;  // none: lists are not entered
    value::Sink& sink_;
    std::array<PyObject*, value::kMaxChain> names_{};
    std::array<Ref, value::kMaxChain> temporaries_;      // names the expression has no str of
    surrogate_keys::Names surrogates_;                   // see surrogate_keys.hpp
    std::array<PyObject*, 2 * value::kMaxChain> way_{};  // the containers below the node, by depth
};

bool read_chain(value::HostNode& node, std::span<const std::string_view> keys, value::ChainCounts* lists,
                value::Sink& sink) {
    PyObject* dict = static_cast<PyObject*>(node.object);
    if (Py_TYPE(dict) != &PyDict_Type || keys.size() > value::kMaxChain) return false;
    Chain chain(context_of(node), node, keys, lists, sink);
    return chain.prepare() && chain.from(dict, 0, 0);
}

}  // namespace

const value::HostOps kOps{release_object, read_container, read_field, read_chain};

PySource::PySource(PyObject* input, const KeyMap& keys, Originals& originals, value::Poll* poll)
    : input_(input), poll_(poll) {
    context_.keys = &keys;
    context_.originals = &originals;
}

std::expected<void, Text> PySource::read(value::Sink& sink) {
    sink.owner().host_ops = &kOps;
    sink.owner().host_state = &context_;
    Writer writer(context_, nullptr);
    // No evaluation runs yet to lend its poll: the call's serves the input itself (a long str is
    // converted a piece at a time under it), and the evaluation's serves every later read.
    value::Shared& shared = sink.owner();
    const bool lent = poll_ && !shared.poll;
    if (lent) shared.poll = poll_;
    auto put = writer.put(input_, sink);
    if (lent) shared.poll = nullptr;
    return put;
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
