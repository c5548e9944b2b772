// frontend.h - the stages from source text to the checked model, in one call,
// for the driver, the tests and the fuzz target.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../common/source.h"
#include "../emit/emit.h"
#include "../parser/ast.h"
#include "../sema/sema.h"

namespace plcb {

struct Compilation {
    std::vector<SourceFile> files;  // prelude files first, then the user's
    Unit unit;
    Model model;
    std::unique_ptr<Diagnostics> diags;
    explicit Compilation(std::vector<SourceFile> f) : files(std::move(f)), diags(std::make_unique<Diagnostics>(files)) {}
};

// Lexes, parses and checks every file; `prelude_count` leading files are the
// standard library. The stages run on a thread with a large stack
// (common/large_stack.h), so any tree the parser accepts can be walked.
// `warnings` says what becomes of the warnings.
std::unique_ptr<Compilation> compile(std::vector<SourceFile> files, size_t prelude_count,
                                     WarningMode warnings = WarningMode::shown);

// The plan of a compilation without errors, then its emission, on the same
// large stack.
EmitOutput emit_module(const Compilation &c, const std::string &header_name);

}  // namespace plcb
