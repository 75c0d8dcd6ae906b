// The UTF-8 text of Python strs, as the core reads them: found where the interpreter keeps it, made
// by the interpreter when that is one short step, or encoded here a piece at a time under the
// call's poll.
#pragma once

#include "compat.hpp"

#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "base/str.hpp"
#include "error/error.hpp"
#include "value/poll.hpp"

namespace qivra_py::str_utf8 {

// The strs of at most this many characters have their UTF-8 made whole by the interpreter, which
// keeps it in the str: one step of at most 16 MiB of text (some 6 ms here, for the widest
// characters; well within the slack of a time limit on a machine ten times slower). Longer ones
// are encoded a piece at a time, and their text is not kept in the str.
inline constexpr Py_ssize_t kOneStep = Py_ssize_t{4} << 20;

// The UTF-8 text of the str `str` (or subclass) where it lies: its own bytes when it is ASCII, the
// text the interpreter keeps in it, or, with `make`, that text made and kept by the interpreter
// when that is one short step (a str of kOneStep characters or fewer, weighed on `poll`, when
// given, by its size). Nothing, with no exception pending, for a str whose text is not made (a
// longer one, or without `make`), or one with surrogate code points (UTF-8 cannot hold them: the
// interpreter keeps nothing then). The text lives as long as the str.
std::optional<std::string_view> in_place(PyObject* str, qivra_core::value::Poll* poll, bool make = true) noexcept;

// The UTF-8 text of a long str (or subclass), as convert::text gives it (a surrogate pair becomes
// the character it encodes, a lone surrogate U+FFFD): in_place's text (`make` as there) copied a
// MiB at a time under `poll` (when given), else encoded a piece at a time under it; the poll's
// error when it stops the work. `surrogates` tells whether the str holds surrogate code points,
// whose text is not the str's own.
qivra_core::Result<qivra_core::Text> long_text(PyObject* str, qivra_core::value::Poll* poll, bool& surrogates);
// The same as a core string of its own.
qivra_core::Result<qivra_core::Str> long_str(PyObject* str, qivra_core::value::Poll* poll, bool& surrogates,
                                             bool make = true);

// Where a text of a size known before it is written goes: room made by the caller.
class TextRoom {
public:
    // Room for `size` bytes (and a NUL after them, which the caller writes); called once.
    virtual char* make(std::size_t size) = 0;

protected:
    ~TextRoom() = default;
};
// The same text as long_str's, written into `room`.
qivra_core::Result<void> long_text_into(PyObject* str, qivra_core::value::Poll* poll, bool& surrogates, TextRoom& room,
                                        bool make = true);

// Whether the exact str `str` has the UTF-8 text `utf8` (a str with surrogate code points has
// none): compared with the text where it lies when it is there, else encoded and compared a short
// piece at a time, with nothing kept in the str.
bool same_text(PyObject* str, std::string_view utf8) noexcept;

}  // namespace qivra_py::str_utf8
