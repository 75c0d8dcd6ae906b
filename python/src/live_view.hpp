// The view of live Python input that the plan runner walks (plan/run.hpp) for Expression.evaluate:
// exact dicts and lists, with the result made of Python objects.
//
// It reads exact dicts, lists, str, int, float, bool and None only, and looks names up only in
// dicts whose keys are all exact str, which runs no code of the user's (a lookup that could run a
// stored key's __eq__ steps back), and classifies scalars as the general reads do (convert::plain).
// The result is built from the input's own objects where the general road would give equal ones of
// the same type.
//
// Included by evaluate.cpp alone, and its classes have internal linkage: the runner instantiated
// over them is compiled and inlined as code of that one file. With external linkage the compiler
// inlined less of it (measured: the Document road, whose view is made the same way, took 1.3x as
// long).
#pragma once

#include "compat.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "base/alloc.hpp"
#include "convert.hpp"
#include "dict_keys.hpp"
#include "error/error.hpp"
#include "output.hpp"
#include "plan/plan.hpp"
#include "plan/run.hpp"
#include "plan/values.hpp"
#include "records.hpp"
#include "ref.hpp"
#include "str_utf8.hpp"
#include "surrogate_keys.hpp"
#include "value/output.hpp"
#include "value/value.hpp"

namespace qivra_py::plan_view {

namespace plan = qivra_core::plan;
namespace value = qivra_core::value;
using plan::Shape;

namespace {

// A strong reference that copies (the runner copies the values it holds on to).
class Obj {
public:
    Obj() noexcept = default;
    static Obj steal(PyObject* p) noexcept { return Obj(p); }
    static Obj borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Obj(p);
    }
    Obj(const Obj& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Obj(Obj&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Obj& operator=(const Obj& o) noexcept {
        Obj tmp(o);
        std::swap(p_, tmp.p_);
        return *this;
    }
    [[gnu::always_inline]] Obj& operator=(Obj&& o) noexcept {
        Obj tmp(std::move(o));
        std::swap(p_, tmp.p_);
        return *this;
    }
    [[gnu::always_inline]] ~Obj() { Py_XDECREF(p_); }

    // Takes over the strong reference `p`, letting go of the one held.
    [[gnu::always_inline]] void reset(PyObject* p) noexcept { Py_XDECREF(std::exchange(p_, p)); }

    PyObject* get() const noexcept { return p_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Obj(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Exact dicts and lists as a plan's host, with the result made of Python objects. A failure of the
// interpreter is cleared where the view asks to step back: the general road meets it again. Made,
// and its plan run, while the interpreter is held.
class PyView {
public:
    using Item = Obj;
    using Out = Obj;
    static constexpr bool kMayCycle = true;
    static constexpr bool kBudgets = true;

    // The constants tagged in `originals` (the call's table, when given) are the strs it names.
    PyView(const plan::Plan& plan, const KeyMap& keys, const Originals* originals = nullptr) noexcept
        : plan_(plan), keys_(keys), originals_(originals) {}

    // The str of every field name the plan reads: the expression's interned one, else a new one.
    // False (the general road then runs) also when the interpreter's dicts are not laid out as
    // dict_keys reads them: no lookup could be told safe.
    bool prepare() {
        if (!dict_keys::layout_known) return false;
        for (std::size_t i = 0; i < plan_.names.size(); ++i) {
            const std::string_view name = plan_.names[i];
            auto found = keys_.find(name);
            if (found != keys_.end()) {
                names_[i] = found->second.get();
            } else {
                owned_.push_back(
                    Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
                if (!owned_.back()) return cleared();
                names_[i] = owned_.back().get();
            }
            if (surrogate_keys::may_name(name) && !surrogates_.add(static_cast<std::uint32_t>(i), name, names_[i]))
                return cleared();
        }
        return true;
    }

    void poll_with(value::Poll& poll) noexcept { poll_ = &poll; }

    // Containers are told apart inline; a scalar is read out of line.
    [[gnu::always_inline]] Shape classify(const Obj& o, value::Scalar& s) const noexcept {
        PyTypeObject* type = Py_TYPE(o.get());
        if (type == &PyDict_Type) return Shape::Map;
        if (type == &PyList_Type) return Shape::List;
        return scalar(o.get(), s);
    }

    [[gnu::noinline]] Shape scalar(PyObject* p, value::Scalar& s) const noexcept {
        convert::Plain plain;
        if (convert::plain(p, plain)) {
            s = plain.scalar;
            return Shape::Plain;
        }
        // A long str that is not ASCII, whose UTF-8 the interpreter makes and keeps in one step, as
        // the general road has it made: read in place, the making weighed on the poll. Where the
        // poll would ask, the general road runs instead, and meets the time limit at its next look.
        if (Py_TYPE(p) != &PyUnicode_Type || PyUnicode_GET_LENGTH(p) < Originals::kLong) return Shape::Other;
        const std::optional<std::string_view> text = str_utf8::in_place(p, nullptr);
        if (!text || (poll_ && poll_->steps_bytes(text->size()))) return Shape::Other;
        s = value::Scalar::text_of(*text);
        return Shape::Plain;
    }

    [[gnu::always_inline]] int field(const Obj& map, std::uint32_t name, Obj& out) const {
        // A lookup that may run code (a stored key's __eq__) is the general road's, which reads
        // the clock after it.
        if (dict_keys::any_keys(map.get())) [[unlikely]]
            return -1;
        if (surrogates_.has(name)) [[unlikely]]
            return surrogate_field(map, name, out);
        PyObject* found = nullptr;
        const int status = compat::dict_get_item_ref(map.get(), names_[name], &found);
        if (status < 0) {
            PyErr_Clear();
            return -1;
        }
        if (status > 0) out.reset(found);
        return status;
    }

    std::size_t size(const Obj& list) const noexcept { return static_cast<std::size_t>(PyList_GET_SIZE(list.get())); }

    bool at(const Obj& list, std::size_t k, Obj& out) const {
        PyObject* l = list.get();
        if (static_cast<Py_ssize_t>(k) >= PyList_GET_SIZE(l)) return false;  // it changed under the read
#ifdef Py_GIL_DISABLED
        out.reset(compat::list_get_item_ref(l, static_cast<Py_ssize_t>(k)));
        return out || cleared();
#else
        // In range and read under the lock: no call needed.
        PyObject* item = PyList_GET_ITEM(l, static_cast<Py_ssize_t>(k));
        if (!item) return false;
        Py_INCREF(item);
        out.reset(item);
        return true;
#endif
    }

    // While item `k` of a list is read, the memory of the next ones is fetched: the dict two ahead,
    // the table of keys of the one after. A walk over large input waits on memory, not on work.
    [[gnu::always_inline]] void read_ahead(const Obj& list, std::size_t k) const noexcept {
#ifndef Py_GIL_DISABLED
        PyObject* l = list.get();
        const auto n = static_cast<std::size_t>(PyList_GET_SIZE(l));
        if (k + 2 < n) __builtin_prefetch(PyList_GET_ITEM(l, static_cast<Py_ssize_t>(k + 2)));
        if (k + 1 < n) {
            PyObject* next = PyList_GET_ITEM(l, static_cast<Py_ssize_t>(k + 1));
            if (Py_TYPE(next) == &PyDict_Type) {
                const char* keys = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(next)->ma_keys);
                __builtin_prefetch(keys);
                __builtin_prefetch(keys + 64);
                __builtin_prefetch(keys + 128);
            }
        }
#else
        (void)list;
        (void)k;
#endif
    }

    const void* identity(const Obj& o) const noexcept { return o.get(); }

    [[gnu::always_inline]] bool emit(const Obj& item, const value::Scalar& s, Obj& out) const {
        switch (s.kind) {
            case value::Kind::Number:
                out = Obj::steal(output::input_number(item.get(), s.number));
                return out || cleared();
            case value::Kind::Null:
                out = Obj::borrow(Py_None);  // None, or a float that is not finite
                return true;
            default:
                Py_INCREF(item.get());
                out.reset(item.get());  // the str itself, True, False
                return true;
        }
    }

    bool constant(std::uint32_t k, const value::Scalar& s, Obj& out) {
        if (constants_.empty()) constants_.resize(plan_.constants());
        Obj& made = constants_[k];
        if (!made) {
            switch (s.kind) {
                case value::Kind::Null: made = Obj::borrow(Py_None); break;
                case value::Kind::Bool: made = Obj::borrow(s.boolean ? Py_True : Py_False); break;
                case value::Kind::Number: made = Obj::steal(output::number_object(s.number)); break;
                default:
                    if (PyObject* same = s.host_tag != 0 && originals_ ? originals_->find(s.host_tag, s.text) : nullptr)
                        made = Obj::borrow(same);
                    else
                        made = Obj::steal(
                            PyUnicode_FromStringAndSize(s.text.data(), static_cast<Py_ssize_t>(s.text.size())));
                    break;
            }
            if (!made) return cleared();
        }
        out = made;
        return true;
    }

    bool begin_object(Obj& out, std::size_t) const {
        out = Obj::steal(PyDict_New());
        return out || cleared();
    }

    // More than one part: the list of them (taken out of them).
    bool list(qivra_core::Vec<Obj>& parts, Obj& out) const {
        PyObject* made = PyList_New(static_cast<Py_ssize_t>(parts.size()));
        if (!made) return cleared();
        for (std::size_t i = 0; i < parts.size(); ++i)
            PyList_SET_ITEM(made, static_cast<Py_ssize_t>(i), parts[i].release());
        out = Obj::steal(made);
        return true;
    }

    bool put(Obj& object, std::uint32_t key, Obj&& value) {
        if (object_keys_.empty()) {
            object_keys_.reserve(plan_.keys.size());
            for (const qivra_core::Text& k : plan_.keys) {
                object_keys_.push_back(
                    Obj::steal(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size()))));
                if (!object_keys_.back()) return cleared();
            }
        }
        return PyDict_SetItem(object.get(), object_keys_[key].get(), value.get()) == 0 || cleared();
    }

private:
    // A dict with more entries than this is left to the general road when it must be walked for a
    // name that keys with surrogate code points may read as: the runner counts a field read as a
    // step, and the general road weighs the walk by its entries.
    static constexpr std::size_t kMaxWalk = 4096;

    [[gnu::noinline]] int surrogate_field(const Obj& map, std::uint32_t name, Obj& out) const {
        PyObject* found = nullptr;
        switch (surrogates_[name].find(map.get(), found, learned_, nullptr, kMaxWalk)) {
            case surrogate_keys::Lookup::Absent: return 0;
            case surrogate_keys::Lookup::Found: out.reset(found); return 1;
            default: PyErr_Clear(); return -1;
        }
    }

    static bool cleared() {
        PyErr_Clear();
        return false;
    }

    const plan::Plan& plan_;
    const KeyMap& keys_;
    const Originals* originals_;
    value::Poll* poll_ = nullptr;  // the call's, while the plan runs
    std::array<PyObject*, plan::kMaxNames> names_{};
    surrogate_keys::Names surrogates_;  // see surrogate_keys.hpp
    // What walks for them learned: kept through the run, which runs no code of the user's between
    // two lookups.
    mutable surrogate_keys::Learned learned_;
    static_assert(plan::kMaxNames <= 32);
    qivra_core::Vec<Ref> owned_;        // names the expression has no str of
    qivra_core::Vec<Obj> constants_;    // made on first use
    qivra_core::Vec<Obj> object_keys_;  // made on first use
};

}  // namespace

}  // namespace qivra_py::plan_view
