// module.h - loading libplc_module.so and reaching its exports.
//
// Every export a command uses is resolved when the module is opened, so a
// module that lacks one is refused at once with the names of all that are
// missing, before anything starts. Data the cycle thread shares with the host
// (the I/O bytes, __tick) are read and written through std::atomic_ref with
// relaxed order: single-byte and single-word accesses, as the module expects.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plc_module.h"
#include "variables.h"

namespace plc_host {

// What a command needs of the module; combined with |.
enum needs : unsigned {
    need_lifecycle = 1u,  // startPLC, stopPLC, PLC_SetTimer, __tick, PLC_ID, common_ticktime__, ...
    need_debugger = 2u,   // debug table walk, registration, samples
    need_logs = 4u,       // LogMessage, GetLogCount, GetLogMessage
};

struct module_api {
    // lifecycle
    int (*startPLC)() = nullptr;
    void (*stopPLC)() = nullptr;
    uint32_t *tick = nullptr;
    uint32_t *greatest_tick_count = nullptr;
    uint64_t *common_ticktime = nullptr;
    char **plc_id = nullptr;
    void (*PLC_SetTimer)(int64_t, uint64_t) = nullptr;
    // debugger
    void (*for_each_variable_do)(variable_visitor) = nullptr;
    int32_t (*RegisterDebugVariable)(uint32_t, void *) = nullptr;
    void (*ResetDebugVariables)() = nullptr;
    int32_t (*suspendDebug)(int32_t) = nullptr;
    void (*resumeDebug)() = nullptr;
    int32_t (*GetDebugData)(uint32_t *, uint32_t *, void **) = nullptr;
    void (*FreeDebugData)() = nullptr;
    // logs
    int (*LogMessage)(uint8_t, char *, uint32_t) = nullptr;
    uint32_t (*GetLogCount)(uint8_t) = nullptr;
    uint32_t (*GetLogMessage)(uint8_t, uint32_t, char *, uint32_t, uint32_t *, uint32_t *,
                              uint32_t *) = nullptr;
    // optional extension: cycle statistics
    void (*GetCycleStatistics)(plc_cycle_statistics *) = nullptr;
    void (*ResetCycleStatistics)() = nullptr;
    // optional extension: real-time scheduling of the cycle thread
    int (*PLC_SetRealtime)(int32_t, int32_t) = nullptr;
    // for the initial values of retained variables (retain_start.h), whatever the command needs
    void (*config_init)() = nullptr;
    void (*variable_walk)(variable_visitor) = nullptr;
    uint32_t (*GetRetainSize)() = nullptr;
    // optional extension: handing the run over to another module (online change)
    int (*PLC_PrepareRun)() = nullptr;
    int (*PLC_BeginRunAt)(uint32_t, int64_t) = nullptr;
    int (*PLC_EndRunAfterCycle)(uint32_t *, int64_t *) = nullptr;
};

class module {
public:
    // Opens the module at `path` and resolves what `what` needs. On failure
    // returns null and says why in *error (the loader's message, or the list
    // of missing exports).
    static std::unique_ptr<module> open(const std::string &path, unsigned what, std::string *error);
    // Opens a private copy of the module at `path`, beside any module loaded
    // already: each copy has globals of its own (the loader would hand back
    // the module it has for a path it knows). The copy's file is removed at
    // once; the copy is unloaded when this object is destroyed, so a host
    // that replaces its program many times keeps one or two loaded.
    static std::unique_ptr<module> open_copy(const std::string &path, unsigned what, std::string *error);
    ~module();
    module(const module &) = delete;
    module &operator=(const module &) = delete;

    const module_api &api() const { return api_; }
    const std::string &path() const { return path_; }
    bool has_cycle_statistics() const { return api_.GetCycleStatistics != nullptr; }
    bool can_hand_over() const {
        return api_.PLC_PrepareRun != nullptr && api_.PLC_BeginRunAt != nullptr && api_.PLC_EndRunAfterCycle != nullptr;
    }
    // The debug table's rows (after bind with a debugger), by index.
    const std::vector<dbgvardsc_row> &rows() const { return rows_; }
    // Resets the cycle statistics: the console's "stats reset" and the web
    // page's button, with one answer for both ("cycle statistics reset", or
    // why not). Any thread: the module takes the reset at a cycle's end.
    struct reset_reply {
        bool ok;
        const char *text;
    };
    reset_reply reset_cycle_statistics() const {
        if (!has_cycle_statistics()) return {false, "the module keeps no cycle statistics"};
        api_.ResetCycleStatistics();
        return {true, "cycle statistics reset"};
    }

    // Binds the variable map to this module: resolves the pointer variable of
    // every located variable and, when the debugger is there, checks that the
    // module's debug table has the map's rows with the same type codes.
    bool bind(const variable_map &map, std::string *error);
    // The first byte of a located variable's I/O image cell (after bind).
    IEC_BOOL *io_byte(const variable &v) const;
    // Writes / reads a located variable's cell with one relaxed access of
    // its width (1, 2, 4 or 8 bytes; bind checked the alignment), as the
    // cycle thread reads and writes it. write_cell is false for a variable
    // that has no cell.
    bool write_cell(const variable &v, uint64_t word) const;
    uint64_t read_cell(const variable &v) const;

    uint32_t tick() const { return load(api_.tick); }
    uint32_t tick_modulus() const { return load(api_.greatest_tick_count); }
    uint64_t ticktime_ns() const { return load(api_.common_ticktime); }
    void set_ticktime_ns(uint64_t ns) const { store(api_.common_ticktime, ns); }
    void set_plc_id(char *id) const { store(api_.plc_id, id); }

    template <class T>
    static T load(T *p) {
        return std::atomic_ref<T>(*p).load(std::memory_order_relaxed);
    }
    template <class T>
    static void store(T *p, T v) {
        std::atomic_ref<T>(*p).store(v, std::memory_order_relaxed);
    }

private:
    module() = default;
    static std::unique_ptr<module> open_file(const std::string &path, const std::string &file, unsigned what,
                                             std::string *error, bool unload);
    void *handle_ = nullptr;
    bool unload_ = false;
    std::vector<dbgvardsc_row> rows_;
    std::string path_;
    module_api api_;
    std::vector<IEC_BOOL *> io_;  // by variable index; null when not located
};

// The module plc-host loads when no --module is given, found relative to
// the executable: ../libplc_module.so in the build tree, ../lib/ installed.
std::string default_module_path();

}  // namespace plc_host
