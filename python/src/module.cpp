// The _qivra extension module: its definition, the execution step that fills it, QivraError, the
// module function union_reads, the tests' switch of evaluation plans and their pause before an attach.
#include "module.hpp"

#include "attach.hpp"
#include "convert.hpp"
#include "dict_keys.hpp"
#include "entries.hpp"
#include "eval/cycles.hpp"
#include "once.hpp"
#include "originals.hpp"
#include "plan/attempt.hpp"
#include "ref.hpp"

namespace qivra_py {

namespace {

constexpr const char kVersion[] = "0.19.0";
constexpr const char kModuleDoc[] = "The native module of the `qivra` package.";

constexpr const char kErrorDoc[] =
    "A qivra error: `code` is its error code (such as `S0201` or `T2001`), and `position`, `start`, `end`, "
    "`token` and `value` say where and on what it happened, when known.";

constexpr const char kUnionReadsDoc[] =
    "union_reads(reads)\n--\n\n"
    "What any of several expressions reads: the union of their `reads()`. Raises a `TypeError`\n"
    "when `reads` is not a list or a tuple, and a `ValueError` when an item is not in the form\n"
    "`reads()` returns.";

// PyCFunction_NewEx keeps a pointer to this entry rather than a copy, so it must have static
// storage. guarded turns a std::bad_alloc from union_reads into MemoryError before it can unwind
// into the interpreter.
PyMethodDef union_reads_def = {"union_reads", fastcall(guarded<union_reads>), METH_FASTCALL | METH_KEYWORDS,
                               kUnionReadsDoc};

constexpr const char kUsePlansDoc[] =
    "_use_plans(enabled)\n--\n\n"
    "For tests: whether evaluations may run expression plans (process-wide); returns the previous\n"
    "setting.";

// Any object is accepted and judged by its truth value; a __bool__ that raises gives -1, and the
// setting then stays as it was.
PyObject* use_plans(PyObject*, PyObject* enabled) {
    const int on = PyObject_IsTrue(enabled);
    if (on < 0) return nullptr;
    return PyBool_FromLong(qivra_core::plan::use_plans(on != 0));
}

PyMethodDef use_plans_def = {"_use_plans", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(use_plans)),
                             METH_O, kUsePlansDoc};

constexpr const char kPauseBeforeAttachDoc[] =
    "_pause_before_attach(seconds)\n--\n\n"
    "For the tests of the interpreter's exit: from now on, a thread that takes the interpreter back\n"
    "inside an evaluation that let go of it first pauses `seconds` (0 to 10) and, when the\n"
    "interpreter began to finalize meanwhile, waits until the process's exit handlers run.";

PyObject* pause_before_attach(PyObject*, PyObject* seconds) {
    const double s = PyFloat_AsDouble(seconds);
    // -1.0 is both a possible argument and the error marker, so only a pending exception tells
    // failure. A real -1.0 goes on to ask_attach_pause like any other number.
    if (s == -1.0 && PyErr_Occurred()) return nullptr;
    if (!ask_attach_pause(s)) {
        PyErr_SetString(PyExc_ValueError, "the pause must be from 0 to 10 seconds");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef pause_before_attach_def = {"_pause_before_attach",
                                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pause_before_attach)),
                                       METH_O, kPauseBeforeAttachDoc};

constexpr const char kCycleRootsDoc[] =
    "_cycle_roots(n)\n--\n\n"
    "For the tests: the evaluations that start from now on collect cycles once `n` possible roots\n"
    "are noted (0: the usual number); 1 collects at every chance.";

PyObject* cycle_roots(PyObject*, PyObject* n) {
    // PyExc_OverflowError makes an int too large for Py_ssize_t raise; with a null there it would
    // be clipped silently. A float is refused, as only __index__ is used.
    const Py_ssize_t roots = PyNumber_AsSsize_t(n, PyExc_OverflowError);
    if (roots == -1 && PyErr_Occurred()) return nullptr;
    // A real -1 passes the test above, since no exception is pending, and is refused here. Past
    // this point the cast to std::size_t cannot wrap.
    if (roots < 0) {
        PyErr_SetString(PyExc_ValueError, "the number of roots must not be negative");
        return nullptr;
    }
    qivra_core::eval::CycleCollector::set_least_roots(static_cast<std::size_t>(roots));
    Py_RETURN_NONE;
}

PyMethodDef cycle_roots_def = {"_cycle_roots", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cycle_roots)),
                               METH_O, kCycleRootsDoc};

// Holds the one strong reference to the exception type for the life of the process, so what
// error_type() returns is borrowed.
PyOnce<PyObject*> error_cell;

// Appends `name` to the module's __all__ (made when missing) and sets the attribute.
int add(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing __all__ is made up for; another error of the look-up is passed on. The
        // new list is stored in the module before the append, which then reaches the same list.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    Ref n = Ref::steal(PyUnicode_FromString(name));
    if (!n || PyList_Append(all.get(), n.get()) < 0) return -1;
    return PyModule_AddObjectRef(module, name, value);
}

// A null type means that making it failed with an exception pending, so -1 passes that exception
// on.
int add_type(PyObject* module, const char* name, PyTypeObject* type) {
    return type ? add(module, name, reinterpret_cast<PyObject*>(type)) : -1;
}

// Returns 0, or -1 with an exception set, which makes the import fail. The process-wide
// preparations come first, so no class is reachable through the module before they are done; the
// order of the add calls is the order of __all__.
int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'module'", Py_TYPE(module)->tp_name);
        return -1;
    }
    if (!dict_keys::probe()) return -1;
    if (!record_main_thread()) return -1;
    // Gives the core the functions that let go of strs held by its strings and tag them for JSON,
    // so it must precede the first evaluation. Running it again sets the same two functions.
    Originals::install();
    Ref version = Ref::steal(PyUnicode_FromString(kVersion));
    if (!version || add(module, "__version__", version.get()) < 0) return -1;
    if (add_type(module, "Expression", expression_type()) < 0) return -1;
    if (add_type(module, "Document", document_type()) < 0) return -1;
    if (add_type(module, "Function", function_type()) < 0) return -1;
    // The function reports the module's own name, not the package path it was imported under.
    Ref module_name = Ref::steal(PyUnicode_FromString("_qivra"));
    if (!module_name) return -1;
    Ref fn = Ref::steal(PyCFunction_NewEx(&union_reads_def, module, module_name.get()));
    if (!fn || add(module, "union_reads", fn.get()) < 0) return -1;
    // The underscored helpers bypass add(), which keeps them out of __all__: a star import skips
    // them, but tests reach them as attributes.
    Ref switch_fn = Ref::steal(PyCFunction_NewEx(&use_plans_def, module, module_name.get()));
    if (!switch_fn || PyModule_AddObjectRef(module, "_use_plans", switch_fn.get()) < 0) return -1;
    Ref pause_fn = Ref::steal(PyCFunction_NewEx(&pause_before_attach_def, module, module_name.get()));
    if (!pause_fn || PyModule_AddObjectRef(module, "_pause_before_attach", pause_fn.get()) < 0) return -1;
    Ref cycle_fn = Ref::steal(PyCFunction_NewEx(&cycle_roots_def, module, module_name.get()));
    if (!cycle_fn || PyModule_AddObjectRef(module, "_cycle_roots", cycle_fn.get()) < 0) return -1;
    // The build type the module was compiled as, for benchmarks to say what they measured.
    if (PyModule_AddStringConstant(module, "_build_type", QIVRA_BUILD_TYPE) < 0) return -1;
    // Borrowed from the cell, so it is not wrapped in Ref::steal, which would drop the cell's own
    // reference. add() takes a reference for the module.
    PyObject* error = error_type();
    if (!error) return -1;
    return add(module, "QivraError", error);
}

#if QIVRA_PY_MODEXPORT
PyABIInfo_VAR(abi_info);

// With no PyModuleDef in this form, the name and doc travel as slots too. The zero entry ends the
// array.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, slot(exec_module)},
    {Py_mod_abi, &abi_info},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_name, const_cast<char*>("_qivra")},
    {Py_mod_doc, const_cast<char*>(kModuleDoc)},
    {0, nullptr},
};
#else
// Without the Py_mod_gil slot, a free-threaded interpreter would switch its lock back on when
// importing the module. The slot exists from Python 3.13 on.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, slot(exec_module)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The size 0 says that the module keeps no state of its own; what it shares lives in process-wide
// statics.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_qivra", kModuleDoc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};
#endif

}  // namespace

PyObject* error_type() {
    PyObject** cell = error_cell.get([]() -> std::optional<PyObject*> {
        PyObject* type = PyErr_NewExceptionWithDoc("qivra.QivraError", kErrorDoc, nullptr, nullptr);
        if (type) return type;
        // The first failure is taken out before RuntimeError is set, which would otherwise replace
        // it, and is then attached as the cause. PyException_SetCause steals its reference, hence
        // the release().
        Ref cause = Ref::steal(compat::take_exception());
        PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
        if (cause) {
            Ref exc = Ref::steal(compat::take_exception());
            PyException_SetCause(exc.get(), cause.release());
            compat::raise_exception(exc.release());
        }
        // Failure must be nullopt: a null pointer would count as a value and fill the cell for
        // good. This way the cell stays empty and the next caller tries again.
        return std::nullopt;
    });
    return cell ? *cell : nullptr;
}

PyObject* not_available(const char* what) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", what);
    return nullptr;
}

void note_argument(const char* name) {
    // The exception is taken out first because add_note must not be called with one pending. If
    // the note cannot be made or added, that second error is dropped and the first is raised
    // unchanged.
    PyObject* exc = compat::take_exception();
    if (!exc) return;
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", name));
    Ref done = note ? Ref::steal(PyObject_CallMethod(exc, "add_note", "O", note.get())) : Ref();
    if (!done) PyErr_Clear();
    compat::raise_exception(exc);
}

void argument_type_error(const char* name, PyObject* obj, const char* expected) {
    qivra_core::Text type = convert::type_name(obj);
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name, type.c_str(),
                 expected);
    // Comes after PyErr_Format, since the note goes on the exception that is pending.
    note_argument(name);
}

}  // namespace qivra_py

#if QIVRA_PY_MODEXPORT
PyMODEXPORT_FUNC PyModExport__qivra(void) { return qivra_py::module_slots; }
#else
// Returns the definition, not a finished module: the interpreter creates the module from it and
// then runs exec_module through the slots.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__qivra() {
    return PyModuleDef_Init(&qivra_py::module_def);
}
#endif
