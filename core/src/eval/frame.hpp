// Frames: scopes of variable bindings, shared by the evaluation, the frames below them and the
// function values created in them.
//
// Closures and frames form cycles (a lambda bound in a frame holds that frame). A scope that ends
// while something besides its maker holds it is walked (scope_release.hpp) and cleared when only
// what it holds itself holds it; the evaluator also keeps weak references to frames that received
// containers or functions and clears their bindings when it is dropped, for the cycles that
// outlive their scope. A frame therefore has two counts: strong holders keep its contents alive;
// weak holders keep only the frame itself (a few words, its bindings' storage freed), so they can
// tell that it is gone.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/alloc.hpp"
#include "base/refcount.hpp"
#include "base/str.hpp"
#include "eval/binding_map.hpp"
#include "value/value.hpp"

namespace qivra_core::eval {

struct Frame : Allocated {
    std::uint32_t refs = 1;  // strong holders; 0 once the contents are gone
    // Weak holders: the evaluator's list alone (see Evaluator::bind), so at most one. With the
    // flags it shares the count's word: a frame is made at every block and call, and its size
    // decides how it is allocated and cleared.
    std::uint16_t weak = 0;
    bool tracked = false;  // the evaluator holds a weak reference to it (see Evaluator::bind)
    // Values held the frame past the end of its scope (or from the start, as the frame of a partial
    // application): once they go, it may be held only by what it holds (see scope_release.hpp).
    bool escaped = false;
    BindingMap bindings;
    Rc<Frame> parent;    // empty only in the root frame
    value::Value input;  // the root input ($$); undefined in every frame but the root

    static Rc<Frame> make_root(value::Value input);
    static Rc<Frame> make_child(Frame& parent);

    // The strong count reached zero: releases the contents with their storage, and the frame
    // itself unless weak holders remain.
    static void destroy(Frame* f) noexcept;

    // The value bound to `name` here or in an enclosing frame, if any (the root's "$" and
    // built-ins are the evaluator's business).
    const value::Value* find(std::string_view name) const noexcept;
    const Frame& root() const noexcept;
};

// A weak reference to a frame.
class WeakFrame {
public:
    explicit WeakFrame(Frame* f) noexcept : f_(f) { ++f_->weak; }
    WeakFrame(WeakFrame&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    WeakFrame& operator=(WeakFrame&& o) noexcept {
        std::swap(f_, o.f_);
        return *this;
    }
    WeakFrame(const WeakFrame&) = delete;
    WeakFrame& operator=(const WeakFrame&) = delete;
    ~WeakFrame() { reset(); }

    // A strong reference when the frame is still alive.
    Rc<Frame> lock() const noexcept { return alive() ? Rc<Frame>::share(f_) : Rc<Frame>(); }
    bool alive() const noexcept { return f_ && f_->refs > 0; }
    Frame* get() const noexcept { return f_; }
    void reset() noexcept;

private:
    Frame* f_;
};

}  // namespace qivra_core::eval
