// Converting read sets given as Python objects no deeper than a read set can lie.
#include "read_form.hpp"

#include <cstddef>
#include <expected>
#include <utility>

#include "convert.hpp"
#include "reads/reads.hpp"
#include "ref.hpp"

namespace qivra_py::read_form {

namespace json = qivra_core::json;
using qivra_core::Text;
using qivra_core::Vec;

namespace {

// The deepest a container is converted, counted in containers above it. A read lies beneath its
// read set (one level: the object or the list of three), and a binding's read beneath the map of
// bindings (one more); union_reads is given a list of read sets (one more). The parser looks at a
// read beneath kMaxFieldNames + 1 field names (to refuse it) but not into it.
constexpr std::size_t kReadDepth = qivra_core::reads::kMaxFieldNames + 1;
constexpr std::size_t kReadSetsDepth = kReadDepth + 3;

class Bounded {
public:
    explicit Bounded(std::size_t deepest) noexcept : deepest_(deepest) {}

    std::expected<json::Value, convert::Invalid> value(PyObject* obj) {
        if (!PyDict_Check(obj) && !PyList_Check(obj) && !PyTuple_Check(obj))
            return convert::to_json_level(obj, conversion_);
        Vec<Ref>& ancestors = conversion_.ancestors;
        for (const Ref& a : ancestors)
            if (a.get() == obj) return std::unexpected(convert::Invalid{true, Text("Circular reference detected")});
        if (ancestors.size() > deepest_) {
            cut_ = true;
            return json::Value();
        }
        Vec<Ref> members = snapshot(obj);
        ancestors.push_back(Ref::borrow(obj));
        auto result = PyDict_Check(obj) ? pairs(members) : items(members);
        ancestors.pop_back();
        return result;
    }

private:
    // The members of a container, taken where no Python code runs (keys and values alternating for
    // a dict).
    static Vec<Ref> snapshot(PyObject* obj) {
        Vec<Ref> refs;
        compat::CriticalSection section(obj);
        if (PyDict_Check(obj)) {
            refs.reserve(2 * static_cast<std::size_t>(PyDict_GET_SIZE(obj)));
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(obj, &pos, &k, &v)) {
                refs.push_back(Ref::borrow(k));
                refs.push_back(Ref::borrow(v));
            }
        } else if (PyList_Check(obj)) {
            const Py_ssize_t n = PyList_GET_SIZE(obj);
            refs.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(obj); ++i) {
                Ref item = Ref::steal(compat::list_get_item_ref(obj, i));
                if (!item) {
                    PyErr_Clear();
                    break;
                }
                refs.push_back(std::move(item));
            }
        } else {
            const Py_ssize_t n = PyTuple_GET_SIZE(obj);
            refs.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) refs.push_back(Ref::borrow(PyTuple_GET_ITEM(obj, i)));
        }
        return refs;
    }

    std::expected<json::Value, convert::Invalid> pairs(const Vec<Ref>& refs) {
        json::Object object;
        object.reserve(refs.size() / 2);
        for (std::size_t i = 0; i + 1 < refs.size() && !cut_; i += 2) {
            auto k = convert::key(refs[i].get());
            if (!k) return std::unexpected(convert::Invalid{false, std::move(k.error())});
            auto v = value(refs[i + 1].get());
            if (!v) return std::unexpected(std::move(v.error()));
            object.insert(std::move(*k).take(), std::move(*v));
        }
        return json::Value(std::move(object));
    }

    std::expected<json::Value, convert::Invalid> items(const Vec<Ref>& refs) {
        json::Array array;
        array.reserve(refs.size());
        for (const Ref& item : refs) {
            if (cut_) {
                array.push_back(json::Value());
                continue;
            }
            auto v = value(item.get());
            if (!v) return std::unexpected(std::move(v.error()));
            array.push_back(std::move(*v));
        }
        return json::Value(std::move(array));
    }

    std::size_t deepest_;
    convert::Conversion conversion_;
    bool cut_ = false;  // a container too deep was met: nothing after it is converted
};

std::optional<json::Value> bounded(PyObject* obj, std::string_view description, std::size_t deepest) {
    Bounded conversion(deepest);
    auto result = conversion.value(obj);
    if (result) return std::move(*result);
    convert::raise_invalid(description, result.error());
    return std::nullopt;
}

}  // namespace

std::optional<json::Value> read_sets(PyObject* obj) { return bounded(obj, "reads", kReadSetsDepth); }

std::optional<json::Value> read(PyObject* obj) { return bounded(obj, "read", kReadDepth); }

}  // namespace qivra_py::read_form
