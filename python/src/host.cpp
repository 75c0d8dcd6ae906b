// Python host functions: the call of a Python callable from an evaluation, the kept exceptions of
// an evaluation, the Python class Function, and the arity of a callable.
#include "host.hpp"

#include <atomic>
#include <cstdio>
#include <new>

#include "convert.hpp"
#include "module.hpp"
#include "syntax/signature.hpp"

namespace qivra_py::host {

namespace {

namespace json = qivra_core::json;
using qivra_core::Error;
using qivra_core::Result;
using qivra_core::host::HostCall;
using qivra_core::host::JsonArgs;

constexpr const char kFunctionDoc[] =
    "A function of an expression passed to a Python function, such as the lambda in `$retry(function()\n"
    "{...}, 3)`. Calling it applies the function with the context value `null`; it is valid until\n"
    "the Python function returns.";

constexpr const char kArityDoc[] = "The number of parameters the function declares.";

// ---- Attaching to the interpreter ------------------------------------------------------------------

// True when the calling thread holds the interpreter. Before 3.12 the "current thread state" is
// the one holding the lock, whichever thread that is, so only PyGILState_Check tells.
bool attached() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    return PyGILState_Check() != 0;
#endif
}

// Attaches the thread to the interpreter for the life of the guard, unless it is attached already.
class Attach {
public:
    Attach() noexcept : ensured_(!attached()) {
        if (ensured_) state_ = PyGILState_Ensure();
    }
    ~Attach() {
        if (ensured_) PyGILState_Release(state_);
    }
    Attach(const Attach&) = delete;
    Attach& operator=(const Attach&) = delete;

private:
    bool ensured_;
    PyGILState_STATE state_{};
};

// ---- The chain of host calls -----------------------------------------------------------------------

// One running Python host call, on the stack of its thread for the duration of the call.
struct CallFrame {
    HostCall& call;
    Host& host;
    std::uint64_t id;
    CallFrame* parent;
};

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

CallFrame* find_frame(std::uint64_t id) noexcept {
    CallFrame* frame = FRAME;
    while (frame && frame->id != id) frame = frame->parent;
    return frame;
}

// ---- Conversions ---------------------------------------------------------------------------------

// Raises the TypeError or ValueError for an object that cannot be converted to JSON.
void raise_invalid(std::string_view description, const convert::Invalid& why) {
    Text message(description);
    message += " cannot be converted to JSON: ";
    message += why.reason;
    Ref m = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (m) PyErr_SetObject(why.value_error ? PyExc_ValueError : PyExc_TypeError, m.get());
}

// Types whose instances are never awaitable: a result of one of them needs no look-up of __await__.
bool plain(PyTypeObject* type) noexcept {
    return type == &PyLong_Type || type == &PyFloat_Type || type == &PyUnicode_Type || type == &PyList_Type ||
           type == &PyDict_Type || type == &PyTuple_Type || type == &PyBool_Type;
}

// Whether `obj` has the attribute; a failed look-up counts as absent and is cleared.
bool has_attr(PyObject* obj, const char* name) noexcept {
    const int has = compat::has_attr_with_error(obj, name);
    if (has < 0) PyErr_Clear();
    return has > 0;
}

PyObject* new_function(const Text& name, std::uint64_t frame, std::size_t index, std::size_t arity) {
    PyTypeObject* type = function_type();
    if (!type) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&record<Function>(self)) Function{name, frame, index, arity};
    return self;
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

// Calls the Python `implementation` bound as `name` with the arguments of one host call, marked in
// the thread's chain of calls, and converts its result.
Result<std::optional<json::Value>> call(const Text& name, Host& host, PyObject* implementation, JsonArgs args,
                                        HostCall& hc) {
    Attach attach;
    const std::uint64_t id = FRAMES.fetch_add(1, std::memory_order_relaxed);

    convert::Stop stop{hc.poll, std::nullopt};
    Arguments arguments(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        PyObject* obj;
        if (std::optional<std::size_t> arity = hc.caller.arity(i))
            obj = new_function(name, id, i, *arity);
        else if (!args[i])
            obj = Py_NewRef(Py_None);
        else
            obj = convert::to_py(*args[i], &stop);
        if (!obj && stop.error) return std::unexpected(std::move(*stop.error));
        if (!obj) return std::unexpected(host.keep());
        arguments.push(obj);
    }
    args = JsonArgs();

    Ref result;
    {
        CallFrame frame{hc, host, id, FRAME};
        Enter enter(frame);
        result = Ref::steal(PyObject_Vectorcall(implementation, arguments.args(),
                                                arguments.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    if (!result) return std::unexpected(host.keep());

    PyObject* obj = result.get();
    if (obj == Py_None) return std::optional<json::Value>();
    if (!plain(Py_TYPE(obj)) && has_attr(obj, "__await__")) {
        // An awaitable that nobody will await: closed, so that the interpreter does not warn.
        if (has_attr(obj, "close")) {
            Ref closed = Ref::steal(PyObject_CallMethod(obj, "close", nullptr));
            if (!closed) PyErr_Clear();
        }
        return std::unexpected(Error("U1002").with("token", std::string_view(name)));
    }
    convert::Ancestors ancestors;
    auto value = convert::to_json_level(obj, ancestors, &stop);
    if (!value && stop.error) return std::unexpected(std::move(*stop.error));
    if (!value) {
        Text description("the result of $");
        description += name;
        raise_invalid(description, value.error());
        return std::unexpected(host.keep());
    }
    return std::optional<json::Value>(std::move(*value));
}

// The callable of a Python host function: the name it is bound under, the Host of its evaluation
// and the Python callable.
class function final : public qivra_core::host::HostCallable {
public:
    function(Text name, std::shared_ptr<Host> host, Ref implementation) noexcept
        : name_(std::move(name)), host_(std::move(host)), implementation_(std::move(implementation)) {}

    // The last holder may be an evaluation that let go of the interpreter.
    ~function() override {
        Attach attach;
        implementation_ = Ref();
    }

    const std::shared_ptr<Host>& host() const noexcept { return host_; }

    Result<std::optional<json::Value>> call(JsonArgs args, HostCall& hc) const override {
        return host::call(name_, *host_, implementation_.get(), std::move(args), hc);
    }

private:
    Text name_;
    std::shared_ptr<Host> host_;
    Ref implementation_;
};

// ---- The class Function ------------------------------------------------------------------------------

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "Function() takes no keyword arguments");
        return nullptr;
    }
    const Function& received = record<Function>(self);

    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    JsonArgs values;
    values.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        // Python functions cannot go back into the evaluation: they are undefined there.
        if (item == Py_None || PyCallable_Check(item)) {
            values.emplace_back();
            continue;
        }
        convert::Ancestors ancestors;
        auto value = convert::to_json_level(item, ancestors);
        if (!value) {
            char description[64];
            std::snprintf(description, sizeof description, "argument %zd of the function", i + 1);
            raise_invalid(description, value.error());
            return nullptr;
        }
        values.emplace_back(std::move(*value));
    }

    CallFrame* frame = find_frame(received.frame);
    if (!frame || !frame->call.caller.arity(received.index)) {
        convert::raise_error(Error("U1005").with("token", std::string_view(received.name)), std::string_view());
        return nullptr;
    }
    auto result = frame->call.caller.apply(received.index, std::move(values));
    if (result) {
        if (!*result) Py_RETURN_NONE;
        return convert::to_py(**result);
    }
    Host& host = frame->host;
    Ref exception = host.kept(result.error());
    if (!exception) {
        exception = Ref::steal(convert::error(result.error(), host.source()));
        if (!exception) return nullptr;
    }
    host.raised(exception.get(), result.error());
    compat::raise_exception(exception.release());
    return nullptr;
}

PyObject* function_arity(PyObject* self, void*) { return PyLong_FromSize_t(record<Function>(self).arity); }

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<qivra.Function of arity %zu>", record<Function>(self).arity);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// A function holds no Python objects.
int function_clear(PyObject*) { return 0; }

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    record<Function>(self).~Function();
    type->tp_free(self);
    Py_DECREF(type);
}

PyGetSetDef function_getset[] = {
    {"arity", function_arity, nullptr, kArityDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_doc, const_cast<char*>(kFunctionDoc)},
    {Py_tp_call, slot(function_call)},
    {Py_tp_repr, slot(function_repr)},
    {Py_tp_traverse, slot(function_traverse)},
    {Py_tp_clear, slot(function_clear)},
    {Py_tp_dealloc, slot(function_dealloc)},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// No constructor: instances are made only for the arguments of a host call.
PyType_Spec function_spec = {
    "qivra.Function", compat::type_basicsize<Function>(), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, function_slots,
};

PyOnce<PyTypeObject*> function_cell;

// ---- Kept exceptions -----------------------------------------------------------------------------------

// The text of a str object.
Text str_text(PyObject* s) { return convert::text(s).take(); }

// The core error for a Python exception that no Function call raised.
Error exception_error(PyObject* exception) {
    Text code;
    if (Ref attr = Ref::steal(PyObject_GetAttrString(exception, "code")); attr && PyUnicode_Check(attr.get())) {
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
    if (Ref s = Ref::steal(PyObject_Str(exception))) {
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

// ---- Host ------------------------------------------------------------------------------------------------

Host::~Host() {
    Attach attach;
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

// ---- Operations --------------------------------------------------------------------------------------------

std::size_t arity(PyObject* callable) {
    auto count = [&]() -> std::optional<std::size_t> {
        Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
        if (!inspect) return std::nullopt;
        Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
        if (!parameter) return std::nullopt;
        Ref empty = Ref::steal(PyObject_GetAttrString(parameter.get(), "empty"));
        if (!empty) return std::nullopt;
        Ref signature = Ref::steal(PyObject_CallMethod(inspect.get(), "signature", "O", callable));
        if (!signature) return std::nullopt;
        Ref parameters = Ref::steal(PyObject_GetAttrString(signature.get(), "parameters"));
        if (!parameters) return std::nullopt;
        Ref values = Ref::steal(PyObject_CallMethod(parameters.get(), "values", nullptr));
        if (!values) return std::nullopt;
        Ref iterator = Ref::steal(PyObject_GetIter(values.get()));
        if (!iterator) return std::nullopt;
        std::size_t n = 0;
        while (Ref p = Ref::steal(PyIter_Next(iterator.get()))) {
            Ref kind = Ref::steal(PyObject_GetAttrString(p.get(), "kind"));
            if (!kind) return std::nullopt;
            const long k = PyLong_AsLong(kind.get());
            if (k == -1 && PyErr_Occurred()) return std::nullopt;
            if (k != 0 && k != 1) return n;  // *args, keyword-only or **kwargs
            Ref fallback = Ref::steal(PyObject_GetAttrString(p.get(), "default"));
            if (!fallback) return std::nullopt;
            if (fallback.get() != empty.get()) return n;
            ++n;
        }
        if (PyErr_Occurred()) return std::nullopt;
        return n;
    };
    std::optional<std::size_t> n = count();
    if (!n) {
        PyErr_Clear();
        return 0;
    }
    return *n;
}

}  // namespace qivra_py::host

namespace qivra_py::convert {

std::optional<std::shared_ptr<const qivra_core::host::HostFunction>> bindings(
    std::shared_ptr<host::Host>& slot, const std::shared_ptr<const qivra_core::Text>& source, std::string_view name,
    PyObject* callable, const std::optional<qivra_core::Text>& signature, std::size_t arity) {
    if (!slot) slot = qivra_py::make_shared<host::Host>(source);
    std::shared_ptr<const qivra_core::signature::Signature> parsed;
    if (signature) {
        auto p = qivra_core::signature::Signature::parse(*signature);
        if (!p) {
            raise_error(p.error(), *signature);
            return std::nullopt;
        }
        parsed = qivra_py::make_shared<qivra_core::signature::Signature>(std::move(*p));
    }
    auto f = qivra_py::make_shared<qivra_core::host::HostFunction>();
    f->callable = qivra_py::make_shared<host::function>(Text(name), slot, Ref::borrow(callable));
    f->signature = std::move(parsed);
    f->arity = arity;
    f->context = false;
    return std::shared_ptr<const qivra_core::host::HostFunction>(std::move(f));
}

}  // namespace qivra_py::convert

namespace qivra_py::host {

std::shared_ptr<Host> of(const qivra_core::Bindings& bindings) {
    for (const auto& entry : bindings.functions()) {
        if (const auto* f = dynamic_cast<const function*>(entry.value->callable.get())) return f->host();
    }
    return nullptr;
}

PyObject* error(const Error& e, Host* host, std::string_view source) {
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
    return convert::error(e, source);
}

void raise_error(const Error& e, Host* host, std::string_view source) {
    if (PyObject* exception = error(e, host, source)) compat::raise_exception(exception);
}

}  // namespace qivra_py::host

namespace qivra_py {

PyTypeObject* function_type() {
    PyTypeObject** cell = host::function_cell.get([]() -> std::optional<PyTypeObject*> {
        PyObject* type = PyType_FromModuleAndSpec(nullptr, &host::function_spec, nullptr);
        if (!type) return std::nullopt;
        return reinterpret_cast<PyTypeObject*>(type);
    });
    return cell ? *cell : nullptr;
}

}  // namespace qivra_py
