// retain_start.h - the retain file before a start: the program's identity,
// the layout kept beside the file, and carrying retained values over when
// the program changed.
//
// Files, in the process's current directory as the module uses it:
//   retain_buffer_file, retain_buffer_file.bak   the module's own (written by
//                                    its saves, checked by its start)
//   retain_buffer_file.layout        what the bytes of those files mean: the
//                                    retained layout and identifier of the
//                                    program that last started here
//   retain_buffer_file.old           the file as it was before a start that
//                                    could not load it as it stood
// Every file written here is written whole to a temporary beside it, flushed
// to the disk and renamed over the old one, so a crash leaves either the old
// or the new file, never a part of one.
//
// Owner's thread only, before startPLC (no cycle thread exists).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retain_migration.h"

namespace plc_host {

class module;
class variable_map;

namespace retained {

inline constexpr const char *main_file = "retain_buffer_file";
inline constexpr const char *backup_file = "retain_buffer_file.bak";
inline constexpr const char *layout_file = "retain_buffer_file.layout";
inline constexpr const char *old_file = "retain_buffer_file.old";

// The identifier bytes the module parses from PLC_ID text: two hexadecimal
// digits a byte (this text has been checked to be pairs of digits).
std::vector<uint8_t> identifier_of(std::string_view plc_id);
std::string hex_of(std::span<const uint8_t> identifier);

// A retain file's parts.
struct file_image {
    uint32_t retained_size = 0;        // the header's field
    std::vector<uint8_t> identifier;
    std::vector<uint8_t> area;         // the bytes between header and CRC
};
// A complete file as a save writes it: nullopt when its CRC doesn't match or
// its header doesn't fit in it.
std::optional<file_image> decode(std::span<const uint8_t> bytes);
// The file a save would write for this identifier and area.
std::vector<uint8_t> encode(std::span<const uint8_t> identifier, std::span<const uint8_t> area);

struct start_report {
    enum class outcome {
        none,        // nothing to do: no retained file, or one of this layout
        migrated,    // values carried over into the new layout
        not_loaded,  // a file that can't be read as this layout: kept aside, initial values used
    };
    outcome what = outcome::none;
    std::string from_id, to_id;  // identifiers of the old file and of this program
    report changes;              // migrated: what was carried over, reset, dropped
    std::string message;         // one sentence for people; empty when there is nothing to say
    std::vector<std::string> warnings;  // did not stop the start
};

// The decision and the writes, in `dir`, for a program of layout `current`
// (its plc_id the identifier the module runs with). `initial` gives the
// current layout's initial values (current.size bytes) or nullopt. False
// when the start must not go on (a file could not be written, so the old
// values would be lost); the reason in *error.
bool prepare(const std::string &dir, const layout &current,
             const std::function<std::optional<std::vector<uint8_t>>()> &initial, start_report *out,
             std::string *error);

// prepare() for a module and its map in the current directory: the layout
// from the map's retained rows, the initial values read from the module
// after config_init__. Does nothing (true, outcome none) when the map gives
// no identifier or the module retains nothing.
bool prepare_module(const module &m, const variable_map &map, const std::string &plc_id, start_report *out,
                    std::string *error);

}  // namespace retained
}  // namespace plc_host
