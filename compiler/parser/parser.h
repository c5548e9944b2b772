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

// Appends the declarations of one file's tokens to `unit`.
void parse(const std::vector<Token> &tokens, uint32_t file, bool prelude, Unit &unit, Diagnostics &diags);

}  // namespace plcb
