// Host containers referred to directly: their records, reads, ancestry and teardown.
#include "value/host.hpp"

#include <algorithm>
#include <cstddef>
#include <new>

namespace qivra_core::value {

namespace {

// One allocation per host container: the payload first, so that the value's pointer is the
// payload's and the record's.
struct HostArray {
    ArrayData data;
    HostNode node;
};

struct HostObject {
    ObjectData data;
    HostNode node;
};

static_assert(offsetof(HostArray, data) == 0 && offsetof(HostObject, data) == 0);

HostNode& node_of(ArrayData& a) noexcept { return reinterpret_cast<HostArray*>(&a)->node; }
HostNode& node_of(ObjectData& o) noexcept { return reinterpret_cast<HostObject*>(&o)->node; }
const HostNode& node_of(const ObjectData& o) noexcept { return reinterpret_cast<const HostObject*>(&o)->node; }

// Fills in a node: counts, depth, jump pointer and the index entry of a deep node.
void link(HostNode& n, void* record, void* object, Shared& shared, HostNode* parent) {
    n.object = object;
    n.record = record;
    n.shared = &shared;
    if (!parent) {
        retain(shared.refs);  // held by the input's node: every other node holds its parent
        n.jump = &n;
        return;
    }
    ++parent->links;
    n.parent = parent;
    n.depth = parent->depth + 1;
    // Skew-binary jump pointers: following jumps and parents reaches any ancestor in a number of
    // steps logarithmic in the depth.
    const HostNode* j = parent->jump;
    n.jump = (parent->depth - j->depth == j->depth - j->jump->depth) ? j->jump : parent;
    if (n.depth >= HostNode::kIndexedDepth) shared.deep_nodes[object].push_back(&n);
}

// Drops one link of `n`; a node losing its last link releases what it holds and its own link of
// its parent, up the chain in a loop (chains are as deep as the input).
void drop_link(HostNode* n) noexcept {
    while (n && --n->links == 0) {
        Shared* shared = n->shared;
        if (n->depth >= HostNode::kIndexedDepth) {
            auto it = shared->deep_nodes.find(n->object);
            if (it != shared->deep_nodes.end()) {
                Vec<const HostNode*>& nodes = it->second;
                auto at = std::find(nodes.begin(), nodes.end(), n);
                if (at != nodes.end()) nodes.erase(at);
                if (nodes.empty()) shared->deep_nodes.erase(it);
            }
        }
        HostNode* up = n->parent;
        void* object = n->object;
        deallocate(n->record);
        shared->host_ops->release(object);
        if (!up && release(shared->refs)) Shared::destroy(shared);
        n = up;
    }
}

// The ancestor of `n` (or `n`) at `depth` <= n.depth.
const HostNode* ancestor_at(const HostNode* n, std::uint32_t depth) noexcept {
    while (n->depth > depth) n = n->jump->depth >= depth ? n->jump : n->parent;
    return n;
}

template <class Record>
Record* make_record() {
    void* p = allocate_aligned(sizeof(Record), alignof(Record));
    return new (p) Record;  // every member has its initializer: no filling with zeros first
}

}  // namespace

bool HostNode::has_ancestor(const void* candidate) const noexcept {
    // Shallow part of the chain: walked.
    const HostNode* n = depth >= kIndexedDepth ? ancestor_at(this, kIndexedDepth - 1) : this;
    for (; n; n = n->parent)
        if (n->object == candidate) return true;
    if (depth < kIndexedDepth) return false;
    // Deep part: every deep node of that object, tested for being on this chain.
    auto it = shared->deep_nodes.find(candidate);
    if (it == shared->deep_nodes.end()) return false;
    for (const HostNode* m : it->second)
        if (m->depth <= depth && ancestor_at(this, m->depth) == m) return true;
    return false;
}

Value host_array(void* object, Shared& shared, HostNode* parent) {
    auto* r = make_record<HostArray>();
    r->data.host = 1;
    link(r->node, r, object, shared, parent);
    return Value::adopt_array(&r->data);
}

Value host_object(void* object, Shared& shared, HostNode* parent) {
    auto* r = make_record<HostObject>();
    r->data.host = true;
    r->data.state = ObjectState::Unread;
    link(r->node, r, object, shared, parent);
    return Value::adopt_object(&r->data);
}

HostNode* host_node(const Value& v) noexcept {
    if (v.is_array()) {
        ArrayData& a = v.as_array();
        return a.host ? &node_of(a) : nullptr;
    }
    if (v.is_object()) {
        ObjectData& o = v.as_object();
        return o.host ? &node_of(o) : nullptr;
    }
    return nullptr;
}

void* host_object_of(ObjectData& o) noexcept { return o.host ? node_of(o).object : nullptr; }

void read_host_array(ArrayData& a) {
    if (a.host != 1) return;
    HostNode& n = node_of(a);
    Shared& shared = *n.shared;
    // Once a read has failed (or the poll stopped one), the evaluation ends with that failure:
    // what is read after it is left unread, reads as empty (an object as far as it was read by
    // field) and costs nothing.
    if (shared.failed) return;
    a.host = 2;
    retain(a.refs);
    const Value self = Value::adopt_array(&a);  // alive whatever the host's code does meanwhile
    Sink sink(a.stored, shared);
    auto outcome = shared.host_ops->read(n, sink);
    if (shared.stopped) [[unlikely]] {
        // Stopped by the poll: left unread, as what it read is not the container.
        a.stored.clear();
        a.host = 1;
        return;
    }
    if (!outcome) {
        shared.record_failure(std::move(outcome.error()));
        a.stored.clear();
    }
}

void read_host_object(ObjectData& o) {
    if (!o.host || o.state == ObjectState::Complete) return;
    HostNode& n = node_of(o);
    Shared& shared = *n.shared;
    if (shared.failed) return;  // see read_host_array
    const ObjectState old_state = o.state;
    o.state = ObjectState::Complete;
    retain(o.refs);
    const Value self = Value::adopt_object(&o);
    Entries old = std::move(o.entries);
    o.entries = Entries();
    Sink sink(o.entries, shared);
    auto outcome = shared.host_ops->read(n, sink);
    if (shared.stopped) [[unlikely]] {
        // See read_host_array: as it was, with the fields read on their own before.
        o.entries = std::move(old);
        o.state = old_state;
        return;
    }
    if (!outcome) {
        shared.record_failure(std::move(outcome.error()));
        o.entries.clear();
        return;
    }
    // Fields read on their own before keep their values (and so their identity).
    if (old_state == ObjectState::Partial)
        for (auto& e : old)
            if (Value* now = o.entries.find(e.key.view())) *now = std::move(e.value);
}

Value read_host_field(ObjectData& o, std::string_view key) {
    if (o.state == ObjectState::Complete) {
        const Value* v = o.entries.find(key);
        return v ? *v : Value();
    }
    if (o.state == ObjectState::Partial)
        if (const Value* v = o.entries.find(key)) return *v;
    retain(o.refs);
    const Value self = Value::adopt_object(&o);
    HostNode& n = node_of(o);
    Shared& shared = *n.shared;
    if (shared.failed) return Value();  // see read_host_array
    Value result;
    Sink sink(result, shared);
    auto handled = shared.host_ops->read_field(n, key, sink);
    if (shared.stopped) [[unlikely]]
        return Value();  // see read_host_array
    if (!handled) {
        shared.record_failure(std::move(handled.error()));
        return Value();
    }
    if (!*handled) {
        read_host_object(o);
        const Value* v = o.entries.find(key);
        return v ? *v : Value();
    }
    // Containers are kept, so later lookups see the same (partly read) container; scalars are
    // read from the host again on the next request.
    if (o.state != ObjectState::Complete && (result.is_array() || result.is_object())) {
        o.entries.insert(shared.keys.get(key), result);
        o.state = ObjectState::Partial;
    }
    return result;
}

bool chains_allowed(const ObjectData& o) noexcept { return o.host && !node_of(o).shared->host_code; }

bool read_host_chain(ObjectData& o, std::span<const std::string_view> keys, ChainCounts* lists, Items& out) {
    // A field read before is kept in the entries, as it was read then: the general reads see it.
    // Below a field not kept, they would read everything afresh, as the chain does.
    if (!chains_allowed(o) || o.state == ObjectState::Complete ||
        (o.state == ObjectState::Partial && o.entries.find(keys[0])))
        return false;
    HostNode& n = node_of(o);
    Sink sink(out, *n.shared);
    return n.shared->host_ops->read_chain(n, keys, lists, sink);
}

void free_host_array(ArrayData* a) noexcept {
    auto* r = reinterpret_cast<HostArray*>(a);
    r->data.~ArrayData();
    drop_link(&r->node);
}

void free_host_object(ObjectData* o) noexcept {
    auto* r = reinterpret_cast<HostObject*>(o);
    r->data.~ObjectData();
    drop_link(&r->node);
}

}  // namespace qivra_core::value
