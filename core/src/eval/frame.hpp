// Frames: scopes of variable bindings, shared by the evaluation, the frames below them and the
// function values created in them.
//
// Closures and frames form cycles (a lambda bound in a frame holds that frame); the evaluator's
// collector (cycles.hpp) frees those that nothing else holds. A frame whose scope runs is marked
// open (value::gc::kOpen) by the block or call that made it: its maker holds it, so the collector
// does not look into it, and only the count let go as the scope ends makes it a possible root.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/alloc.hpp"
#include "base/refcount.hpp"
#include "base/str.hpp"
#include "eval/binding_map.hpp"
#include "value/gc.hpp"
#include "value/value.hpp"

namespace qivra_core::eval {

struct Frame : Allocated {
    std::uint32_t refs = 1;  // 0 once the contents are gone
    std::uint8_t spare[3] = {0, 0, 0};
    std::uint8_t gc = 0;  // the collector's marks (value/gc.hpp)
    BindingMap bindings;
    Rc<Frame> parent;    // empty only in the root frame
    value::Value input;  // the root input ($$); undefined in every frame but the root

    static Rc<Frame> make_root(value::Value input);
    static Rc<Frame> make_child(Frame& parent);

    // The count reached zero: releases the contents with their storage, and the frame itself
    // unless the collector noted it (it frees the bytes as it drops the note).
    static void destroy(Frame* f) noexcept;
    // A count let go that was not the last: a possible root of a cycle, unless the scope runs.
    static void released(Frame* f) noexcept {
        if ((f->gc & (value::gc::kNoted | value::gc::kOpen | value::gc::kAcyclic)) == 0)
            value::gc::note(f, value::gc::Node::Frame);
    }
    // Frees the bytes of a frame whose contents are gone (see value::gc::Roots::free_dead_frame).
    static void free_dead(void* frame) noexcept;

    // The value bound to `name` here or in an enclosing frame, if any (the root's "$" and
    // built-ins are the evaluator's business).
    const value::Value* find(std::string_view name) const noexcept;
    const Frame& root() const noexcept;
};

}  // namespace qivra_core::eval
