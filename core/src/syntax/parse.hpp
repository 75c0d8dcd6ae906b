// The front end as one step: expression text to the processed syntax tree.
#pragma once

#include <string_view>

#include "error/error.hpp"
#include "syntax/ast.hpp"

namespace qivra_core {

// Runs the lexer, the parser and the processing pass over an expression text: the processed tree
// with its warnings, or the first error.
Result<ast::Ast> parse_expression(std::string_view source);

}  // namespace qivra_core
