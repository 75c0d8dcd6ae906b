// The audit collector: the tracer that turns an evaluation's reports into an audit tree.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "audit/audit.hpp"
#include "audit/snippet.hpp"
#include "error/error.hpp"
#include "eval/tracer.hpp"

namespace qivra_core::audit::collector {

struct Compiled;

// An open node that may yet be kept. Its descriptive fields (kind, op, span, source, annotation)
// are filled only when it is kept.
struct Frame {
    const ast::Node* ast = nullptr;
    Compiled* text = nullptr;  // the tree compiled during the evaluation that holds the node, if any
    AuditNode node;
    bool decision = false;  // a decision point, kept at level Decisions
};

// A tree compiled during the evaluation ($eval), known while its nodes may run. The record quotes
// a node by its number and the number of its text, never by address; but the collector looks
// nodes up by address until then, so a tree must not go while a frame is open on one of its
// nodes (a node that handed on a tail call stays open after the call that ran it returned). A tree
// the evaluator lets go is dropped at once when neither such a frame nor a function it made
// (whose definition holds some of its nodes) is left, else kept until neither is.
struct Compiled : Allocated {
    const ast::Ast* tree = nullptr;
    std::shared_ptr<const ast::Ast> kept;  // once the evaluator let go of the tree
    std::uint32_t number = 0;              // the text's number in the record, once a record names it
    std::uint32_t open = 0;                // open frames on its nodes
    bool defines = false;                  // the tree defines functions or transforms
};

// One per audited evaluation, on one thread. Level Off records nothing but the end. A node that
// cannot be kept because `max_nodes` is spent dissolves into its parent (its kept children move
// up, its filter records merge into the parent's) and `truncated` is set; the root is always kept.
// A node entered once `max_nodes` is spent cannot be kept, nor one entered while tail calls hold
// open twice `max_nodes` nodes (a call and the node of its callee's body that hands on the next,
// for `max_nodes` calls): it is only counted, as is a node entered inside a predicate at level
// Decisions. So the open nodes cost memory in proportion to `max_nodes` and the evaluation's depth,
// however long a chain of tail calls keeps them open.
class AuditCollector final : public Tracer {
public:
    AuditCollector(AuditLevel level, const CaptureLimits& limits, Text input_hash);
    ~AuditCollector() override;

    // The evaluation's poll, on which the collector weighs the texts it makes (snippets, the
    // annotations it copies); it must outlive the evaluation.
    void watch(value::Poll& poll) noexcept { poll_ = &poll; }

    void begin(std::string_view source, double start_millis) override;
    void enter(const ast::Node& node, const value::Inspect& input) override;
    void exit(const ast::Node& node, Outcome outcome) override;
    void handed_on(const ast::Node& node) override;
    void exit_open(Outcome outcome) override;
    void operands(const ast::Node& node, const value::Inspect& left, const value::Inspect& right) override;
    void short_circuit(const ast::Node& node) override;
    void branch(const ast::Node& node, int code) override;
    void bind(const ast::Node& node, std::string_view name, const value::Inspect& value) override;
    void filter_begin(const ast::Node& predicate) override;
    void filter_item(const ast::Node& predicate, std::size_t position, const value::Inspect& item,
                     bool selected) override;
    void filter_end(const ast::Node& predicate) override;
    void compiled(const ast::Ast& tree) override;
    void released(std::shared_ptr<const ast::Ast> tree) override;
    // The interrupt ends the record no more: what closes from here on is kept again.
    void interrupt_handed_over() override;
    void end(Outcome outcome) override;

    // The finished record: the header filled (hashes, timestamp, duration so far, level, result,
    // error), the tree moved out; open frames are dropped.
    AuditTree finish();

    AuditLevel level() const noexcept { return level_; }
    const CaptureLimits& limits() const noexcept { return limits_; }
    // The error of the evaluation's time limit or cancellation when it stopped a capture or a node
    // closed with it: the audited evaluation then ends with it, and the nodes that close after it
    // are not kept (the record of an evaluation cut short is dropped).
    const std::optional<Error>& stopped() const noexcept { return stopped_; }

private:
    // The captured value (nothing once a capture was stopped).
    std::optional<json::Value> captured(const value::Inspect& v);
    // The innermost open node, when it may be kept; else null.
    Frame* top() noexcept;
    // The filter records of the innermost open node (of the spent ones together), or null when it
    // is hidden or none is open.
    Vec<FilterAudit>* records() noexcept;
    // Closes the innermost open node.
    void close(Outcome outcome);
    void describe(Frame& f);
    // What a kept node of the tree says of itself, made once for every evaluation of the node
    // and shared by its records: its snippet, operator and annotation, and the name it binds.
    struct Described {
        bool made = false;  // all but `binding`
        SharedText source;
        std::optional<SharedText> op;
        std::optional<SharedText> label;
        std::optional<SharedText> message;
        std::optional<SharedText> check_id;
        std::optional<SharedText> binding;
    };
    // The description of `node`, from text number `text`; a reference valid until the next call.
    const Described& described(const ast::Node& node, std::uint32_t text);
    void keep(Frame&& f);
    void dissolve(Frame&& f);
    // Adds the records of `from` to those of `into`: a predicate's counts to its record there, a
    // new predicate's record at the end.
    void merge(Vec<FilterAudit>& into, Vec<FilterAudit>& from);

    // The number of the text `node` was compiled from: 0 the audited expression, i the i-th text
    // compiled during the evaluation that a record names (the same number for every tree of one
    // text). `name` gives the text of `node` a number if it has none yet; else kUnnamed for it.
    static constexpr std::uint32_t kUnnamed = ~std::uint32_t{0};
    std::uint32_t text_of(const ast::Node& node, bool name);
    std::uint32_t number_of(Compiled& text);
    std::string_view text(std::uint32_t number) const noexcept {
        return number == 0 ? std::string_view(source_) : std::string_view(texts_[number - 1]);
    }
    // Whether a function made by the tree is held by a value.
    static bool holds_functions(const ast::Ast& tree);
    // Forgets a tree about to go, and its nodes.
    void forget(const Compiled& text);
    // Drops the trees kept that are needed no more.
    void sweep();

    Text source_;
    // The texts that records name, by number; the numbers by the hash of their text (the next
    // hash that is free when two texts share one).
    Vec<Text> texts_;
    boost::unordered_flat_map<std::uint64_t, std::uint32_t, boost::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                              Allocator<std::pair<const std::uint64_t, std::uint32_t>>>
        numbers_;
    // The trees compiled during the evaluation and not forgotten, and the tree of each of their
    // nodes by address: empty unless the evaluation compiles texts, so other evaluations never
    // look a node up.
    boost::unordered_flat_map<const ast::Ast*, std::unique_ptr<Compiled>, boost::hash<const ast::Ast*>,
                              std::equal_to<const ast::Ast*>,
                              Allocator<std::pair<const ast::Ast* const, std::unique_ptr<Compiled>>>>
        compiled_;
    using NodeTexts = boost::unordered_flat_map<const ast::Node*, Compiled*, boost::hash<const ast::Node*>,
                                                std::equal_to<const ast::Node*>,
                                                Allocator<std::pair<const ast::Node* const, Compiled*>>>;
    NodeTexts node_texts_;
    // The trees kept after the evaluator let go of them; swept when they are twice as many as
    // were left at the last sweep.
    Vec<Compiled*> kept_;
    std::size_t sweep_at_ = kFirstSweep;
    static constexpr std::size_t kFirstSweep = 32;
    Vec<Snippets> snippets_;  // by text number, as far as a text was cut
    using Descriptions = boost::unordered_flat_map<const ast::Node*, Described, boost::hash<const ast::Node*>,
                                                   std::equal_to<const ast::Node*>,
                                                   Allocator<std::pair<const ast::Node* const, Described>>>;
    Descriptions descriptions_;
    value::Poll* poll_ = nullptr;
    Text input_hash_;
    Vec<Frame> frames_;  // the open nodes that may be kept, the root first
    // Inside them, the open nodes that cannot be kept: first the spent ones, with the filter
    // records they gathered (which join those of the innermost frame when the last of them
    // closes), then the hidden ones (entered inside a predicate at level Decisions).
    std::uint64_t spent_ = 0;
    Vec<FilterAudit> spent_records_;
    std::uint64_t hidden_ = 0;
    std::uint64_t handed_ = 0;  // open nodes that handed on a tail call, in any of the three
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
