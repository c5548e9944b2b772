// embedded.h - texts built into plc-host from files of the source tree
// (generated into embedded_data.cpp by embed.cmake at build time).
#pragma once

namespace plc_host::embedded {

// application/variables.json
extern const char variable_map_json[];
// scenarios/demo.scn: the built-in demo
extern const char demo_scenario[];

}  // namespace plc_host::embedded
