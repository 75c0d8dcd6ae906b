// The Python class Document: JSON input prepared once, shared by every thread that evaluates
// against it; each thread's converted copies of documents; Expression.evaluate_document.
#include "value/document.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <new>
#include <utility>

#include "attach.hpp"
#include "base/thread_state.hpp"
#include "call.hpp"
#include "convert.hpp"
#include "document_view.hpp"
#include "entries.hpp"
#include "eval/deadline.hpp"
#include "failure.hpp"
#include "gc.hpp"
#include "module.hpp"
#include "output.hpp"
#include "read_form.hpp"
#include "records.hpp"

namespace qivra_py {

namespace {

namespace core_document = qivra_core::document;
using qivra_core::Rc;

constexpr const char kDocumentDoc[] =
    "Document(value)\n--\n\n"
    "A JSON document converted once, for evaluating several expressions (or one several times)\n"
    "against it. It can be shared between threads: each thread converts it into qivra's internal\n"
    "representation the first time it evaluates against it, and keeps that copy while the\n"
    "document lives.";

constexpr const char kFromJsonDoc[] =
    "from_json(text, read=None)\n--\n\n"
    "Parses JSON text. With `read` (the `\"input\"` of `reads()` or of `union_reads()`), the\n"
    "fields it leaves out are skipped: they are checked as JSON syntax only.";

std::atomic<std::uint64_t> source_ids{0};

// ---- Each thread's converted copies ---------------------------------------------------------------

// One converted document of a thread: the source it came from (not kept alive by the entry) and
// the thread's copy of it.
struct CacheEntry {
    std::weak_ptr<const Source> source;
    std::uint64_t id;
    Rc<core_document::Document> document;
};

// The copies a thread made, in the order it made them. Reached only from its own thread, never
// re-entrantly (a conversion runs no Python code and no evaluation).
struct Cache {
    Vec<CacheEntry> entries;
    ~Cache();
};

// Set when the thread's cache has been destroyed at the thread's end; trivially destructible, so
// it can still be read by code that runs later in the thread's exit.
thread_local bool cache_gone = false;
constinit thread_local qivra_core::ThreadState<Cache> cache;

Cache::~Cache() {
    cache_gone = true;
    entries.clear();
}

// A new converted copy of a source.
std::expected<Rc<core_document::Document>, qivra_core::json::ReadError> convert_source(const Source& source) {
    if (const auto* json = std::get_if<qivra_core::json::Value>(&source.content)) {
        auto* d = new (qivra_core::allocate(sizeof(core_document::Document))) core_document::Document();
        d->root = qivra_core::value::Value::from_json(*json);
        return Rc<core_document::Document>::adopt(d);
    }
    const Source::JsonText& text = std::get<Source::JsonText>(source.content);
    if (text.read) return core_document::Document::parse_cut(text.text, *text.read);
    return core_document::Document::parse(text.text);
}

// This thread's converted copy of a document's content: made on the thread's first use and kept
// in a cache of the thread's own until the source is gone, or the JSON parser's error (nothing is
// kept then). Runs no Python code; called detached.
std::expected<Rc<core_document::Document>, qivra_core::json::ReadError> converted(
    const std::shared_ptr<const Source>& source) {
    // After the thread's cache is gone (code running in the thread's exit), copies are made afresh
    // and not kept.
    if (cache_gone) return convert_source(*source);
    Vec<CacheEntry>& entries = cache.get().entries;
    std::erase_if(entries, [](const CacheEntry& e) { return e.source.expired(); });
    for (const CacheEntry& e : entries)
        if (e.id == source->id) return e.document;
    auto made = convert_source(*source);
    if (!made) return made;
    entries.push_back(CacheEntry{source, source->id, *made});
    return made;
}

// ---- Document --------------------------------------------------------------------------------------

// Wraps a source into a new Document object.
PyObject* new_document(PyTypeObject* type, std::shared_ptr<const Source> source) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&record<Document>(self)) Document{std::move(source)};
    return self;
}

// Document(value): the value is converted to JSON now, with the interpreter attached; no thread
// converts it further until it evaluates against it.
PyObject* document_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"value", nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Document", const_cast<char**>(kwlist), &value)) return nullptr;
    // Its long strs are kept with it, for the results to hand back.
    auto strs = qivra_py::make_shared<Originals>(Originals::kDocument);
    std::optional<qivra_core::json::Value> json = convert::to_json(value, "the document", strs.get());
    if (!json) return nullptr;
    if (strs->empty()) strs.reset();
    std::shared_ptr<const Source> source = qivra_py::make_shared<Source>(Source{std::move(*json), std::move(strs)});
    return new_document(type, std::move(source));
}

// Document.from_json(text, read=None): parsed now, detached, into the calling thread's cache.
PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kNames[] = {"text", "read"};
    PyObject* a[2] = {};
    if (!parse_arguments("Document.from_json", args, nargs, kwnames, kNames, 2, a)) return nullptr;
    if (!a[0]) {
        PyErr_SetString(PyExc_TypeError, "Document.from_json() missing required argument 'text' (pos 1)");
        return nullptr;
    }
    if (!PyUnicode_Check(a[0])) {
        argument_type_error("text", a[0], "str");
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(a[0], &size);
    if (!data) {
        note_argument("text");
        return nullptr;
    }

    std::optional<qivra_core::reads::Read> read;
    if (a[1] && a[1] != Py_None) {
        std::optional<qivra_core::json::Value> json = read_form::read(a[1]);
        if (!json) return nullptr;
        qivra_core::reads::Accepted<qivra_core::reads::Read> parsed = qivra_core::reads::ReadSeed{}.parse(*json);
        if (!parsed) {
            Text message("invalid read: ");
            message += parsed.error().message;
            raise_value_error(message);
            return nullptr;
        }
        read.emplace(std::move(*parsed));
    }

    // The str is immutable and the caller's reference keeps it alive: its text is copied detached.
    const std::string_view text(data, static_cast<std::size_t>(size));
    std::shared_ptr<const Source> source;
    std::optional<Text> failure;
    {
        Detached detached;
        source = qivra_py::make_shared<Source>(Source{Source::JsonText{Text(text), std::move(read)}, nullptr});
        auto made = converted(source);
        if (!made) {
            failure = parse_failure("the document is not valid JSON: ", made.error());
            source.reset();
        }
    }
    if (failure) {
        raise_value_error(*failure);
        return nullptr;
    }
    return new_document(document_type(), std::move(source));
}

// A document holds no Python objects.
using DocumentSlots = NoPythonObjects<Document>;

PyMethodDef document_methods[] = {
    {"from_json", fastcall(guarded<from_json>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, kFromJsonDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot document_slots[] = {
    {Py_tp_doc, const_cast<char*>(kDocumentDoc)},
    {Py_tp_new, slot(guarded<document_new>)},
    {Py_tp_traverse, slot(DocumentSlots::traverse)},
    {Py_tp_clear, slot(DocumentSlots::clear)},
    {Py_tp_dealloc, slot(DocumentSlots::dealloc)},
    {Py_tp_methods, document_methods},
    {0, nullptr},
};

PyType_Spec document_spec = {
    "qivra.Document", compat::type_basicsize<Document>(), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, document_slots,
};

PyOnce<PyTypeObject*> document_cell;

// ---- Expression.evaluate_document ---------------------------------------------------------------------

constexpr Entry kEvaluateDocument("Expression.evaluate_document", "document", true);

// What building the Python result left: the result (nullptr for an undefined one) or the Python
// exception raised while building it, each an owned reference carried across the detached stretch
// untouched. What is dropped unclaimed (an outcome that came after the time limit, which its error
// replaces) is released attached.
struct Built {
    PyObject* result = nullptr;
    PyObject* exception = nullptr;

    Built() noexcept = default;
    Built(Built&& o) noexcept
        : result(std::exchange(o.result, nullptr)), exception(std::exchange(o.exception, nullptr)) {}
    Built& operator=(Built&& o) noexcept {
        std::swap(result, o.result);
        std::swap(exception, o.exception);
        return *this;
    }
    ~Built() {
        if (!result && !exception) return;
        AttachedIfDetached attached;
        Py_XDECREF(result);
        Py_XDECREF(exception);
    }

    PyObject* take_result() noexcept { return std::exchange(result, nullptr); }
    PyObject* take_exception() noexcept { return std::exchange(exception, nullptr); }
};

// Writes the result as Python objects, attached for that alone, the strings tagged in `originals`
// (the call's table) as those strs. A pending exception is taken before the thread lets go of the
// interpreter again, so that it survives a temporary thread state.
qivra_core::Result<Built> build(const qivra_core::value::Value& value, std::uint64_t limit,
                                qivra_core::value::Poll* poll, const Originals& originals) {
    if (value.is_undefined() || value.is_function()) return Built{};  // no output: nothing to attach for
    Attached attached;
    Built built;
    std::optional<qivra_core::Error> failure;
    {
        output::PyBuilder builder;
        builder.use_originals(&originals);
        {
            auto written = qivra_core::output::Output{value, limit, nullptr, poll}.write(builder);
            if (!written) failure.emplace(std::move(written.error()));
            else if (*written) built.result = (*written)->release();
        }
        built.exception = builder.take_error();
    }
    if (PyObject* pending = compat::take_exception()) {
        if (built.exception) Py_DECREF(pending);
        else built.exception = pending;
    }
    // The size and depth limits come first, as for evaluate; then an exception of the builder.
    if (failure) {
        Py_CLEAR(built.exception);
        return std::unexpected(std::move(*failure));
    }
    if (built.exception) Py_CLEAR(built.result);
    return built;
}

// Everything between releasing the interpreter and taking it back: this thread's copy of the
// document, the evaluation and, attached again, the Python result. The time limit does not count
// the making of the copy, which nothing interrupts: the call's clock starts again when it is ready,
// and everything after it spends from that one start.
Outcome<Built> run(Expression& expression, const std::shared_ptr<const Source>& source,
                   const qivra_core::Bindings& bindings, qivra_core::Options& options, const Originals& originals) {
    auto document = converted(source);
    if (!document) return std::unexpected(Failure(parse_failure("the document is not valid JSON: ", document.error())));
    if (options.timeout) options.started = std::chrono::steady_clock::now();
    const qivra_core::value::Value& root = (*document)->root;
    // The general road, the plan tried: through the evaluator, the result written by `build`.
    auto general = [&](const qivra_core::Options& started) -> Outcome<Built> {
        auto finish = [&](const qivra_core::value::Value& value, std::uint64_t limit, qivra_core::value::Poll* poll) {
            return build(value, limit, poll, originals);
        };
        auto built = expression.compiled.evaluate_prepared(root, bindings, started, finish, true);
        if (!built) return std::unexpected(Failure(std::move(built.error())));
        return std::move(*built);
    };
    const qivra_core::plan::Plan* plan = expression.compiled.plan();
    if (!plan) return general(options);
    // The plan over the document's values, detached; what it found is written attached.
    qivra_core::Vec<qivra_core::value::Value> slots;
    plan_view::DocumentView view(*plan, slots);
    auto done = [&](const plan_view::Part& result, qivra_core::value::Poll& poll) -> Outcome<Built> {
        using Written = plan_view::DocumentWriter::Written;
        Written written = Written::Done;
        std::optional<qivra_core::Error> stop;
        Built built;
        {
            Attached attached;
            {
                plan_view::DocumentWriter writer(
                    *plan, slots, options.max_result_size.value_or(qivra_core::Options::kDefaultMaxResultSize), poll);
                writer.builder().use_originals(&originals);
                Ref out;
                written = writer.write(result, view.items(), out);
                // Writing after the poll's last reading may have gone past the limit: a result that
                // comes after it is the limit's error.
                if (written == Written::Done)
                    if (std::optional<qivra_core::Error> late = qivra_core::eval::Deadline(options).check()) {
                        written = Written::Stopped;
                        writer.stop() = std::move(late);
                    }
                if (written == Written::Stopped) stop = std::move(writer.stop());
                built.exception = written == Written::Done ? writer.builder().take_error() : nullptr;
                if (written == Written::Done && !built.exception) built.result = out.release();
                if (written != Written::Done) Py_XDECREF(writer.builder().take_error());
            }
            // A failure of the interpreter's is the caller's to raise, as the result builder's would be.
            if (PyObject* pending = compat::take_exception()) {
                if (built.exception || written != Written::Done) Py_DECREF(pending);
                else built.exception = pending;
            }
            if (built.exception) Py_CLEAR(built.result);
        }
        // The values found are let go detached again: they hold no Python objects.
        if (written == Written::Stopped) return std::unexpected(Failure(std::move(*stop)));
        if (written == Written::StepBack) return general(options);  // the general road reports the size
        return built;
    };
    return expression.compiled.evaluate_view(view, root, bindings, options, done, general);
}

}  // namespace

std::uint64_t next_source_id() noexcept { return source_ids.fetch_add(1, std::memory_order_relaxed); }

PyTypeObject* document_type() {
    PyTypeObject** cell = document_cell.get([]() -> std::optional<PyTypeObject*> {
        PyObject* type = PyType_FromModuleAndSpec(nullptr, &document_spec, nullptr);
        if (!type) return std::nullopt;
        return reinterpret_cast<PyTypeObject*>(type);
    });
    return cell ? *cell : nullptr;
}

PyObject* evaluate_document(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Call call(self);
    const bool prepared = call.prepare(kEvaluateDocument, args, nargs, kwnames, [](PyObject* obj) {
        PyTypeObject* type = document_type();
        if (!type) return false;
        if (!PyObject_TypeCheck(obj, type)) {
            argument_type_error("document", obj, "Document");
            return false;
        }
        return true;
    });
    if (!prepared) return nullptr;
    std::shared_ptr<host::Host> host = call.host();

    // Borrowed: the caller's reference to the Document keeps its source alive.
    const std::shared_ptr<const Source>& source = record<Document>(call.input).source;
    call.originals.consult(source->strs.get());
    Outcome<Built> outcome = Built{};
    {
        Detached detached;
        outcome = run(call.expression, source, call.bindings, call.options, call.originals);
    }
    if (!outcome) {
        // An error's value is converted within what is left of the call's time.
        const qivra_core::eval::Deadline deadline(call.options);
        qivra_core::value::Poll poll = deadline.poll();
        raise(outcome.error(), call.expression, host.get(), &poll, &call.originals);
        return in_time(nullptr, call.options, call.expression);
    }
    if (PyObject* exception = outcome->take_exception()) {
        compat::raise_exception(exception);
        return in_time(nullptr, call.options, call.expression);
    }
    PyObject* result = outcome->take_result();
    return in_time(result ? result : Py_NewRef(Py_None), call.options, call.expression);
}

}  // namespace qivra_py
