// Scopes held by what they hold themselves: the walk over what a scope holds of its own.
#include "eval/scope_release.hpp"

#include <new>

#include "base/stack.hpp"
#include "eval/function_values.hpp"

namespace qivra_core::eval {

using value::function_as;
using value::FunctionKind;
using value::kind_of;

bool ScopeRelease::release_held(Frame& scope, std::uint32_t outside, value::Poll& poll) noexcept {
    bool released = false;
    try {
        released = walk(scope, outside, poll);
    } catch (const std::bad_alloc&) {
        released = false;
    }
    if (released) clear_walked_frames();
    reset();
    return released;
}

bool ScopeRelease::walk(Frame& scope, std::uint32_t outside, value::Poll& poll) {
    scope_ = &scope;
    members_ = 0;
    walked_ = 0;
    shared_.push_back(Shared{&scope, outside});
    frames_.push_back(&scope);
    todo_.push_back(Due{&scope, Kind::Frame});
    while (!todo_.empty()) {
        const Due next = todo_.back();
        todo_.pop_back();
        walk_one(next);
        if (members_ >= kStepsAsked) [[unlikely]] {
            const std::size_t steps = members_;
            walked_ += steps;
            members_ = 0;
            // Stopped, the scope stays: the evaluation ends at its next step anyway.
            if (poll.steps(steps)) return false;
        }
    }
    walked_ += members_;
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
            value::ArrayData& a = *static_cast<value::ArrayData*>(due.payload);
            members_ += a.stored.size();
            bool none = true;
            for (const value::Value& item : a.stored) none &= !reach(item);
            // The items hold no closure: later walks pass the array by. (Items that are containers
            // walked only now are found so by the next walk, which then marks this one.)
            if (none) a.flags |= value::flags::kNoClosures;
            return;
        }
        case Kind::Object: {
            value::ObjectData& o = *static_cast<value::ObjectData*>(due.payload);
            members_ += o.entries.size();
            bool none = true;
            for (const auto& e : o.entries) none &= !reach(e.value);
            if (none) o.marks |= value::flags::kNoClosures;
            return;
        }
    }
}

bool ScopeRelease::reach(const value::Value& v) {
    switch (v.kind()) {
        case value::Kind::Function: {
            value::FunctionData& fd = v.as_function();
            switch (kind_of(fd)) {
                case FunctionKind::Lambda:
                case FunctionKind::Transform:
                case FunctionKind::Partial:
                case FunctionKind::Composed: reach(&fd, Kind::Function, fd.refs); return true;
                default: return false;  // built-ins, host functions and regexes hold no frame
            }
        }
        case value::Kind::Array: {
            value::ArrayData& a = v.as_array();
            // Input, read or not, holds no frame; nor what a walk found to hold none.
            if (a.lazy || a.host || a.has(value::flags::kNoClosures) || a.refs == kImmortal) return false;
            reach(&a, Kind::Array, a.refs);
            return true;
        }
        case value::Kind::Object: {
            value::ObjectData& o = v.as_object();
            if (o.pending || o.host || (o.marks & value::flags::kNoClosures) || o.refs == kImmortal) return false;
            reach(&o, Kind::Object, o.refs);
            return true;
        }
        default: return false;
    }
}

void ScopeRelease::reach(void* payload, Kind kind, std::uint32_t refs) {
    if (refs == kImmortal) return;
    if (payload == scope_) {
        ++shared_.front().held;
        return;
    }
    // Held once, by what is being walked: walked in turn without being counted.
    if (refs == 1) {
        due(payload, kind);
        return;
    }
    std::uint32_t& h = held(payload);
    if (++h == refs) due(payload, kind);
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

bool ScopeRelease::below_scope(const Frame& f) noexcept {
    // Each frame of the way up weighs as a member looked at.
    for (const Frame* p = f.parent.get(); p; p = p->parent.get()) {
        ++members_;
        if (p == scope_) return true;
    }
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
