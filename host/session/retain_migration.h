// retain_migration.h - carrying retained values from one retained layout to
// another, by variable path and type.
//
// A retained layout says what each byte of a retained data area means: every
// retained variable's path, type, size and offset. When a program changes,
// its values are carried over name by name: a variable with the same path
// (compared without regard to case, as the language does) and the same type
// and size keeps its bytes; every other variable of the new layout gets its
// initial value; a variable of the old layout that has no place in the new
// one is dropped. Bytes are never copied by offset alone, so a value never
// lands in another variable.
//
// Used when plc-host starts a changed program on an old retain file, and
// meant for carrying a running program's state into a rebuilt one. Pure
// functions on memory; no files, no threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host::retained {

struct slot {
    std::string path;  // "COUNT", "KEPT.N", "INST.A[2]"
    std::string type;  // "INT", "STRING", ...
    uint32_t offset = 0;
    uint32_t size = 0;
};

struct layout {
    std::string plc_id;  // the identifier (hexadecimal text) files of this layout carry
    uint32_t size = 0;   // bytes of the retained data area
    std::vector<slot> slots;
};

// A layout that can be relied on: every slot non-empty and inside the area,
// no two overlapping, no path twice. Otherwise false with the reason.
bool check(const layout &l, std::string *why);
// The same slots (paths without regard to case, types, offsets, sizes).
bool same_slots(const layout &a, const layout &b);

// The one mapping of two sets of variables by path and type, used for the
// retained area here and for a running program's whole state (online
// change): a path (compared without regard to case) of both sets whose type
// and size agree is `same`, one whose type or size changed is `retyped`; the
// rest are `added` (in `to` only) or `dropped` (in `from` only). Indices into
// the two lists; `same` and `retyped` and `added` in `to`'s order, `dropped`
// in `from`'s. A path given twice in a list counts once, its first entry.
struct keyed {
    std::string path;
    std::string type;
    uint32_t size = 0;
};
struct pairing {
    std::vector<std::pair<std::size_t, std::size_t>> same;     // (from, to)
    std::vector<std::pair<std::size_t, std::size_t>> retyped;  // (from, to)
    std::vector<std::size_t> added;                            // to
    std::vector<std::size_t> dropped;                          // from
};
pairing pair_by_path(const std::vector<keyed> &from, const std::vector<keyed> &to);

struct entry {
    std::string path;
    std::string type;
    std::string old_type;  // reset: the type it had before ("" for a new variable); dropped: ""
};

struct report {
    std::vector<entry> carried;  // kept their values (new layout's order)
    std::vector<entry> reset;    // got their initial values: new, or their type changed
    std::vector<entry> dropped;  // in the old layout only (old layout's order)
};

// The new retained area: `initial` (the new layout's initial values, one
// area of to.size bytes) with every carried variable's bytes taken from
// `old_area` (from.size bytes). Both layouts must pass check(), and the
// areas must have their layouts' sizes; otherwise nullopt.
std::optional<std::vector<uint8_t>> migrate(const layout &from, std::span<const uint8_t> old_area, const layout &to,
                                            std::span<const uint8_t> initial, report *out);

// The layout as the text of a layout file (JSON), and back. parse() checks
// the layout too; nullopt with the reason.
std::string format(const layout &l);
std::optional<layout> parse(std::string_view text, std::string *why);

}  // namespace plc_host::retained
