// The shortcut of Expression.evaluate for paths of plain field names.
#include "field_path.hpp"

#include <cmath>

#include "base/limits.hpp"
#include "call.hpp"
#include "syntax/ast.hpp"

namespace qivra_py {

namespace {

namespace ast = qivra_core::ast;

// A step that is a bare name: no filters, bindings, groups, or array marks.
bool plain_name(const ast::Node& n) {
    const ast::Attrs& a = n.attrs;
    return n.kind == ast::NodeKind::Name && a.stages.empty() && a.predicates.empty() && !a.group && !a.focus &&
           !a.index && !a.label && !a.slot && !a.cons_array && !a.tuple && !a.keep_array && !n.annotation;
}

// The interned names of a path of plain names, in order; empty for any other expression.
std::optional<Vec<PyObject*>> names_of(Expression& expression) {
    Vec<PyObject*> names;
    const ast::Node& root = *expression.compiled.ast().root;
    Vec<const ast::Node*> steps;
    if (root.kind == ast::NodeKind::Path) {
        if (root.flag || root.attrs.keep_array || !root.attrs.predicates.empty() || root.attrs.group ||
            root.annotation)
            return names;
        for (const ast::NodePtr& step : root.children) steps.push_back(step.get());
    } else {
        steps.push_back(&root);
    }
    for (const ast::Node* step : steps)
        if (!plain_name(*step)) return names;
    const KeyMap* keys = input_keys(expression);
    if (!keys) return std::nullopt;
    for (const ast::Node* step : steps) {
        auto it = keys->find(std::string_view(step->text));
        if (it == keys->end()) return Vec<PyObject*>();
        names.push_back(it->second.get());  // borrowed: the key map lives as long as the expression
    }
    return names;
}

// The largest magnitude of an int whose value the core holds exactly.
constexpr long long kMaxExact = 9007199254740992LL;

// Whether `obj` is read as a value without fields, with no code of the user's run and no failure.
bool fieldless(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyBool_Type || obj == Py_None) return true;
    if (type != &PyLong_Type) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(obj, &overflow);
    return overflow == 0;
}

// Whether the result writes `obj` back as itself, within the default limits.
bool comes_back_as_itself(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (obj == Py_None || type == &PyBool_Type) return true;
    if (type == &PyUnicode_Type) {
        Py_ssize_t n = 0;
        if (!PyUnicode_AsUTF8AndSize(obj, &n)) {
            PyErr_Clear();
            return false;
        }
        const auto size = static_cast<std::size_t>(n);
        return size <= qivra_core::limits::kDefaultMaxStringLength &&
               size + 2 <= qivra_core::limits::kDefaultMaxResultSize;
    }
    if (type == &PyFloat_Type) {
        const double d = PyFloat_AS_DOUBLE(obj);
        return std::isfinite(d) && std::trunc(d) != d;
    }
    if (type == &PyLong_Type) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        return overflow == 0 && v <= kMaxExact && v >= -kMaxExact;
    }
    return false;
}

}  // namespace

PyObject* evaluate_field_path(Expression& expression, PyObject* input) {
    if (expression.registry.any.load(std::memory_order_acquire)) return nullptr;
    const Vec<PyObject*>* names = expression.field_path.get([&] { return names_of(expression); });
    if (!names) return nullptr;  // the failure pending, as the general road would raise it
    if (names->empty()) return nullptr;
    // The dicts on the way: one met again holds itself, which the general road refuses.
    constexpr std::size_t kMaxNames = 8;
    if (names->size() > kMaxNames) return nullptr;
    PyObject* way[kMaxNames];
    std::size_t depth = 0;
    Ref current = Ref::borrow(input);
    for (PyObject* name : *names) {
        if (Py_TYPE(current.get()) != &PyDict_Type) {
            if (fieldless(current.get())) Py_RETURN_NONE;
            return nullptr;
        }
        for (std::size_t i = 0; i < depth; ++i)
            if (way[i] == current.get()) return nullptr;
        way[depth++] = current.get();
        PyObject* found = nullptr;
        const int status = compat::dict_get_item_ref(current.get(), name, &found);
        if (status < 0) {
            PyErr_Clear();
            return nullptr;
        }
        if (status == 0) Py_RETURN_NONE;
        current = Ref::steal(found);
    }
    return comes_back_as_itself(current.get()) ? current.release() : nullptr;
}

}  // namespace qivra_py
