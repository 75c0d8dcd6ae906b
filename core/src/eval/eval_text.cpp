// Expression texts compiled and evaluated during an evaluation ($eval): compiled once per
// evaluation and text, evaluated in the frame of the call.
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
    const ast::Ast* tree;
    if (auto found = rare().texts.find(key); found != rare().texts.end()) {
        tree = found->second.get();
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
        // The text runs in the caller's frame, where its bindings would land: every block that
        // may bind a name, through a call too, gets a frame of its own.
        parsed->root->walk_mut([](ast::Node& n) {
            if (n.kind != ast::NodeKind::Block) return;
            n.flag = false;
            for (const ast::NodePtr& child : n.children)
                if (process::mark_frame::binds(*child, true)) {
                    n.flag = true;
                    break;
                }
        });
        auto owned = std::make_shared<const ast::Ast>(std::move(*parsed));
        tree = owned.get();
        rare().texts.emplace(HashedText{tree->source, key.hash}, std::move(owned));
        // A tracer places the nodes of this tree in this text, wherever they run later.
        if (tracer_) tracer_->compiled(*tree);
    }
    Result<Value> outcome = eval(*tree->root, input, frame);
    if (!outcome) return std::unexpected(TextError{std::move(outcome.error()), false});
    return std::move(*outcome);
}

}  // namespace qivra_core::eval
