// emit.h - the plan (compiler/lower/plan.h) to C++ in the cell style, the
// application header, and the variable map.
//
// The emitter decides nothing about the language: names, callees, constants,
// types, argument binding and order all come from the plan, so that what
// runs is what lowering decided. Output is a pure function of the plan: the
// same sources give byte-identical files. Every generated statement carries
// a comment with the ST file and line it came from.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "../lower/plan.h"

namespace plcb {

// A range of EmitOutput::source between the shared declarations and the
// module's tail: a POU, or a part of a split body or its declarations.
struct EmitPiece {
    std::size_t begin, end;
    // movable: compiles on its own beside the declarations (a block's or a
    // program's code, a part); shared: needed wherever code of the module is
    // compiled (functions, which are internal to each translation unit, and
    // declarations).
    enum Kind { movable, shared } kind;
};

// Where the source's sections lie, for a build that compiles it as several
// translation units (compiler/driver/units.h). Offsets into `source`.
struct EmitLayout {
    std::size_t definitions_begin = 0;  // the module's extern "C" objects...
    std::size_t local_begin = 0;        // ...end here, where the internal namespace opens
    std::size_t globals_begin = 0, globals_end = 0;  // one line per global, inside it
    std::size_t pous_begin = 0, pous_end = 0;        // the pieces lie between these
    std::vector<EmitPiece> pieces;
};

struct EmitOutput {
    std::string header;       // the application header (C, includes plc_runtime.h)
    std::string source;       // the application (C++)
    std::string map;          // the variable map (JSON)
    EmitLayout layout;
};

// `header_name` is the file name the source includes the header by.
EmitOutput emit(const Plan &plan, const std::vector<SourceFile> &files, const std::string &header_name);

}  // namespace plcb
