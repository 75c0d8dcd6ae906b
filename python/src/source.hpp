// Lazy reading of Python input: the input of `evaluate` is handed to the core one container at a
// time, when the evaluation first reaches into that container.
//
// Every dict, list and tuple the evaluation reaches is a host container of the core (value/host.hpp):
// one record holding a strong reference to the Python object itself and a count of the container it
// was read from. The core asks for the members of a container, or for one field of a dict, through
// the table `kOps`; the members are converted as they are pushed. Nothing is recorded about a
// container the evaluation does not reach. An evaluation without input reads from NoInput.
#pragma once

#include "compat.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "output.hpp"
#include "reads/reads.hpp"
#include "records.hpp"
#include "ref.hpp"
#include "surrogate_keys.hpp"
#include "value/host.hpp"
#include "value/lazy.hpp"

namespace qivra_py::source {

// The state of the reads of one evaluation: the expression's interned key strings, and the text of
// a container that changed while it was being read (which fails the whole call, not only the read).
struct Context {
    const KeyMap* keys = nullptr;  // owned by the Expression, which outlives the call
    output::RecentKeys recent;     // in front of `keys`
    std::optional<Text> changed;
    // The Python exception that code run by a read raised (a stored key's __eq__), when it failed
    // the reads first: the call raises it as it is, as it would an exception of a host function.
    Ref raised;
    // The call's table, where the str objects read are kept: their strings are written back as
    // the same objects (see Originals).
    Originals* originals = nullptr;
    // What walks of dicts learned for names that keys with surrogate code points may read as.
    surrogate_keys::Learned learned;
};

// The reads of Python containers, for the core.
extern const qivra_core::value::HostOps kOps;

// The whole input of one evaluation. The caller keeps `input` alive until the core returns, and
// the source lives as long as the evaluation.
class PySource final : public qivra_core::value::Source {
public:
    // The strs read are the strings of `originals`, the call's table. The input itself is read before
    // the evaluation runs, under `poll` (the call's time limit, when it has one).
    PySource(PyObject* input, const KeyMap& keys, Originals& originals, qivra_core::value::Poll* poll = nullptr);
    std::expected<void, Text> read(qivra_core::value::Sink& sink) override;

    // The text of a container of the input that changed while it was read, if one did.
    const std::optional<Text>& changed() const noexcept { return context_.changed; }
    // The exception raised by code that a read ran, if one failed the reads first.
    PyObject* raised() const noexcept { return context_.raised.get(); }

private:
    PyObject* input_;
    qivra_core::value::Poll* poll_;
    Context context_;
};

// The source of an evaluation without input: it pushes nothing, so the input is undefined.
class NoInput final : public qivra_core::value::Source {
public:
    std::expected<void, Text> read(qivra_core::value::Sink&) override { return {}; }
};

// The interned strings of every field name in a read tree, in the tree's order; nothing with a
// Python exception pending when making a string fails.
std::optional<KeyMap> intern_keys(const qivra_core::reads::Read& read);

}  // namespace qivra_py::source
