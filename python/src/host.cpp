// Python host functions: the call of a Python callable from an evaluation, the thread's chain of
// those calls and the kept exceptions of an evaluation.
#include "host.hpp"

#include <atomic>

#include "attach.hpp"
#include "convert.hpp"
#include "eval/context.hpp"
#include "eval/deadline.hpp"
#include "function.hpp"
#include "module.hpp"
#include "originals.hpp"
#include "output.hpp"
#include "signals.hpp"
#include "syntax/signature.hpp"

namespace qivra_py::host {

namespace {

namespace json = qivra_core::json;
using qivra_core::Error;
using qivra_core::Result;
using qivra_core::host::HostCall;
using qivra_core::host::JsonArgs;

// ---- The chain of host calls -----------------------------------------------------------------------

// The innermost running host call of the thread.
thread_local CallFrame* FRAME = nullptr;

// The ids of host calls: no two calls in the process share one.
std::atomic<std::uint64_t> FRAMES{0};

// Makes a frame the innermost of the thread for the life of the guard.
class Enter {
public:
    explicit Enter(CallFrame& frame) noexcept : frame_(frame) { FRAME = &frame; }
    ~Enter() { FRAME = frame_.parent; }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

private:
    CallFrame& frame_;
};

// ---- Conversions ---------------------------------------------------------------------------------

// Types whose instances are never awaitable: a result of one of them needs no look-up of __await__.
bool plain(PyTypeObject* type) noexcept {
    return type == &PyLong_Type || type == &PyFloat_Type || type == &PyUnicode_Type || type == &PyList_Type ||
           type == &PyDict_Type || type == &PyTuple_Type || type == &PyBool_Type;
}

// Whether `obj` has the attribute; a failed look-up counts as absent and is cleared.
bool has_attr(PyObject* obj, const char* name) noexcept {
    const int has = or_wait_for_exit([&] { return compat::has_attr_with_error(obj, name); });
    if (has < 0) PyErr_Clear();
    return has > 0;
}

// The positional arguments of one vectorcall, with the slot before the first that the calling
// convention lets the callee borrow. Owns the references it holds.
class Arguments {
public:
    explicit Arguments(std::size_t n) {
        if (n + 1 > kInline) {
            heap_.resize(n + 1, nullptr);
            slots_ = heap_.data();
        }
    }
    ~Arguments() {
        for (std::size_t i = 1; i <= size_; ++i) Py_DECREF(slots_[i]);
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    void push(PyObject* obj) noexcept { slots_[++size_] = obj; }
    PyObject* const* args() const noexcept { return slots_ + 1; }
    std::size_t size() const noexcept { return size_; }

private:
    static constexpr std::size_t kInline = 8;
    PyObject* inline_[kInline] = {};
    Vec<PyObject*> heap_;
    PyObject** slots_ = inline_;
    std::size_t size_ = 0;
};

// ---- One host call ---------------------------------------------------------------------------------

// The Python str for an argument that is a string tagged in the call's table: that str itself, or
// (should the tag no longer stand for it) a new one of the string's text, weighed on `stop`.
PyObject* str_argument(const Originals& originals, const qivra_core::value::Value& v, convert::Stop& stop) {
    if (PyObject* same = originals.find(v)) return Py_NewRef(same);
    const std::string_view text = v.as_string();
    stop.weigh(text.size());
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Calls the Python `implementation` bound as `name` with the arguments of one host call, marked in
// the thread's chain of calls: its result (nothing for None), checked as the core takes it (no
// awaitable; a str within the string limit), for `convert` to convert, with the call's `stop`.
template <class Convert>
auto call(std::string_view name, Host& host, PyObject* implementation, JsonArgs args, HostCall& hc, Convert&& convert)
    -> decltype(convert(static_cast<PyObject*>(nullptr), std::declval<convert::Stop&>())) {
    AttachedIfDetached attached;
    const std::uint64_t id = FRAMES.fetch_add(1, std::memory_order_relaxed);

    convert::Stop stop{hc.poll, std::nullopt};
    // The strings tagged in the call's table go as the strs themselves: those that are arguments
    // the core left to this call, and those inside arguments.
    Originals* originals = host.originals();
    Arguments arguments(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        PyObject* obj;
        if (std::optional<std::size_t> arity = hc.caller.arity(i)) obj = new_function(name, id, i, *arity);
        else if (!args[i] && originals && i < hc.values.size() && hc.values[i].host_tag() != 0)
            obj = str_argument(*originals, hc.values[i], stop);
        else if (!args[i]) obj = Py_NewRef(Py_None);
        else obj = convert::to_py(*args[i], &stop, originals);
        if (!obj && stop.error) return std::unexpected(std::move(*stop.error));
        if (!obj) return std::unexpected(host.keep());
        arguments.push(obj);
    }
    args = JsonArgs();

    // What earlier calls left behind is let go before the function makes more strs.
    if (originals) originals->release_if_due(hc.poll);
    Ref result;
    {
        CallFrame frame{hc, host, id, FRAME};
        Enter enter(frame);
        // Python code lets go of the lock as it runs and takes it back: a thread that the
        // finalizing interpreter ends there must not unwind through the evaluation.
        result = Ref::steal(or_wait_for_exit([&] {
            return PyObject_Vectorcall(implementation, arguments.args(),
                                       arguments.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        }));
    }
    if (!result) return std::unexpected(host.keep());

    PyObject* obj = result.get();
    if (!plain(Py_TYPE(obj)) && obj != Py_None && has_attr(obj, "__await__")) {
        // An awaitable that nobody will await: closed, so that the interpreter does not warn.
        if (has_attr(obj, "close")) {
            Ref closed = Ref::steal(or_wait_for_exit([&] { return PyObject_CallMethod(obj, "close", nullptr); }));
            if (!closed) PyErr_Clear();
        }
        return std::unexpected(Error("U1002").with("token", name));
    }
    // A str of more characters than the string limit has more bytes too: refused unread.
    if (PyUnicode_Check(obj) && static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)) > hc.max_string_length)
        return std::unexpected(qivra_core::eval::string_limit_error(hc.max_string_length));
    return convert(obj, stop);
}

// The failure of converting the result of the function bound as `name`: the poll's error, or the
// TypeError or ValueError raised and kept.
Error unconverted(std::string_view name, Host& host, const convert::Invalid& why, convert::Stop& stop) {
    if (stop.error) return std::move(*stop.error);
    Text description("the result of $");
    description += name;
    convert::raise_invalid(description, why);
    return host.keep();
}

// The callable of a Python host function: the name it is bound under, the Host of its evaluation
// and the Python callable.
class function final : public qivra_core::host::HostCallable {
public:
    function(qivra_core::SharedStr name, std::shared_ptr<Host> host, Ref implementation) noexcept
        : name_(std::move(name)), host_(std::move(host)), implementation_(std::move(implementation)) {}

    // The last holder may be an evaluation that let go of the interpreter.
    ~function() override {
        AttachedIfDetached attached;
        implementation_ = Ref();
    }

    const std::shared_ptr<Host>& host() const noexcept { return host_; }

    Result<std::optional<json::Value>> call(JsonArgs args, HostCall& hc) const override {
        return call_as<std::optional<json::Value>>(std::move(args), hc, convert::to_json_level);
    }

    // The result is made into the core's value directly: its long strs are read where they lie, as
    // the call's table reads them, rather than copied into JSON text and again into the value.
    bool makes_values() const noexcept override { return true; }
    Result<qivra_core::value::Value> call_value(JsonArgs&& args, HostCall& hc) const override {
        return call_as<qivra_core::value::Value>(std::move(args), hc, convert::to_value_level);
    }

    // The strings tagged in the call's table go to the function as those strs.
    bool takes_tagged_strings(const qivra_core::value::Shared*) const noexcept override {
        return host_->originals() != nullptr;
    }

private:
    // The call, its result converted by `level` (a level of to_json_level or to_value_level) into
    // `Out`, None giving an empty one.
    template <class Out, class Level>
    Result<Out> call_as(JsonArgs args, HostCall& hc, Level level) const {
        return host::call(name_->view(), *host_, implementation_.get(), std::move(args), hc,
                          [&](PyObject* obj, convert::Stop& stop) -> Result<Out> {
                              if (obj == Py_None) return Out();
                              convert::Conversion conversion;
                              conversion.originals = host_->originals();
                              auto value = level(obj, conversion, &stop);
                              if (!value)
                                  return std::unexpected(unconverted(name_->view(), *host_, value.error(), stop));
                              return Out(std::move(*value));
                          });
    }

    qivra_core::SharedStr name_;  // shared with the registry for a registered function
    std::shared_ptr<Host> host_;
    Ref implementation_;
};

// ---- Kept exceptions -----------------------------------------------------------------------------------

// The text of a str object.
Text str_text(PyObject* s) { return convert::text(s).take(); }

// The core error for a Python exception that no Function call raised.
Error exception_error(PyObject* exception) {
    Text code;
    // The exception's own code may run Python code (see attach.hpp).
    if (Ref attr = Ref::steal(or_wait_for_exit([&] { return PyObject_GetAttrString(exception, "code"); }));
        attr && PyUnicode_Check(attr.get())) {
        code = str_text(attr.get());
    } else {
        PyErr_Clear();
        if (Ref name = Ref::steal(PyType_GetName(Py_TYPE(exception)))) {
            code = str_text(name.get());
        } else {
            PyErr_Clear();
            code = "Exception";
        }
    }
    Text message;
    if (Ref s = Ref::steal(or_wait_for_exit([&] { return PyObject_Str(exception); }))) {
        message = str_text(s.get());
    } else {
        PyErr_Clear();
    }
    return Error::named(code).with("message", std::move(message));
}

// The index a `hostException` detail holds, if it is a non-negative integer.
std::optional<std::uint64_t> exception_index(const Error& error) noexcept {
    const json::Value* detail = error.detail("hostException");
    if (!detail) return std::nullopt;
    if (detail->kind() == json::Kind::Unsigned) return detail->as_unsigned();
    if (detail->kind() == json::Kind::Signed && detail->as_signed() >= 0)
        return static_cast<std::uint64_t>(detail->as_signed());
    return std::nullopt;
}

// Sets an attribute that the object does not have; every failure is cleared.
void set_if_absent(PyObject* obj, const char* name, Ref value) {
    if (!value) {
        PyErr_Clear();
        return;
    }
    const int has = compat::has_attr_with_error(obj, name);
    if (has == 0 && PyObject_SetAttrString(obj, name, value.get()) == 0) return;
    PyErr_Clear();
}

}  // namespace

CallFrame* find_frame(std::uint64_t id) noexcept {
    CallFrame* frame = FRAME;
    while (frame && frame->id != id) frame = frame->parent;
    return frame;
}

// ---- Host ------------------------------------------------------------------------------------------------

Host::~Host() {
    AttachedIfDetached attached;
    // Released here, while attached, rather than by the members' destructors after this body.
    Vec<Ref> exceptions = std::move(exceptions_);
    Vec<std::pair<Ref, Error>> raised = std::move(raised_);
}

Error Host::keep() {
    Ref exception = Ref::steal(compat::take_exception());
    if (!exception) return Error::named("Exception").with("message", "");

    std::optional<Error> found;
    {
        std::lock_guard lock(mutex_);
        for (auto it = raised_.rbegin(); it != raised_.rend(); ++it) {
            if (it->first.get() == exception.get()) {
                found.emplace(it->second);
                break;
            }
        }
    }
    // Raised by a Function call for an error that already names a kept exception: this one.
    if (found && found->detail("hostException")) return std::move(*found);

    Error error = found ? std::move(*found) : exception_error(exception.get());
    // An interrupt or an exit (an exception that is not an Exception) ends the evaluation as it is,
    // also after the time limit.
    if (!PyObject_TypeCheck(exception.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
        error.with(qivra_core::eval::kInterruptDetail, true);
    std::uint64_t index;
    {
        std::lock_guard lock(mutex_);
        index = exceptions_.size();
        exceptions_.push_back(std::move(exception));
    }
    error.with("hostException", index);
    return error;
}

Ref Host::kept(const Error& error) {
    std::optional<std::uint64_t> index = exception_index(error);
    if (!index) return Ref();
    std::lock_guard lock(mutex_);
    if (*index >= exceptions_.size()) return Ref();
    return Ref::borrow(exceptions_[*index].get());
}

void Host::raised(PyObject* exception, const Error& error) {
    Ref held = Ref::borrow(exception);
    Error copy = error;
    std::lock_guard lock(mutex_);
    raised_.emplace_back(std::move(held), std::move(copy));
}

}  // namespace qivra_py::host

namespace qivra_py::convert {

std::shared_ptr<const qivra_core::host::HostFunction> bindings(
    std::shared_ptr<host::Host>& slot, const std::shared_ptr<const qivra_core::Text>& source,
    qivra_core::SharedStr name, PyObject* callable, std::shared_ptr<const qivra_core::signature::Signature> signature,
    std::size_t arity) {
    if (!slot) slot = qivra_py::make_shared<host::Host>(source);
    auto f = qivra_py::make_shared<qivra_core::host::HostFunction>();
    f->callable = qivra_py::make_shared<host::function>(std::move(name), slot, Ref::borrow(callable));
    f->signature = std::move(signature);
    f->arity = arity;
    f->context = false;
    return f;
}

std::optional<std::shared_ptr<const qivra_core::host::HostFunction>> bindings(
    std::shared_ptr<host::Host>& slot, const std::shared_ptr<const qivra_core::Text>& source, std::string_view name,
    PyObject* callable, const std::optional<qivra_core::Text>& signature, std::size_t arity) {
    std::shared_ptr<const qivra_core::signature::Signature> parsed;
    if (signature) {
        auto p = qivra_core::signature::Signature::parse(*signature);
        if (!p) {
            raise_error(p.error(), *signature);
            return std::nullopt;
        }
        parsed = qivra_py::make_shared<qivra_core::signature::Signature>(std::move(*p));
    }
    return bindings(slot, source, qivra_core::make_shared_str(name), callable, std::move(parsed), arity);
}

}  // namespace qivra_py::convert

namespace qivra_py::host {

std::shared_ptr<Host> of(const qivra_core::Bindings& bindings) {
    for (const auto& entry : bindings.functions()) {
        if (const auto* f = dynamic_cast<const function*>(entry.value->callable.get())) return f->host();
    }
    return nullptr;
}

PyObject* error(const Error& e, Host* host, std::string_view source, qivra_core::value::Poll* poll,
                const Originals* originals) {
    if (host) {
        if (Ref exception = host->kept(e)) {
            if (std::optional<std::uint64_t> p = e.position())
                set_if_absent(exception.get(), "position",
                              Ref::steal(PyLong_FromSize_t(convert::chars_of_utf16(host->source(), *p))));
            if (std::optional<Text> token = e.token())
                set_if_absent(
                    exception.get(), "token",
                    Ref::steal(PyUnicode_DecodeUTF8(token->data(), static_cast<Py_ssize_t>(token->size()), "replace")));
            return exception.release();
        }
    }
    if (Ref signalled = signals::exception_for(e)) return signalled.release();
    convert::Stop stop{poll, std::nullopt};
    if (!originals && host) originals = host->originals();
    PyObject* made = convert::error(e, source, &stop, originals);
    // A signal handler that raised while the error's value was converted: its exception instead.
    if (stop.error)
        if (Ref signalled = signals::exception_for(*stop.error)) {
            Py_XDECREF(made);
            return signalled.release();
        }
    return made;
}

void raise_error(const Error& e, Host* host, std::string_view source, qivra_core::value::Poll* poll,
                 const Originals* originals) {
    if (PyObject* exception = error(e, host, source, poll, originals)) compat::raise_exception(exception);
}

}  // namespace qivra_py::host
