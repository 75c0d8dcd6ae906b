// The front end as one step: expression text to the processed syntax tree.
#pragma once

#include <string_view>

#include "error/error.hpp"
#include "syntax/ast.hpp"
#include "value/value.hpp"

namespace qivra_core {

// Runs the lexer, the parser and the processing pass over an expression text: the processed tree
// with its warnings, or the first error. With a `poll`, every pass steps it as it goes and an error
// it returns ends the compile as its failure (a text compiled while an evaluation runs spends from
// the evaluation's time).
Result<ast::Ast> parse_expression(std::string_view source, value::Poll* poll = nullptr);

}  // namespace qivra_core
