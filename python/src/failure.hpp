// Why an entry that ran detached failed, and the Python exceptions that failures become.
#pragma once

#include "compat.hpp"

#include <expected>
#include <string_view>
#include <variant>

#include "error/error.hpp"
#include "host.hpp"
#include "json/json_reader.hpp"
#include "records.hpp"

namespace qivra_py {

// Why an entry that ran detached failed: a core error (raised as QivraError, or the kept exception
// of a Python host function), or the text of a ValueError.
using Failure = std::variant<qivra_core::Error, Text>;

template <class T>
using Outcome = std::expected<T, Failure>;

// Raises a failure, attached; an error's value is converted under `poll` (see convert::error), its
// strings tagged in `originals` handed back as those strs.
void raise(const Failure& failure, const Expression& expression, host::Host* host,
           qivra_core::value::Poll* poll = nullptr, const Originals* originals = nullptr);

// A call's outcome as it is handed back to Python, held to the call's time limit: once the limit
// has passed (counted from `options.started`), the result (a new reference, or nullptr with an
// exception pending) is dropped and the limit's QivraError raised instead, so that nothing made
// after the limit, value or error, is handed back. An interrupt or an exit (an exception that is not
// an Exception), or the limit's own error, goes on as it is. Reads the clock only for a call with a
// time limit.
PyObject* in_time(PyObject* outcome, const qivra_core::Options& options, const Expression& expression);

// Raises ValueError with a UTF-8 text.
void raise_value_error(std::string_view text);

// `prefix` followed by the parser's message, and its line and column when it has them.
Text parse_failure(std::string_view prefix, const qivra_core::json::ReadError& error);

}  // namespace qivra_py
