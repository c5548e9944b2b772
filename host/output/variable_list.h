// variable_list.h - the listing of the variable map that plc-host vars and
// the console's vars print: which rows a filter picks, and the table or the
// JSON document of them.
//
// Owner's thread; it reads only the map.
#pragma once

#include <string>
#include <vector>

#include "output.h"
#include "variables.h"

namespace plc_host {

// The variables whose name or address holds one of `filters` in any case
// (all of them when there is none); *matched says, for each filter, whether
// it picked any.
std::vector<const variable *> variables_holding(const variable_map &map, const std::vector<std::string> &filters,
                                                std::vector<bool> *matched);

// The table with its header: index, name, address, kind, type, code, and
// what the type takes beyond its elementary type (its enumerators, its
// range) and whether it is retained. Each column is as wide as its longest
// entry, so a long name moves the columns after it instead of pushing its
// own row out of line.
std::string variable_table(const std::vector<const variable *> &rows);

// {"program": ..., "variables": [...]}, with instance, enum, range and
// retain where they apply.
json_object variable_list_json(const variable_map &map, const std::vector<const variable *> &rows);

}  // namespace plc_host
