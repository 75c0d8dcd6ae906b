// The audit collector: the tracer that turns an evaluation's reports into an audit tree.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "audit/audit.hpp"
#include "error/error.hpp"
#include "eval/tracer.hpp"

namespace qivra_core::audit::collector {

// A node under construction. Its descriptive fields (kind, op, span, source, annotation) are filled
// only when it is kept.
struct Frame {
    const ast::Node* ast = nullptr;
    AuditNode node;
    bool hidden = false;    // entered inside a predicate stage at level Decisions: dropped whole
    bool decision = false;  // a decision point, kept at level Decisions
    bool spent = false;     // entered when no more nodes could be kept: no capture
};

// One per audited evaluation, on one thread. Level Off records nothing but the end. A node that
// cannot be kept because `max_nodes` is spent dissolves into its parent (its kept children move
// up, its filter records merge into the parent's) and `truncated` is set; the root is always kept.
class AuditCollector final : public Tracer {
public:
    AuditCollector(AuditLevel level, const CaptureLimits& limits, Text input_hash);
    ~AuditCollector() override;

    void begin(std::string_view source, double start_millis) override;
    void enter(const ast::Node& node, const value::Inspect& input) override;
    void exit(const ast::Node& node, Outcome outcome) override;
    void operands(const ast::Node& node, const value::Inspect& left, const value::Inspect& right) override;
    void short_circuit(const ast::Node& node) override;
    void branch(const ast::Node& node, int code) override;
    void bind(const ast::Node& node, std::string_view name, const value::Inspect& value) override;
    void filter_begin(const ast::Node& predicate) override;
    void filter_item(const ast::Node& predicate, std::size_t position, const value::Inspect& item,
                     bool selected) override;
    void filter_end(const ast::Node& predicate) override;
    void compiled(const ast::Ast& tree) override;
    void end(Outcome outcome) override;

    // The finished record: the header filled (hashes, timestamp, duration so far, level, result,
    // error), the tree moved out; open frames are dropped.
    AuditTree finish();

    AuditLevel level() const noexcept { return level_; }
    const CaptureLimits& limits() const noexcept { return limits_; }
    // The error of the evaluation's time limit or cancellation when it stopped a capture: the
    // audited evaluation then ends with it.
    const std::optional<Error>& stopped() const noexcept { return stopped_; }

private:
    // The captured value (nothing once a capture was stopped).
    std::optional<json::Value> captured(const value::Inspect& v);
    // The innermost open frame that records (not hidden), or null.
    Frame* top() noexcept;
    void describe(Frame& f) const;
    void keep(Frame&& f);
    void dissolve(Frame&& f);

    // The number of the text `node` was compiled from (0 the audited expression, i the i-th text
    // compiled during the evaluation), and that text.
    std::uint32_t text_of(const ast::Node& node) const noexcept;
    std::string_view text(std::uint32_t number) const noexcept {
        return number == 0 ? std::string_view(source_) : std::string_view(texts_[number - 1]);
    }

    Text source_;
    // The texts compiled during the evaluation, and the text of each of their nodes by address:
    // empty unless the evaluation compiles texts, so other evaluations never look a node up.
    Vec<Text> texts_;
    using NodeTexts = boost::unordered_flat_map<const ast::Node*, std::uint32_t, boost::hash<const ast::Node*>,
                                                std::equal_to<const ast::Node*>,
                                                Allocator<std::pair<const ast::Node* const, std::uint32_t>>>;
    NodeTexts node_texts_;
    Text input_hash_;
    Vec<Frame> frames_;
    std::optional<AuditNode> root_;
    std::optional<AuditError> error_;
    std::optional<json::Value> result_;
    std::optional<Error> stopped_;
    std::optional<std::chrono::steady_clock::time_point> start_;
    CaptureLimits limits_;
    AuditLevel level_;
    double now_ = 0;
    std::uint64_t node_count_ = 0;
    std::uint64_t filter_depth_ = 0;
    bool truncated_ = false;
};

}  // namespace qivra_core::audit::collector
