// emit.h - the checked model to C++ in the cell style, the application
// header, and the variable map.
//
// Output is a pure function of the model: the same sources give
// byte-identical files. Every generated statement carries a comment with
// the ST file and line it came from.
#pragma once

#include <string>
#include <vector>

#include "../sema/sema.h"

namespace plcb {

struct EmitOutput {
    std::string header;       // the application header (C, includes plc_runtime.h)
    std::string source;       // the application (C++)
    std::string map;          // the variable map (JSON)
};

// `header_name` is the file name the source includes the header by.
EmitOutput emit(const Model &m, const std::vector<SourceFile> &files, const std::string &header_name);

}  // namespace plcb
