// Python strs made from long UTF-8 texts under the call's time limit.
#pragma once

#include "compat.hpp"

#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "value/poll.hpp"

namespace qivra_py {

// The str of `text`, well-formed UTF-8 that the core wrote, its bytes weighed on `poll`: a long
// text is measured (its characters and the widest of them) and then copied into the str a
// BytePoll::kPiece at a time, each piece a step, so that making the str of a long text ends soon
// after the time limit. A new reference; nullptr with `stopped` set when the poll stopped it, or
// with a Python exception pending when the str cannot be made.
PyObject* str_of_text(std::string_view text, qivra_core::value::Poll& poll, std::optional<qivra_core::Error>& stopped);

}  // namespace qivra_py
