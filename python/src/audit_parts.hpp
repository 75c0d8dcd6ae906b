// The audit record and its explanation as Python objects: the texts that many of their places
// quote become one str each, and the explanation's text form is made from the strs of its lines.
#pragma once

#include "compat.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <functional>

#include "audit/explain.hpp"
#include "convert.hpp"
#include "ref.hpp"

namespace qivra_py::audit_parts {

// Converts JSON values as convert::to_py does, under `stop`, but a long string that several of
// them hold (a snippet, an annotation's tag, in every record that quotes it) is made into a str
// once, weighed once, and handed out again as that same str. The values converted must live as
// long as the converter: a string is known by the address of its text.
class SharingConverter {
public:
    explicit SharingConverter(convert::Stop& stop) noexcept : stop_(stop) {}
    // A new reference, or nullptr as convert::to_py fails.
    PyObject* to_py(const qivra_core::json::Value& value);

private:
    PyObject* str(const qivra_core::json::Value& value);

    convert::Stop& stop_;
    boost::unordered_flat_map<const void*, Ref, boost::hash<const void*>, std::equal_to<const void*>,
                              qivra_core::Allocator<std::pair<const void* const, Ref>>>
        strs_;
};

// The text form of `explanation` (as audit::explain::to_text writes it) from its converted JSON
// form `converted`, whose line texts, messages and result it copies from their strs: written
// straight into one str, under `stop`. A new reference, or nullptr with an exception pending or
// `stop.error` set.
PyObject* text_form(const qivra_core::audit::explain::Explanation& explanation, PyObject* converted,
                    convert::Stop& stop);

}  // namespace qivra_py::audit_parts
