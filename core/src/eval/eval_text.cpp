// Expression texts compiled and evaluated during an evaluation ($eval): evaluated in the frame of
// the call, and compiled once for as long as the text stays in the cache of texts (text_cache.hpp),
// so that the rules of a table evaluated in turn are compiled once or twice each while the work of
// many texts keeps no more trees than a fixed number of bytes holds.
#include "eval/eval.hpp"
#include "syntax/parse.hpp"
#include "syntax/process.hpp"

namespace qivra_core::eval {

namespace {

// The heap bytes of a text beyond the object itself: none while it fits inside.
const std::size_t kInlineText = Text().capacity();
std::size_t heap_bytes(const Text& t) noexcept { return t.capacity() > kInlineText ? t.capacity() + 1 : 0; }

// The bytes a node of a compiled tree holds: itself (as the heap gives it, in blocks of 64 bytes at
// that size), its lists of children and stages, its strings, and the definition of a function.
// (The nodes of a definition are nodes of the tree.)
std::size_t node_weight(const ast::Node& n) noexcept {
    std::size_t w = (sizeof(ast::Node) + 63) / 64 * 64 + n.children.capacity() * sizeof(ast::NodePtr) +
                    heap_bytes(n.text) + heap_bytes(n.regex_flags) + n.attrs.stages.capacity() * sizeof(ast::Stage) +
                    n.attrs.predicates.capacity() * sizeof(ast::Stage);
    if (!n.symbol.view().empty()) w += sizeof(StrData) + n.symbol.view().size();
    if (n.lambda) w += sizeof(ast::LambdaDef) + n.lambda->params.capacity() * sizeof(ast::TreeStr);
    if (n.transform) w += sizeof(ast::TransformDef);
    if (n.attrs.group) w += sizeof(ast::Group) + n.attrs.group->pairs.capacity() * sizeof(ast::NodePtr);
    return w;
}

// What a tree holds besides its nodes: the tree itself, its source and lists, and its entry in the
// cache (the reference's block, the list's link, the map's slot).
std::size_t tree_weight(const ast::Ast& tree) noexcept {
    std::size_t w = sizeof(ast::Ast) + 128 + heap_bytes(tree.source) + tree.slots.capacity() * sizeof(ast::Slot) +
                    tree.diagnostics.capacity() * sizeof(error::Diagnostic) + tree.variables.capacity() * sizeof(Text);
    for (const Text& v : tree.variables) w += heap_bytes(v);
    return w;
}

}  // namespace

std::expected<Value, TextError> Context::evaluate_text(std::string_view source, const Value& input, Frame& frame) {
    return static_cast<Evaluator&>(*this).evaluate_text(source, input, frame);
}

std::expected<Value, TextError> Evaluator::evaluate_text(std::string_view source, const Value& input, Frame& frame) {
    // The text is hashed a piece at a time under the poll (it may be hundreds of megabytes), and
    // the comparison with a tree's text that has the same hash weighs on it.
    Result<std::uint64_t> hash = value::hash_text_polled(source, &poll_);
    if (!hash) return std::unexpected(TextError{std::move(hash.error()), false});
    poll_.weigh_bytes(source.size());
    Rare& r = rare();
    struct Leaving final : TextCache::Leaving {
        Evaluator& self;
        explicit Leaving(Evaluator& evaluator) noexcept : self(evaluator) {}
        void leave(std::shared_ptr<const ast::Ast> tree) override { self.text_left(std::move(tree)); }
    } leaving(*this);
    const ast::Ast* tree = r.texts.find(TextCache::Key{source, *hash}, leaving);
    if (!tree) {
        // The compile spends from the evaluation's time: stopped by its limit (or a cancel), it
        // fails as the evaluation does, not as a text that does not compile.
        struct Watch {
            Evaluator* self;
            bool stopped = false;
        } watch{this};
        value::Poll poll;
        if (checks_) {
            poll.context = &watch;
            poll.check = [](void* w) {
                Watch& watching = *static_cast<Watch*>(w);
                std::optional<Error> e = watching.self->time_limits();
                watching.stopped = e.has_value();
                return e;
            };
        }
        Result<ast::Ast> parsed = parse_expression(source, &poll);
        if (!parsed) return std::unexpected(TextError{std::move(parsed.error()), !watch.stopped});
        for (const error::Diagnostic& d : parsed->diagnostics)
            if (d.severity == error::Severity::Error)
                return std::unexpected(TextError{Error::named(d.code).with("message", d.message), true});
        std::size_t weight = tree_weight(*parsed);
        parsed->root->walk_mut([&weight](ast::Node& n) {
            weight += node_weight(n);
            // The text runs in the caller's frame, where its bindings would land: every block that
            // may bind a name, through a call too, gets a frame of its own.
            if (n.kind == ast::NodeKind::Block) {
                n.flag = false;
                for (const ast::NodePtr& child : n.children)
                    if (process::mark_frame::binds(*child, true)) {
                        n.flag = true;
                        break;
                    }
            }
            // The tree may go before what it made: the strings that values and frames take from it
            // are counted.
            n.symbol.make_counted();
            if (n.kind == ast::NodeKind::Lambda && n.lambda)
                for (ast::TreeStr& p : n.lambda->params) p.make_counted();
        });
        auto owned = std::make_shared<const ast::Ast>(std::move(*parsed));
        tree = owned.get();
        r.texts.keep(*hash, std::move(owned), weight, leaving);
        // A tracer places the nodes of this tree in this text, wherever they run later.
        if (tracer_) tracer_->compiled(*tree);
    }
    // A text evaluated inside this one may push it out of the cache: it is parked until it ends,
    // then let go. (While an exception unwinds, it stays parked until the evaluator goes: letting
    // go may hand it to the tracer, which may allocate.)
    struct Running : RunningText {
        Rare& r;
        bool linked = true;
        Running(Rare& rare, const ast::Ast* tree) noexcept : RunningText{tree, rare.running}, r(rare) {
            r.running = this;
        }
        ~Running() {
            if (linked) r.running = outer;
        }
        std::shared_ptr<const ast::Ast> end() noexcept {
            r.running = outer;
            linked = false;
            std::shared_ptr<const ast::Ast> parked;
            if (r.parked.empty() || r.is_running(tree)) return parked;
            for (auto p = r.parked.begin(); p != r.parked.end(); ++p)
                if (p->get() == tree) {
                    parked = std::move(*p);
                    r.parked.erase(p);
                    break;
                }
            return parked;
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    } running(r, tree);
    Result<Value> outcome = eval(*tree->root, input, frame);
    if (std::shared_ptr<const ast::Ast> parked = running.end()) let_go(std::move(parked));
    if (!outcome) return std::unexpected(TextError{std::move(outcome.error()), false});
    return std::move(*outcome);
}

void Evaluator::forget_constants(const ast::Node& root) {
    Rare& r = rare();
    root.walk([&r](const ast::Node& n) {
        if (n.shortcut != ast::Shortcut::Constant) return;
        r.constants.erase(&n);
        // The nodes of a function that outlives the tree keep no value either: another node may
        // take their address once they go. (This evaluation made the tree; its nodes are not const.)
        const_cast<ast::Node&>(n).shortcut = ast::Shortcut::None;
    });
}

void Evaluator::text_left(std::shared_ptr<const ast::Ast> tree) {
    forget_constants(*tree->root);
    Rare& r = rare();
    if (r.is_running(tree.get())) r.parked.push_back(std::move(tree));
    else let_go(std::move(tree));
}

void Evaluator::let_go(std::shared_ptr<const ast::Ast> tree) {
    if (tracer_) tracer_->released(std::move(tree));
}

}  // namespace qivra_core::eval
