// Making the plan of the direct road from an expression's tree.
#include "direct_plan.hpp"

#include "output.hpp"

namespace qivra_py::direct {

namespace {

namespace ast = qivra_core::ast;
using ast::BinaryOp;
using ast::Node;
using ast::NodeKind;

// Predicates nested deeper than this get no plan (the runner walks them recursively).
constexpr int kMaxTestDepth = 32;

// Nothing attached to the node: no stages, predicates, group, bindings, marks or annotation.
bool bare(const Node& n) { return !ast::has_attrs(n) && !n.annotation; }

// The six operators a leaf test may hold. The runner's ordering switch treats whatever is not
// Less, LessEqual or Greater as GreaterEqual, so an operator let in here without a case there
// would be evaluated as `>=`.
bool comparison(BinaryOp op) {
    switch (op) {
        case BinaryOp::Equal:
        case BinaryOp::NotEqual:
        case BinaryOp::Less:
        case BinaryOp::LessEqual:
        case BinaryOp::Greater:
        case BinaryOp::GreaterEqual:
            return true;
        default:
            return false;
    }
}

// Kept apart from the orderings because the runner can compare null and booleans for equality, but
// steps aside when it has to order them.
bool equality(BinaryOp op) { return op == BinaryOp::Equal || op == BinaryOp::NotEqual; }

// A null or boolean literal: no ordering takes it.
bool unorderable(const Operand& o) {
    // The is_path check has to come first: a Literal starts out as Kind::Null, so the unused
    // literal of a path operand would otherwise pass for a null.
    return !o.is_path && (o.literal.kind == Literal::Kind::Null || o.literal.kind == Literal::Kind::Bool);
}

// Builds one plan by walking the tree, appending to plan_ as it goes. The optional results have
// three outcomes: a value or true means the shape fits, false or an empty inner optional means it
// has no plan, and nullopt means a Python call failed and its exception is pending. Callers must
// keep the last two apart.
class Maker {
public:
    // The plan, or nothing with an exception pending.
    std::optional<Plan> make(const Node& root) {
        const std::size_t n = root.children.size();
        // The runner counts gathered values in an array of kMaxSteps entries indexed by step, so a
        // longer path must not get through.
        if (root.kind != NodeKind::Path || !bare(root) || root.flag || n == 0 || n > kMaxSteps) return Plan();
        for (std::size_t i = 0; i < n; ++i) {
            const Node& node = *root.children[i];
            std::optional<bool> made = step(node, i == 0, i + 1 == n);
            if (!made) return std::nullopt;
            // Returns a fresh empty plan rather than plan_, which may already hold steps, tests
            // and strings from the part that did fit.
            if (!*made) return Plan();
        }
        return std::move(plan_);
    }

private:
    // Adds the step of `node`; false when it has none, nothing on a Python failure.
    std::optional<bool> step(const Node& node, bool first, bool last) {
        Step s;
        if (node.kind == NodeKind::Name) {
            const ast::Attrs& a = node.attrs;
            // Filters alone may be attached.
            if (!a.predicates.empty() || a.group || a.focus || a.index || a.label || a.slot || !a.ancestry.empty() ||
                a.cons_array || a.tuple || a.keep_array || node.annotation)
                return false;
            s.kind = Step::Kind::Field;
            s.name = name(node.text);
            if (!s.name) return std::nullopt;
            for (const ast::Stage& stage : a.stages) {
                if (stage.kind != ast::Stage::Kind::Filter || stage.constant || !stage.node) return false;
                // Each filter's root starts again at depth 0, so the nesting limit applies to each
                // predicate and not to their sum.
                std::optional<std::optional<std::uint32_t>> t = test(*stage.node, 0);
                if (!t) return std::nullopt;
                if (!*t) return false;
                // Only the root's index is stored. The runner tries the filters in this order and
                // stops at the first that does not hold.
                s.filters.push_back(**t);
            }
        } else if (node.kind == NodeKind::Sort && !first && bare(node)) {
            s.kind = Step::Kind::Sort;
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                SortKey key;
                // A term without an entry in `descending` sorts ascending.
                key.descending = i < node.descending.size() && node.descending[i];
                std::optional<bool> ok = names(*node.children[i], key.path);
                // Passes on both outcomes unchanged, no plan (false) and a Python failure
                // (nullopt).
                if (!ok || !*ok) return ok;
                s.keys.push_back(std::move(key));
            }
            if (s.keys.empty()) return false;
        } else if (node.kind == NodeKind::ObjectCons && !first && last && bare(node) && node.literal_keys) {
            // Must be last because the runner emits the built dict straight into the result and
            // passes nothing to a following step.
            s.kind = Step::Kind::Object;
            for (std::size_t i = 0; i < node.pair_count(); ++i) {
                const Node& key = node.pair_key(i);
                if (key.kind != NodeKind::String) return false;
                Entry entry;
                entry.key = name(key.text);
                if (!entry.key) return std::nullopt;
                // Counted in UTF-8 bytes, without quotes. The runner adds 4 per entry and 2 per
                // object, so a key `id` with the value true is charged 2 + 2 + 4 + 4 = 12.
                entry.key_size = key.text.size();
                std::optional<bool> ok = operand(node.pair_value(i), entry.value);
                if (!ok || !*ok) return ok;
                s.entries.push_back(std::move(entry));
            }
        } else {
            return false;
        }
        if (first && s.kind != Step::Kind::Field) return false;
        plan_.steps.push_back(std::move(s));
        return true;
    }

    // The test of a predicate node, by its index; empty when it has none.
    std::optional<std::optional<std::uint32_t>> test(const Node& node, int depth) {
        using Index = std::optional<std::uint32_t>;
        if (depth > kMaxTestDepth || node.kind != NodeKind::Binary || !bare(node)) return Index();
        Test t;
        t.op = node.op;
        if (node.op == BinaryOp::And || node.op == BinaryOp::Or) {
            std::optional<Index> left = test(node.lhs(), depth + 1);
            // Tests already appended for one side may stay behind in plan_.tests, since make then
            // gives up the whole plan.
            if (!left || !*left) return left;
            std::optional<Index> right = test(node.rhs(), depth + 1);
            if (!right || !*right) return right;
            t.left = **left;
            t.right = **right;
        } else if (comparison(node.op)) {
            std::optional<bool> ok = operand(node.lhs(), t.lhs);
            // The right side is read only when the left one fitted, so a pending exception is
            // never followed by more Python calls.
            if (ok && *ok) ok = operand(node.rhs(), t.rhs);
            if (!ok) return std::nullopt;
            if (!*ok || (!t.lhs.is_path && !t.rhs.is_path)) return Index();
            // An ordering with a null or a boolean fails wherever it is evaluated, also against
            // the undefined value of a step that found nothing, where the runner would not
            // evaluate it: such a filter is the general road's.
            if (!equality(node.op) && (unorderable(t.lhs) || unorderable(t.rhs))) return Index();
        } else {
            return Index();
        }
        // Operands are appended before the node that joins them, so the root comes last. For a
        // first filter `a = 1 and b = 2` the comparisons get 0 and 1, and the `and` gets 2 with
        // left 0 and right 1.
        plan_.tests.push_back(std::move(t));
        return static_cast<std::uint32_t>(plan_.tests.size() - 1);
    }

    // Fills `out` from a field path or a literal. is_path is set before the path is checked, so
    // `out` is meaningful only when the answer is true.
    std::optional<bool> operand(const Node& node, Operand& out) {
        if (node.kind == NodeKind::Path || node.kind == NodeKind::Name) {
            out.is_path = true;
            return names(node, out.path);
        }
        return literal(node, out.literal);
    }

    // The names of a bare path of bare names, or of a bare name.
    std::optional<bool> names(const Node& node, Names& out) {
        if (!bare(node)) return false;
        if (node.kind == NodeKind::Name) {
            PyObject* s = name(node.text);
            if (!s) return std::nullopt;
            out.push_back(s);
            return true;
        }
        if (node.kind != NodeKind::Path || node.flag || node.children.empty()) return false;
        // All steps are checked before the first string is made, so a path that does not fit
        // creates no Python objects.
        for (const ast::NodePtr& step : node.children)
            if (step->kind != NodeKind::Name || !bare(*step)) return false;
        for (const ast::NodePtr& step : node.children) {
            PyObject* s = name(step->text);
            if (!s) return std::nullopt;
            out.push_back(s);
        }
        return true;
    }

    std::optional<bool> literal(const Node& node, Literal& out) {
        if (!bare(node)) return false;
        switch (node.kind) {
            case NodeKind::Null:
                out.kind = Literal::Kind::Null;
                // None, like True and False below, is not added to plan_.owned: the interpreter
                // keeps these singletons alive.
                out.object = Py_None;
                out.size = 4;
                return true;
            case NodeKind::Bool:
                out.kind = Literal::Kind::Bool;
                out.boolean = node.flag;
                out.object = node.flag ? Py_True : Py_False;
                out.size = node.flag ? 4 : 5;
                return true;
            case NodeKind::Number: {
                out.kind = Literal::Kind::Number;
                out.number = node.number;
                out.object = keep(Ref::steal(output::number_object(node.number)));
                out.size = kNumberSize;
                return out.object != nullptr;
            }
            case NodeKind::String: {
                out.kind = Literal::Kind::Text;
                out.object = keep(Ref::steal(PyUnicode_FromStringAndSize(
                    node.text.data(), static_cast<Py_ssize_t>(node.text.size()))));
                if (!out.object) return std::nullopt;
                Py_ssize_t size = 0;
                // The bytes belong to the str object, so the view in out.text stays valid only
                // because keep has already stored that str in the plan.
                const char* data = PyUnicode_AsUTF8AndSize(out.object, &size);
                if (!data) return std::nullopt;
                out.text = std::string_view(data, static_cast<std::size_t>(size));
                // The 2 is for the quotes: `abc` counts as 5.
                out.size = static_cast<std::uint64_t>(size) + 2;
                return true;
            }
            default:
                return false;
        }
    }

    // The interned str of a name, kept by the plan; nullptr with an exception pending.
    PyObject* name(std::string_view text) {
        PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (!s) return nullptr;
        // Interning may replace `s` with an equal str that already exists, so the pointer is
        // handed to keep only afterwards. Lookups in dicts whose keys are interned too can then
        // match by identity.
        PyUnicode_InternInPlace(&s);
        return keep(Ref::steal(s));
    }

    // Moves the reference into the plan and returns the bare pointer, which stays valid when
    // `owned` grows because only the handles move. A null is passed through and not stored, so
    // callers need to check just the result.
    PyObject* keep(Ref object) {
        PyObject* p = object.get();
        if (p) plan_.owned.push_back(std::move(object));
        return p;
    }

    // Moved out by a successful make, so a Maker serves for one tree.
    Plan plan_;
};

}  // namespace

std::optional<Plan> make_plan(const ast::Node& root) { return Maker().make(root); }

}  // namespace qivra_py::direct
