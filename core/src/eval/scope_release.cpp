// Scopes held by what they hold themselves: the walk over what a scope holds of its own.
#include "eval/scope_release.hpp"

#include <new>

#include "base/stack.hpp"
#include "eval/function_values.hpp"

namespace qivra_core::eval {

using value::function_as;
using value::FunctionKind;
using value::kind_of;

bool ScopeRelease::release(Frame& scope, value::Poll& poll) noexcept {
    bool released = false;
    try {
        released = walk(scope, poll);
    } catch (const std::bad_alloc&) {
        released = false;
    }
    if (released) clear_walked_frames();
    reset();
    return released;
}

bool ScopeRelease::walk(Frame& scope, value::Poll& poll) {
    scope_ = &scope;
    members_ = 0;
    shared_.push_back(Shared{&scope, 1});
    frames_.push_back(&scope);
    todo_.push_back(Due{&scope, Kind::Frame});
    while (!todo_.empty()) {
        const Due next = todo_.back();
        todo_.pop_back();
        walk_one(next);
        if (members_ >= kStepsAsked) [[unlikely]] {
            const std::size_t steps = members_;
            members_ = 0;
            // Stopped, the scope stays: the evaluation ends at its next step anyway.
            if (poll.steps(steps)) return false;
        }
    }
    poll.weigh(members_);
    return shared_.front().held == scope.refs;
}

void ScopeRelease::walk_one(Due due) {
    switch (due.kind) {
        case Kind::Frame: {
            const Frame& f = *static_cast<Frame*>(due.payload);
            const auto entries = f.bindings.entries();
            members_ += entries.size();
            for (const auto& e : entries) reach(e.value);
            if (f.parent) reach(f.parent.get(), Kind::Frame, f.parent->refs);
            reach(f.input);
            return;
        }
        case Kind::Function: {
            const value::FunctionData& fd = *static_cast<value::FunctionData*>(due.payload);
            switch (kind_of(fd)) {
                case FunctionKind::Lambda: {
                    const auto& l = function_as<value::LambdaFunction>(fd);
                    reach(l.input);
                    if (l.frame) reach(l.frame.get(), Kind::Frame, l.frame->refs);
                    return;
                }
                case FunctionKind::Transform: {
                    const auto& t = function_as<value::TransformFunction>(fd);
                    if (t.frame) reach(t.frame.get(), Kind::Frame, t.frame->refs);
                    return;
                }
                case FunctionKind::Partial: {
                    const auto& p = function_as<value::PartialFunction>(fd);
                    members_ += p.slots.size();
                    for (const auto& slot : p.slots)
                        if (slot) reach(*slot);
                    reach(p.inner);
                    return;
                }
                case FunctionKind::Composed: {
                    const auto& c = function_as<value::ComposedFunction>(fd);
                    reach(c.first);
                    reach(c.second);
                    return;
                }
                default: return;
            }
        }
        case Kind::Array: {
            const value::Items& items = static_cast<value::ArrayData*>(due.payload)->stored;
            members_ += items.size();
            for (const value::Value& item : items) reach(item);
            return;
        }
        case Kind::Object: {
            const value::Entries& entries = static_cast<value::ObjectData*>(due.payload)->entries;
            members_ += entries.size();
            for (const auto& e : entries) reach(e.value);
            return;
        }
    }
}

void ScopeRelease::reach(const value::Value& v) {
    switch (v.kind()) {
        case value::Kind::Function: {
            value::FunctionData& fd = v.as_function();
            switch (kind_of(fd)) {
                case FunctionKind::Lambda:
                case FunctionKind::Transform:
                case FunctionKind::Partial:
                case FunctionKind::Composed: reach(&fd, Kind::Function, fd.refs); return;
                default: return;  // built-ins, host functions and regexes hold no frame
            }
        }
        case value::Kind::Array: {
            value::ArrayData& a = v.as_array();
            // Input, read or not, holds no frame.
            if (a.lazy || a.host) return;
            reach(&a, Kind::Array, a.refs);
            return;
        }
        case value::Kind::Object: {
            value::ObjectData& o = v.as_object();
            if (o.pending || o.host) return;
            reach(&o, Kind::Object, o.refs);
            return;
        }
        default: return;
    }
}

void ScopeRelease::reach(void* payload, Kind kind, std::uint32_t refs) {
    if (refs == kImmortal) return;
    // Held once, by what is being walked: walked in turn without being counted.
    if (refs == 1) {
        due(payload, kind);
        return;
    }
    std::uint32_t& h = held(payload);
    if (++h == refs && payload != scope_) due(payload, kind);
}

std::uint32_t& ScopeRelease::held(void* payload) {
    if (shared_.size() <= kScan) {
        for (Shared& s : shared_)
            if (s.payload == payload) return s.held;
        shared_.push_back(Shared{payload, 0});
        if (shared_.size() > kScan)
            for (std::uint32_t i = 0; i < shared_.size(); ++i) index_.emplace(shared_[i].payload, i);
        return shared_.back().held;
    }
    const auto [at, added] = index_.try_emplace(payload, static_cast<std::uint32_t>(shared_.size()));
    if (added) shared_.push_back(Shared{payload, 0});
    return shared_[at->second].held;
}

void ScopeRelease::due(void* payload, Kind kind) {
    if (kind == Kind::Frame) {
        Frame* f = static_cast<Frame*>(payload);
        if (!below_scope(*f)) return;
        frames_.push_back(f);
    }
    todo_.push_back(Due{payload, kind});
}

bool ScopeRelease::below_scope(const Frame& f) const noexcept {
    for (const Frame* p = f.parent.get(); p; p = p->parent.get())
        if (p == scope_) return true;
    return false;
}

void ScopeRelease::clear_walked_frames() noexcept {
    // Each frame is held here while the bindings of all are cleared, as clearing one may free
    // another; the last hold let go frees each frame as usual.
    for (Frame* f : frames_) retain(f->refs);
    for (Frame* f : frames_) stack::grow_noexcept([f] { BindingMap gone = std::move(f->bindings); });
    for (Frame* f : frames_) Rc<Frame> gone = Rc<Frame>::adopt(f);
}

void ScopeRelease::reset() noexcept {
    todo_.clear();
    frames_.clear();
    shared_.clear();
    // A map grown by one long walk is let go rather than cleared at every later one.
    if (!index_.empty()) {
        if (index_.size() > 4 * kScan) index_ = decltype(index_)();
        else index_.clear();
    }
    scope_ = nullptr;
}

}  // namespace qivra_core::eval
