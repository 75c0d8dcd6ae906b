// The view of exact Python dicts and lists for the plan runner, and the run for evaluate.
#include "plan_view.hpp"

#include <array>
#include <utility>

#include "attach.hpp"
#include "call.hpp"
#include "convert.hpp"
#include "eval/deadline.hpp"
#include "output.hpp"
#include "plan/run.hpp"
#include "plan/values.hpp"

namespace qivra_py::plan_view {

namespace {

namespace plan = qivra_core::plan;
namespace value = qivra_core::value;
using plan::Shape;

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
    Obj& operator=(Obj&& o) noexcept {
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

// Exact dicts and lists as a plan's host. A failure of the interpreter is cleared where the view
// asks to step back: the general road meets it again.
class PyView {
public:
    using Item = Obj;
    using Out = Obj;
    static constexpr bool kMayCycle = true;
    static constexpr bool kBudgets = true;

    PyView(const plan::Plan& plan, const KeyMap& keys) noexcept : plan_(plan), keys_(keys) {}

    // The str of every field name the plan reads: the expression's interned one, else a new one.
    bool prepare() {
        for (std::size_t i = 0; i < plan_.names.size(); ++i) {
            const std::string_view name = plan_.names[i];
            auto found = keys_.find(name);
            if (found != keys_.end()) {
                names_[i] = found->second.get();
                continue;
            }
            owned_.push_back(
                Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
            if (!owned_.back()) return cleared();
            names_[i] = owned_.back().get();
        }
        return true;
    }

    // Containers are told apart inline; a scalar is read out of line.
    [[gnu::always_inline]] Shape classify(const Obj& o, value::Scalar& s) const noexcept {
        PyTypeObject* type = Py_TYPE(o.get());
        if (type == &PyDict_Type) return Shape::Map;
        if (type == &PyList_Type) return Shape::List;
        return scalar(o.get(), s);
    }

    [[gnu::noinline]] static Shape scalar(PyObject* p, value::Scalar& s) noexcept {
        convert::Plain plain;
        if (!convert::plain(p, plain)) return Shape::Other;
        s = plain.scalar;
        return Shape::Plain;
    }

    int field(const Obj& map, std::uint32_t name, Obj& out) const {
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
                    made =
                        Obj::steal(PyUnicode_FromStringAndSize(s.text.data(), static_cast<Py_ssize_t>(s.text.size())));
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
    static bool cleared() {
        PyErr_Clear();
        return false;
    }

    const plan::Plan& plan_;
    const KeyMap& keys_;
    std::array<PyObject*, plan::kMaxNames> names_{};
    qivra_core::Vec<Ref> owned_;        // names the expression has no str of
    qivra_core::Vec<Obj> constants_;    // made on first use
    qivra_core::Vec<Obj> object_keys_;  // made on first use
};

// The result from its parts (taken out of them): none is undefined (None), one is itself, more
// are a list.
Ref result_of(qivra_core::Vec<Obj>& parts) {
    if (parts.empty()) return Ref::borrow(Py_None);
    if (parts.size() == 1) return Ref::steal(parts[0].release());
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(parts.size()));
    if (!list) {
        PyErr_Clear();
        return Ref();
    }
    for (std::size_t i = 0; i < parts.size(); ++i)
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), parts[i].release());
    return Ref::steal(list);
}

// A part of a result found in a document: a value, or an object step's object, whose entries'
// values are the slots from `object` on, one per entry of the step (undefined where an entry is
// left out).
struct Part {
    static constexpr std::uint32_t kNone = UINT32_MAX;
    value::Value value;
    std::uint32_t object = kNone;
};

// A document's values as a plan's host, with the parts of the result kept as the values found, to
// be written as Python objects once the interpreter is attached again.
class DocumentView : public plan::ValueReader {
public:
    using Out = Part;
    static constexpr bool kBudgets = false;  // the writing charges the budget exactly

    DocumentView(const plan::Plan& plan, qivra_core::Vec<value::Value>& slots) noexcept
        : ValueReader(plan), slots_(slots) {}

    bool emit(const value::Value& item, const value::Scalar&, Part& out) const {
        out.value = item;
        return true;
    }

    bool constant(std::uint32_t k, const value::Scalar& s, Part& out) {
        if (constants_.empty()) constants_.resize(plan_.constants());
        value::Value& made = constants_[k];
        if (made.is_undefined()) made = plan::value_of(s);
        out.value = made;
        return true;
    }

    bool begin_object(Part& out, std::size_t n) {
        out.object = static_cast<std::uint32_t>(slots_.size());
        slots_.resize(slots_.size() + n);
        return slots_.size() < Part::kNone;
    }

    // The object step is the plan's only one, so its keys are Plan::keys in their order.
    bool put(Part& object, std::uint32_t key, Part&& v) {
        slots_[object.object + key] = std::move(v.value);
        return true;
    }

private:
    qivra_core::Vec<value::Value>& slots_;
    qivra_core::Vec<value::Value> constants_;  // made on first use
};

// Writes the parts of a document's result as Python objects through the result builder, charging
// the budget as the result writer does (numbers by their longest text).
class DocumentWriter {
public:
    DocumentWriter(const plan::Plan& plan, const qivra_core::Vec<value::Value>& slots, std::uint64_t limit,
                   value::Poll& poll) noexcept
        : plan_(plan), slots_(slots), budget_(limit), poll_(poll) {}

    // The result: Done (with the result, nullptr for undefined), StepBack (the budget is spent:
    // the general road reports it), or Stopped by the poll.
    Outcome::Kind write(qivra_core::Vec<Part>& parts, Ref& result) {
        if (parts.empty()) return Outcome::Kind::Done;
        if (parts.size() == 1) return part(parts[0], result);
        if (!spend(value::cost::array(parts.size()))) return Outcome::Kind::StepBack;
        qivra_core::Vec<Ref> items;
        items.reserve(parts.size());
        for (Part& p : parts) {
            Ref item;
            const Outcome::Kind k = part(p, item);
            if (k != Outcome::Kind::Done) return k;
            items.push_back(std::move(item));
        }
        result = builder_.end_array(std::move(items));
        return Outcome::Kind::Done;
    }

    output::PyBuilder& builder() noexcept { return builder_; }
    std::optional<qivra_core::Error>& stop() noexcept { return stop_; }

private:
    Outcome::Kind part(const Part& p, Ref& out) {
        if (auto e = poll_.step()) [[unlikely]] {
            stop_ = std::move(*e);
            return Outcome::Kind::Stopped;
        }
        if (p.object == Part::kNone) return scalar(p.value, out);
        const std::size_t n = plan_.keys.size();
        std::size_t written = 0;
        for (std::size_t k = 0; k < n; ++k) written += slots_[p.object + k].is_undefined() ? 0 : 1;
        if (!spend(value::cost::object(written == 0))) return Outcome::Kind::StepBack;
        Ref object = builder_.object(written);
        for (std::size_t k = 0; k < n; ++k) {
            const value::Value& v = slots_[p.object + k];
            if (v.is_undefined()) continue;
            const std::string_view key = plan_.keys[k];
            if (!spend(value::cost::entry(key))) return Outcome::Kind::StepBack;
            Ref item;
            const Outcome::Kind kind = scalar(v, item);
            if (kind != Outcome::Kind::Done) return kind;
            builder_.insert(object, key, std::move(item));
        }
        out = builder_.end_object(std::move(object));
        return Outcome::Kind::Done;
    }

    // A value without parts, as the result writer writes it, charged at least its cost (a
    // number its longest text): a result that does not fit so is the general road's to measure.
    Outcome::Kind scalar(const value::Value& v, Ref& out) {
        if (!spend(value::cost::scalar_bound(value::Scalar::of(v)))) return Outcome::Kind::StepBack;
        out = value::write_plain(builder_, v);
        return Outcome::Kind::Done;
    }

    bool spend(std::uint64_t cost) noexcept {
        if (cost > budget_) return false;
        budget_ -= cost;
        return true;
    }

    const plan::Plan& plan_;
    const qivra_core::Vec<value::Value>& slots_;
    std::uint64_t budget_;
    value::Poll& poll_;
    output::PyBuilder builder_;
    std::optional<qivra_core::Error> stop_;
};

}  // namespace

DocumentOutcome evaluate_document(const plan::Plan& plan, const value::Value& root,
                                  const qivra_core::Bindings& bindings, const qivra_core::Options& options) {
    DocumentOutcome outcome;
    if (!plan::plans_enabled()) return outcome;
    const plan::Limits limits(options);
    if (!limits.fit(plan)) return outcome;
    qivra_core::Vec<value::Value> keep;
    qivra_core::Vec<value::Scalar> constants;
    if (!plan::constants(plan, bindings, keep, constants)) return outcome;
    const qivra_core::eval::Deadline deadline(options);
    value::Poll poll = deadline.poll();
    qivra_core::Vec<value::Value> slots;
    qivra_core::Vec<Part> parts;
    {
        DocumentView view(plan, slots);
        plan::Runner<DocumentView> runner(plan, view, constants, limits, poll, parts);
        const plan::Ending ending = runner.run(root);
        if (ending == plan::Ending::StepBack) return outcome;
        if (ending == plan::Ending::Stopped) {
            outcome.kind = Outcome::Kind::Stopped;
            outcome.stop = std::move(runner.stop());
            return outcome;
        }
    }
    Attached attached;
    {
        DocumentWriter writer(plan, slots, limits.max_result_size, poll);
        Ref result;
        outcome.kind = writer.write(parts, result);
        // Writing after the poll's last reading may have gone past the limit: a result that comes
        // after it is the limit's error.
        if (outcome.kind == Outcome::Kind::Done)
            if (std::optional<qivra_core::Error> late = deadline.check()) {
                outcome.kind = Outcome::Kind::Stopped;
                writer.stop() = std::move(late);
            }
        if (outcome.kind == Outcome::Kind::Stopped) outcome.stop = std::move(writer.stop());
        outcome.exception = writer.builder().take_error();
        if (outcome.kind == Outcome::Kind::Done && !outcome.exception) outcome.result = result.release();
        if (outcome.kind != Outcome::Kind::Done) Py_CLEAR(outcome.exception);
    }
    // A failure of the interpreter's is the caller's to raise, as the result builder's would be.
    if (PyObject* pending = compat::take_exception()) {
        if (outcome.exception) Py_DECREF(pending);
        else outcome.exception = pending;
    }
    if (outcome.exception) Py_CLEAR(outcome.result);
    return outcome;  // the values found are let go detached again: they hold no Python objects
}

Outcome evaluate(Expression& expression, const plan::Plan& plan, PyObject* input, const qivra_core::Bindings& bindings,
                 const qivra_core::Options& options) {
    Outcome outcome;
    if (!plan::plans_enabled()) return outcome;
    const plan::Limits limits(options);
    if (!limits.fit(plan)) return outcome;
    qivra_core::Vec<value::Value> keep;
    qivra_core::Vec<value::Scalar> constants;
    if (!plan::constants(plan, bindings, keep, constants)) return outcome;
    const KeyMap* keys = input_keys(expression);
    if (!keys) {
        PyErr_Clear();
        return outcome;
    }
    PyView view(plan, *keys);
    if (!view.prepare()) return outcome;
    const qivra_core::eval::Deadline deadline(options);
    value::Poll poll = deadline.poll();
    // The parts hold references to Python objects: they are this call's own, let go on every way
    // out (a failed allocation included), never kept beyond the call.
    qivra_core::Vec<Obj> parts;
    plan::Runner<PyView> runner(plan, view, constants, limits, poll, parts);
    const Obj held = Obj::borrow(input);
    const plan::Ending ending = runner.run(held);
    if (ending == plan::Ending::Stopped) {
        outcome.kind = Outcome::Kind::Stopped;
        outcome.stop = std::move(runner.stop());
    } else if (ending == plan::Ending::Done) {
        outcome.result = result_of(parts);
        if (outcome.result) outcome.kind = Outcome::Kind::Done;
    }
    return outcome;
}

}  // namespace qivra_py::plan_view
