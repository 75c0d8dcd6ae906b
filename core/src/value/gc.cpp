// Possible roots of garbage cycles: the notes taken as counts fall.
#include "value/gc.hpp"

#include <new>

#include "value/value.hpp"

namespace qivra_core::value::gc {

namespace {

// Initial-exec: asked at every note, so no lookup of the thread block through the dynamic linker.
thread_local Roots* t_roots __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

Roots* installed() noexcept { return t_roots; }

void install(Roots& roots) noexcept {
    roots.outer = t_roots;
    t_roots = &roots;
}

void uninstall(Roots& roots) noexcept {
    // Evaluations made by hand (tests) may end in another order than they began.
    for (Roots** at = &t_roots; *at; at = &(*at)->outer) {
        if (*at == &roots) {
            *at = roots.outer;
            break;
        }
    }
    roots.outer = nullptr;
}

void note(void* payload, Node node) noexcept {
    // The input's containers, read lazily or from the host, hold no function.
    if (node == Node::Array) {
        auto* a = static_cast<ArrayData*>(payload);
        if (a->lazy || a->host) {
            a->gc |= kAcyclic;
            return;
        }
    } else if (node == Node::Object) {
        auto* o = static_cast<ObjectData*>(payload);
        if (o->pending || o->host) {
            o->gc |= kAcyclic;
            return;
        }
    }
    Roots* roots = t_roots;
    if (!roots) return;
    Vec<Root>& list = (marks(payload) & kOld) ? roots->old : roots->list;
    if (list.size() >= roots->compact_at) [[unlikely]]
        compact(*roots, list);
    if (list.size() == list.capacity()) {
        // Without room the payload goes unnoted: a cycle it closes stays to the evaluation's end.
        try {
            list.reserve(list.empty() ? 256 : 2 * list.size());
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    list.push_back(Root{payload, node});
    marks(payload) |= kNoted;
}

void detail::restart_epochs() noexcept {
    // The count wrapped: an epoch kept from before could match again.
    const void* held = t_reads.held_through_call;
    t_reads = Reads();
    t_reads.held_through_call = held;
}

bool read_while_bound(const void* payload) noexcept {
    const Reads& r = detail::t_reads;
    for (unsigned i = 0; i < Reads::kKept; ++i)
        if (r.payload[i] == payload && r.epoch[i] == r.current) return true;
    return false;
}

void forget_old() noexcept {
    if (Roots* roots = t_roots; roots && roots->old_count > 0) --roots->old_count;
}

void drop(const Root& root, const Roots& roots) noexcept {
    marks(root.payload) &= static_cast<std::uint8_t>(~kNoted);
    if (!dead(root)) return;
    switch (root.node) {
        case Node::Array: {
            auto* a = static_cast<ArrayData*>(root.payload);
            a->~ArrayData();
            deallocate(a);
            return;
        }
        case Node::Object: {
            auto* o = static_cast<ObjectData*>(root.payload);
            o->~ObjectData();
            deallocate(o);
            return;
        }
        case Node::Function: {
            // Its death was counted (forget_old) as it let go of what it held.
            auto* f = static_cast<FunctionData*>(root.payload);
            f->gc &= static_cast<std::uint8_t>(~kOld);
            f->destroy(f);
            return;
        }
        case Node::Frame: roots.free_dead_frame(root.payload); return;
    }
}

void compact(Roots& roots, Vec<Root>& list) noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The payloads are scattered: asked for ahead of their turn.
        if (i + 12 < list.size()) __builtin_prefetch(list[i + 12].payload);
        const Root r = list[i];
        if (dead(r) || (marks(r.payload) & kAcyclic)) drop(r, roots);
        else list[kept++] = r;
    }
    list.resize(kept);
    // Mostly alive: the next compaction waits until as many more are noted.
    if (kept > roots.compact_at / 2) roots.compact_at *= 2;
}

}  // namespace qivra_core::value::gc
