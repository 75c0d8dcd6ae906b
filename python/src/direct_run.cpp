// Running a plan of the direct road over exact Python dicts and lists.
#include "direct_run.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "base/limits.hpp"
#include "base/utf.hpp"
#include "direct_plan.hpp"
#include "output.hpp"

namespace qivra_py::direct {

namespace {

namespace limits = qivra_core::limits;

// Containers deeper than this below the input: the general road.
constexpr std::size_t kMaxWay = 32;
// The largest magnitude of an int that the core holds exactly.
constexpr long long kMaxExact = 9007199254740992LL;

bool exact_dict(PyObject* o) { return Py_TYPE(o) == &PyDict_Type; }
bool exact_list(PyObject* o) { return Py_TYPE(o) == &PyList_Type; }

// Whether `o` is read as a value without fields, with no code of the user's run and no failure.
bool fieldless(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyBool_Type || o == Py_None) return true;
    if (type != &PyLong_Type) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(o, &overflow);
    return overflow == 0;
}

// Clears a failure of the interpreter's (the general road meets it again) and answers false.
bool cleared() {
    PyErr_Clear();
    return false;
}

// The UTF-8 of an exact str; false when it has none (lone surrogates).
bool utf8_of(PyObject* s, std::string_view& out) {
    Py_ssize_t n = 0;
    const char* p;
    if (PyUnicode_IS_ASCII(s)) {
        p = static_cast<const char*>(PyUnicode_DATA(s));
        n = PyUnicode_GET_LENGTH(s);
    } else if (!(p = PyUnicode_AsUTF8AndSize(s, &n))) {
        return cleared();
    }
    out = std::string_view(p, static_cast<std::size_t>(n));
    return true;
}

// A value read for a comparison or a sort key, as the general road sees it.
struct Scalar {
    enum class Kind : std::uint8_t { Missing, Null, Bool, Number, Text };
    Kind kind = Kind::Missing;
    bool boolean = false;
    double number = 0;
    std::string_view text;
};

// The scalar of `o`; false for containers and anything else the general road reads otherwise.
bool scalar_of(PyObject* o, Scalar& s) {
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) {
        s.kind = Scalar::Kind::Text;
        return utf8_of(o, s.text);
    }
    if (type == &PyFloat_Type) {
        const double d = PyFloat_AS_DOUBLE(o);
        s.kind = std::isfinite(d) ? Scalar::Kind::Number : Scalar::Kind::Null;
        s.number = d;
        return true;
    }
    if (type == &PyLong_Type) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        s.kind = Scalar::Kind::Number;
        s.number = static_cast<double>(v);
        return overflow == 0;
    }
    if (type == &PyBool_Type) {
        s.kind = Scalar::Kind::Bool;
        s.boolean = o == Py_True;
        return true;
    }
    if (o == Py_None) {
        s.kind = Scalar::Kind::Null;
        return true;
    }
    return false;
}

Scalar scalar_of(const Literal& l) {
    Scalar s;
    switch (l.kind) {
        case Literal::Kind::Null: s.kind = Scalar::Kind::Null; break;
        case Literal::Kind::Bool: s.kind = Scalar::Kind::Bool; s.boolean = l.boolean; break;
        case Literal::Kind::Number: s.kind = Scalar::Kind::Number; s.number = l.number; break;
        case Literal::Kind::Text: s.kind = Scalar::Kind::Text; s.text = l.text; break;
    }
    return s;
}

// The object the result holds for the value `o` and the length the result budget is charged for
// it; false for containers and anything else the general road writes otherwise.
bool written(PyObject* o, Ref& made, std::uint64_t& size) {
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) {
        std::string_view text;
        if (!utf8_of(o, text) || text.size() > limits::kDefaultMaxStringLength) return false;
        size = text.size() + 2;
        made = Ref::borrow(o);
        return true;
    }
    if (type == &PyLong_Type) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow != 0) return false;
        size = kNumberSize;
        made = (v <= kMaxExact && v >= -kMaxExact) ? Ref::borrow(o)
                                                    : Ref::steal(output::number_object(static_cast<double>(v)));
        return made || cleared();
    }
    if (type == &PyFloat_Type) {
        const double d = PyFloat_AS_DOUBLE(o);
        if (!std::isfinite(d)) {
            size = 4;
            made = Ref::borrow(Py_None);
            return true;
        }
        size = kNumberSize;
        // Integral values come back as ints, as the general road writes every number.
        made = (std::fabs(d) < 1e21 && std::trunc(d) == d) ? Ref::steal(output::number_object(d)) : Ref::borrow(o);
        return made || cleared();
    }
    if (type == &PyBool_Type || o == Py_None) {
        size = o == Py_False ? 5 : 4;
        made = Ref::borrow(o);
        return true;
    }
    return false;
}

// Items without a key go last in either direction (the general road's order).
int compare_keys(const Scalar& a, const Scalar& b, bool descending) {
    using K = Scalar::Kind;
    if (a.kind == K::Missing) return b.kind == K::Missing ? 0 : 1;
    if (b.kind == K::Missing) return -1;
    int c;
    if (a.kind == K::Number) {
        c = b.number < a.number ? 1 : a.number < b.number ? -1 : 0;
    } else {
        const std::strong_ordering o = qivra_core::value::js_string_cmp(a.text, b.text);
        c = o < 0 ? -1 : o > 0 ? 1 : 0;
    }
    return descending ? -c : c;
}

class Run {
public:
    explicit Run(const Plan& plan) noexcept : plan_(plan) {}

    // The result, a new reference, or nullptr (no exception pending) to step aside.
    PyObject* run(PyObject* input) {
        if (!exact_dict(input)) return nullptr;
        end_ = segment_end(0);
        if (!enter(input)) return nullptr;
        if (!flow(0, input)) return nullptr;
        leave();
        // Each sort gathers the items before it; the steps after it run over them in its order.
        while (end_ < plan_.steps.size()) {
            if (!sort(plan_.steps[end_])) return nullptr;
            const std::size_t start = end_ + 1;
            end_ = segment_end(start);
            Vec<Held> items = std::move(held_);
            Vec<Vec<PyObject*>> chains = std::move(chains_);
            held_.clear();
            chains_.clear();
            for (const Held& h : items)
                if (!resume(start, h, chains[h.chain])) return nullptr;
        }
        return result();
    }

private:
    // The first sort step at or after `start`, or the end.
    std::size_t segment_end(std::size_t start) const noexcept {
        std::size_t end = start;
        while (end < plan_.steps.size() && plan_.steps[end].kind != Step::Kind::Sort) ++end;
        return end;
    }

    // An item gathered before a sort, with the way to it (by index in chains_).
    struct Held {
        Ref item;
        std::uint32_t chain = 0;
    };

    // Passes a gathered item into step `s`, with the containers it was read below on the way.
    bool resume(std::size_t s, const Held& h, const Vec<PyObject*>& chain) {
        if (chain.size() > kMaxWay) return false;
        depth_ = chain.size();
        std::copy(chain.begin(), chain.end(), way_.begin());
        PyObject* x = h.item.get();
        if (!exact_dict(x)) return flow(s, x);
        if (!enter(x)) return false;
        const bool ok = flow(s, x);
        leave();
        return ok;
    }

    // Passes `x` (alive for the call, and on the way when it is a dict) into step `s`.
    bool flow(std::size_t s, PyObject* x) {
        if (s == end_) return arrive(x);
        const Step& step = plan_.steps[s];
        if (step.kind == Step::Kind::Object) return object(step, x);
        if (!exact_dict(x)) return true;  // a value without fields: nothing
        PyObject* found = nullptr;
        const int status = compat::dict_get_item_ref(x, step.name, &found);
        if (status < 0) return cleared();
        if (status == 0) return true;
        const Ref value = Ref::steal(found);
        PyObject* v = value.get();
        if (!exact_list(v)) return count(s, 1) && member(s, step, v);
        // A list at the last step may be the result itself, uncollapsed: the general road's affair.
        if (s + 1 == plan_.steps.size()) return false;
        const Py_ssize_t n = PyList_GET_SIZE(v);
        if (!count(s, static_cast<std::size_t>(n)) || !enter(v)) return false;
        bool ok = true;
        for (Py_ssize_t k = 0; ok && k < n; ++k) {
            if (PyList_GET_SIZE(v) != n) {
                ok = false;
                break;
            }
            const Ref item = Ref::steal(compat::list_get_item_ref(v, k));
            ok = item && member(s, step, item.get());
        }
        if (!ok) PyErr_Clear();
        leave();
        return ok;
    }

    // One value gathered by field step `s`: put on the way, filtered, passed on.
    bool member(std::size_t s, const Step& step, PyObject* v) {
        const bool dict = exact_dict(v);
        if (dict) {
            if (!enter(v)) return false;
        } else if (!fieldless(v)) {
            return false;
        }
        int pass = 1;
        for (std::uint32_t t : step.filters)
            if ((pass = test(t, v)) != 1) break;
        const bool ok = pass >= 0 && (pass == 0 || flow(s + 1, v));
        if (dict) leave();
        return ok;
    }

    // `x` reached the end of a segment: the result's, or a sort's to gather.
    bool arrive(PyObject* x) {
        if (end_ == plan_.steps.size()) {
            Ref made;
            std::uint64_t size = 0;
            return written(x, made, size) && emit(std::move(made), size);
        }
        const std::size_t below = depth_ > 0 && way_[depth_ - 1] == x ? depth_ - 1 : depth_;
        if (chains_.empty() || !std::equal(chains_.back().begin(), chains_.back().end(), way_.begin(),
                                           way_.begin() + static_cast<std::ptrdiff_t>(below))) {
            chains_.emplace_back(way_.begin(), way_.begin() + static_cast<std::ptrdiff_t>(below));
        }
        held_.push_back(Held{Ref::borrow(x), static_cast<std::uint32_t>(chains_.size() - 1)});
        return sort_keys(plan_.steps[end_], x);
    }

    // The keys of an item gathered for a sort, read while it is on the way.
    bool sort_keys(const Step& step, PyObject* x) {
        const std::size_t terms = step.keys.size();
        if (kinds_.empty()) kinds_.assign(terms, Scalar::Kind::Missing);
        for (std::size_t t = 0; t < terms; ++t) {
            Scalar& key = keys_.emplace_back();
            Ref hold;
            const int status = read(step.keys[t].path, x, hold);
            if (status < 0) return false;
            if (status == 0) continue;
            if (!scalar_of(hold.get(), key) || (key.kind != Scalar::Kind::Number && key.kind != Scalar::Kind::Text))
                return false;
            // Numbers and texts never mix in one term: comparing them fails.
            if (kinds_[t] != Scalar::Kind::Missing && kinds_[t] != key.kind) return false;
            kinds_[t] = key.kind;
            if (key.kind == Scalar::Kind::Text) texts_.push_back(std::move(hold));
        }
        return true;
    }

    bool emit(Ref made, std::uint64_t size) {
        size_ += size;
        if (size_ > limits::kDefaultMaxResultSize) return false;
        if (!first_) {
            first_ = std::move(made);
        } else {
            rest_.push_back(std::move(made));
        }
        return true;
    }

    // The object of an object step for `x`.
    bool object(const Step& step, PyObject* x) {
        if (!exact_dict(x)) return false;
        Ref made = Ref::steal(PyDict_New());
        if (!made) return cleared();
        std::uint64_t size = 2;
        for (const Entry& entry : step.entries) {
            Ref value;
            std::uint64_t value_size = 0;
            if (entry.value.is_path) {
                Ref raw;
                const int status = read(entry.value.path, x, raw);
                if (status < 0) return false;
                if (status == 0) continue;
                if (!written(raw.get(), value, value_size)) return false;
            } else {
                value = Ref::borrow(entry.value.literal.object);
                value_size = entry.value.literal.size;
            }
            size += entry.key_size + 4 + value_size;
            if (PyDict_SetItem(made.get(), entry.key, value.get()) < 0) return cleared();
        }
        return emit(std::move(made), size);
    }

    // Reads a path of names from `x`: 1 and the value, 0 when absent, -1 to step aside.
    int read(const Names& path, PyObject* x, Ref& out) {
        Ref current = Ref::borrow(x);
        std::size_t entered = 0;
        int status = 1;
        for (std::size_t i = 0; i < path.size(); ++i) {
            PyObject* c = current.get();
            if (!exact_dict(c)) {
                status = fieldless(c) ? 0 : -1;
                break;
            }
            if (i > 0) {
                if (!enter(c)) {
                    status = -1;
                    break;
                }
                ++entered;
            }
            PyObject* found = nullptr;
            const int got = compat::dict_get_item_ref(c, path[i], &found);
            if (got <= 0) {
                if (got < 0) PyErr_Clear();
                status = got;
                break;
            }
            current = Ref::steal(found);
        }
        depth_ -= entered;
        if (status == 1) out = std::move(current);
        return status;
    }

    // The scalar of an operand for `x`, kept alive by `hold`; false to step aside.
    bool operand(const Operand& o, PyObject* x, Scalar& s, Ref& hold) {
        if (!o.is_path) {
            s = scalar_of(o.literal);
            return true;
        }
        const int status = read(o.path, x, hold);
        if (status < 0) return false;
        if (status == 0) {
            s.kind = Scalar::Kind::Missing;
            return true;
        }
        return scalar_of(hold.get(), s);
    }

    // Test `t` on `x`: 1 holds, 0 does not, -1 to step aside.
    int test(std::uint32_t index, PyObject* x) {
        using qivra_core::ast::BinaryOp;
        using K = Scalar::Kind;
        const Test& t = plan_.tests[index];
        if (t.op == BinaryOp::And || t.op == BinaryOp::Or) {
            const int left = test(t.left, x);
            if (left < 0 || left == (t.op == BinaryOp::Or ? 1 : 0)) return left;
            return test(t.right, x);
        }
        Scalar a, b;
        Ref hold_a, hold_b;
        if (!operand(t.lhs, x, a, hold_a) || !operand(t.rhs, x, b, hold_b)) return -1;
        if (t.op == BinaryOp::Equal || t.op == BinaryOp::NotEqual) {
            if (a.kind == K::Missing || b.kind == K::Missing) return 0;
            bool equal = a.kind == b.kind;
            if (equal) {
                switch (a.kind) {
                    case K::Bool: equal = a.boolean == b.boolean; break;
                    case K::Number: equal = a.number == b.number; break;
                    case K::Text: equal = a.text == b.text; break;
                    default: break;
                }
            }
            return (t.op == BinaryOp::Equal) == equal ? 1 : 0;
        }
        // An ordering: numbers with numbers, texts with texts; anything else fails there.
        auto orderable = [](const Scalar& s) { return s.kind == K::Missing || s.kind == K::Number || s.kind == K::Text; };
        if (!orderable(a) || !orderable(b)) return -1;
        if (a.kind == K::Missing || b.kind == K::Missing) return 0;
        if (a.kind != b.kind) return -1;
        const int c = compare_keys(a, b, false);
        switch (t.op) {
            case BinaryOp::Less: return c < 0;
            case BinaryOp::LessEqual: return c <= 0;
            case BinaryOp::Greater: return c > 0;
            default: return c >= 0;
        }
    }

    // Sorts the gathered items by the sort step's keys, stably.
    bool sort(const Step& step) {
        const std::size_t n = held_.size(), terms = step.keys.size();
        const Vec<Scalar>& keys = keys_;
        if (n < 2) {
            keys_.clear();
            texts_.clear();
            kinds_.clear();
            return true;
        }
        Vec<std::uint32_t> order(n);
        if (terms == 1 && kinds_[0] != Scalar::Kind::Text) {
            numeric_order(keys, step.keys[0].descending, order);
        } else {
            std::iota(order.begin(), order.end(), 0u);
            std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
                for (std::size_t t = 0; t < terms; ++t) {
                    const int c = compare_keys(keys[a * terms + t], keys[b * terms + t], step.keys[t].descending);
                    if (c != 0) return c < 0;
                }
                return false;
            });
        }
        Vec<Held> sorted;
        sorted.reserve(n);
        for (std::uint32_t i : order) sorted.push_back(std::move(held_[i]));
        held_ = std::move(sorted);
        keys_.clear();
        texts_.clear();
        kinds_.clear();
        return true;
    }

    // The stable order of one term of numbers: a contiguous sort of (key, position) pairs, the
    // items without a key after them in their order.
    static void numeric_order(const Vec<Scalar>& keys, bool descending, Vec<std::uint32_t>& order) {
        struct Row {
            double key;
            std::uint32_t index;
        };
        Vec<Row> rows;
        rows.reserve(keys.size());
        std::size_t missing = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i].kind == Scalar::Kind::Missing) {
                ++missing;
                continue;
            }
            rows.push_back(Row{descending ? -keys[i].number : keys[i].number, static_cast<std::uint32_t>(i)});
        }
        std::sort(rows.begin(), rows.end(),
                  [](const Row& a, const Row& b) { return a.key < b.key || (a.key == b.key && a.index < b.index); });
        std::size_t at = 0;
        for (const Row& r : rows) order[at++] = r.index;
        if (missing == 0) return;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i].kind == Scalar::Kind::Missing) order[at++] = static_cast<std::uint32_t>(i);
    }

    PyObject* result() {
        if (!first_) Py_RETURN_NONE;
        if (rest_.empty()) return first_.release();
        const std::size_t n = rest_.size() + 1;
        if (size_ + n + 1 > limits::kDefaultMaxResultSize) return nullptr;
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
        if (!list) {
            PyErr_Clear();
            return nullptr;
        }
        PyList_SET_ITEM(list, 0, first_.release());
        for (std::size_t i = 1; i < n; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), rest_[i - 1].release());
        return list;
    }

    // Counts `n` values gathered by step `s`; false past the array limit, where the general road fails.
    bool count(std::size_t s, std::size_t n) noexcept {
        std::size_t& at = counts_[s];
        if (n > limits::kDefaultMaxArrayLength - at) return false;
        at += n;
        return true;
    }

    // Puts a container on the way; false when it is already there (it holds itself, which the
    // general road refuses) or the way is too long.
    bool enter(PyObject* c) noexcept {
        if (depth_ == kMaxWay) return false;
        for (std::size_t i = 0; i < depth_; ++i)
            if (way_[i] == c) return false;
        way_[depth_++] = c;
        return true;
    }
    void leave() noexcept { --depth_; }

    const Plan& plan_;
    std::array<PyObject*, kMaxWay> way_;    // the containers from the input down to the current one
    std::size_t depth_ = 0;
    std::size_t end_ = 0;                   // where the current segment stops: a sort, or the end
    std::array<std::size_t, kMaxSteps> counts_{};
    Vec<Held> held_;
    Vec<Vec<PyObject*>> chains_;            // the ways of the held items (each without the item)
    Vec<Scalar> keys_;                      // the sort keys of the held items, item by item
    Vec<Ref> texts_;                        // the strs of text keys, alive while compared
    Vec<Scalar::Kind> kinds_;               // the kind of each term's keys (Missing: none yet)
    Ref first_;                             // the result's values
    Vec<Ref> rest_;
    std::uint64_t size_ = 0;                // the result budget spent, at least what the general road counts
};

}  // namespace

PyObject* evaluate(Expression& expression, PyObject* input) {
    if (expression.registry.any.load(std::memory_order_acquire)) return nullptr;
    const Plan* plan = expression.direct_plan.get([&] { return make_plan(*expression.compiled.ast().root); });
    if (!plan) return nullptr;  // the failure pending, as the general road would raise it
    if (plan->steps.empty()) return nullptr;
    return Run(*plan).run(input);
}

}  // namespace qivra_py::direct
