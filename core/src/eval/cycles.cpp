// The collector of garbage cycles: trial deletion over what the noted roots reach.
#include "eval/cycles.hpp"

#include <algorithm>
#include <atomic>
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
constexpr std::size_t kMostYoungWait = std::size_t{1} << 20;
// Walked payloads that weigh one step of the poll, counted before the poll is asked.
constexpr std::size_t kStepsAsked = 4096;

std::atomic<std::size_t> g_least_roots{0};

// How far ahead the passes over a collection's list ask for the payloads they will read: the
// payloads are scattered, and a walk that waits for each in turn is bound by the memory's latency.
constexpr std::size_t kAhead = 12;
[[gnu::always_inline]] inline void prefetch_at(const Vec<Root>& list, std::size_t i) noexcept {
    if (i + kAhead < list.size()) __builtin_prefetch(list[i + kAhead].payload, 1);
}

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

// Frees payloads that nothing outside them holds. Each is held while all let go of what they
// hold, so that none is freed while another still points at it; marked acyclic, none is noted as
// its count falls. (Three passes over scattered payloads: each asks for them ahead.)
void free_together(const Vec<Root>& list) noexcept {
    for (std::size_t i = 0; i < list.size(); ++i) {
        prefetch_at(list, i);
        const Root& n = list[i];
        ++refs(n);
        marks(n) = static_cast<std::uint8_t>((marks(n) & gc::kNoted) | gc::kAcyclic);
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        prefetch_at(list, i);
        clear(list[i]);
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        prefetch_at(list, i);
        release_held(list[i]);
    }
}

}  // namespace

void CycleCollector::set_least_roots(std::size_t n) noexcept { g_least_roots.store(n, std::memory_order_relaxed); }

CycleCollector::CycleCollector() noexcept : least_(g_least_roots.load(std::memory_order_relaxed)), paced_(least_ == 0) {
    if (paced_) least_ = kLeastRoots;
    young_wait_ = least_;
    roots_.free_dead_frame = &Frame::free_dead;
    gc::install(roots_);
}

CycleCollector::~CycleCollector() {
    if (installed_) gc::uninstall(roots_);
    // Only a collector whose evaluation did not finish gets here with notes: it lets go of them.
    for (const Root& r : roots_.list) gc::drop(r, roots_);
    for (const Root& r : roots_.old) gc::drop(r, roots_);
}

void CycleCollector::collect(value::Poll& poll) noexcept {
    const bool full = full_due();
    if (run(poll, full) == Outcome::Stopped) {
        // The evaluation stops at its next step: the poll's answer stands.
        poll.countdown = 1;
    }
}

void CycleCollector::note_old(const Root& r) noexcept {
    try {
        roots_.old.push_back(r);
    } catch (const std::bad_alloc&) {
        return;  // unnoted, a cycle through it stays to the evaluation's end
    }
    marks(r) |= gc::kNoted;
}

bool CycleCollector::take_roots(bool full) noexcept {
    // Notes made while the collection runs (by what the garbage lets go) go to fresh lists.
    taken_.clear();
    gray_.clear();
    try {
        taken_.reserve(roots_.list.size() + (full ? roots_.old.size() : 0));
        gray_.reserve(taken_.capacity());
    } catch (const std::bad_alloc&) {
        return false;
    }
    taken_.insert(taken_.end(), roots_.list.begin(), roots_.list.end());
    roots_.list.clear();
    if (full) {
        taken_.insert(taken_.end(), roots_.old.begin(), roots_.old.end());
        roots_.old.clear();
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < taken_.size(); ++i) {
        prefetch_at(taken_, i);
        const Root r = taken_[i];
        if (gc::dead(r) || (marks(r) & gc::kAcyclic)) {
            gc::drop(r, roots_);
            continue;
        }
        taken_[kept++] = r;
        // A frame whose scope runs again (a loop's) is alive; so is one seen already.
        if ((marks(r) & (gc::kOpen | gc::kGray)) != 0) continue;
        marks(r) |= gc::kGray;
        gray_.push_back(r);
    }
    taken_.resize(kept);
    return true;
}

CycleCollector::Outcome CycleCollector::run(value::Poll& poll, bool full) noexcept {
    if (!take_roots(full)) return Outcome::OutOfMemory;
    const Outcome marked = mark(poll, full);
    if (marked == Outcome::Done && scan(full)) {
        ++collections_;
        // The roots are looked at: their notes go (none is dead: each holds a count or is held).
        for (std::size_t i = 0; i < taken_.size(); ++i) {
            prefetch_at(taken_, i);
            marks(taken_[i]) &= static_cast<std::uint8_t>(~gc::kNoted);
        }
        taken_.clear();
        free_garbage(full);
        return Outcome::Done;
    }
    for (const Root& r : gray_) marks(r) &= static_cast<std::uint8_t>(~gc::kGray);
    gray_.clear();
    give_back();
    return marked == Outcome::Done ? Outcome::OutOfMemory : marked;
}

void CycleCollector::give_back() noexcept {
    // Given up, every count restored: the roots stay noted, each in its list.
    for (const Root& r : taken_) {
        Vec<Root>& list = (marks(r) & gc::kOld) ? roots_.old : roots_.list;
        try {
            list.push_back(r);
        } catch (const std::bad_alloc&) {
            gc::drop(r, roots_);
        }
    }
    taken_.clear();
}

CycleCollector::Outcome CycleCollector::mark(value::Poll& poll, bool full) noexcept {
    boundary_.clear();
    std::size_t steps = 0;
    for (std::size_t i = 0; i < gray_.size(); ++i) {
        prefetch_at(gray_, i);
        const Root n = gray_[i];
        const std::size_t room = child_room(n);
        if (gray_.capacity() - gray_.size() < room) {
            try {
                gray_.reserve(std::max(2 * gray_.capacity(), gray_.size() + room));
            } catch (const std::bad_alloc&) {
                restore(i, full);
                return Outcome::OutOfMemory;
            }
        }
        bool holds = false;   // anything that may close a cycle
        bool took = false;    // a hold taken
        bool passed = false;  // an old payload passed by
        for_each_child(n, false, [&](const Root& c) {
            holds = true;
            std::uint8_t& m = marks(c);
            if (!full && (m & gc::kOld)) {
                // Held from outside for a young walk (see boundary_).
                passed = true;
                return;
            }
            took = true;
            --refs(c);
            if (!(m & gc::kGray)) {
                m |= gc::kGray;
                gray_.push_back(c);
            }
        });
        if (passed) {
            try {
                boundary_.push_back(n);
            } catch (const std::bad_alloc&) {
                restore(i + 1, full);
                return Outcome::OutOfMemory;
            }
        }
        // Nothing to take back later; a container that holds nothing walked is acyclic.
        if (!took) marks(n) |= gc::kLeaf;
        if (!holds && (n.node == Node::Array || n.node == Node::Object)) marks(n) |= gc::kEmpty;
        steps += room + 1;
        if (steps >= kStepsAsked) {
            if (poll.steps(steps)) {
                restore(i + 1, full);
                return Outcome::Stopped;
            }
            steps = 0;
        }
    }
    poll.weigh(steps);
    return Outcome::Done;
}

void CycleCollector::restore(std::size_t walked, bool full) noexcept {
    for (std::size_t i = 0; i < walked; ++i) marks(gray_[i]) &= static_cast<std::uint8_t>(~(gc::kLeaf | gc::kEmpty));
    for (std::size_t i = 0; i < walked; ++i)
        for_each_child(gray_[i], false, [&](const Root& c) {
            if (full || !(marks(c) & gc::kOld)) ++refs(c);
        });
}

bool CycleCollector::scan(bool full) noexcept {
    alive_.clear();
    try {
        alive_.reserve(gray_.size());
    } catch (const std::bad_alloc&) {
        restore(gray_.size(), full);
        return false;
    }
    // What keeps a hold is held from outside the walk; what it reaches is alive too. Each payload
    // found alive takes back the holds the walk took from what it holds as it is left.
    for (std::size_t i = 0; i < gray_.size(); ++i) {
        prefetch_at(gray_, i);
        const Root& n = gray_[i];
        if (refs(n) > 0) {
            marks(n) |= gc::kLive;
            alive_.push_back(n);
        }
    }
    while (!alive_.empty()) {
        const Root n = alive_.back();
        alive_.pop_back();
        if (marks(n) & gc::kLeaf) continue;
        for_each_child(n, false, [&](const Root& c) {
            std::uint8_t& m = marks(c);
            if (!full && (m & gc::kOld)) return;
            ++refs(c);
            if ((m & (gc::kGray | gc::kLive)) == gc::kGray) {
                m |= gc::kLive;
                alive_.push_back(c);
            }
        });
    }
    return true;
}

void CycleCollector::free_garbage(bool full) noexcept {
    // One pass: the alive ones kept in order at the front, the garbage gathered behind them, each
    // taking back the holds the walk took from what it holds, so that letting go of them frees it.
    // (The marks of the alive ones change only after: the test of what the walk took from reads
    // them as they were.)
    std::size_t alive = 0;
    for (std::size_t i = 0; i < gray_.size(); ++i) {
        prefetch_at(gray_, i);
        const Root n = gray_[i];
        const std::uint8_t m = marks(n);
        if (m & gc::kLive) {
            gray_[alive++] = n;
            continue;
        }
        alive_.push_back(n);  // room: reserved for every walked payload by scan
        if (m & gc::kLeaf) continue;
        for_each_child(n, false, [&](const Root& c) {
            if (full || !(marks(c) & gc::kOld)) ++refs(c);
        });
    }
    gray_.resize(alive);
    // What lives is old; the marks of the walk go.
    for (std::size_t i = 0; i < alive; ++i) {
        prefetch_at(gray_, i);
        std::uint8_t& m = marks(gray_[i]);
        if (m & gc::kEmpty) m |= gc::kAcyclic;
        m = static_cast<std::uint8_t>((m & ~(gc::kGray | gc::kLive | gc::kLeaf | gc::kEmpty)) | gc::kOld);
    }
    // A young walk passed old payloads by as held from outside, which may hold what it walked in
    // turn: a cycle through both would stay, all old. What it found alive there is an old root, for
    // a full collection to walk through. (What it found garbage lets go of the old it held, which
    // notes them.)
    for (const Root& n : boundary_)
        if (!(marks(n) & (gc::kGray | gc::kNoted))) note_old(n);
    boundary_.clear();
    // What it found alive is old; a full collection found all the old that its roots reach.
    const std::size_t freed = alive_.size();
    const std::size_t walked = alive + freed;
    if (full) {
        roots_.old_count = alive;
        alive_after_full_ = alive;
        promoted_ = 0;
    } else {
        roots_.old_count += alive;
        if (freed * 2 >= walked) {
            // Found mostly garbage: what was alive among it was most likely caught in the middle of
            // becoming garbage too, and counts towards the next full collection.
            promoted_ += alive;
            young_wait_ = least_;
        } else if (paced_ && freed * 8 < walked) {
            young_wait_ = std::min(2 * young_wait_, kMostYoungWait);
        }
    }
    gray_.clear();
    free_together(alive_);
    freed_ += freed;
    alive_.clear();
}

void CycleCollector::finish() noexcept {
    // What is read from bindings during the evaluation is counted on no longer once it ends (the
    // caller may hold a frame past it): see value::gc::Reads.
    gc::bindings_let_go();
    // None of the evaluation's frames and functions is held but from here any more (the caller
    // holds none): what they hold may go, and with it every cycle. Rounds let go of the noted ones
    // (marked acyclic, each goes once), and what lives on as they do is noted for the next round.
    // Noted containers wait: most go with the frames and functions; those that stay are looked
    // into for frames and functions only once no other is left. (The caller may hold containers,
    // such as a document's: they are only looked into, and a cycle through one passes through a
    // frame or function too.)
    alive_.clear();
    while (true) {
        gray_.clear();
        take_final_roots();
        if (gray_.empty()) {
            look_into_containers();
            if (gray_.empty()) break;
        }
        free_together(gray_);
    }
    alive_.clear();
    gray_.clear();
    gc::uninstall(roots_);
    installed_ = false;
}

void CycleCollector::take_final_roots() noexcept {
    for (Vec<Root>* list : {&roots_.list, &roots_.old}) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            prefetch_at(*list, i);
            const Root r = (*list)[i];
            std::uint8_t& m = marks(r);
            if (gc::dead(r) || (m & (gc::kAcyclic | gc::kGray))) {
                gc::drop(r, roots_);
                continue;
            }
            // What finds no room is left to the counts.
            try {
                if (r.node == Node::Function && holds_only_its_frame(r)) {
                    // It goes with its frame (or lives on, held from outside, with its frame's
                    // bindings let go of): the frame is taken, its own note dropped.
                    gc::drop(r, roots_);
                    take_frame_of(r);
                } else if (r.node == Node::Frame || r.node == Node::Function) {
                    gray_.push_back(r);
                    m = static_cast<std::uint8_t>((m & ~gc::kNoted) | gc::kGray);
                    if (r.node == Node::Function) take_frame_of(r);
                } else {
                    // Kept noted while it waits, so that its bytes stay should it go meanwhile.
                    alive_.push_back(r);
                    m |= gc::kGray;
                }
            } catch (const std::bad_alloc&) {
                gc::drop(r, roots_);
            }
        }
        list->clear();
    }
}

bool CycleCollector::holds_only_its_frame(const Root& function) noexcept {
    const value::FunctionData& fd = *static_cast<value::FunctionData*>(function.payload);
    if (value::kind_of(fd) == value::FunctionKind::Transform) return true;
    if (value::kind_of(fd) != value::FunctionKind::Lambda) return false;
    bool holds = false;
    auto found = [&](const Root&) { holds = true; };
    value_child(value::function_as<value::LambdaFunction>(fd).input, found);
    return !holds;
}

void CycleCollector::take_frame_of(const Root& function) {
    // The frame a function was made in goes in the same round: what it binds lets go of the
    // function's fellows at once, and it is not noted as the function lets go of it.
    Frame* frame = value::frame_made_in(*static_cast<value::FunctionData*>(function.payload));
    if (!frame || (frame->gc & (gc::kGray | gc::kAcyclic))) return;
    gray_.push_back(Root{frame, Node::Frame});
    frame->gc |= gc::kGray;
}

void CycleCollector::look_into_containers() noexcept {
    // The containers that outlived the rounds, and those they hold: the frames and functions
    // among what they hold are the next round's.
    std::size_t kept = 0;
    for (const Root& r : alive_) {
        if (gc::dead(r)) {
            gc::drop(r, roots_);
            continue;
        }
        alive_[kept++] = r;
    }
    alive_.resize(kept);
    // Looked into now: the notes of those that waited go.
    for (const Root& r : alive_) marks(r) &= static_cast<std::uint8_t>(~gc::kNoted);
    for (std::size_t i = 0; i < alive_.size(); ++i) {
        const Root n = alive_[i];
        const std::size_t room = child_room(n);
        if (alive_.capacity() - alive_.size() < room) {
            try {
                alive_.reserve(std::max(2 * alive_.capacity(), alive_.size() + room));
            } catch (const std::bad_alloc&) {
                break;
            }
        }
        for_each_child(n, true, [&](const Root& c) {
            std::uint8_t& m = marks(c);
            if (m & gc::kGray) return;
            if (c.node == Node::Frame || c.node == Node::Function) {
                try {
                    gray_.push_back(c);
                } catch (const std::bad_alloc&) {
                    return;
                }
            } else {
                alive_.push_back(c);
            }
            m |= gc::kGray;
        });
    }
    // Each container is looked into once: the marks go as the list is left.
    for (const Root& r : alive_) marks(r) &= static_cast<std::uint8_t>(~gc::kGray);
    for (const Root& r : gray_) marks(r) &= static_cast<std::uint8_t>(~gc::kGray);
    alive_.clear();
}

}  // namespace qivra_core::eval
