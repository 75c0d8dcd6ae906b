// The collector of garbage cycles: trial deletion over what the noted roots reach.
#include "eval/cycles.hpp"

#include <algorithm>
#include <new>

#include "base/stack.hpp"
#include "eval/frame.hpp"
#include "eval/function_values.hpp"

namespace qivra_core::eval {

namespace {

using value::gc::Node;
using value::gc::Root;
namespace gc = value::gc;

constexpr std::size_t kLeastRoots = 4096;
// Walked payloads that weigh one step of the poll, counted before the poll is asked.
constexpr std::size_t kStepsAsked = 4096;

thread_local std::size_t t_least_roots = 0;

std::uint32_t& refs(const Root& r) noexcept { return *static_cast<std::uint32_t*>(r.payload); }
std::uint8_t& marks(const Root& r) noexcept { return gc::marks(r.payload); }

// A value that may close a cycle, handed to `f` as a payload to walk: a closure, or a container
// made by the evaluation and not known to hold none. The test is the same all through a
// collection: only containers of the input (never walked either way) are marked as it runs.
template <class F>
void value_child(const value::Value& v, F& f) {
    switch (v.kind()) {
        case value::Kind::Array: {
            value::ArrayData& a = v.as_array();
            if (a.refs == kImmortal || (a.gc & gc::kAcyclic)) return;
            if (a.lazy || a.host) {
                a.gc |= gc::kAcyclic;
                return;
            }
            f(Root{&a, Node::Array});
            return;
        }
        case value::Kind::Object: {
            value::ObjectData& o = v.as_object();
            if (o.refs == kImmortal || (o.gc & gc::kAcyclic)) return;
            if (o.pending || o.host) {
                o.gc |= gc::kAcyclic;
                return;
            }
            f(Root{&o, Node::Object});
            return;
        }
        case value::Kind::Function: {
            value::FunctionData& fd = v.as_function();
            if (fd.refs == kImmortal || (fd.gc & gc::kAcyclic)) return;
            f(Root{&fd, Node::Function});
            return;
        }
        default: return;
    }
}

// A frame that a collection walks: not one whose scope runs, which its maker holds (but at the
// evaluation's end, when none runs any more).
template <class F>
void frame_child(Frame* frame, bool final, F& f) {
    if (!frame || (!final && (frame->gc & gc::kOpen))) return;
    f(Root{frame, Node::Frame});
}

// Hands every payload that `n` holds and a collection walks to `f`.
template <class F>
void for_each_child(const Root& n, bool final, F&& f) {
    switch (n.node) {
        case Node::Frame: {
            Frame& frame = *static_cast<Frame*>(n.payload);
            for (const auto& e : frame.bindings.entries()) value_child(e.value, f);
            frame_child(frame.parent.get(), final, f);
            value_child(frame.input, f);
            return;
        }
        case Node::Function: {
            const value::FunctionData& fd = *static_cast<value::FunctionData*>(n.payload);
            switch (value::kind_of(fd)) {
                case value::FunctionKind::Lambda: {
                    const auto& l = value::function_as<value::LambdaFunction>(fd);
                    value_child(l.input, f);
                    frame_child(l.frame.get(), final, f);
                    return;
                }
                case value::FunctionKind::Transform:
                    frame_child(value::function_as<value::TransformFunction>(fd).frame.get(), final, f);
                    return;
                case value::FunctionKind::Partial: {
                    const auto& p = value::function_as<value::PartialFunction>(fd);
                    for (const auto& slot : p.slots)
                        if (slot) value_child(*slot, f);
                    value_child(p.inner, f);
                    return;
                }
                case value::FunctionKind::Composed: {
                    const auto& c = value::function_as<value::ComposedFunction>(fd);
                    value_child(c.first, f);
                    value_child(c.second, f);
                    return;
                }
                default: return;
            }
        }
        case Node::Array:
            for (const value::Value& item : static_cast<value::ArrayData*>(n.payload)->stored) value_child(item, f);
            return;
        case Node::Object:
            for (const auto& e : static_cast<value::ObjectData*>(n.payload)->entries) value_child(e.value, f);
            return;
    }
}

// At most how many payloads `n` holds.
std::size_t child_room(const Root& n) noexcept {
    switch (n.node) {
        case Node::Frame: return static_cast<Frame*>(n.payload)->bindings.size() + 2;
        case Node::Function: {
            const value::FunctionData& fd = *static_cast<value::FunctionData*>(n.payload);
            if (value::kind_of(fd) == value::FunctionKind::Partial)
                return value::function_as<value::PartialFunction>(fd).slots.size() + 1;
            return 2;
        }
        case Node::Array: return static_cast<value::ArrayData*>(n.payload)->stored.size();
        case Node::Object: return static_cast<value::ObjectData*>(n.payload)->entries.size();
    }
    return 0;
}

// Lets go of everything a garbage payload holds; its own count (held by the collector meanwhile)
// frees it after.
void clear(const Root& n) noexcept {
    stack::grow_noexcept([&] {
        switch (n.node) {
            case Node::Frame: {
                Frame& frame = *static_cast<Frame*>(n.payload);
                { BindingMap gone = std::move(frame.bindings); }
                frame.parent.reset();
                frame.input = value::Value();
                return;
            }
            case Node::Function: {
                // A function is immutable while it can be applied: garbage, it never is again.
                auto& fd = *static_cast<value::FunctionData*>(n.payload);
                switch (value::kind_of(fd)) {
                    case value::FunctionKind::Lambda: {
                        auto& l = static_cast<value::LambdaFunction&>(fd);
                        value::Value input = std::move(l.input);
                        Rc<Frame> frame = std::move(l.frame);
                        return;
                    }
                    case value::FunctionKind::Transform: {
                        Rc<Frame> frame = std::move(static_cast<value::TransformFunction&>(fd).frame);
                        return;
                    }
                    case value::FunctionKind::Partial: {
                        auto& p = static_cast<value::PartialFunction&>(fd);
                        auto slots = std::move(p.slots);
                        value::Value inner = std::move(p.inner);
                        return;
                    }
                    case value::FunctionKind::Composed: {
                        auto& c = static_cast<value::ComposedFunction&>(fd);
                        value::Value first = std::move(c.first);
                        value::Value second = std::move(c.second);
                        return;
                    }
                    default: return;
                }
            }
            case Node::Array: {
                value::Items gone = std::move(static_cast<value::ArrayData*>(n.payload)->stored);
                return;
            }
            case Node::Object: {
                value::Entries gone = std::move(static_cast<value::ObjectData*>(n.payload)->entries);
                return;
            }
        }
    });
}

// Lets go of the collector's own count of a garbage payload, freeing it.
void release_held(const Root& n) noexcept {
    switch (n.node) {
        case Node::Frame: {
            Rc<Frame> gone = Rc<Frame>::adopt(static_cast<Frame*>(n.payload));
            return;
        }
        case Node::Function: {
            value::Value gone = value::Value::function(static_cast<value::FunctionData*>(n.payload));
            return;
        }
        case Node::Array: {
            value::Value gone = value::Value::adopt_array(static_cast<value::ArrayData*>(n.payload));
            return;
        }
        case Node::Object: {
            value::Value gone = value::Value::adopt_object(static_cast<value::ObjectData*>(n.payload));
            return;
        }
    }
}

}  // namespace

void CycleCollector::set_least_roots(std::size_t n) noexcept { t_least_roots = n; }

CycleCollector::CycleCollector() noexcept
    : threshold_(t_least_roots ? t_least_roots : kLeastRoots), least_(threshold_) {
    roots_.free_dead_frame = &Frame::free_dead;
    gc::install(roots_);
}

CycleCollector::~CycleCollector() {
    if (installed_) gc::uninstall(roots_);
    // Only a collector whose evaluation did not finish gets here with notes: it lets go of them.
    for (const Root& r : roots_.list) gc::drop(r, roots_);
}

void CycleCollector::collect(value::Poll& poll) noexcept {
    if (run(&poll, false) == Outcome::Stopped) {
        // The evaluation stops at its next step: the poll's answer stands.
        poll.countdown = 1;
    }
}

void CycleCollector::finish() noexcept {
    // Freeing garbage may note live payloads (the caller's) again: a few rounds at most.
    while (!roots_.list.empty())
        if (run(nullptr, true) != Outcome::Done) break;
    gc::uninstall(roots_);
    installed_ = false;
    for (const Root& r : roots_.list) gc::drop(r, roots_);
    roots_.list.clear();
}

CycleCollector::Outcome CycleCollector::run(value::Poll* poll, bool final) noexcept {
    // Notes made while the collection runs (by what the garbage lets go) go to a fresh list.
    taken_.clear();
    std::swap(taken_, roots_.list);
    gray_.clear();
    try {
        gray_.reserve(taken_.size());
    } catch (const std::bad_alloc&) {
        std::swap(taken_, roots_.list);
        threshold_ = 2 * roots_.list.size();
        return Outcome::OutOfMemory;
    }
    // The roots worth walking: dead ones and those found acyclic since are dropped now.
    std::size_t kept = 0;
    for (const Root& r : taken_) {
        if (gc::dead(r) || (marks(r) & gc::kAcyclic)) {
            gc::drop(r, roots_);
            continue;
        }
        taken_[kept++] = r;
        // A frame whose scope runs again (a loop's) is alive; so is one seen already.
        if ((!final && (marks(r) & gc::kOpen)) || (marks(r) & gc::kGray)) continue;
        marks(r) |= gc::kGray;
        gray_.push_back(r);
    }
    taken_.resize(kept);

    const Outcome marked = mark(poll, final);
    if (marked == Outcome::Done && scan(final)) {
        ++collections_;
        // The roots are looked at: their notes go (none is dead: each holds a count or is held).
        for (const Root& r : taken_) marks(r) &= static_cast<std::uint8_t>(~gc::kNoted);
        taken_.clear();
        free_garbage();
        return Outcome::Done;
    }
    // Given up, every count restored: the roots stay noted, before those noted since.
    for (const Root& r : gray_) marks(r) &= static_cast<std::uint8_t>(~gc::kGray);
    try {
        taken_.insert(taken_.end(), roots_.list.begin(), roots_.list.end());
        std::swap(taken_, roots_.list);
    } catch (const std::bad_alloc&) {
        // Without room for both lists, the roots of the collection lose their notes.
        for (const Root& r : taken_) gc::drop(r, roots_);
    }
    taken_.clear();
    // Ask again once as many more are noted.
    threshold_ = std::max(least_, 2 * roots_.list.size());
    return marked == Outcome::Done ? Outcome::OutOfMemory : marked;
}

CycleCollector::Outcome CycleCollector::mark(value::Poll* poll, bool final) noexcept {
    std::size_t steps = 0;
    for (std::size_t i = 0; i < gray_.size(); ++i) {
        const Root n = gray_[i];
        const std::size_t room = child_room(n);
        if (gray_.capacity() - gray_.size() < room) {
            try {
                gray_.reserve(std::max(2 * gray_.capacity(), gray_.size() + room));
            } catch (const std::bad_alloc&) {
                restore(i, final);
                return Outcome::OutOfMemory;
            }
        }
        for_each_child(n, final, [&](const Root& c) {
            --refs(c);
            if (!(marks(c) & gc::kGray)) {
                marks(c) |= gc::kGray;
                gray_.push_back(c);
            }
        });
        steps += room + 1;
        if (poll && steps >= kStepsAsked) {
            if (poll->steps(steps)) {
                restore(i + 1, final);
                return Outcome::Stopped;
            }
            steps = 0;
        }
    }
    if (poll) poll->weigh(steps);
    return Outcome::Done;
}

void CycleCollector::restore(std::size_t walked, bool final) noexcept {
    for (std::size_t i = 0; i < walked; ++i) for_each_child(gray_[i], final, [](const Root& c) { ++refs(c); });
}

bool CycleCollector::scan(bool final) noexcept {
    alive_.clear();
    try {
        alive_.reserve(gray_.size());
    } catch (const std::bad_alloc&) {
        restore(gray_.size(), final);
        return false;
    }
    // What keeps a hold is held from outside the walk; what it reaches is alive too.
    for (const Root& n : gray_) {
        if (refs(n) > 0) {
            marks(n) |= gc::kLive;
            alive_.push_back(n);
        }
    }
    while (!alive_.empty()) {
        const Root n = alive_.back();
        alive_.pop_back();
        for_each_child(n, final, [&](const Root& c) {
            if ((marks(c) & (gc::kGray | gc::kLive)) == gc::kGray) {
                marks(c) |= gc::kLive;
                alive_.push_back(c);
            }
        });
    }
    // The counts taken back, and containers found to hold nothing walked marked so (after, as the
    // mark changes what a walk takes).
    for (const Root& n : gray_) {
        bool holds = false;
        for_each_child(n, final, [&](const Root& c) {
            ++refs(c);
            holds = true;
        });
        if (!holds && (n.node == Node::Array || n.node == Node::Object)) marks(n) |= gc::kLeaf;
    }
    return true;
}

void CycleCollector::free_garbage() noexcept {
    // Alive first, garbage after; the marks of the walk go.
    const auto garbage =
        std::partition(gray_.begin(), gray_.end(), [](const Root& n) { return (marks(n) & gc::kLive) != 0; });
    for (const Root& n : gray_) {
        std::uint8_t& m = marks(n);
        if (m & gc::kLeaf) m |= gc::kAcyclic;
        m &= static_cast<std::uint8_t>(~(gc::kGray | gc::kLive | gc::kLeaf));
    }
    // The next collection waits for as many roots as this one walked in vain.
    threshold_ = std::max(least_, static_cast<std::size_t>(garbage - gray_.begin()));
    // Each garbage payload is held while all let go of what they hold, so that none is freed
    // while another still points at it; marked acyclic, none is noted as its count falls.
    for (auto it = garbage; it != gray_.end(); ++it) {
        ++refs(*it);
        marks(*it) |= gc::kAcyclic;
    }
    for (auto it = garbage; it != gray_.end(); ++it) clear(*it);
    for (auto it = garbage; it != gray_.end(); ++it) release_held(*it);
    freed_ += static_cast<std::size_t>(gray_.end() - garbage);
    gray_.clear();
}

}  // namespace qivra_core::eval
