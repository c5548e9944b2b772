// plc_limits.h - limits that a module and the tools around it agree on.
//
// plc-build refuses to build a module that plc-host would refuse to load,
// so each such limit is defined here once and both sides use it. C++ only;
// not part of the module's interface.
#pragma once

#include <cstddef>

namespace plc::limits {

// The largest variable map (OUT.json) plc-host reads. A map holds one entry
// per elementary cell of the program's data, so this bounds how much data a
// module can show to plc-host.
inline constexpr std::size_t max_map_bytes = std::size_t{64} << 20;

// The fewest bytes one entry of the map takes (its fixed keys, with the
// shortest values), so that a lower bound of a map's size is known from the
// number of its entries before any of it is written.
inline constexpr std::size_t min_map_entry_bytes = 100;

}  // namespace plc::limits
