// Read analysis: which fields of its input and of its bindings an expression can read, found
// without evaluating it.
//
// The analysis evaluates the processed tree abstractly: a node yields not a value but the set of
// places the value may come from, a place being a root (the input, or a binding by name) and a
// path of field names. Where evaluation would use a value as a whole (test it, compute with it,
// output it, pass it to a function) the places are read whole; where it only passes a value
// through (a path step, the context of a predicate) they are marked, which records the value and
// the path to it but none of its other fields. Names the expression binds are followed through
// scopes; lambda bodies and transforms are analysed once each, after the expression around them.
// Wherever the analysis cannot tell what a name stands for it reads more, not less.
//
// Calls, "~>" and the rules of particular built-ins are in read_rules.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "analysis/read_tree.hpp"
#include "base/alloc.hpp"
#include "base/ordered_map.hpp"
#include "eval/host.hpp"
#include "eval/native.hpp"
#include "eval/options.hpp"
#include "reads/reads.hpp"
#include "syntax/ast.hpp"
#include "syntax/signature.hpp"

namespace qivra_core::reads {

// Host functions bound for an analysis, by name without "$".
using HostFunctions = std::span<const std::pair<Text, host::HostFunction>>;
// The names of the values bound for an analysis, without "$".
using ValueNames = std::span<const Text>;

// The read set of the expression whose processed tree is `root`. `functions` are the host
// functions bound for the evaluation: one that does not take its context is known to read only its
// arguments (as far as its signature lets it take the context); a call of any other function that
// is not built in reads its context whole. `values` are the names of the values bound for it.
// Every name bound for the evaluation, function or value, hides the built-in of that name, as it
// does when the expression is evaluated ("$" excepted, which evaluation drops). Never fails.
Reads analyse(const ast::Node& root, HostFunctions functions = {}, ValueNames values = {});
// The same with the host functions and the value names of `bindings`.
Reads analyse(const ast::Node& root, const Bindings& bindings);
// The same against the given built-in records instead of the library's table.
Reads analyse(const ast::Node& root, HostFunctions functions, ValueNames values,
              std::span<const eval::Native> builtins);

// What the expression reads of its input, analysed with no bindings: the cut with which to parse
// JSON input for an evaluation whose bindings hide no built-in (`hides_builtin`). A call of a
// host function then reads its context whole, so the cut serves any such bindings. An input that
// is not read at all gives a field map with no fields.
Read input_read(const ast::Node& root);
// What the expression reads of its input when evaluated with `bindings`: the input of
// `analyse(root, bindings)`, a field map with no fields when it is not read.
Read input_read(const ast::Node& root, const Bindings& bindings);
// Whether a name of `bindings` hides a built-in that the expression may look up, so that the cut
// made without bindings may leave out what the binding receives.
bool hides_builtin(const ast::Ast& tree, const Bindings& bindings);

// ---- The state of one analysis -----------------------------------------------------------------

// The most places a place set holds; a set that would grow beyond is read whole and emptied.
inline constexpr std::size_t kMaxPlaces = 256;

// Where a value may come from: the input (no root) or a binding (its name), and the fields
// followed from there (at most kMaxFieldNames). Made by the three functions below, which keep
// `hash` (of the root and the path), so places that differ are mostly told apart by it alone.
struct Place {
    std::uint64_t hash = 0;
    Vec<Text> path;
    std::optional<Text> root;

    static Place input();
    static Place binding(std::string_view name);
    // This place one field further.
    Place child(std::string_view name) const;

    // A binding itself, with no field followed.
    bool is_binding() const noexcept { return root.has_value() && path.empty(); }
    friend bool operator==(const Place& a, const Place& b) noexcept = default;
};

// Places without two equal ones, in insertion order, at most kMaxPlaces.
using Places = Vec<Place>;

// One name bound in a scope: what its value may come from, and the clock value at which the
// scope first bound it.
struct Var {
    Places places;
    std::uint64_t generation = 0;
};

struct Scope {
    std::optional<std::size_t> parent;  // index into Analysis::scopes; none for the root scope
    OrderedMap<Text, Var> vars;
};

// A deferral mark: a body was defined in `scope` when the clock stood at `generation`, so a
// binding of that scope with this generation or a later one may or may not be in force when the
// body runs.
struct Mark {
    std::size_t scope = 0;
    std::uint64_t generation = 0;
};

// The marks in force for a body: a chain of links from the mark of its own definition out to those
// of the bodies around it. Bodies defined side by side share the links of the bodies around them,
// so deferring one costs one link whatever its depth.
struct MarkLink {
    Mark mark;
    std::uint32_t outer = 0;  // the next link out, or kNoMarks
};
inline constexpr std::uint32_t kNoMarks = ~std::uint32_t{0};

// A lambda body or transform waiting to be analysed.
struct Deferred {
    enum class Kind : std::uint8_t { Lambda, Transform };
    Kind kind = Kind::Lambda;
    const ast::LambdaDef* lambda = nullptr;        // Lambda
    const ast::TransformDef* transform = nullptr;  // Transform
    Places context;                                // the places of "$" at the definition; none for a transform
    std::uint32_t marks = kNoMarks;                // the deferral marks in force for the body (a chain)
    std::size_t scope = 0;                         // where the definition stands
};

// One argument of an analysed call: a node not evaluated yet, or places already evaluated (the
// left side of "~>") when `node` is null.
struct Arg {
    const ast::Node* node = nullptr;
    Places places;
};

// What a name is bound to in reach of a scope.
struct Lookup {
    Places places;
    bool found = false;       // some scope in reach binds the name
    bool definitive = false;  // a binding that is surely in force stopped the walk
};

class Analysis {
public:
    // `known`: host functions known to read only their arguments, by name, with their signatures.
    // `hidden`: the names bound for the evaluation, which no built-in answers to.
    Analysis(OrderedMap<Text, const signature::Signature*> known, OrderedMap<Text, bool> hidden,
             std::span<const eval::Native> builtins);

    // Analyses the expression: its root, then every queued body, then the kept contexts.
    Reads run(const ast::Node& root);

    // The places of a node's value; records what the node reads.
    Places eval(const ast::Node& node, const Places& ctx, std::size_t scope);
    // Evaluates the node and reads its places whole.
    void used(const ast::Node& node, const Places& ctx, std::size_t scope);
    // Reads every place whole.
    void use_whole(const Places& places);
    // Records one place in the result, whole or only as far as its path goes.
    void mark(const Place& place, bool whole);
    // The places one field step further; marks them.
    Places field(const Places& ctx, std::string_view name);
    // The places of a variable ("" is "$", "$" is "$$").
    Places variable(std::string_view name, const Places& ctx, std::size_t scope);
    Lookup lookup(std::string_view name, std::size_t scope);
    void bind(std::size_t scope, std::string_view name, const Places& places, std::uint64_t generation);
    // Unites `source` into `target`.
    void join(Places& target, const Places& source);
    // Reads the key/value pairs of an object constructor or group-by.
    void group(std::span<const ast::NodePtr> pairs, const Places& ctx, std::size_t scope);
    std::size_t new_scope(std::optional<std::size_t> parent);
    void defer(Deferred::Kind kind, const ast::Node& node, const Places& ctx, std::size_t scope);
    // Collects the names the expression binds and notes "$eval".
    void survey(const ast::Node& node);

    // Calls (read_rules.cpp).
    Places call(const ast::Node& function, Vec<Arg> args, const Places& ctx, std::size_t scope);
    const eval::Native* builtin(const ast::Node& function, std::size_t scope);
    Places native(const eval::Native& record, Vec<Arg> args, const Places& ctx, std::size_t scope);
    void signature_context(const signature::Signature& signature, std::size_t n, const Places& ctx);

private:
    Places eval_kind(const ast::Node& node, const Places& ctx, std::size_t scope);
    Places path(const ast::Node& node, const Places& ctx, std::size_t scope);
    Places bind_node(const ast::Node& node, const Places& ctx, std::size_t scope);
    Places apply(const ast::Node& node, const Places& ctx, std::size_t scope);
    void analyse_deferred(const Deferred& d);
    // The root of what is read of a binding, added when absent.
    ReadTree::NodeId binding_root(std::string_view name);
    Places places_of(const Arg& arg, const Places& ctx, std::size_t scope);
    const eval::Native* table_record(std::string_view name) const noexcept;

    ReadTree found_;
    std::optional<ReadTree::NodeId> input_;
    OrderedMap<Text, ReadTree::NodeId> bindings_;
    Vec<Scope> scopes_;
    Vec<Deferred> deferred_;  // first in, first out: deferred_next_ is the head
    std::size_t deferred_next_ = 0;
    Vec<MarkLink> mark_links_;
    std::uint32_t marks_ = kNoMarks;  // the chain in force for the body being analysed
    // The earliest mark of each scope in that chain, the latest made scope first: a lookup walks
    // out from its scope through ever earlier made ones, so it passes over this list once.
    Vec<Mark> earliest_;
    Vec<Places> pending_;
    OrderedMap<Text, const signature::Signature*> known_;
    OrderedMap<Text, bool> hidden_;
    std::span<const eval::Native> builtins_;
    OrderedMap<Text, bool> referenced_;  // binding names used as free variables
    OrderedMap<Text, bool> bound_;       // every name the expression binds anywhere
    std::uint64_t clock_ = 0;
    bool reads_all_ = false;
    bool every_binding_ = false;
    bool escaped_opaque_ = false;
    bool escaped_context_ = false;
};

// True when a signature has a parameter that takes the context ("-").
bool takes_context(const signature::Signature& signature) noexcept;

}  // namespace qivra_core::reads
