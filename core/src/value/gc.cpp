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
    if (roots->list.size() >= roots->compact_at) [[unlikely]]
        compact(*roots);
    if (roots->list.size() == roots->list.capacity()) {
        // Without room the payload goes unnoted: a cycle it closes stays to the evaluation's end.
        try {
            roots->list.reserve(roots->list.empty() ? 256 : 2 * roots->list.size());
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    roots->list.push_back(Root{payload, node});
    marks(payload) |= kNoted;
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
            auto* f = static_cast<FunctionData*>(root.payload);
            f->destroy(f);
            return;
        }
        case Node::Frame: roots.free_dead_frame(root.payload); return;
    }
}

void compact(Roots& roots) noexcept {
    std::size_t kept = 0;
    for (const Root& r : roots.list) {
        if (dead(r) || (marks(r.payload) & kAcyclic)) drop(r, roots);
        else roots.list[kept++] = r;
    }
    roots.list.resize(kept);
    // Mostly alive: the next compaction waits until as many more are noted.
    if (kept > roots.compact_at / 2) roots.compact_at *= 2;
}

}  // namespace qivra_core::value::gc
