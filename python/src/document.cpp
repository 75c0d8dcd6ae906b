// The Python class Document: JSON input prepared once, shared by every thread that evaluates
// against it.
#include <new>

#include "module.hpp"

namespace qivra_py {

namespace {

constexpr const char kDocumentDoc[] =
    "Document(value)\n--\n\n"
    "A JSON document converted once, for evaluating several expressions (or one several times)\n"
    "against it. It can be shared between threads: each thread converts it into qivra's internal\n"
    "representation the first time it evaluates against it, and keeps that copy while the\n"
    "document lives.";

constexpr const char kFromJsonDoc[] =
    "from_json(text, read=None)\n--\n\n"
    "Parses JSON text. With `read` (the `\"input\"` of `reads()` or of `union_reads()`), the\n"
    "fields it leaves out are skipped: they are checked as JSON syntax only.";

// Wraps a source into a new Document object.
PyObject* new_document(PyTypeObject* type, std::shared_ptr<const Source> source) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&record<Document>(self)) Document{std::move(source)};
    return self;
}

// Document(value): the value is converted to JSON now, with the interpreter attached; no thread
// converts it further until it evaluates against it.
PyObject* document_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const kwlist[] = {"value", nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Document", const_cast<char**>(kwlist), &value)) return nullptr;
    std::optional<qivra_core::json::Value> json = convert::to_json(value, "the document");
    if (!json) return nullptr;
    std::shared_ptr<const Source> source = qivra_py::make_shared<Source>(Source{std::move(*json)});
    return new_document(type, std::move(source));
}

PyObject* from_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_available("Document.from_json"); }

int document_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// A document holds no Python objects.
int document_clear(PyObject*) { return 0; }

void document_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    record<Document>(self).~Document();
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef document_methods[] = {
    {"from_json", fastcall(from_json), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, kFromJsonDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot document_slots[] = {
    {Py_tp_doc, const_cast<char*>(kDocumentDoc)},
    {Py_tp_new, slot(document_new)},
    {Py_tp_traverse, slot(document_traverse)},
    {Py_tp_clear, slot(document_clear)},
    {Py_tp_dealloc, slot(document_dealloc)},
    {Py_tp_methods, document_methods},
    {0, nullptr},
};

PyType_Spec document_spec = {
    "qivra.Document", compat::type_basicsize<Document>(), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    document_slots,
};

PyOnce<PyTypeObject*> document_cell;

}  // namespace

PyTypeObject* document_type() {
    PyTypeObject** cell = document_cell.get([]() -> std::optional<PyTypeObject*> {
        PyObject* type = PyType_FromModuleAndSpec(nullptr, &document_spec, nullptr);
        if (!type) return std::nullopt;
        return reinterpret_cast<PyTypeObject*>(type);
    });
    return cell ? *cell : nullptr;
}

}  // namespace qivra_py
