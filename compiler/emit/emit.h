// emit.h - the plan (compiler/lower/plan.h) to C++ in the cell style, the
// application header, and the variable map.
//
// The emitter decides nothing about the language: names, callees, constants,
// types, argument binding and order all come from the plan, so that what
// runs is what lowering decided. Output is a pure function of the plan: the
// same sources give byte-identical files. Every generated statement carries
// a comment with the ST file and line it came from.
#pragma once

#include <string>
#include <vector>

#include "../lower/plan.h"

namespace plcb {

struct EmitOutput {
    std::string header;       // the application header (C, includes plc_runtime.h)
    std::string source;       // the application (C++)
    std::string map;          // the variable map (JSON)
};

// `header_name` is the file name the source includes the header by.
EmitOutput emit(const Plan &plan, const std::vector<SourceFile> &files, const std::string &header_name);

}  // namespace plcb
