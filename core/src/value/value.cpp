// Values: construction, the items of arrays, and the teardown of deep values.
#include "value/value.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "value/host.hpp"
#include "value/lazy.hpp"

namespace qivra_core::value {

namespace {

template <class T, class... Args>
T* make_payload(Args&&... args) {
    void* p = allocate_aligned(sizeof(T), alignof(T));
    // Without arguments, default-initialized: every member has its initializer, and T() would fill
    // the whole payload with zeros first.
    if constexpr (sizeof...(Args) == 0) return new (p) T;
    else return new (p) T(std::forward<Args>(args)...);
}

template <class T>
void free_payload_shell(T* p) noexcept {
    p->~T();
    deallocate(p);
}

}  // namespace

Value Value::string(std::string_view text) { return string(Str(text)); }

Value Value::array_with_flags(Items items, std::uint8_t flags) {
    auto* a = make_payload<ArrayData>();
    a->flags = flags;
    a->stored = std::move(items);
    return adopt_array(a);
}

Value Value::array(Items items) { return array_with_flags(std::move(items), flags::kSequence | flags::kOuterWrapper); }

Value Value::sequence(Items items) { return array_with_flags(std::move(items), flags::kSequence); }

Value Value::object(Entries entries) {
    auto* o = make_payload<ObjectData>();
    o->entries = std::move(entries);
    return adopt_object(o);
}

Value Value::lazy_array(Pending pending) {
    auto* a = make_payload<ArrayData>();
    a->lazy = new LazyItems{};
    a->lazy->pending = std::move(pending);
    return adopt_array(a);
}

Value Value::lazy_object(Pending pending) {
    auto* o = make_payload<ObjectData>();
    o->state = ObjectState::Unread;
    o->pending = make_payload<Pending>(std::move(pending));
    return adopt_object(o);
}

Result<bool> Value::is_numeric() const {
    if (kind_ != Kind::Number) return false;
    if (std::isnan(n_)) return false;
    if (std::isinf(n_)) return std::unexpected(Error("D1001").with("value", json::Value()));
    return true;
}

Items Value::items_or_self() const {
    if (kind_ == Kind::Array) return a_->items();
    Items one;
    one.push_back(*this);
    return one;
}

namespace {

// Appends the `n` items from `first`, stepping `poll` once per item, a chunk at a time.
template <class It>
Result<void> append_stepped(Items& out, It first, std::size_t n, Poll& poll) {
    if (!poll.check) {
        out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n));
        return {};
    }
    for (std::size_t at = 0; at < n; at += Poll::kEvery) {
        const std::size_t k = std::min<std::size_t>(Poll::kEvery, n - at);
        if (auto stop = poll.steps(k)) [[unlikely]]
            return std::unexpected(std::move(*stop));
        const It from = first + static_cast<std::ptrdiff_t>(at);
        out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(k));
    }
    return {};
}

}  // namespace

Result<void> append_items(Items& out, std::span<const Value> items, Poll& poll) {
    return append_stepped(out, items.begin(), items.size(), poll);
}

Result<void> move_items(Items& out, Items& items, Poll& poll) {
    return append_stepped(out, std::make_move_iterator(items.begin()), items.size(), poll);
}

Result<Value> copy_string(std::string_view text, Poll& poll) {
    if (text.size() <= BytePoll::kPiece) return Value::string(text);
    StrBuffer out(text.size());
    QIVRA_STOP(append_polled(out, text, &poll));
    return Value::string(out.finish());
}

Items& ArrayData::items() {
    if (lazy) return lazy->read();
    if (host == 1) [[unlikely]]
        read_host_array(*this);
    return stored;
}

const Entries& ObjectData::borrow() {
    if (state != ObjectState::Complete) {
        if (host) read_host_object(*this);
        else if (pending) read_object(*this);
    }
    return entries;
}

Entries& ObjectData::borrow_mut() {
    if (state != ObjectState::Complete) {
        if (host) read_host_object(*this);
        else if (pending) read_object(*this);
    }
    return entries;
}

// Teardown of deep values.
//
// Dropping the last count of a container releases its members, which may be containers losing
// their last count in turn: done naively, one native frame per level of nesting. So teardowns nest
// natively only up to kNativeTeardowns levels per thread; below that, a container whose count
// drops to zero goes on a work list and is freed iteratively. Ownership is decided when a member
// is released (its count reaching zero), so a child held twice by its parent is freed by the
// second release, without recursion, like any other.
struct Teardown {
    static constexpr int kNativeTeardowns = 100;
    // Initial-exec: read at every container freed, so no lookup of the thread block through the
    // dynamic linker (the stack limit does the same, base/stack.hpp).
    static inline thread_local int depth __attribute__((tls_model("initial-exec"))) = 0;

    struct Item {
        Kind kind;
        void* payload;
    };
    using WorkList = Vec<Item>;

    // Frames and functions released too deep to release natively, for the outermost release to
    // finish (see release_deep): a list made when the first is deferred, and let go of once the
    // outermost release has released them all.
    struct Deferred {
        void* payload;
        void (*release)(void*) noexcept;
    };
    static inline thread_local Vec<Deferred>* deferred __attribute__((tls_model("initial-exec"))) = nullptr;

    static void release_deep(void* payload, void (*release)(void*) noexcept) noexcept {
        if (depth >= kNativeTeardowns) {
            try {
                if (!deferred) deferred = new Vec<Deferred>();
                deferred->push_back(Deferred{payload, release});
                return;
            } catch (const std::bad_alloc&) {
                // Without room, natively: one level deeper.
            }
        }
        ++depth;
        release(payload);
        if (--depth == 0 && deferred) [[unlikely]]
            settle();
    }

    // At the outermost level: releases what was deferred, and what that defers in turn.
    [[gnu::noinline]] static void settle() noexcept {
        Vec<Deferred>& list = *deferred;
        while (!list.empty()) {
            const Deferred next = list.back();
            list.pop_back();
            ++depth;
            next.release(next.payload);
            --depth;
        }
        delete deferred;
        deferred = nullptr;
    }

    // Frees a container whose count reached zero.
    static void container(Kind kind, void* payload) noexcept {
        const int previous = depth++;
        if (previous < kNativeTeardowns) {
            free_shell(kind, payload, nullptr);
        } else {
            WorkList work;
            // A work list that cannot be had (memory is exhausted) is done without: the container is
            // freed natively, one level deeper (see queue).
            try {
                work.reserve(4);
            } catch (const std::bad_alloc&) {
                free_shell(kind, payload, nullptr);
                depth = previous;
                return;
            }
            free_shell(kind, payload, &work);
            while (!work.empty()) {
                Item next = work.back();
                work.pop_back();
                free_shell(next.kind, next.payload, &work);
            }
        }
        depth = previous;
        if (previous == 0 && deferred) [[unlikely]]
            settle();
    }

    // Releases one member; a container losing its last count is freed now or queued.
    static void member(Value& v, WorkList* work) noexcept {
        if (v.kind_ == Kind::Array || v.kind_ == Kind::Object) {
            std::uint32_t& refs = v.refs();
            if (refs != kImmortal) {
                if (--refs == 0) {
                    if (work) queue(Item{v.kind_, v.p_}, *work);
                    else container(v.kind_, v.p_);
                } else if ((gc::marks(v.p_) & (gc::kAcyclic | gc::kNoted)) == 0) {
                    v.note_root();
                }
            }
            v.kind_ = Kind::Undefined;  // its count is spent
        } else if (v.kind_ >= Kind::String) {
            v = Value();
        }  // scalars hold nothing to release
    }

    // Queues a container to free; when the list cannot grow (memory is exhausted), frees it now.
    static void queue(Item item, WorkList& work) noexcept {
        if (work.size() == work.capacity()) {
            try {
                work.reserve(2 * work.size());
            } catch (const std::bad_alloc&) {
                free_shell(item.kind, item.payload, &work);
                return;
            }
        }
        work.push_back(item);
    }

    static void free_shell(Kind kind, void* payload, WorkList* work) noexcept {
        if (kind == Kind::Array) {
            auto* a = static_cast<ArrayData*>(payload);
            gc::freeing(a->gc);
            Items items = std::move(a->stored);
            LazyItems* lazy = std::exchange(a->lazy, nullptr);
            if (a->host) free_host_array(a);
            else if (!(a->gc & gc::kNoted)) free_payload_shell(a);
            // else the collector's note frees its bytes (gc.hpp)
            // Scalars hold nothing: an array of numbers is let go without a call per item.
            for (Value& v : items)
                if (v.kind_ >= Kind::String) member(v, work);
            if (lazy) {
                for (Value& v : lazy->items) member(v, work);
                delete lazy;
            }
        } else {
            auto* o = static_cast<ObjectData*>(payload);
            gc::freeing(o->gc);
            Entries entries = std::move(o->entries);
            Pending* pending = std::exchange(o->pending, nullptr);
            if (o->host) free_host_object(o);
            else if (!(o->gc & gc::kNoted)) free_payload_shell(o);
            for (auto& e : entries)
                if (e.value.kind_ >= Kind::String) member(e.value, work);
            entries.clear();
            if (pending) free_payload_shell(pending);
        }
    }
};

void release_deep(void* payload, void (*release)(void*) noexcept) noexcept { Teardown::release_deep(payload, release); }

void Value::note_root() const noexcept {
    if (gc::read_while_bound(p_) || gc::held_through_call(p_)) return;
    gc::note(p_, kind_ == Kind::Array    ? gc::Node::Array
                 : kind_ == Kind::Object ? gc::Node::Object
                                         : gc::Node::Function);
}

void Value::free_payload() noexcept {
    switch (kind_) {
        case Kind::String: StrData::destroy(s_); break;
        case Kind::Array:
        case Kind::Object: Teardown::container(kind_, p_); break;
        case Kind::Function:
            Teardown::release_deep(f_, [](void* p) noexcept {
                auto* f = static_cast<FunctionData*>(p);
                f->destroy(f);
            });
            break;
        default: break;
    }
    kind_ = Kind::Undefined;
}

}  // namespace qivra_core::value
