// Read sets given as Python objects (union_reads, Document.from_json's `read`), converted to JSON
// for the read-set parser no deeper than a read set can lie.
//
// A read nests at most reads::kMaxFieldNames field names: the parser refuses a read object beneath
// more without looking into it. So the conversion goes no deeper than that either: a container
// below the deepest level the parser looks at ends the conversion there (it stands as null), and
// nothing after it is converted (the rest of every list and tuple around it stands as nulls, so
// that their sizes stay). The parser then refuses the read set at or before that point, with the
// message it gives for the whole value, and a read shared by many fields is converted only down to
// that level each time, not expanded to its full depth.
#pragma once

#include "compat.hpp"

#include <optional>

#include "json/json.hpp"

namespace qivra_py::read_form {

// The list of read sets that union_reads is given, as convert::to_json converts it (`description`
// "reads") but no deeper than a read set can lie; nothing with the exception raised on failure.
std::optional<qivra_core::json::Value> read_sets(PyObject* obj);

// The same for one read (`description` "read").
std::optional<qivra_core::json::Value> read(PyObject* obj);

}  // namespace qivra_py::read_form
