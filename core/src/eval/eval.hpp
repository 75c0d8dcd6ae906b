// The evaluator: the state of one evaluation, and the evaluation of nodes.
//
// `eval` is the single way to evaluate a node: it routes through the tracer when one is installed,
// continues on a fresh stack segment when the native stack runs low, and hands the node to
// `eval_inner`, which applies the depth, input and time checks, dispatches on the node kind, then
// applies the node's predicates, group-by and the collapse of sequences.
//
// The kinds are evaluated in files of their own: operators.cpp (Binary, ranges), paths.cpp (paths
// and tuple streams), predicates.cpp (filters and index stages), sort.cpp (order-by),
// wildcards.cpp (wildcard, descendants), constructors.cpp (array and object constructors,
// group-by), apply.cpp (calls, function application and callbacks), partial.cpp (partial
// application, "~>" and transforms), host_call.cpp (host functions), regex_search.cpp (regex
// literals, searches and the application of regex values) and limits.cpp (the time, size and
// depth limits, the clock).
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/alloc.hpp"
#include "base/hash.hpp"
#include "base/ordered_map.hpp"
#include "error/error.hpp"
#include "eval/context.hpp"
#include "eval/cycles.hpp"
#include "eval/deadline.hpp"
#include "eval/frame.hpp"
#include "eval/native.hpp"
#include "eval/options.hpp"
#include "eval/text_cache.hpp"
#include "eval/tracer.hpp"
#include "syntax/ast.hpp"
#include "value/lazy.hpp"
#include "value/value.hpp"

namespace qivra_core::value {
struct HostFunctionValue;
struct LambdaFunction;
struct PartialFunction;
struct TransformFunction;
struct RegexFunction;
struct RegexNextFunction;
}  // namespace qivra_core::value

namespace qivra_core::regex {
struct Regex;
}

namespace qivra_core::eval {

using value::Items;
using value::Value;

class Evaluator : public Context {
public:
    // `shared` is the input's lazy-read state (empty when the evaluation has no lazily read input);
    // `tracer` is borrowed for the evaluation (null for none).
    Evaluator(const Options& options, Library library, Rc<value::Shared> shared, audit::Tracer* tracer = nullptr);
    ~Evaluator();
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;

    // Evaluates a node against an input in a frame.
    Result<Value> eval(const ast::Node& node, const Value& input, Frame& frame);
    Result<Value> eval_traced(const ast::Node& node, const Value& input, Frame& frame);
    Result<Value> eval_inner(const ast::Node& node, const Value& input, Frame& frame);
    // The steps after a node's own value: its predicates, its group-by (a path applies its own),
    // and the collapse of a sequence. Also used where a node's value is made without `eval`.
    Result<Value> finish(const ast::Node& node, Value v, Frame& frame);

    // Frames and names.
    Rc<Frame> child(Frame& parent);
    void bind(Frame& frame, Str name, Value value);
    // A scope that runs a block or a call: a child frame marked open while the maker holds it, so
    // that collections pass it by (see cycles.hpp).
    Rc<Frame> open_scope(Frame& parent) {
        Rc<Frame> scope = child(parent);
        scope->gc |= value::gc::kOpen;
        return scope;
    }
    // The end of a scope made by open_scope, with the value it gives back: the maker lets go of
    // it, and a collection runs when enough possible roots of cycles are noted. Every value the
    // evaluation goes on with must be held by a count at that point. A scope that the value it
    // gives back holds (a function made in it, a thunk, a list of them) is no possible root: that
    // value holds it from outside, and a cycle through it can become garbage only as that value
    // goes, which is noted then.
    void end_scope(Rc<Frame>& scope, const Value& result) noexcept { close_scope(scope, result, true); }
    // The end of a scope that runs once more for the call a thunk handed on (see tail_call): as
    // end_scope, but for the enclosing frame, which the function whose call made the scope may no
    // longer hold.
    // (The call's own scope, ended within it, has asked for a collection.)
    void end_tail_scope(Rc<Frame>& scope, const Value& result) noexcept { close_scope(scope, result, false); }
    // A scope that goes lets go of its enclosing frame, which whatever made the scope run holds
    // beyond it (the function applied holds the frame it was made in; a block runs in a frame its
    // maker holds): that count is no possible root of a cycle.
    static void release_parent(Frame& scope) noexcept {
        if (Frame* parent = scope.parent.leak())
            if (--parent->refs == 0) Frame::destroy(parent);
    }
    void collect_if_due() noexcept {
        if (cycles_.due()) [[unlikely]]
            cycles_.collect(poll_);
    }
    const CycleCollector& cycles() const noexcept { return cycles_; }
    // The value of a name in a frame: its bindings and enclosing frames, then at the root "$"
    // (the root input) and the built-in functions. Undefined when nothing is found.
    Value lookup(Frame& frame, std::string_view name);
    // The value of a Variable node's name: "" is the context ($), anything else a lookup.
    Value variable(std::string_view name, const Value& input, Frame& frame);

    // Limits (limits.cpp).
    // The poll's check: the deadline, with the time the evaluation's depth needs to unwind, and
    // the host's interrupt, but for the first ask of a time limit or cancel flag (made by the first
    // node at once), which leaves the interrupt to the poll's next turn so that a short call does
    // not pay for it.
    std::optional<Error> time_limits();
    Result<Value> check_size(Value v) const;
    // The depth, input-failure and time checks that evaluating a node makes, for code that
    // produces a node's value without evaluating it.
    std::optional<Error> node_checks() {
        if (depth_ >= max_depth_ || (shared_ && shared_->failed)) [[unlikely]]
            return node_checks_slow();
        // With a time limit every node counts a step: the count inline, the clock out of line.
        if (counts_nodes_) [[unlikely]]
            return poll_.step();
        return std::nullopt;
    }
    // A step at a point where work can repeat without bound (a function applied, an item of a
    // path, a filter, a sort key or a group evaluated), for an evaluation whose nodes do not count
    // (the host's interrupt without a time limit or cancel flag): between two such points only a
    // bounded number of nodes run, so the interrupt is still asked soon after any long work, and
    // the nodes themselves stay as cheap as without a check. repeat_due counts the step inline and
    // says whether it used up the poll's count; repeat_check then asks the poll, out of line:
    //     if (repeat_due()) [[unlikely]]
    //         QIVRA_STOP(repeat_check());
    bool repeat_due() noexcept { return counts_repeats_ && --poll_.countdown == 0; }
    [[gnu::noinline]] std::optional<Error> repeat_check() { return poll_.ask(); }

    // Node kinds evaluated elsewhere.
    Result<Value> binary(const ast::Node& node, const Value& input, Frame& frame);
    Result<Value> path(const ast::Node& node, const Value& input, Frame& frame);
    Result<Value> filter(const ast::Stage& stage, Value value, Frame& frame);
    Result<Value> group(const ast::Node& node, std::span<const ast::NodePtr> pairs, Value value, Frame& frame);
    Result<Value> object_constructor(const ast::Node& node, const Value& input, Frame& frame);
    Result<Value> array_constructor(const ast::Node& node, const Value& input, Frame& frame);
    Result<Value> wildcard(const Value& input);
    Result<Value> descendants(const Value& input);
    Result<Value> call(const ast::Node& node, const Value& input, Frame& frame, const Value* first);
    Result<Value> partial(const ast::Node& node, const Value& input, Frame& frame);
    Result<Value> apply_expression(const ast::Node& node, const Value& input, Frame& frame);
    Result<Value> apply(const Value& function, Items args, const Value& input, Frame& frame);
    Result<Value> apply_inner(const Value& function, Items args, const Value& input, Frame& frame);
    // A lambda's body in a scope of its parameters, the arguments checked already.
    Result<Value> apply_lambda(const value::LambdaFunction& function, Items args);
    Result<Value> callback(const Value& function, Items args, Frame& frame);
    Value lambda_value(const ast::Node& node, const Value& input, Frame& frame);
    Value transform_value(const ast::Node& node, Frame& frame);
    // The kinds of function applied outside apply.cpp: partial applications and transforms
    // (partial.cpp), host functions (host_call.cpp). The function value must outlive the call.
    Result<Value> apply_partial(const value::PartialFunction& function, Items args, const Value& input, Frame& frame);
    Result<Value> apply_transform(const value::TransformFunction& function, Items args, const Value& input);
    Result<Value> call_host(const value::HostFunctionValue& function, Items args, const Value& input, Frame& frame);
    // Regular expressions (regex_search.cpp): a literal's value, compiled once per evaluation for
    // each pair of pattern and flags texts; the application of a regex to (subject, start) and of
    // the "next" of a match (arguments ignored).
    Result<Value> regex_literal(const ast::Node& node);
    Result<Value> apply_regex(const value::RegexFunction& function, const Items& args);
    Result<Value> apply_regex_next(const value::RegexNextFunction& function);

    // Stages of a path step, in written order: filters and index bindings (predicates.cpp).
    Result<Value> stages(std::span<const ast::Stage> list, Value value, Frame& frame);
    // Order-by: sorts the items of `value` by the terms of a Sort node, stably (sort.cpp). A tuple
    // stream stays a tuple stream; any other array of two or more items becomes a plain array.
    Result<Value> sort(const ast::Node& node, Value value, Frame& frame);
    // A child frame of `frame` binding every entry of a tuple under its key (paths.cpp).
    Rc<Frame> frame_from_tuple(Frame& frame, const Value& tuple);

    // An expression text compiled and evaluated in this evaluation ($eval; eval_text.cpp): see
    // Context::evaluate_text.
    std::expected<Value, TextError> evaluate_text(std::string_view source, const Value& input, Frame& frame);

    // The strings made of the long texts that the host hands over (see Rare::host_texts).
    value::Texts& host_texts() { return rare().host_texts; }
    // Lets go of those no value holds any more, when that is due (see Texts::release_if_due).
    void release_host_texts() noexcept {
        if (rare_) rare_->host_texts.release_if_due();
    }

    // Scratch lists reused by paths across steps and calls: take one (empty), give it back when done.
    // Giving back never allocates: it runs in a guard's destructor, also while an exception unwinds.
    Items take_scratch();
    void give_scratch(Items&& items) noexcept;

    // State read by the kinds.
    std::size_t max_depth() const noexcept { return max_depth_; }
    std::size_t max_result_size() const noexcept { return max_result_size_; }
    std::size_t depth() const noexcept { return depth_; }
    audit::Tracer* tracer() const noexcept { return tracer_; }
    value::Shared* shared() const noexcept { return shared_.get(); }
    const Options& options() const noexcept { return options_; }

    // A host function's apply of a function it received, for the life of the guard (see
    // host::Caller::apply): the interrupt the host gives for it is asked by the poll when the
    // evaluation asks none of its own, and an interrupt that stands as the apply ends goes to the
    // host with its outcome (`hand_over`).
    class Applying {
    public:
        Applying(Evaluator& e, host::Interrupt interrupt) noexcept;
        ~Applying();
        Applying(const Applying&) = delete;
        Applying& operator=(const Applying&) = delete;

        // The apply's outcome with the interrupt taken back from the deadline: that interrupt
        // is its error unless the outcome is an interrupt already. Once an interrupt goes to the
        // host (as either), it is the host's: the deadline asks afresh, the reads of the input
        // that it stopped go on, and the tracer hears of it, so that the evaluation goes on if
        // the host does (it handled the interrupt).
        template <class T>
        void hand_over(Result<T>& outcome) {
            if (outcome && !e_.deadline_.interrupted()) [[likely]]
                return;
            if (std::optional<Error> given = handed_over(outcome ? nullptr : &outcome.error()))
                outcome = std::unexpected(std::move(*given));
        }

    private:
        // The interrupt for an outcome whose error is `failure` (null when it succeeded).
        std::optional<Error> handed_over(const Error* failure);

        Evaluator& e_;
        bool asks_ = false;   // the host's interrupt was installed for the apply
        bool polls_ = false;  // and the poll's check with it
        bool lends_ = false;  // and the poll lent to the input's reads
    };

    // Raises the depth for the life of the guard; lowers it on every exit.
    class DepthGuard {
    public:
        explicit DepthGuard(Evaluator& e) noexcept : e_(e) { ++e_.depth_; }
        ~DepthGuard() { --e_.depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

    private:
        Evaluator& e_;
    };

private:
    Result<Value> dispatch(const ast::Node& node, const Value& input, Frame& frame);
    // Whether `result` holds `scope` through a function it is or holds among its first or last
    // few items (see end_scope).
    [[gnu::noinline]] static bool gives_back_scope(const Value& result, const Frame& scope) noexcept;
    // Under a tracer (apply.cpp): `apply` with every tail call entered as its Call node, and the
    // nodes that handed the call on left open until its outcome is known.
    Result<Value> apply_traced(const Value& function, Items args, const Value& input, Frame& frame);
    // The call a thunk handed on, made in the scope that handed it on.
    Result<Value> tail_call(Value& thunk, const value::LambdaFunction& t, const ast::Node& body);
    // The steps of end_scope and end_tail_scope: only the maker of a scope made by open_scope holds
    // its enclosing frame beyond it.
    void close_scope(Rc<Frame>& scope, const Value& result, bool maker_holds_parent) noexcept {
        Frame* f = scope.get();
        f->gc &= static_cast<std::uint8_t>(~value::gc::kOpen);
        // Whatever it holds may be garbage from now on: no read from its bindings is counted on.
        value::gc::bindings_let_go();
        if (f->refs > 1 && gives_back_scope(result, *f)) {
            --f->refs;
            (void)scope.leak();
        } else {
            if (maker_holds_parent && f->refs == 1) release_parent(*f);
            scope.reset();
        }
        if (maker_holds_parent) collect_if_due();
    }
    void trace_exit(const ast::Node& node, const Result<Value>& outcome);
    // Closes the open nodes that handed on a thunk, innermost first, with `outcome`, until `mark` of
    // them are left.
    void settle(std::size_t mark, const Result<Value>& outcome);
    [[gnu::cold]] std::optional<Error> node_checks_slow();
    // The poll's check: `time_limits` of the evaluator `self`.
    static std::optional<Error> poll_check(void* self);
    Result<Value> negate(const ast::Node& node, const Value& input, Frame& frame);
    Result<Value> condition(const ast::Node& node, const Value& input, Frame& frame);
    Result<Value> coalesce(const ast::Node& node, const Value& input, Frame& frame);
    Result<Value> block(const ast::Node& node, const Value& input, Frame& frame);
    Result<Value> bind_node(const ast::Node& node, const Value& input, Frame& frame);
    // A Constant node's value: the one this evaluation computed first, or computed now and kept.
    // Only for a node whose subtree fits under the depth limit (no D1011 can arise in it).
    Result<Value> constant(const ast::Node& node, const Value& input, Frame& frame);
    Value builtin(Frame& root, std::string_view name);
    // A predicate applied to a value; with `bare`, a single selected item that is not an array
    // may come back by itself instead of in a one-item sequence (paths gather both alike).
    Result<Value> select(const ast::Stage& stage, Value value, Frame& frame, bool bare);
    Result<Value> filter_constant(const ast::Node& predicate, std::span<const Value> items, std::uint8_t flags,
                                  Frame& frame, bool bare);
    // The parts of `path` (paths.cpp), each over the state of the path's walk: an array constructor
    // at the head (true when it started the tuple stream); an ordinary step over every item of the
    // current sequence, with `p` moved to the last step of a run of names it read at once (true
    // when a value it collected is an array); the gathering of what it collected into the next
    // sequence; and the result shaped as what follows the path may see it.
    struct PathWalk;
    Result<bool> head_step(const ast::Node& step, PathWalk& walk, Frame& frame);
    Result<bool> ordinary_step(const Vec<ast::NodePtr>& steps, std::size_t& p, PathWalk& walk, Frame& frame);
    Result<void> gather(const Vec<ast::NodePtr>& steps, std::size_t p, bool any_array, PathWalk& walk);
    Result<Value> shape_path(const ast::Node& node, PathWalk& walk, Frame& frame);
    // One step of a path over the tuples of `stream` (or, when it is undefined, over one new tuple
    // per item of `inputs`); returns the new tuple stream.
    Result<Value> tuple_step(const ast::Node& step, Value stream, std::span<const Value> inputs, Frame& frame);
    Value regex_value(const Rc<regex::Regex>& regex);
    // The last reference to a tree compiled by evaluate_text, which the evaluator lets go: a
    // tracer may keep it a while.
    void let_go(std::shared_ptr<const ast::Ast> tree);
    // For a tree that leaves the cache: drops the values its Constant nodes keep, and has them
    // keep none from then on (they are evaluated each time).
    void forget_constants(const ast::Node& root);

    // A text being evaluated by evaluate_text, and the one it runs in.
    struct RunningText {
        const ast::Ast* tree;
        RunningText* outer;
    };
    // Takes a tree that leaves the cache of texts: its constants are dropped, and it is parked
    // while it runs, else let go.
    void text_left(std::shared_ptr<const ast::Ast> tree);
    // What few evaluations need, made on first use, so that setting up an evaluation stays cheap.
    struct Rare : Allocated {
        // The trees of the texts evaluate_text compiled lately. What a tree made that outlives it
        // holds its own part: a function value its definition, a string its counted text.
        TextCache texts;
        // The innermost text being evaluated (each links to the one it runs in, on the native
        // stack), and the trees of those pushed out of the cache, which stay until they end.
        RunningText* running = nullptr;
        Vec<std::shared_ptr<const ast::Ast>> parked;
        bool is_running(const ast::Ast* tree) const noexcept {
            for (const RunningText* t = running; t; t = t->outer)
                if (t->tree == tree) return true;
            return false;
        }
        // The regex literals compiled so far, by flags + "/" + pattern; `regex_key` is the
        // scratch text of a look-up.
        OrderedMap<Text, Rc<regex::Regex>> regexes;
        Text regex_key;
        // The values of Constant nodes computed so far (each node of a tree, or of a text given
        // to evaluate_text while it is in the cache, by address).
        boost::unordered_flat_map<const ast::Node*, Value> constants;
        // The long strings of host results and of the arguments a host hands to the functions it
        // was given, by their JSON text: a text that the host hands over again (it converts a long
        // object of its own once per evaluation) is made into one string, kept while a value holds
        // it.
        value::Texts host_texts{value::Texts::Keep::WhileHeld};
    };
    // Frees a Rare where the regex type is complete (eval.cpp).
    struct RareDeleter {
        void operator()(Rare* r) const noexcept;
    };
    Rare& rare();
    // Declared first, so it goes last: values anywhere in the evaluator may point into its trees.
    std::unique_ptr<Rare, RareDeleter> rare_;
    Options options_;
    Library library_;
    std::size_t max_depth_;
    std::size_t max_result_size_;
    bool checks_;          // a timeout, a cancel flag or the host's interrupt exists: the poll checks
    bool counts_nodes_;    // a timeout or a cancel flag: every node counts a step of the poll
    bool counts_repeats_;  // the interrupt alone: only the points of repeat_due count
    bool limit_unasked_;   // a timeout or a cancel flag not asked yet (see time_limits)
    Deadline deadline_;
    std::size_t depth_ = 0;
    audit::Tracer* tracer_;
    Rc<value::Shared> shared_;
    // The collector of the cycles of closures, installed on the thread while the evaluator lives.
    CycleCollector cycles_;
    Vec<Items> scratch_;            // spare lists for paths (see take_scratch)
    std::size_t scratch_lent_ = 0;  // lists taken and not given back yet
    // Under a tracer, how many nodes whose value was a tail call's thunk are open: the innermost
    // open nodes of the tracer, they take the outcome of the call when the loop of `apply` has
    // made it. A count, not a list: a chain of a million tail calls leaves millions of them open.
    std::size_t handing_ = 0;
};

// The evaluator's side of a host call: lets the host function apply the function values it was
// given. Lives for one call, on the evaluation's thread.
class HostCaller final : public host::Caller {
public:
    HostCaller(Evaluator& evaluator, const Items& args, Frame& frame) noexcept
        : evaluator_(evaluator), args_(args), frame_(frame) {}
    std::optional<Error> read_failure() override;
    std::optional<std::size_t> arity(std::size_t index) override;
    Result<std::optional<json::Value>> apply(std::size_t index, host::JsonArgs args,
                                             host::Interrupt interrupt = {}) override;

private:
    // The apply while the caller is busy with it: `applied` within the guard of the interrupt (one
    // return, so that the outcome is made in place).
    Result<std::optional<json::Value>> guarded(std::size_t index, host::JsonArgs& args, host::Interrupt interrupt);
    // The apply itself; `args` is let go once converted.
    Result<std::optional<json::Value>> applied(std::size_t index, host::JsonArgs& args);

    Evaluator& evaluator_;
    const Items& args_;  // the arguments of the call, after validation
    Frame& frame_;
    int busy_ = 0;  // -1 while an apply runs, > 0 while read_failure runs
};

// What `$` stands for in a context: the input array itself for the one-item wrapper around an
// array input, else the context unchanged.
Value context_item(const Value& input);

// The name a call or partial application reports as its `token`: a Variable procedure's name, or
// the name of the first step of a Path procedure that starts with a Name or Variable.
std::optional<std::string_view> procedure_name(const ast::Node& procedure) noexcept;

// For a procedure that gave undefined: true when it is a Path starting with a field name that,
// looked up as a variable from `frame`, has a truthy value (a function written without "$", most
// likely): the T1005 and T1007 hint.
bool names_truthy_variable(Evaluator& evaluator, const ast::Node& procedure, Frame& frame);

// The signature a transform checks its argument against: "<(oa):o>", parsed once.
const signature::Signature& transform_signature();

// The range operator on two evaluated operands: a sequence of the integers between them.
Result<Value> range(const Value& left, const Value& right, value::Poll& poll);

// The value of a path of plain field names (optionally after a variable) without the general
// path algorithm, or nothing when it must run; exactly its result when given (paths.cpp).
std::optional<Value> field_shortcut(Evaluator& e, const ast::Node& path, const Value& input, Frame& frame);

// Tuples: objects whose "@" entry holds a context value and whose other entries bind names.
// The "@" entry (undefined when absent or when `tuple` is not an object).
Value tuple_get(const Value& tuple);
// A copy of the tuple's entries (keys and values shared); empty when `tuple` is not an object.
value::Entries tuple_map(const Value& tuple);
// The index stage: every object among the items of the array `stream` gets the entry `name` =
// its position. Objects and arrays that something else also holds are copied before they change.
// One step of `poll` per item; its error ends the stage.
Result<Value> number_tuples(Value stream, const Str& name, value::Poll& poll);
// The values gathered for one group-by key joined into one: undefined ones dropped; none gives
// undefined, one gives itself, more give a plain array with array values spliced one level. One
// step of `poll` per value and per item copied; its error ends the join.
Result<Value> join_group(const Items& values, value::Poll& poll);

// Locates an error at a node (its position and span), replacing what it had.
Error located_at(Error e, const ast::Node& node);
// Adds the JSON form of `v` as the detail "value" (or `name`) when it has one within 256 MiB, else
// the quote of it for the message (see value::attach_value). Writing it steps the evaluation's
// `poll`: when the poll stops it (a value so long that the time limit passes while it is written),
// the poll's error is the outcome instead of `e`, and an error that already is the time limit's
// or the cancellation's comes back as it is.
Error with_value(Error e, const Value& v, value::Poll& poll, std::string_view name = "value");

// Whether an error reports the time limit (D1012), the cancellation (U1003) or the host's interrupt.
bool stops_evaluation(const Error& e) noexcept;

}  // namespace qivra_core::eval
