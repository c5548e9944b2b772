// module_size.h - whether plc-host would load the module being built, known
// before the C++ is generated or compiled.
//
// The variable map holds one entry per elementary cell that the debugger
// shows (every element of every array, every member, the data of every
// block instance), so a program with large arrays makes a map that plc-host
// refuses to read. plc-build refuses such a program itself, early, with the
// reason, instead of spending minutes and gigabytes on a module nobody can
// load.
#pragma once

#include <cstdint>
#include <string>

#include "../sema/sema.h"

namespace plcb {

// The number of entries of the module's variable map, counted from the
// checked types without walking them element by element; saturates at
// UINT64_MAX.
uint64_t map_entry_count(const Model &m);

// "" when a map of `entries` entries can be within plc-host's limit, else
// the reason it cannot. From the fewest bytes an entry takes, so a module
// refused here would certainly be refused by plc-host.
std::string map_entries_refusal(uint64_t entries);

// "" when a map of `bytes` bytes is within plc-host's limit, else the reason.
std::string map_size_refusal(uint64_t bytes);

}  // namespace plcb
