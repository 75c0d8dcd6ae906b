// Lazy reading of Python input: the input of `evaluate` is handed to the core one container at a
// time, when the evaluation first reaches into that container.
//
// The input itself is pushed by PySource. Every dict, list and tuple met while pushing the members
// of one container gets a number in one Level (the first found is number 0, the others follow in
// the order they were met); the core keeps (level, number) inside its lazy values and asks the
// level for the members, or for one field of a dict, when it needs them. Levels hold strong
// references to their containers and to their ancestors, so the input cannot go away while the
// core can still read it.
//
// Levels form chains as deep as the input. Nothing about them recurses over a chain: a chain is
// released with a loop, and the test that a container is not one of its own ancestors takes time
// logarithmic in the depth (jump pointers up the chain, and an index of the origins of deep levels).
#pragma once

#include "compat.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/alloc.hpp"
#include "value/lazy.hpp"
#include "module.hpp"
#include "output.hpp"
#include "reads/reads.hpp"
#include "ref.hpp"

namespace qivra_py::source {

class Level;

// What all levels of one evaluation share: the expression's interned key strings, and the text of
// a container that changed while it was being read (which fails the whole call, not only the read).
struct Context {
    std::uint32_t refs = 1;
    const KeyMap* keys = nullptr;  // owned by the Expression, which outlives the call
    output::RecentKeys recent;     // in front of `keys`
    std::optional<Text> changed;
    // The levels at depth kIndexedDepth or deeper, by origin: each origin's levels are linked
    // through Level::next_same_origin_.
    boost::unordered_flat_map<PyObject*, Level*> deep_origins;

    static qivra_core::Rc<Context> make(const KeyMap& keys);
    static void destroy(Context* c) noexcept;
};

// The containers that are members of one container (`origin`), numbered in the order they were met.
class Level final : public qivra_core::value::Sources {
public:
    Level(qivra_core::Rc<Context> context, Ref head, Ref origin, qivra_core::Rc<qivra_core::value::Sources> parent);
    ~Level() override;

    std::expected<void, Text> read(std::uint32_t member, qivra_core::value::Sink& sink) override;
    std::expected<bool, Text> read_field(std::uint32_t member, std::string_view key,
                                         qivra_core::value::Sink& sink) override;

    // Numbers a further container of this level; nothing when the numbers are used up.
    std::optional<std::uint32_t> add(PyObject* container);

    PyObject* origin() const noexcept { return origin_.get(); }
    Level* parent() const noexcept { return static_cast<Level*>(parent_.get()); }
    Context& context() const noexcept { return *context_; }

    // Whether `container` is the origin of this level or of one of its ancestors.
    bool has_ancestor_origin(PyObject* container) const noexcept;

    // Levels shallower than this are found by walking the chain; deeper ones through the index
    // of the context.
    static constexpr std::uint32_t kIndexedDepth = 16;

private:
    PyObject* container(std::uint32_t member) const noexcept;
    // The ancestor of this level (or itself) at `depth` <= depth_.
    const Level* ancestor_at(std::uint32_t depth) const noexcept;

    qivra_core::Rc<Context> context_;
    Ref head_;                                      // number 0
    Ref origin_;                                    // none for the level of the input itself
    qivra_core::Rc<qivra_core::value::Sources> parent_;  // the level that holds `origin_`
    Vec<Ref> rest_;                                 // number k is rest_[k - 1]
    std::uint32_t depth_ = 0;                       // 0 for a level without parent
    const Level* jump_ = this;                      // an ancestor, for skipping up the chain
    Level* prev_same_origin_ = nullptr;             // the index's list (deep levels only)
    Level* next_same_origin_ = nullptr;
};

// The whole input of one evaluation. The caller keeps `input` alive until the core returns.
class PySource final : public qivra_core::value::Source {
public:
    PySource(PyObject* input, const KeyMap& keys);
    std::expected<void, Text> read(qivra_core::value::Sink& sink) override;

    // The text of a container of the input that changed while it was read, if one did.
    const std::optional<Text>& changed() const noexcept { return context_->changed; }

private:
    PyObject* input_;
    qivra_core::Rc<Context> context_;
};

// The interned strings of every field name in a read tree, in the tree's order; nothing with a
// Python exception pending when making a string fails.
std::optional<KeyMap> intern_keys(const qivra_core::reads::Read& read);

}  // namespace qivra_py::source
