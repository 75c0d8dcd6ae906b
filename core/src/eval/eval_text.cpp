// Expression texts compiled and evaluated during an evaluation ($eval): evaluated in the frame of
// the call, and compiled once for as long as the text stays among the last few asked for, so that
// the same text evaluated in a loop is compiled once while the work of many texts keeps no more
// than a few trees.
#include "eval/eval.hpp"
#include "syntax/parse.hpp"
#include "syntax/process.hpp"

namespace qivra_core::eval {

std::expected<Value, TextError> Context::evaluate_text(std::string_view source, const Value& input, Frame& frame) {
    return static_cast<Evaluator&>(*this).evaluate_text(source, input, frame);
}

std::expected<Value, TextError> Evaluator::evaluate_text(std::string_view source, const Value& input, Frame& frame) {
    // The text is hashed a piece at a time under the poll (it may be hundreds of megabytes), and
    // the comparison with a tree's text that has the same hash weighs on it.
    Result<std::uint64_t> hash = value::hash_text_polled(source, &poll_);
    if (!hash) return std::unexpected(TextError{std::move(hash.error()), false});
    const HashedText key{source, *hash};
    poll_.weigh_bytes(source.size());
    Rare& r = rare();
    const ast::Ast* tree;
    if (auto found = r.texts.find(key); found != r.texts.end()) {
        found->second.used = ++r.text_clock;
        tree = found->second.tree.get();
    } else {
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
        parsed->root->walk_mut([](ast::Node& n) {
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
        keep_text(key.hash, std::move(owned));
        // A tracer places the nodes of this tree in this text, wherever they run later.
        if (tracer_) tracer_->compiled(*tree);
    }
    // A text evaluated inside this one may push it out of the cache: it is parked until it ends.
    struct Running : RunningText {
        Rare& r;
        Running(Rare& rare, const ast::Ast* tree) noexcept : RunningText{tree, rare.running}, r(rare) {
            r.running = this;
        }
        ~Running() {
            r.running = outer;
            if (!r.parked.empty() && !r.is_running(tree))
                std::erase_if(r.parked, [this](const auto& p) { return p.get() == tree; });
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    } running(r, tree);
    Result<Value> outcome = eval(*tree->root, input, frame);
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

void Evaluator::keep_text(std::uint64_t hash, std::shared_ptr<const ast::Ast> tree) {
    Rare& r = rare();
    const std::size_t size = tree->source.size();
    // A tracer that refers to the nodes it saw by address keeps every tree to the end.
    const bool evicts = !tracer_ || !tracer_->keeps_nodes();
    while (evicts && !r.texts.empty() && (r.texts.size() >= kTextsKept || r.text_bytes + size > kTextBytesKept)) {
        auto oldest = r.texts.begin();
        for (auto t = r.texts.begin(); t != r.texts.end(); ++t)
            if (t->second.used < oldest->second.used) oldest = t;
        forget_constants(*oldest->second.tree->root);
        r.text_bytes -= oldest->first.text.size();
        if (r.is_running(oldest->second.tree.get())) r.parked.push_back(std::move(oldest->second.tree));
        r.texts.erase(oldest);
    }
    const HashedText key{tree->source, hash};
    r.texts.emplace(key, TextTree{std::move(tree), ++r.text_clock});
    r.text_bytes += size;
}

}  // namespace qivra_core::eval
