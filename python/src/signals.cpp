// Signals seen during an evaluation that holds the interpreter.
#include "signals.hpp"

#include "attach.hpp"
#include "base/immortal.hpp"
#include "eval/deadline.hpp"

namespace qivra_py::signals {

namespace {

// The detail that marks the error of a signal's exception.
constexpr std::string_view kSignalDetail = "hostSignal";

// The exception the last signal handler raised during an evaluation, until it is raised.
PyObject* raised = nullptr;

// The check of the poll: runs the handlers of pending signals; the exception one of them raised
// is kept, and its error ends the evaluation as an interrupt does.
std::optional<qivra_core::Error> check(void*) {
    if (PyErr_CheckSignals() == 0) [[likely]]
        return std::nullopt;
    PyObject* exception = compat::take_exception();
    Py_XSETREF(raised, exception);
    const char* name = exception ? Py_TYPE(exception)->tp_name : "Exception";
    return qivra_core::Error::named(name).with(qivra_core::eval::kInterruptDetail, true).with(kSignalDetail, true);
}

qivra_core::Options with_check() noexcept {
    qivra_core::Options options;
    options.interrupt.check = check;
    return options;
}

// The default options with the check, made when the module is loaded; never destroyed, as the
// other constants that evaluations read.
const qivra_core::Immortal<qivra_core::Options> watched(with_check());

}  // namespace

void watch(qivra_core::Options& options) noexcept {
    if (on_main_thread()) options.interrupt.check = check;
}

const qivra_core::Options* watched_defaults() noexcept { return on_main_thread() ? &watched.get() : nullptr; }

qivra_core::host::Interrupt for_apply() noexcept {
    qivra_core::host::Interrupt interrupt;
    if (on_main_thread()) interrupt.check = check;
    return interrupt;
}

Ref exception_for(const qivra_core::Error& error) {
    if (!raised || !error.detail(kSignalDetail)) return Ref();
    return Ref::steal(std::exchange(raised, nullptr));
}

}  // namespace qivra_py::signals
