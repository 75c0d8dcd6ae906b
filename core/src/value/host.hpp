// Host containers referred to directly: a list or dict of the host's input, reached during an
// evaluation, is an array or object whose one payload record also holds the host object itself.
//
// Nothing is recorded about a container before the evaluation reaches it, and reaching it costs
// one record: the value's payload and the container's node, which holds the host object (one count
// of it) and the node of the container it was read from; the node of the input itself holds one
// count of the input's Shared state. The record has two counts: the payload's, and the node's
// links (one for the payload while it lives, one per child node). When the payload goes, its
// members go with it; the node, and with it the host object, stays while a child node needs the
// chain of its ancestors. Children never hold their parent's payload, so a parent caching its
// children makes no cycle.
//
// Reading the container whole or one of its fields goes to the host through the HostOps table
// named by the Shared state; what a read pushes is kept as for any lazy value, so a container is
// read whole at most once. A failed read is recorded in the Shared state and the container reads
// as empty, as for every lazy read; a read that the poll stopped leaves it unread, to be read in
// full should the evaluation go on (Shared::resume). Runs of field names can be read along at once
// through dicts that then need no record (read_chain), when nothing observable depends on it: when
// no code of the host's runs during the evaluation, a second read of the same fields finds what
// the first found, record or not.
//
// The ancestors of a node are walked to refuse containers holding themselves. The walk takes time
// logarithmic in the depth: jump pointers up the chain, and an index (in the Shared state) of the
// deep nodes by host object.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "base/alloc.hpp"
#include "value/lazy.hpp"
#include "value/value.hpp"

namespace qivra_core::value {

struct HostNode;

// The longest run of names read along at once by HostOps::read_chain.
inline constexpr std::size_t kMaxChain = 8;

// The sizes of the sequences that the general reads would gather at each name of a run but the
// last, over all the items the run is read from, and the limit they must stay within (the
// evaluation's longest array).
struct ChainCounts {
    std::size_t limit = 0;
    std::size_t at[kMaxChain] = {};
};

// What the core asks of the host about its objects: one static table per kind of host. The calls
// run on the evaluating thread with whatever the host needs held (for Python: the GIL).
struct HostOps {
    // Drops the one count a node holds of its host object.
    void (*release)(void* object) noexcept;
    // Pushes every member of the node's container into the sink in the container's order: items in
    // list mode; in object mode, for each entry, first the key (Sink::set_key, interned through
    // Sink::intern) and then the value. The containers among them are made with this node as their
    // parent.
    std::expected<void, Text> (*read)(HostNode& node, Sink& sink);
    // Pushes the named field of the node's container (nothing when absent) and answers true;
    // answers false when the container cannot be read by field (the core then reads it whole).
    std::expected<bool, Text> (*read_field)(HostNode& node, std::string_view key, Sink& sink);
    // Follows `keys` (two or more) from the node's container through containers that need no
    // record of their own, and pushes the values at the end in order (nothing where a field is
    // absent or a value on the way has no fields); with `lists`, lists on the way are entered, each
    // item followed as the general reads would, one level deep, and the values met at each name
    // but the last are counted there (a list by its items). Answers false, having run no code
    // of the host's user (what it pushed is to be dropped), when the way or an end needs the
    // general reads: a container on the way that is not a plain mapping (or list), an end that is a
    // container or whose reading could run such code or fail, a lookup that fails, a container
    // holding itself, a count beyond its limit, the evaluation's poll stopping.
    bool (*read_chain)(HostNode& node, std::span<const std::string_view> keys, ChainCounts* lists, Sink& sink);
};

// The host side of a host container value.
struct HostNode {
    void* object = nullptr;          // one count of the host object
    Shared* shared = nullptr;        // one count, held by the input's node (the others hold it)
    HostNode* parent = nullptr;      // one link of the container this one is a member of; none for the input
    const HostNode* jump = nullptr;  // an ancestor (itself at depth 0), for skipping up the chain
    void* record = nullptr;          // the allocation holding the node, freed with the last link
    std::uint32_t depth = 0;         // 0 for the input
    std::uint32_t links = 1;         // the payload's while it lives, and one per child node

    // Nodes this deep or deeper are found through the index of the Shared state.
    static constexpr std::uint32_t kIndexedDepth = 16;

    // Whether `candidate` is the host object of this node or of one of its ancestors.
    bool has_ancestor(const void* candidate) const noexcept;
};

// A value standing for the host container `object` (an array or an object, not read yet), taking
// over one count of `object`. `parent` is the node of the container it is a member of (nullptr for
// the input itself). `shared.host_ops` must be set.
Value host_array(void* object, Shared& shared, HostNode* parent);
Value host_object(void* object, Shared& shared, HostNode* parent);

// The node of a value made by host_array or host_object; nullptr for any other value.
HostNode* host_node(const Value& v) noexcept;
// The host object that `o` was read from (host_object), or nullptr.
void* host_object_of(ObjectData& o) noexcept;

// Reads a host array whole into its stored items (once).
void read_host_array(ArrayData& a);
// Reads a host object whole into its entries, keeping fields read before; sets the state to 2.
void read_host_object(ObjectData& o);
// One field of a host object, read as little as possible; undefined when absent.
Value read_host_field(ObjectData& o, std::string_view key);

// Whether runs of names may be read along from host object `o` (read_host_chain): not when the
// evaluation can run code of the host's (Shared::host_code), which could change a container on
// the way between that read and a later one that must find the same container.
bool chains_allowed(const ObjectData& o) noexcept;

// Appends to `out` the values that reading `keys` (two or more) one after the other from host
// object `o` gives, read without records for the containers on the way; with `lists`, each item of
// a list on the way is read along on its own and the gathered values counted there. False when the
// general reads must run instead (see HostOps::read_chain, chains_allowed); nothing observable
// happened then, and what was appended is to be dropped.
bool read_host_chain(ObjectData& o, std::span<const std::string_view> keys, ChainCounts* lists, Items& out);

// Ends the payload of a host array or object whose count reached zero, after its members were
// taken out, and drops the payload's link of its node.
void free_host_array(ArrayData* a) noexcept;
void free_host_object(ObjectData* o) noexcept;

}  // namespace qivra_core::value
