// parser.h - tokens to a syntax tree by recursive descent.
//
// Hand-written rather than generated from a grammar library: the error
// messages name what was expected in the words of the language, recovery
// resynchronises at ';' and at the keywords that end a construct so that
// every error of a file is reported in one run, and nesting is bounded so
// no input can exhaust the stack.
#pragma once

#include <vector>

#include "../lexer/lexer.h"
#include "ast.h"

namespace plcb {

// The highest expression tree the parser builds: a chain of this many
// operators, or chains and nesting that add up to it. Sized for the stack of
// the stage thread (common/large_stack.h).
inline constexpr uint32_t max_expression_height = 10000;

// Appends the declarations of one file's tokens to `unit`.
void parse(const std::vector<Token> &tokens, uint32_t file, bool prelude, Unit &unit, Diagnostics &diags);

}  // namespace plcb
