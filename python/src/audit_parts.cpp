// Converting the audit record and its explanation to Python.
#include "audit_parts.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/stack.hpp"

namespace qivra_py::audit_parts {

namespace json = qivra_core::json;
namespace explain = qivra_core::audit::explain;

namespace {

// The strs the text form is made of: the fixed texts, made once, and those of the converted
// explanation (borrowed from it).
class Pieces {
public:
    // Must succeed before any other method is called. The result and the lines are borrowed from
    // `converted`, which therefore has to outlive this object.
    bool open(PyObject* converted) {
        text_key_ = Ref::steal(PyUnicode_InternFromString("text"));
        message_key_ = Ref::steal(PyUnicode_InternFromString("message"));
        if (!text_key_ || !message_key_) return false;
        result_ = PyDict_GetItemString(converted, "result");
        lines_ = PyDict_GetItemString(converted, "lines");
        return present(result_) && present(lines_);
    }

    PyObject* result() const noexcept { return result_; }
    // Returns a borrowed str. The table keeps the view itself, not a copy, so the characters
    // behind `text` must stay alive as long as this object. The second pass finds here the strs
    // that the first one made.
    PyObject* fixed(std::string_view text) {
        for (const auto& [t, made] : fixed_)
            if (t == text) return made.get();
        Ref made = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
        if (!made) return nullptr;
        fixed_.emplace_back(text, std::move(made));
        return fixed_.back().second.get();
    }
    PyObject* line(std::size_t i) { return member(i, text_key_.get()); }
    PyObject* message(std::size_t i) { return member(i, message_key_.get()); }

private:
    // Gives an absent piece a SystemError unless an exception is already pending, so a null piece
    // always reaches the passes with one set.
    static bool present(PyObject* piece) {
        if (!piece && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "the explanation lacks a part");
        return piece != nullptr;
    }
    // The list access is unchecked: `i` must be the index of a line in the converted list.
    PyObject* member(std::size_t i, PyObject* key) {
        PyObject* line = PyList_GET_ITEM(lines_, static_cast<Py_ssize_t>(i));
        PyObject* piece = PyDict_GetItemWithError(line, key);
        return present(piece) ? piece : nullptr;
    }

    Ref text_key_, message_key_;
    PyObject* result_ = nullptr;
    PyObject* lines_ = nullptr;
    qivra_core::Vec<std::pair<std::string_view, Ref>> fixed_;
};

// The first pass: the length of the text form and its largest character.
struct Measure {
    Pieces& pieces;
    convert::Stop& limit;
    Py_ssize_t length = 0;
    // Starts at the ASCII bound, which already covers the blanks, so `blanks` adds to the length
    // alone.
    Py_UCS4 largest = 0x7F;
    bool failed = false;

    void add(PyObject* piece) {
        if (!piece) {
            failed = true;
            return;
        }
        length += PyUnicode_GET_LENGTH(piece);
        // The macro gives the bound of the piece's storage, not its actual largest character: a
        // piece with U+00E9 raises this to 0xFF, one with U+20AC to 0xFFFF.
        largest = std::max<Py_UCS4>(largest, PyUnicode_MAX_CHAR_VALUE(piece));
    }
    void text(std::string_view t) { add(pieces.fixed(t)); }
    void result() { add(pieces.result()); }
    void blanks(std::size_t n) noexcept { length += static_cast<Py_ssize_t>(n); }
    void line(std::size_t i) { add(pieces.line(i)); }
    void message(std::size_t i) { add(pieces.message(i)); }
    // Each call counts as one step of the limit, and a stop is remembered in `failed`.
    bool stop() { return failed || (failed = limit.step()); }
};

// The second pass: the pieces copied into the str, weighed by the characters written.
struct Fill {
    Pieces& pieces;
    convert::Stop& limit;
    PyObject* out;
    Py_ssize_t at = 0;
    // The position up to which the poll has been charged.
    Py_ssize_t weighed = 0;
    bool failed = false;

    // After a failure nothing more is written, and the pending exception stays as it is.
    void add(PyObject* piece) {
        if (failed) return;
        const Py_ssize_t n = piece ? PyUnicode_GET_LENGTH(piece) : 0;
        if (!piece || PyUnicode_CopyCharacters(out, at, piece, 0, n) < 0) {
            failed = true;
            return;
        }
        at += n;
    }
    void text(std::string_view t) { add(pieces.fixed(t)); }
    void result() { add(pieces.result()); }
    void blanks(std::size_t count) {
        const auto n = static_cast<Py_ssize_t>(count);
        if (failed || n == 0) return;
        if (PyUnicode_Fill(out, at, n, ' ') < 0) failed = true;
        at += n;
    }
    void line(std::size_t i) { add(pieces.line(i)); }
    void message(std::size_t i) { add(pieces.message(i)); }
    bool stop() {
        if (failed) return true;
        if (!limit.poll) return false;
        // Charges only what was written since the last call: with `at` 120 and `weighed` 80, 40
        // characters.
        if (auto e = limit.poll->steps_bytes(static_cast<std::size_t>(at - weighed))) {
            limit.error = std::move(*e);
            failed = true;
        }
        weighed = at;
        return failed;
    }
};

}  // namespace

// Both passes walk the same unchanged explanation with the same pieces, so the length measured
// first is exactly what the second fills.
PyObject* text_form(const explain::Explanation& explanation, PyObject* converted, convert::Stop& stop) {
    Pieces pieces;
    if (!pieces.open(converted)) return nullptr;
    Measure measure{pieces, stop};
    explain::write_text(explanation, measure);
    // Either an exception is pending or `stop.error` is set.
    if (measure.failed) return nullptr;
    Ref out = Ref::steal(PyUnicode_New(measure.length, measure.largest));
    if (!out) return nullptr;
    Fill fill{pieces, stop, out.get()};
    explain::write_text(explanation, fill);
    if (fill.stop()) return nullptr;  // the last line weighed too
    return out.release();
}

}  // namespace qivra_py::audit_parts
