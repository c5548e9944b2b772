// units.h - the generated source as several translation units, compiled in
// parallel and each cached on its own.
//
// CxxUnit 0 holds the module's objects (the extern "C" data, the globals), its
// tail (resources, configuration, debug table, retain copy) and every piece
// not given a unit of its own; every other unit holds a run of the movable
// pieces (blocks, programs, parts of long bodies) after the shared
// declarations, with the globals declared extern. Functions are internal to
// each unit, so every unit has them all. Globals move from the internal
// namespace to a named one (hidden like everything else in the module), so
// that all units reach the same objects; names are looked up as before.
//
// Used by plc-build's driver, on its main thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "emit/emit.h"

namespace plcb {

struct CxxUnit {
    std::string text;
};

// Movable pieces are gathered in declaration order into units of about
// `unit_bytes` of C++ each.
std::vector<CxxUnit> split_units(const EmitOutput &o, std::size_t unit_bytes);

// The text a unit's object depends on, for the cache key: the unit without
// its comments (the source lines statements came from, the names of the
// sources), so that a POU whose lines moved (an edit above it) is not
// compiled again.
std::string cache_text(const std::string &unit);

}  // namespace plcb
