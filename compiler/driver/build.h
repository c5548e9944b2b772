// build.h - compiling the generated units into the module: in parallel, each
// unit's object taken from the cache when the same unit was compiled before
// with the same command and toolchain.
//
// The cache is a folder of objects named by the SHA-256 of what an object
// depends on: the compile command, the compiler binary's identity, every
// header of the runtime, the application header and the unit's text without
// its source-line comments. A new object is written beside its final name and
// renamed into place, so builds running at the same time never see half an
// object; deleting the folder (or any file in it) only costs time. The folder
// must belong to the user and be writable by nobody else: objects found in it
// are linked into the module.
//
// Used by plc-build's driver, on its main thread; compilers run as child
// processes.
#pragma once

#include <string>
#include <vector>

#include "units.h"

namespace plcb {

struct BuildRequest {
    std::string compiler;                // the C++ compiler
    std::vector<std::string> flags;      // for every compile and the link
    std::vector<std::string> includes;   // runtime header folders (-I)
    std::string archive;                 // the runtime, linked whole
    std::string work;                    // private folder: units, objects
    std::string header_name, header;     // the application header, written to work
    std::string cache;                   // "" for no cache
    unsigned jobs = 1;                   // compilers at once
};

struct BuildResult {
    bool ok = false;
    std::string error;                   // why not
    unsigned compiled = 0, reused = 0;   // units compiled now, taken from the cache
};

// Compiles `units` and links them with the runtime into `so`.
BuildResult build_units(const BuildRequest &r, const std::vector<CxxUnit> &units, const std::string &so);

// The cache folder when none is given: $PLC_BUILD_CACHE, else
// $XDG_CACHE_HOME/plc-build, else $HOME/.cache/plc-build ("" without HOME).
std::string default_cache_dir();

// Creates `dir` (and its parents) private to the user, or checks that an
// existing one is the user's and writable by nobody else; "" when usable,
// else why not.
std::string prepare_cache_dir(const std::string &dir);

// Writes `text` as the whole file at `path`; false when it could not.
bool write_file(const std::string &path, const std::string &text);

}  // namespace plcb
