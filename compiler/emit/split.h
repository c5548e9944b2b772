// split.h - a long program or block body as a chain of part functions.
//
// The C++ compiler's time and memory grow faster than the size of one
// function: a body of 20,000 statements costs minutes and gigabytes in a
// single function, seconds in functions of a few hundred statements each.
// A body whose statements come to more than `part_bytes` of C++ becomes a
// sequence of calls of part functions that each run a run of its top-level
// statements, in order, on the same instance: the same statements in the
// same order, so the same behaviour. A body with a RETURN (which must leave
// the whole body) or with VAR_TEMP locals (which the parts would have to
// share) stays whole.
//
// Used by the emitter only, on the thread that runs plc-build.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "../parser/ast.h"

namespace plcb {

// C++ text of statements above which a body is split.
constexpr std::size_t part_bytes = 48 * 1024;

// Whether `b` holds a RETURN at any depth.
bool contains_return(const Block &b);

// The part functions of one split body.
struct BodyParts {
    std::string prototypes;               // their declarations
    std::vector<std::string> definitions;  // one function each
};

// Splits the statements of `body` (the text from `begin`, each top-level
// statement ending at the offset in `ends`) into part functions of `record`
// named `function` + "_partN__" when they are longer than part_bytes. On a
// split, `body` keeps its text before `begin` followed by the calls, and the
// parts are returned (to be placed before the body, in namespace
// plc::application); otherwise none are and `body` is left as it is.
BodyParts split_long_body(const std::string &function, const std::string &record, std::string &body, std::size_t begin,
                          const std::vector<std::size_t> &ends);

}  // namespace plcb
