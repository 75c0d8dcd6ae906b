// The audit record and its explanation as Python objects: the texts that many of their places
// quote become one str each, and the explanation's text form is made from the strs of its lines.
#pragma once

#include "compat.hpp"

#include "audit/explain.hpp"
#include "convert.hpp"
#include "ref.hpp"

namespace qivra_py::audit_parts {

// Texts of the record and the explanation shorter than this are made again wherever they stand:
// that costs about what looking them up does. Longer ones (a snippet, an annotation's tag, in every
// record that quotes it) are made into a str once, by a converter shared by both (convert::ToPy).
inline constexpr std::size_t kSharedText = 32;

// The text form of `explanation` (as audit::explain::to_text writes it) from its converted JSON
// form `converted`, whose line texts, messages and result it copies from their strs: written
// straight into one str, under `stop`. A new reference, or nullptr with an exception pending or
// `stop.error` set.
PyObject* text_form(const qivra_core::audit::explain::Explanation& explanation, PyObject* converted,
                    convert::Stop& stop);

}  // namespace qivra_py::audit_parts
