// What a read analysis has found read so far, grown one field name at a time.
//
// A Read keeps its fields ordered by name, so adding names to it one by one in the order an
// analysis meets them costs a shift of the entries each time. The analysis grows this tree instead,
// whose nodes find a field by a hash of its name, and sorts each node's fields once when it turns
// the tree into Reads.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/alloc.hpp"
#include "base/ordered_map.hpp"
#include "reads/reads.hpp"

namespace qivra_core::reads {

class ReadTree {
public:
    using NodeId = std::uint32_t;

    // A new root: the value itself and no field of it yet.
    NodeId root();
    bool is_whole(NodeId n) const noexcept { return nodes_[n].whole; }
    // The node of a field, added when absent.
    NodeId field(NodeId n, std::string_view name);
    // Reads the value whole from now on; its fields are dropped.
    void make_whole(NodeId n) noexcept;
    // The node as a Read, its fields in name order.
    Read to_read(NodeId n) const;

private:
    struct Node {
        bool whole = false;
        OrderedMap<Text, NodeId> fields;
    };
    Read to_read_at(NodeId n, std::size_t depth) const;

    Vec<Node> nodes_;
};

}  // namespace qivra_core::reads
