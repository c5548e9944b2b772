// change_report.h - what an online change carries from the running program
// into its replacement, and what it leaves behind.
//
// Built off the cycle while the old program still runs (the mapping of the
// two variable maps by instance path and type), shown before a swap is
// confirmed, and published with the swap itself. Plain data: any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plc_host {

struct change_report {
    std::string from_id, to_id;        // the two programs' identifiers
    std::vector<std::string> carried;  // instance paths whose value is copied
    std::vector<std::string> added;    // new: they start from their initial value
    std::vector<std::string> dropped;  // gone with the old program
    std::vector<std::string> retyped;  // type changed: reset to the initial value (a warning)
    std::vector<std::string> warnings; // everything else worth a look before confirming
};

}  // namespace plc_host
