// The process-wide type objects of _qivra, and the helpers its entries from Python share (the
// records behind its classes are in records.hpp).
#pragma once

#include "compat.hpp"

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "attach.hpp"
#include "base/alloc.hpp"

namespace qivra_py {

// The type objects and the exception type, made once per process on first use (nullptr with an
// exception pending when making one fails). The types report the module "qivra".
PyTypeObject* expression_type();
PyTypeObject* document_type();
PyTypeObject* function_type();
PyObject* error_type();

// Makes a shared object whose memory, control block included, comes from mimalloc.
template <class T, class... Args>
std::shared_ptr<T> make_shared(Args&&... args) {
    return std::allocate_shared<T>(qivra_core::Allocator<T>(), std::forward<Args>(args)...);
}

// Raises NotImplementedError for a method whose behaviour is not implemented yet.
PyObject* not_available(const char* what);

// Adds the note "while processing '<name>'" to the pending exception (an argument's error).
void note_argument(const char* name);

// Raises the TypeError of an argument whose type is wrong, noting the argument's name.
void argument_type_error(const char* name, PyObject* obj, const char* expected);

// An entry from Python (a method, a constructor, a call slot) with an allocation failure of the
// C++ side turned into MemoryError: no C++ exception may unwind into the interpreter's frames. An
// entry that fails with MemoryError (its own or the interpreter's) first gives back the memory the
// core's heap keeps for later, so that the interpreter can go on with it. A
// thread that the finalizing interpreter ends in Python code that the entry runs (see attach.hpp)
// waits here when nothing nearer caught it (the undefined-behaviour sanitizer is kept out, as in
// or_wait_for_exit: that unwinding carries no C++ object for the handler's reference).
template <auto F>
struct NoMemoryEscapes;

template <class R, class... A, R (*F)(A...)>
struct NoMemoryEscapes<F> {
    __attribute__((no_sanitize("undefined"))) static R call(A... args) noexcept {
        try {
            R result = F(args...);
            if constexpr (std::is_pointer_v<R>)
                if (!result && PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError))
                    qivra_core::give_back_memory();
            return result;
        } catch (const std::bad_alloc&) {
            qivra_core::give_back_memory();
            PyErr_NoMemory();
            return R{};
        } catch (abi::__forced_unwind&) {
            forget_unwound_frames();
            wait_for_exit();
        }
    }
};

template <auto F>
inline constexpr auto guarded = &NoMemoryEscapes<F>::call;

// A method of the fast calling convention with keywords, as a method table wants it.
template <class F>
PyCFunction fastcall(F* f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Function-pointer slot values for type and module specs.
template <class F>
void* slot(F* f) noexcept {
    return reinterpret_cast<void*>(f);
}

}  // namespace qivra_py
