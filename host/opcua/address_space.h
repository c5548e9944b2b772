// address_space.h - what the OPC UA server shows of a module, worked out from
// its variable map alone (no OPC UA stack involved, so it can be checked on
// its own).
//
//   Objects/PLC                         the application's name and plc_id
//     <configuration>/<resource>/<program instance>/...
//                                       a folder per block instance and
//                                       structure, a variable per element
//     <configuration>/<global>          the configuration's globals
//
// Node identifiers are strings in namespace 1 made of the instance path
// (M.P.X, M.A, LIMIT): the same program gives the same identifiers, build
// after build, whatever its indices. The elements of a one-dimensional
// array of an elementary type (A[1], A[2], A[3]) make one array variable
// (M.A); any other indexed name stays a variable of its own (M.B[1,2]).
// Objects without a path of the program's own have identifiers with a '/'
// (PLC, PLC/<configuration>/RES0), which no name of the language holds.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "variables.h"

namespace plc_host::opcua {

inline constexpr const char *plc_object_id = "PLC";

struct folder_node {
    std::string id;      // its NodeId's text
    std::string parent;  // the parent's id (plc_object_id for the configuration)
    std::string name;    // its browse name
    bool instance = false;  // a program instance (rather than a structure or block)
};

struct variable_node {
    std::string id;
    std::string parent;
    std::string name;
    // The variable, or the array's elements in order of their index.
    std::vector<const variable *> elements;
    bool array = false;
    int64_t lower = 0;      // an array's first index
    std::string iec_type;   // INT, PERCENT's INT, ARRAY [1..3] OF DINT
    std::string address;    // %IW3, empty when not located
};

struct address_space {
    std::string configuration;  // the configuration folder's name
    std::vector<folder_node> folders;    // parents before children
    std::vector<variable_node> variables;
};

// The tree of `map`. Never fails: a name the tree cannot place as a path
// (an empty part, a stray bracket) becomes a variable of its own under its
// program instance, with the whole name as its browse name.
address_space plan_address_space(const variable_map &map);

// Where a variable of the map is in the tree: the index of its node in
// `variables`, and for an array element its position in the array. A
// variable without a node has node SIZE_MAX.
struct node_place {
    std::size_t node = 0;
    std::size_t element = 0;
};
std::vector<node_place> places_by_index(const address_space &space, std::size_t variables);

}  // namespace plc_host::opcua
