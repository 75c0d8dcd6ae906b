// Recognising the plan of a compiled tree.
#include "plan/plan.hpp"

#include <algorithm>
#include <optional>

#include "base/ordered_map.hpp"

namespace qivra_core::plan {

namespace {

using ast::BinaryOp;
using ast::Node;
using ast::NodeKind;

// Predicates nested deeper than this get no plan (the runner walks them recursively).
constexpr int kMaxTestDepth = 32;

// Nothing attached to the node: no attributes, no annotation.
bool bare(const Node& n) { return !ast::has_attrs(n) && !n.annotation; }

bool comparison(BinaryOp op) {
    const ast::OpClass c = ast::op_class(op);
    return c == ast::OpClass::Equality || c == ast::OpClass::Ordering;
}

// Levels of nodes in the subtree of `n`, counting its children's and its stages' nodes.
std::size_t height(const Node& n) {
    std::size_t below = 0;
    n.for_each_child([&](const Node& c) { below = std::max(below, height(c)); });
    return below + 1;
}

class Maker {
public:
    // The plan of the tree rooted at `root`, or nothing.
    std::optional<Plan> make(const Node& root) {
        const std::size_t n = root.children.size();
        if (root.kind != NodeKind::Path || !bare(root) || root.flag || n == 0 || n > kMaxSteps) return std::nullopt;
        for (std::size_t i = 0; i < n; ++i)
            if (!step(*root.children[i], i == 0, i + 1 == n)) return std::nullopt;
        if (plan_.names.size() > kMaxNames) return std::nullopt;
        number_variables();
        weigh_steps();
        // The evaluator nests one level per node it evaluates within another, and no more than
        // the tree's height; the margin covers the root's own call.
        plan_.depth = height(root) + 2;
        return std::move(plan_);
    }

private:
    bool step(const Node& node, bool first, bool last) {
        Step s;
        if (node.kind == NodeKind::Name) {
            // Filters alone may be attached.
            if (ast::has_attrs_besides_stages(node) || node.annotation) return false;
            s.kind = Step::Kind::Field;
            s.name = name(node.text);
            for (const ast::Stage& stage : node.attrs.stages) {
                if (stage.kind != ast::Stage::Kind::Filter || stage.constant || !stage.node) return false;
                std::optional<std::uint32_t> t = test(*stage.node, 0);
                if (!t) return false;
                s.filters.push_back(*t);
            }
        } else if (node.kind == NodeKind::Sort && !first && bare(node)) {
            s.kind = Step::Kind::Sort;
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                SortKey key;
                key.descending = i < node.descending.size() && node.descending[i];
                std::optional<std::uint32_t> p = path(*node.children[i]);
                if (!p) return false;
                key.path = *p;
                s.keys.push_back(key);
            }
            if (s.keys.empty()) return false;
        } else if (node.kind == NodeKind::ObjectCons && !first && last && bare(node) && node.literal_keys) {
            s.kind = Step::Kind::Object;
            for (std::size_t i = 0; i < node.pair_count(); ++i) {
                const Node& key = node.pair_key(i);
                if (key.kind != NodeKind::String) return false;
                Entry entry;
                entry.key = static_cast<std::uint32_t>(plan_.keys.size());
                plan_.keys.emplace_back(key.text);
                std::optional<Operand> value = operand(node.pair_value(i));
                if (!value) return false;
                entry.value = *value;
                s.entries.push_back(entry);
            }
        } else {
            return false;
        }
        plan_.steps.push_back(std::move(s));
        return true;
    }

    // The test of a predicate node, by its index.
    std::optional<std::uint32_t> test(const Node& node, int depth) {
        if (depth > kMaxTestDepth || node.kind != NodeKind::Binary || !bare(node)) return std::nullopt;
        Test t;
        t.op = node.op;
        if (node.op == BinaryOp::And || node.op == BinaryOp::Or) {
            std::optional<std::uint32_t> left = test(node.lhs(), depth + 1);
            if (!left) return std::nullopt;
            std::optional<std::uint32_t> right = test(node.rhs(), depth + 1);
            if (!right) return std::nullopt;
            t.left = *left;
            t.right = *right;
            const std::uint64_t sum = std::uint64_t{plan_.tests[*left].comparisons} + plan_.tests[*right].comparisons;
            t.comparisons = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
        } else if (comparison(node.op)) {
            std::optional<Operand> lhs = operand(node.lhs());
            if (!lhs) return std::nullopt;
            std::optional<Operand> rhs = operand(node.rhs());
            if (!rhs) return std::nullopt;
            // A comparison of constants alone is the evaluator's (it may be constant-folded).
            if (!lhs->is_path && !rhs->is_path) return std::nullopt;
            t.lhs = *lhs;
            t.rhs = *rhs;
        } else {
            return std::nullopt;
        }
        plan_.tests.push_back(std::move(t));
        return static_cast<std::uint32_t>(plan_.tests.size() - 1);
    }

    std::optional<Operand> operand(const Node& node) {
        Operand o;
        if (node.kind == NodeKind::Path || node.kind == NodeKind::Name) {
            std::optional<std::uint32_t> p = path(node);
            if (!p) return std::nullopt;
            o.is_path = true;
            o.index = *p;
            return o;
        }
        if (!bare(node)) return std::nullopt;
        if (node.kind == NodeKind::Variable) {
            // "$" (the context) and "$$" (the root) are not bound values.
            if (node.text.empty() || node.text == "$") return std::nullopt;
            o.index = kVariableBase + intern(plan_.variables, variable_index_, node.text);
            return o;
        }
        Literal l;
        switch (node.kind) {
            case NodeKind::Null: l.kind = Literal::Kind::Null; break;
            case NodeKind::Bool:
                l.kind = Literal::Kind::Bool;
                l.boolean = node.flag;
                break;
            case NodeKind::Number:
                l.kind = Literal::Kind::Number;
                l.number = node.number;
                break;
            case NodeKind::String:
                l.kind = Literal::Kind::Text;
                l.text = node.text;
                break;
            default: return std::nullopt;
        }
        o.index = static_cast<std::uint32_t>(plan_.literals.size());
        plan_.literals.push_back(std::move(l));
        return o;
    }

    // The path of a bare path of bare names, or of a bare name.
    std::optional<std::uint32_t> path(const Node& node) {
        if (!bare(node)) return std::nullopt;
        Path p;
        p.first = static_cast<std::uint32_t>(plan_.path_names.size());
        if (node.kind == NodeKind::Name) {
            plan_.path_names.push_back(name(node.text));
        } else {
            if (node.kind != NodeKind::Path || node.flag || node.children.empty()) return std::nullopt;
            for (const ast::NodePtr& step : node.children)
                if (step->kind != NodeKind::Name || !bare(*step)) return std::nullopt;
            for (const ast::NodePtr& step : node.children) plan_.path_names.push_back(name(step->text));
        }
        p.count = static_cast<std::uint32_t>(plan_.path_names.size()) - p.first;
        plan_.paths.push_back(p);
        return static_cast<std::uint32_t>(plan_.paths.size() - 1);
    }

    // The index of a field name in Plan::names.
    std::uint32_t name(std::string_view text) { return intern(plan_.names, name_index_, text); }

    // The index of `text` in `list`, appended when it is new. Looked up in `index`, not by a scan:
    // a long sort or object may name thousands of fields or variables before the plan is refused.
    using Index = OrderedMap<Text, std::uint32_t>;
    static std::uint32_t intern(Vec<Text>& list, Index& index, std::string_view text) {
        if (const std::uint32_t* found = index.find(text)) return *found;
        const auto at = static_cast<std::uint32_t>(list.size());
        list.emplace_back(text);
        index.push_unique(Text(text), at);
        return at;
    }

    // Variables are numbered from here until the literals are all known (see number_variables).
    static constexpr std::uint32_t kVariableBase = 1u << 30;

    // Renumbers the variables' operands to follow the literals.
    void number_variables() {
        const std::uint32_t base = static_cast<std::uint32_t>(plan_.literals.size());
        auto fix = [&](Operand& o) {
            if (!o.is_path && o.index >= kVariableBase) o.index = o.index - kVariableBase + base;
        };
        for (Test& t : plan_.tests) {
            fix(t.lhs);
            fix(t.rhs);
        }
        for (Step& s : plan_.steps)
            for (Entry& e : s.entries) fix(e.value);
    }

    // Sets each step's weight, from the last step back: its own work, and that of the steps after
    // it up to the next sort.
    void weigh_steps() {
        std::uint64_t after = 0;
        for (std::size_t i = plan_.steps.size(); i-- > 0;) {
            Step& s = plan_.steps[i];
            std::uint64_t own = 1;
            switch (s.kind) {
                case Step::Kind::Field:
                    for (std::uint32_t t : s.filters) own += plan_.tests[t].comparisons;
                    break;
                case Step::Kind::Sort:
                    own += s.keys.size();
                    after = 0;  // the values after the sort are stepped again as they resume
                    break;
                case Step::Kind::Object: own += s.entries.size(); break;
            }
            after = std::min<std::uint64_t>(after + own, UINT32_MAX);
            s.weight = static_cast<std::uint32_t>(after);
        }
    }

    Plan plan_;
    Index name_index_, variable_index_;
};

}  // namespace

std::shared_ptr<const Plan> recognise(const ast::Ast& tree) {
    if (!tree.root || tree.has_errors()) return nullptr;
    Maker maker;
    std::optional<Plan> plan = maker.make(*tree.root);
    if (!plan) return nullptr;
    return std::allocate_shared<const Plan>(Allocator<Plan>(), std::move(*plan));
}

}  // namespace qivra_core::plan
