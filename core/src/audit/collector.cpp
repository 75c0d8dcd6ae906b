// The audit collector: frames for open nodes, what is kept at each level, filter records.
#include "audit/collector.hpp"

#include <algorithm>

#include "eval/eval.hpp"
#include "syntax/annotation.hpp"
#include "syntax/ast.hpp"

namespace qivra_core::audit::collector {

namespace {

using ast::NodeKind;

bool is_decision(const ast::Node& n) noexcept {
    if (n.annotation) return true;
    switch (n.kind) {
        case NodeKind::Condition:
        case NodeKind::Coalesce:
        case NodeKind::Bind: return true;
        case NodeKind::Binary: return ast::decides(n.op);
        default: return false;
    }
}

Text dollar(std::string_view name) {
    Text t("$");
    t += name;
    return t;
}

std::optional<Text> op_of(const ast::Node& n) {
    switch (n.kind) {
        case NodeKind::Binary: return Text(ast::op_text(n.op));
        case NodeKind::Name: return Text(n.text);
        case NodeKind::Variable: return dollar(n.text);
        case NodeKind::Bind:
            if (!n.children.empty() && n.lhs().kind == NodeKind::Variable) return dollar(n.lhs().text);
            return std::nullopt;
        case NodeKind::Call:
        case NodeKind::Partial: {
            if (n.children.empty()) return std::nullopt;
            const ast::Node& p = n.procedure();
            if (p.kind == NodeKind::Variable) return dollar(p.text);
            if (p.kind == NodeKind::Path && !p.children.empty()) {
                const ast::Node& first = *p.children.front();
                if (first.kind == NodeKind::Name) return Text(first.text);
                if (first.kind == NodeKind::Variable) return dollar(first.text);
            }
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

// Node numbers repeat from text to text: a predicate is its number in its text.
FilterAudit* find_record(Vec<FilterAudit>& records, std::uint32_t id, std::uint32_t text) noexcept {
    for (FilterAudit& r : records)
        if (r.node == id && r.text == text) return &r;
    return nullptr;
}

}  // namespace

AuditCollector::AuditCollector(AuditLevel level, const CaptureLimits& limits, Text input_hash)
    : input_hash_(std::move(input_hash)), limits_(limits), level_(level) {}

AuditCollector::~AuditCollector() = default;

std::optional<json::Value> AuditCollector::captured(const value::Inspect& v) {
    // Once the time limit has stopped one capture, nothing more is captured: the evaluation ends
    // with that error.
    if (stopped_) return std::nullopt;
    auto c = v.capture(limits_);
    if (c) return std::move(*c);
    stopped_ = std::move(c.error());
    return std::nullopt;
}

Frame* AuditCollector::top() noexcept {
    if (frames_.empty() || spent_ != 0 || hidden_ != 0) return nullptr;
    return &frames_.back();
}

Vec<FilterAudit>* AuditCollector::records() noexcept {
    if (frames_.empty() || hidden_ != 0) return nullptr;
    return spent_ != 0 ? &spent_records_ : &frames_.back().node.filters;
}

void AuditCollector::begin(std::string_view source, double start_millis) {
    source_.assign(source);
    now_ = start_millis;
    start_ = std::chrono::steady_clock::now();
}

void AuditCollector::enter(const ast::Node& node, const value::Inspect& input) {
    if (level_ == AuditLevel::Off) return;
    // Everything inside a hidden node is hidden, and everything inside a spent node that is not
    // hidden is spent: both are counts below the frames.
    if (hidden_ != 0 || (filter_depth_ != 0 && level_ == AuditLevel::Decisions)) {
        ++hidden_;
        return;
    }
    // A node other than the root cannot be kept once max_nodes is spent, nor inside a chain of
    // tail calls too long to keep open.
    if (spent_ != 0 ||
        (!frames_.empty() && (node_count_ + 1 >= limits_.max_nodes || handed_ / 2 >= limits_.max_nodes))) {
        ++spent_;
        // Its exit will refuse it if it is wanted; this much is known now.
        if (level_ == AuditLevel::Full || is_decision(node)) truncated_ = true;
        return;
    }
    Frame& f = frames_.emplace_back();
    f.ast = &node;
    if (!node_texts_.empty())
        if (const auto found = node_texts_.find(&node); found != node_texts_.end()) {
            f.text = found->second;
            ++f.text->open;
        }
    f.decision = is_decision(node);
    if (level_ == AuditLevel::Full) f.node.input = captured(input);
}

const AuditCollector::Described& AuditCollector::described(const ast::Node& n, std::uint32_t text_number) {
    Described& d = descriptions_[&n];
    if (d.made) return d;
    d.made = true;
    if (snippets_.size() <= text_number) snippets_.resize(text_number + 1);
    d.source =
        SharedText(snippets_[text_number].make(text(text_number), n.span.start, n.span.end, limits_.max_source, poll_));
    if (auto op = op_of(n)) d.op = SharedText(std::move(*op));
    if (n.annotation) {
        // Copied once, however many records quote them.
        const auto share = [&](const std::optional<Text>& tag, std::optional<SharedText>& into) {
            if (!tag) return;
            if (poll_) poll_->weigh_bytes(tag->size());
            into = SharedText(std::string_view(*tag));
        };
        share(n.annotation->label, d.label);
        share(n.annotation->message, d.message);
        share(n.annotation->id, d.check_id);
    }
    // Asked now, as nodes close without a step of the evaluation between them: the time limit
    // that passes here ends the record.
    if (poll_ && !stopped_)
        if (auto stop = poll_->step()) [[unlikely]]
            stopped_ = std::move(*stop);
    return d;
}

void AuditCollector::describe(Frame& f) {
    const ast::Node& n = *f.ast;
    AuditNode& a = f.node;
    a.node = n.id;
    a.kind = ast::type_name(n.kind);
    a.start = n.span.start;
    a.end = n.span.end;
    a.text = f.text ? number_of(*f.text) : 0;
    const Described& d = described(n, a.text);
    a.op = d.op;
    a.source = d.source;
    a.label = d.label;
    a.message = d.message;
    a.check_id = d.check_id;
}

void AuditCollector::keep(Frame&& f) {
    describe(f);
    frames_.back().node.children.push_back(std::move(f.node));
}

void AuditCollector::dissolve(Frame&& f) {
    AuditNode& parent = frames_.back().node;
    parent.children.splice_back(f.node.children);
    merge(parent.filters, f.node.filters);
}

void AuditCollector::merge(Vec<FilterAudit>& into, Vec<FilterAudit>& from) {
    for (FilterAudit& r : from) {
        FilterAudit* same = find_record(into, r.node, r.text);
        if (!same) {
            into.push_back(std::move(r));
            continue;
        }
        same->tested += r.tested;
        same->passed += r.passed;
        for (json::Value& v : r.rejected) {
            if (same->rejected.size() >= limits_.max_rejected) break;
            same->rejected.push_back(std::move(v));
        }
    }
}

void AuditCollector::exit(const ast::Node&, Outcome outcome) { close(outcome); }

void AuditCollector::handed_on(const ast::Node&) {
    if (level_ != AuditLevel::Off) ++handed_;
}

void AuditCollector::exit_open(Outcome outcome) {
    if (handed_ > 0) --handed_;
    close(outcome);
}

void AuditCollector::close(Outcome outcome) {
    // The time limit or the cancellation ends the evaluation, and the record with it: what closes
    // from here on is not kept.
    if (outcome.error && !stopped_ && eval::stops_evaluation(*outcome.error)) stopped_ = *outcome.error;
    if (hidden_ != 0) {
        --hidden_;
        return;
    }
    if (spent_ != 0) {
        // Refused if wanted, like any node past max_nodes (a decision point, or any node at level
        // Full, was counted as refused when it was entered; one with filter records when it got them).
        if (outcome.error || (outcome.value && outcome.value->as_bool())) truncated_ = true;
        if (--spent_ == 0 && !spent_records_.empty()) {
            merge(frames_.back().node.filters, spent_records_);
            spent_records_.clear();
        }
        return;
    }
    if (frames_.empty()) return;
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    // Its tree stays at least until the next sweep, which comes only when the evaluator lets go of
    // a tree: the node is described below.
    if (f.text) --f.text->open;
    if (stopped_) return;
    const bool is_root = frames_.empty();
    AuditNode& a = f.node;
    if (outcome.error) {
        a.outcome = OutcomeKind::Error;
        // The error of the evaluation is in the header whole (see `end`); a node it passed through
        // quotes a long text of it in part, so that a long $error text is not repeated at every
        // node of a deep recursion.
        a.error = AuditError{Text(outcome.error->code()), outcome.error->short_message()};
    } else if (outcome.value) {
        if (auto b = outcome.value->as_bool()) a.outcome = *b ? OutcomeKind::True : OutcomeKind::False;
        else a.outcome = outcome.value->signature_symbol() == 'm' ? OutcomeKind::Undefined : OutcomeKind::Value;
    }
    const bool wanted = level_ == AuditLevel::Full || a.outcome == OutcomeKind::True ||
                        a.outcome == OutcomeKind::False || f.decision || a.outcome == OutcomeKind::Error ||
                        !a.filters.empty();
    if (is_root) {
        ++node_count_;
        describe(f);
        if (outcome.value) a.output = captured(*outcome.value);
        root_.emplace(std::move(a));
        return;
    }
    if (!wanted) return dissolve(std::move(f));
    if (node_count_ + 1 >= limits_.max_nodes) {
        truncated_ = true;
        return dissolve(std::move(f));
    }
    ++node_count_;
    if (outcome.value) a.output = captured(*outcome.value);
    keep(std::move(f));
}

void AuditCollector::operands(const ast::Node&, const value::Inspect& left, const value::Inspect& right) {
    Frame* f = top();
    if (!f) return;
    auto l = captured(left);
    f->node.operands.emplace(std::move(l), captured(right));
}

void AuditCollector::short_circuit(const ast::Node&) {
    if (Frame* f = top()) f->node.short_circuited = true;
}

void AuditCollector::branch(const ast::Node&, int code) {
    if (Frame* f = top()) f->node.branch = code == 0 ? Branch::Then : code == 1 ? Branch::Else : Branch::None;
}

void AuditCollector::bind(const ast::Node& node, std::string_view name, const value::Inspect&) {
    Frame* f = top();
    if (!f) return;
    std::optional<SharedText>& binding = descriptions_[&node].binding;
    if (!binding) binding = SharedText(dollar(name));
    f->node.binding = binding;
}

void AuditCollector::filter_begin(const ast::Node& predicate) {
    if (++filter_depth_ != 1 || level_ == AuditLevel::Off) return;
    Vec<FilterAudit>* records = this->records();
    if (!records) return;
    // A spent node with a filter record is wanted, and refused.
    if (spent_ != 0) truncated_ = true;
    const std::uint32_t text_number = text_of(predicate, true);
    if (find_record(*records, predicate.id, text_number)) return;
    const Described& d = described(predicate, text_number);
    FilterAudit& r = records->emplace_back();
    r.node = predicate.id;
    r.text = text_number;
    r.source = d.source;
    r.label = d.label;
}

void AuditCollector::filter_item(const ast::Node& predicate, std::size_t, const value::Inspect& item, bool selected) {
    if (filter_depth_ != 1) return;
    Vec<FilterAudit>* records = this->records();
    if (!records) return;
    FilterAudit* r = find_record(*records, predicate.id, text_of(predicate, false));
    if (!r) return;
    ++r->tested;
    if (selected) {
        ++r->passed;
    } else if (r->rejected.size() < limits_.max_rejected) {
        if (auto c = captured(item)) r->rejected.push_back(std::move(*c));
    }
}

void AuditCollector::filter_end(const ast::Node&) {
    if (filter_depth_ > 0) --filter_depth_;
}

std::uint32_t AuditCollector::text_of(const ast::Node& node, bool name) {
    if (node_texts_.empty()) return 0;
    const auto found = node_texts_.find(&node);
    if (found == node_texts_.end()) return 0;
    Compiled& c = *found->second;
    return c.number != 0 ? c.number : name ? number_of(c) : kUnnamed;
}

std::uint32_t AuditCollector::number_of(Compiled& c) {
    if (c.number != 0) return c.number;
    // Two trees of one text (compiled again after the first went) are one text of the record: a
    // predicate's counts add up in one record whichever tree ran it.
    const std::string_view source = c.tree->source;
    for (std::uint64_t h = hash_text(source);; ++h) {
        const auto found = numbers_.find(h);
        if (found == numbers_.end()) {
            // A copy: the record outlives the evaluation's trees, and its spans are read against it.
            texts_.emplace_back(source);
            c.number = static_cast<std::uint32_t>(texts_.size());
            numbers_.emplace(h, c.number);
            return c.number;
        }
        if (texts_[found->second - 1] == source) return c.number = found->second;
    }
}

void AuditCollector::compiled(const ast::Ast& tree) {
    if (level_ == AuditLevel::Off || !tree.root) return;
    auto made = std::make_unique<Compiled>();
    made->tree = &tree;
    Compiled* c = made.get();
    compiled_.insert_or_assign(&tree, std::move(made));
    tree.root->walk([&](const ast::Node& n) {
        node_texts_.insert_or_assign(&n, c);
        c->defines = c->defines || n.lambda || n.transform;
    });
}

bool AuditCollector::holds_functions(const ast::Ast& tree) {
    bool held = false;
    // Each definition is held once by its node in the tree; any other holder is a function value.
    tree.root->walk([&held](const ast::Node& n) {
        held = held || (n.lambda && n.lambda.use_count() > 1) || (n.transform && n.transform.use_count() > 1);
    });
    return held;
}

void AuditCollector::released(std::shared_ptr<const ast::Ast> tree) {
    const auto found = compiled_.find(tree.get());
    if (found == compiled_.end()) return;
    Compiled& c = *found->second;
    if (c.open == 0 && (!c.defines || !holds_functions(*tree))) return forget(c);
    c.kept = std::move(tree);
    kept_.push_back(&c);
    if (kept_.size() >= sweep_at_) sweep();
}

void AuditCollector::forget(const Compiled& c) {
    c.tree->root->walk([this](const ast::Node& n) {
        node_texts_.erase(&n);
        if (!descriptions_.empty()) descriptions_.erase(&n);
    });
    // Drops the tree when the collector held it (and `c` with it).
    const ast::Ast* const tree = c.tree;
    compiled_.erase(tree);
}

void AuditCollector::sweep() {
    std::erase_if(kept_, [this](Compiled* c) {
        if (c->open != 0 || holds_functions(*c->kept)) return false;
        forget(*c);
        return true;
    });
    sweep_at_ = std::max(kFirstSweep, 2 * kept_.size());
}

void AuditCollector::interrupt_handed_over() {
    if (stopped_ && eval::interrupts(*stopped_)) stopped_.reset();
}

void AuditCollector::end(Outcome outcome) {
    if (outcome.value) result_ = captured(*outcome.value);
    // A capture stopped by the time limit ends the audit with its error, whatever the value.
    const Error* error = outcome.error ? outcome.error : stopped_ ? &*stopped_ : nullptr;
    if (error) {
        error_ = AuditError{Text(error->code()), error->message()};
        result_.reset();
    }
}

AuditTree AuditCollector::finish() {
    AuditTree t;
    t.header.engine = Text(kEngine);
    t.header.expression_hash = fnv1a_hex(source_);
    t.header.input_hash = input_hash_;
    t.header.timestamp = utc_timestamp(now_);
    if (start_) {
        const auto elapsed = std::chrono::steady_clock::now() - *start_;
        const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
        t.header.duration_ms = ns > 0 ? ns / 1e6 : 0.0;
    }
    t.header.level = level_;
    t.header.result = std::move(result_);
    t.header.error = std::move(error_);
    t.root = std::move(root_);
    t.node_count = node_count_;
    t.truncated = truncated_;
    t.texts = std::move(texts_);
    // Open frames (an evaluation cut short) are dropped innermost first, so no node tree is deep.
    while (!frames_.empty()) frames_.pop_back();
    return t;
}

}  // namespace qivra_core::audit::collector
