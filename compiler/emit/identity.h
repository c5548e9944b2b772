// identity.h - the identifier of a module: a hash of its retained layout.
//
// A retain file is tied to the program that wrote it by the identifier in
// its header. plc-build derives that identifier from what the file's bytes
// mean: every retained variable's path, type, size and offset in the
// retained data area. Two builds with the same retained layout get the same
// identifier, whatever else changed in the program; any change to the
// layout (a variable added, removed, moved, retyped or resized) gives
// another, so a file written for one layout is never read into another's
// offsets. Pure functions, no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plcb {

struct RetainedSlot {
    std::string path;  // "COUNT", "KEPT.N", "A[2]"; "INST.X" inside a program instance
    std::string type;  // elementary type name as the map gives it
    uint32_t size = 0;    // bytes in the retained area
    uint32_t offset = 0;  // offset in the retained area
};

// The layout in its canonical text: one line "OFFSET SIZE TYPE PATH" per
// slot, in ascending offset order, each ended by a newline. Paths are
// compared case-insensitively by the language, so they are upper-cased.
std::string canonical_layout(const std::vector<RetainedSlot> &slots);

// 64-bit FNV-1a of the canonical text, as 16 lower-case hexadecimal digits:
// the text PLC_ID takes (two digits per identifier byte). A module without
// retained variables gets the hash of the empty text.
std::string layout_identifier(const std::vector<RetainedSlot> &slots);

}  // namespace plcb
