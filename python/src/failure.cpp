// Raising the failures of the entries that run detached.
#include "failure.hpp"

#include "ref.hpp"

namespace qivra_py {

void raise(const Failure& failure, const Expression& expression, host::Host* host, qivra_core::value::Poll* poll) {
    if (const auto* error = std::get_if<qivra_core::Error>(&failure)) {
        host::raise_error(*error, host, *expression.source, poll);
        return;
    }
    raise_value_error(std::get<Text>(failure));
}

void raise_value_error(std::string_view text) {
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
}

Text parse_failure(std::string_view prefix, const qivra_core::json::ReadError& error) {
    Text out(prefix);
    out += error.line == 0 ? error.message : error.display();
    return out;
}

}  // namespace qivra_py
