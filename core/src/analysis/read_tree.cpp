// The read tree: growing it and sorting it into Reads.
#include "analysis/read_tree.hpp"

#include "base/stack.hpp"

namespace qivra_core::reads {

ReadTree::NodeId ReadTree::root() {
    nodes_.emplace_back();
    return static_cast<NodeId>(nodes_.size() - 1);
}

ReadTree::NodeId ReadTree::field(NodeId n, std::string_view name) {
    if (const NodeId* found = nodes_[n].fields.find(name)) return *found;
    const NodeId child = root();  // may move the nodes: `n` is looked up again below
    nodes_[n].fields.push_unique(Text(name), child);
    return child;
}

void ReadTree::make_whole(NodeId n) noexcept {
    nodes_[n].whole = true;
    nodes_[n].fields.clear();
}

Read ReadTree::to_read(NodeId n) const { return to_read_at(n, 0); }

Read ReadTree::to_read_at(NodeId n, std::size_t depth) const {
    const Node& node = nodes_[n];
    if (node.whole) return Read::whole();
    Vec<ReadMap::Entry> fields;
    fields.reserve(node.fields.size());
    stack::nest(depth, [&] {
        for (const auto& e : node.fields) fields.emplace_back(e.key, to_read_at(e.value, depth + 1));
    });
    return Read::fields(ReadMap::from_entries(std::move(fields)));
}

}  // namespace qivra_core::reads
