// Expression.evaluate_with_audit: an evaluation recorded by the audit collector, returned as a dict
// of the result, the error, the audit record, the explanation and its text. Evaluation errors are
// reported in the dict, never raised; only an interrupt or an exit that a host function raised goes
// on, as `evaluate` raises it.
#include <array>
#include <cstring>
#include <utility>

#include "audit/explain.hpp"
#include "audit_parts.hpp"
#include "base/stack.hpp"
#include "call.hpp"
#include "convert.hpp"
#include "entries.hpp"
#include "eval/deadline.hpp"
#include "host.hpp"
#include "output.hpp"
#include "signals.hpp"
#include "value/poll.hpp"

namespace qivra_py {

namespace {

namespace audit = qivra_core::audit;
namespace json = qivra_core::json;

constexpr const char* kName = "Expression.evaluate_with_audit";
constexpr const char* kNames[] = {
    "input",           "bindings", "level", "limits", "timeout", "max_depth", "max_string_length", "max_array_length",
    "max_result_size", "now",      "seed"};
constexpr std::size_t kCount = std::size(kNames);
constexpr std::size_t kFirstOption = 4;
static_assert(kCount - kFirstOption == std::size(kOptionNames));

// The capture limits by name, in the order of the record.
bool set_limit(audit::CaptureLimits& limits, std::string_view name, std::uint64_t value) {
    std::uint64_t* slots[] = {&limits.max_items,    &limits.max_string, &limits.max_depth,
                              &limits.max_rejected, &limits.max_nodes,  &limits.max_source};
    constexpr std::string_view names[] = {"max_items",    "max_string", "max_depth",
                                          "max_rejected", "max_nodes",  "max_source"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (names[i] == name) {
            *slots[i] = value;
            return true;
        }
    }
    return false;
}

// Reads the `limits` dict over the defaults; the value of each entry is checked before its name.
bool read_limits(PyObject* dict, audit::CaptureLimits& limits) {
    Vec<std::pair<Ref, Ref>> items;
    {
        compat::CriticalSection section(dict);
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *v = nullptr;
        while (PyDict_Next(dict, &pos, &k, &v)) items.emplace_back(Ref::borrow(k), Ref::borrow(v));
    }
    for (const auto& [key, value] : items) {
        if (!PyUnicode_Check(key.get())) {
            PyErr_SetString(PyExc_TypeError, "the names of the limits must be str");
            return false;
        }
        const convert::Utf8 name = convert::text(key.get());
        if (!PyLong_Check(value.get()) || PyBool_Check(value.get())) {
            PyErr_Format(PyExc_TypeError, "limit %U must be an int", key.get());
            return false;
        }
        const unsigned long long count = PyLong_AsUnsignedLongLong(value.get());
        if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "limit %U must not be negative", key.get());
            return false;
        }
        if (!set_limit(limits, name.view(), count)) {
            PyErr_Format(PyExc_ValueError, "unknown capture limit '%U'", key.get());
            return false;
        }
    }
    return true;
}

// Byte offsets of the record's node spans rewritten to character offsets of the text each node
// was compiled from (the expression's, or one compiled during the evaluation): one pass over each
// text that is not ASCII, and one over the tree.
class SpanRewriter {
public:
    // Builds the tables of the texts that are not ASCII; false when `stop` stops a pass over one.
    bool build(std::string_view source, const Vec<Text>& texts, convert::Stop& stop) {
        tables_.resize(texts.size() + 1);
        for (std::size_t i = 0; i < tables_.size(); ++i) {
            const std::string_view text = i == 0 ? source : std::string_view(texts[i - 1]);
            if (!table(text, tables_[i], stop)) return false;
            needed_ = needed_ || !tables_[i].empty();
        }
        return true;
    }

    // False when every text is ASCII: byte and character offsets agree.
    bool needed() const noexcept { return needed_; }

    // Stops (false) when `stop` does.
    bool walk(audit::AuditNode& node, std::size_t depth, convert::Stop& stop) const {
        if (stop.step()) return false;
        return qivra_core::stack::nest(depth, [&] {
            if (node.text < tables_.size() && !tables_[node.text].empty()) {
                const Vec<std::uint64_t>& chars = tables_[node.text];
                node.start = chars_of(chars, node.start);
                node.end = chars_of(chars, node.end);
            }
            for (audit::AuditNode& c : node.children)
                if (!walk(c, depth + 1, stop)) return false;
            return true;
        });
    }

private:
    // The character offset of each byte of `text` and of its end, or nothing when it is ASCII;
    // false when `stop` stops the passes over it.
    static bool table(std::string_view text, Vec<std::uint64_t>& chars, convert::Stop& stop) {
        qivra_core::value::Poll none;
        qivra_core::value::BytePoll bytes(stop.poll ? *stop.poll : none);
        auto stopped = [&](std::size_t at) {
            if (auto e = bytes.at(at)) [[unlikely]] {
                stop.error = std::move(*e);
                return true;
            }
            return false;
        };
        std::size_t i = 0;
        for (; i < text.size() && static_cast<unsigned char>(text[i]) < 0x80; ++i)
            if (stopped(i)) return false;
        if (i == text.size()) return true;
        chars.reserve(text.size() + 1);
        std::uint64_t count = 0;
        for (std::size_t at = 0; at < text.size(); ++at) {
            if (stopped(i + at)) return false;  // the bytes before `i` have been stepped once already
            chars.push_back(count);
            if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++count;
        }
        // An offset inside a character counts that character: its lead byte lies before it.
        chars.push_back(count);
        return true;
    }

    static std::uint64_t chars_of(const Vec<std::uint64_t>& chars, std::uint64_t byte) noexcept {
        return byte < chars.size() ? chars[byte] : chars.back();
    }

    Vec<Vec<std::uint64_t>> tables_;  // by text number; empty for an ASCII text
    bool needed_ = false;
};

// The error dict: code and message, then what the QivraError made of the error says. Its value is
// converted under `stop`, its strings tagged in `originals` handed back as those strs; nullptr (no
// exception pending) when that stops it.
PyObject* error_dict(const qivra_core::Error& e, std::string_view source, convert::Stop& stop,
                     const Originals* originals) {
    Ref exc = Ref::steal(convert::error(e, source, &stop, originals));
    if (stop.error || !exc) return nullptr;
    // The core out of memory: the interpreter's MemoryError, raised as `evaluate` raises it, not
    // reported as an error of the evaluation.
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_MemoryError)) {
        compat::raise_exception(exc.release());
        return nullptr;
    }
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    Ref code = Ref::steal(PyUnicode_FromStringAndSize(e.code().data(), static_cast<Py_ssize_t>(e.code().size())));
    const Text text = e.message();
    Ref message = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!code || !message) return nullptr;
    if (PyDict_SetItemString(dict.get(), "code", code.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "message", message.get()) < 0)
        return nullptr;
    for (const char* name : {"position", "start", "end", "token", "value"}) {
        Ref attr = Ref::steal(PyObject_GetAttrString(exc.get(), name));
        if (!attr || PyDict_SetItemString(dict.get(), name, attr.get()) < 0) return nullptr;
    }
    return dict.release();
}

// True for a kept exception that is not an Exception: KeyboardInterrupt, SystemExit,
// GeneratorExit, and any other BaseException outside the Exception tree.
bool interrupts(PyObject* exception) noexcept {
    return exception && !PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

// The parts of the returned dict.
struct Parts {
    Ref result, error, record, explanation, text;
};

// The outcome and the record of a run as Python objects, every conversion under `stop`, the strings
// of the outcome tagged in `originals` (the call's table) handed back as those strs, as `evaluate`
// hands them back. Nothing when one fails (with its exception pending) or when `stop` stops one
// (its error then set).
std::optional<Parts> convert_run(qivra_core::Expression::Audited& run, std::string_view source, convert::Stop& stop,
                                 const Originals& originals) {
    Parts parts;
    if (run.result) {
        parts.result = *run.result ? Ref::steal(convert::to_py(**run.result, &stop, &originals)) : Ref::borrow(Py_None);
        if (!parts.result) return std::nullopt;
        parts.error = Ref::borrow(Py_None);
    } else {
        parts.result = Ref::borrow(Py_None);
        parts.error = Ref::steal(error_dict(run.result.error(), source, stop, &originals));
        if (!parts.error) return std::nullopt;
    }

    auto explanation = audit::explain::explain(run.audit, stop.poll);
    // The texts of the lines move into the JSON form; the text form is made from their strs.
    auto explanation_json = explanation ? audit::explain::to_json(std::move(*explanation), stop.poll)
                                        : qivra_core::Result<json::Value>(std::unexpected(explanation.error()));
    // The spans become character offsets before the tree is written (they are not in the explanation).
    if (explanation_json && run.audit.root) {
        SpanRewriter spans;
        if (!spans.build(source, run.audit.texts, stop)) return std::nullopt;
        if (spans.needed() && !spans.walk(*run.audit.root, 0, stop)) return std::nullopt;
    }
    auto record = explanation_json ? audit::to_json(run.audit, stop.poll)
                                   : qivra_core::Result<json::Value>(std::unexpected(explanation_json.error()));
    if (!record) {
        stop.error = std::move(record.error());
        return std::nullopt;
    }
    run.audit.root.reset();  // the tree is in the record now: let it go before the Python objects are made
    {
        // A text that many records and lines quote is one str in all of them.
        convert::ToPy strs(&stop, nullptr, audit_parts::kSharedText);
        parts.record = Ref::steal(strs.make(*record));
        if (!parts.record) return std::nullopt;
        parts.explanation = Ref::steal(strs.make(*explanation_json));
        if (!parts.explanation) return std::nullopt;
    }
    explanation_json = json::Value();  // its texts are strs now
    parts.text = Ref::steal(audit_parts::text_form(*explanation, parts.explanation.get(), stop));
    if (!parts.text) return std::nullopt;
    return parts;
}

}  // namespace

PyObject* evaluate_with_audit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[kCount] = {};
    if (!parse_arguments(kName, args, nargs, kwnames, kNames, 2, a)) return nullptr;
    for (PyObject*& slot : a)
        if (slot == Py_None) slot = nullptr;
    Call call(self);
    call.start_clock(a[kFirstOption]);
    PyObject* level_arg = a[2];
    PyObject* limits_arg = a[3];
    if (level_arg && !PyUnicode_Check(level_arg)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'level' must be str or None, not %s", kName,
                     Py_TYPE(level_arg)->tp_name);
        return nullptr;
    }
    if (limits_arg && !PyDict_Check(limits_arg)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'limits' must be dict or None, not %s", kName,
                     Py_TYPE(limits_arg)->tp_name);
        return nullptr;
    }
    std::shared_ptr<const json::Value> input;
    if (a[0]) {
        std::optional<json::Value> converted = call.convert_value(a[0], "the input", a[kFirstOption]);
        if (!converted) return nullptr;
        input = std::make_shared<const json::Value>(std::move(*converted));
    }
    audit::AuditLevel level = audit::AuditLevel::Decisions;
    if (level_arg) {
        const convert::Utf8 text = convert::text(level_arg);
        auto parsed = audit::level_of(text.view());
        if (!parsed) {
            PyErr_SetString(PyExc_ValueError, "level must be \"off\", \"decisions\" or \"full\"");
            return nullptr;
        }
        level = *parsed;
    }
    audit::CaptureLimits limits;
    if (limits_arg && !read_limits(limits_arg, limits)) return nullptr;

    std::array<PyObject*, std::size(kOptionNames)> option_args{};
    for (std::size_t i = 0; i < option_args.size(); ++i) option_args[i] = a[kFirstOption + i];
    if (!call.convert(a[1], option_args)) return nullptr;
    // The evaluation keeps the interpreter: on the main thread it answers Ctrl-C as it goes.
    signals::watch(call.options);
    Expression& expression = call.expression;
    const std::string_view source = *expression.source;

    const qivra_core::eval::Deadline deadline(call.options);
    qivra_core::value::Poll poll = deadline.poll();
    qivra_core::Expression::Audited run =
        expression.compiled.evaluate_audited(std::move(input), call.bindings, call.options, level, limits);

    // An interrupt or an exit requested from a host function (an exception that is not an
    // Exception) is no evaluation error to report: it goes on as `evaluate` raises it.
    if (!run.result) {
        if (Ref signalled = signals::exception_for(run.result.error())) {
            compat::raise_exception(signalled.release());
            return nullptr;
        }
        const std::shared_ptr<host::Host> host = call.host();
        if (host && interrupts(host->kept(run.result.error()).get())) {
            host::raise_error(run.result.error(), host.get(), source);
            return nullptr;
        }
    }

    // The record is converted under the call's time limit; when it passes, the audit ends as that
    // error, and what is left (a header) is converted without it.
    convert::Stop stop{deadline.active() ? &poll : nullptr, std::nullopt};
    std::optional<Parts> parts = convert_run(run, source, stop, call.originals);
    // Converted after the limit, the record is no outcome in time either: the audit ends as the
    // limit's error all the same.
    if (parts && deadline.active())
        if (std::optional<qivra_core::Error> late = deadline.check()) stop.error = std::move(late);
    if (stop.error) {
        parts.reset();
        // A signal's handler that raised meanwhile: its exception, as `evaluate` raises it.
        if (Ref signalled = signals::exception_for(*stop.error)) {
            compat::raise_exception(signalled.release());
            return nullptr;
        }
        run.end_with(*stop.error);
        convert::Stop none;
        parts = convert_run(run, source, none, call.originals);
    }
    if (!parts) return nullptr;

    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    const std::pair<const char*, PyObject*> entries[] = {
        {"result", parts->result.get()},         {"error", parts->error.get()},
        {"audit", parts->record.get()},          {"explanation", parts->explanation.get()},
        {"explanation_text", parts->text.get()},
    };
    for (const auto& [key, value] : entries)
        if (PyDict_SetItemString(dict.get(), key, value) < 0) return nullptr;
    return dict.release();
}

}  // namespace qivra_py
