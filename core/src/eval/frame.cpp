// Frames.
#include "eval/frame.hpp"

#include "base/stack.hpp"

namespace qivra_core::eval {

// `new Frame` without "()": the members' own initialisers run, and the room of the inline
// bindings is not cleared first, as value-initialisation would do at every block and call.
Rc<Frame> Frame::make_root(value::Value input) {
    Rc<Frame> f = Rc<Frame>::adopt(new Frame);
    // Open for the whole run: the run's end closes it before letting go (see detail::Run).
    f->gc = value::gc::kOpen;
    f->input = std::move(input);
    return f;
}

Rc<Frame> Frame::make_child(Frame& parent) {
    Rc<Frame> f = Rc<Frame>::adopt(new Frame);
    f->parent = Rc<Frame>::share(&parent);
    return f;
}

void Frame::destroy(Frame* f) noexcept {
    // Releasing the contents can release enclosing frames in turn; chains of scopes can be long.
    // The bindings move out so that their storage goes too: a note of the collector may keep the
    // frame's bytes a while longer.
    value::release_deep(f, [](void* p) noexcept {
        auto* frame = static_cast<Frame*>(p);
        value::gc::freeing(frame->gc);
        stack::grow([frame] {
            { BindingMap gone = std::move(frame->bindings); }
            frame->input = value::Value();
            frame->parent.reset();
        });
        if (!(frame->gc & value::gc::kNoted)) delete frame;
    });
}

void Frame::free_dead(void* frame) noexcept { delete static_cast<Frame*>(frame); }

const value::Value* Frame::find(std::string_view name) const noexcept {
    for (const Frame* f = this; f; f = f->parent.get())
        if (const value::Value* v = f->bindings.find(name)) return v;
    return nullptr;
}

const Frame& Frame::root() const noexcept {
    const Frame* f = this;
    while (f->parent) f = f->parent.get();
    return *f;
}

}  // namespace qivra_core::eval
