// The parse driver: expression text to syntax tree.
#include "syntax/parse.hpp"

#include "base/stack.hpp"
#include "syntax/parser.hpp"
#include "syntax/process.hpp"

namespace qivra_core {

Result<ast::Ast> parse_expression(std::string_view source, value::Poll* poll) {
    parser::RawTree raw = QIVRA_TRY(parser::parse_raw(source, poll));
    process::Processor processor(source, poll);
    auto processed = QIVRA_TRY(stack::grow([&] { return processor.process_root(*raw.root); }));
    ast::Ast tree;
    tree.root = std::move(processed.root);
    tree.slots = std::move(processed.slots);
    tree.variables = std::move(processed.variables);
    tree.diagnostics = std::move(raw.diagnostics);
    // The text may be long (a text compiled during an evaluation): copied under the poll.
    QIVRA_STOP(value::append_polled(tree.source, source, poll));
    return tree;
}

}  // namespace qivra_core
