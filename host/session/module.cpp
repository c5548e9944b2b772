// module.cpp - dlopen of the module, resolution of its exports.
#include "module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace plc_host {

namespace {

// The visitor of __for_each_variable_do is a plain function: it collects into
// this list, which only bind() uses and only for the length of the walk.
std::vector<dbgvardsc_row> *g_rows = nullptr;
void collect_row(dbgvardsc_row *row) {
    if (g_rows != nullptr && g_rows->size() < 1u << 20) g_rows->push_back(*row);
}

class resolver {
public:
    explicit resolver(void *handle) : handle_(handle) {}
    template <class T>
    void need(const char *name, T *out) {
        void *sym = dlsym(handle_, name);
        if (sym == nullptr) missing.push_back(name);
        *out = reinterpret_cast<T>(sym);
    }
    template <class T>
    void want(const char *name, T *out) {
        *out = reinterpret_cast<T>(dlsym(handle_, name));
    }
    std::vector<std::string> missing;

private:
    void *handle_;
};

}  // namespace

std::unique_ptr<module> module::open(const std::string &path, unsigned what, std::string *error) {
    // A name without a slash would make dlopen search the library path; the
    // user means a file.
    return open_file(path, path.find('/') == std::string::npos ? "./" + path : path, what, error, false);
}

std::unique_ptr<module> module::open_copy(const std::string &path, unsigned what, std::string *error) {
    // The copy lives in a folder of this process's own (mode 0700), under a
    // name nobody else can have chosen, so no other user can swap the file
    // between the copy and the load.
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "plc-host-module.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        *error = "cannot load the module " + path + ": no private folder for its copy (" + std::strerror(errno) + ")";
        return nullptr;
    }
    const std::filesystem::path dir(pattern);
    const std::filesystem::path copy = dir / "module.so";
    std::filesystem::copy_file(path, copy, ec);
    std::unique_ptr<module> m;
    if (ec) *error = "cannot load the module " + path + ": " + ec.message();
    else m = open_file(path, copy.string(), what, error, true);
    std::filesystem::remove_all(dir, ec);
    return m;
}

std::unique_ptr<module> module::open_file(const std::string &path, const std::string &file, unsigned what,
                                          std::string *error, bool unload) {
    std::unique_ptr<module> m(new module());
    m->path_ = path;
    m->handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    m->unload_ = unload;
    if (m->handle_ == nullptr) {
        const char *why = dlerror();
        *error = "cannot load the module " + path + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    resolver r(m->handle_);
    module_api &a = m->api_;
    if (what & need_lifecycle) {
        r.need("startPLC", &a.startPLC);
        r.need("stopPLC", &a.stopPLC);
        r.need("__tick", &a.tick);
        r.need("greatest_tick_count__", &a.greatest_tick_count);
        r.need("common_ticktime__", &a.common_ticktime);
        r.need("PLC_ID", &a.plc_id);
        r.need("PLC_SetTimer", &a.PLC_SetTimer);
    }
    if (what & need_debugger) {
        r.need("__for_each_variable_do", &a.for_each_variable_do);
        r.need("RegisterDebugVariable", &a.RegisterDebugVariable);
        r.need("ResetDebugVariables", &a.ResetDebugVariables);
        r.need("suspendDebug", &a.suspendDebug);
        r.need("resumeDebug", &a.resumeDebug);
        r.need("GetDebugData", &a.GetDebugData);
        r.need("FreeDebugData", &a.FreeDebugData);
    }
    if (what & need_logs) {
        r.need("LogMessage", &a.LogMessage);
        r.need("GetLogCount", &a.GetLogCount);
        r.need("GetLogMessage", &a.GetLogMessage);
    }
    r.want("GetCycleStatistics", &a.GetCycleStatistics);
    r.want("ResetCycleStatistics", &a.ResetCycleStatistics);
    if (a.GetCycleStatistics == nullptr || a.ResetCycleStatistics == nullptr)
        a.GetCycleStatistics = nullptr, a.ResetCycleStatistics = nullptr;
    r.want("PLC_SetRealtime", &a.PLC_SetRealtime);
    r.want("config_init__", &a.config_init);
    r.want("__for_each_variable_do", &a.variable_walk);
    r.want("GetRetainSize", &a.GetRetainSize);
    r.want("PLC_PrepareRun", &a.PLC_PrepareRun);
    r.want("PLC_BeginRunAt", &a.PLC_BeginRunAt);
    r.want("PLC_EndRunAfterCycle", &a.PLC_EndRunAfterCycle);
    if (!r.missing.empty()) {
        std::string list;
        for (const std::string &n : r.missing) list += (list.empty() ? "" : ", ") + n;
        *error = "the module " + path + " does not export " + list;
        return nullptr;
    }
    return m;
}

// The module opened by open() stays loaded until the process ends: it may
// keep blocks it allocated (recycled semaphores) reachable only from its own
// static data. A copy is unloaded: its run has ended and the module gives its
// blocks back when it is unloaded.
module::~module() {
    if (unload_ && handle_ != nullptr) dlclose(handle_);
}

bool module::bind(const variable_map &map, std::string *error) {
    io_.assign(map.size(), nullptr);
    std::vector<std::string> missing, misaligned;
    for (const variable &v : map.all()) {
        if (!v.located()) continue;
        std::string symbol = v.pointer_symbol();
        auto **pointer = reinterpret_cast<IEC_BOOL **>(dlsym(handle_, symbol.c_str()));
        if (pointer == nullptr) {
            missing.push_back(symbol);
            continue;
        }
        // Set by the module's static initialisation; nothing changes it.
        IEC_BOOL *cell = load(pointer);
        if (!v.symbol.empty()) {
            // The map names the I/O image cell (var3) itself.
            cell = static_cast<IEC_BOOL *>(dlsym(handle_, v.symbol.c_str()));
            if (cell == nullptr) {
                missing.push_back(v.symbol);
                continue;
            }
        }
        // A cell is written with one access of its width, which needs the
        // width's alignment.
        const std::size_t width = v.element().size;
        if (cell != nullptr && width <= 8 && reinterpret_cast<uintptr_t>(cell) % width != 0)
            misaligned.push_back(v.label());
        io_[v.index] = cell;
    }
    if (!missing.empty()) {
        std::string list;
        for (const std::string &n : missing) list += (list.empty() ? "" : ", ") + n;
        *error = "the module " + path_ + " does not export the pointer variables " + list +
                 " of the variable map";
        return false;
    }
    if (!misaligned.empty()) {
        std::string list;
        for (const std::string &n : misaligned) list += (list.empty() ? "" : ", ") + n;
        *error = "the module " + path_ + " has I/O cells not aligned to their size: " + list;
        return false;
    }
    if (api_.for_each_variable_do == nullptr) return true;
    std::vector<dbgvardsc_row> &rows = rows_;
    rows.clear();
    g_rows = &rows;
    api_.for_each_variable_do(collect_row);
    g_rows = nullptr;
    auto mismatch = [&](const std::string &why) {
        *error = "the variable map does not match the module " + path_ + ": " + why;
        return false;
    };
    if (rows.size() != map.size())
        return mismatch("the module has " + std::to_string(rows.size()) + " debug variables, the map " +
                        std::to_string(map.size()));
    for (const variable &v : map.all()) {
        const dbgvardsc_row &row = rows[v.index];
        if (row.type_code != v.type_code)
            return mismatch("variable " + std::to_string(v.index) + " (" + v.name + ") has type code " +
                            std::to_string(row.type_code) + " in the module, " +
                            std::to_string(v.type_code) + " in the map");
    }
    return true;
}

IEC_BOOL *module::io_byte(const variable &v) const {
    return v.index < io_.size() ? io_[v.index] : nullptr;
}

bool module::write_cell(const variable &v, uint64_t word) const {
    IEC_BOOL *cell = io_byte(v);
    if (cell == nullptr) return false;
    switch (v.element().size) {
        case 1: store(cell, static_cast<uint8_t>(word)); return true;
        case 2: store(reinterpret_cast<uint16_t *>(cell), static_cast<uint16_t>(word)); return true;
        case 4: store(reinterpret_cast<uint32_t *>(cell), static_cast<uint32_t>(word)); return true;
        case 8: store(reinterpret_cast<uint64_t *>(cell), word); return true;
    }
    return false;
}

uint64_t module::read_cell(const variable &v) const {
    IEC_BOOL *cell = io_byte(v);
    if (cell == nullptr) return 0;
    switch (v.element().size) {
        case 1: return load(cell);
        case 2: return load(reinterpret_cast<uint16_t *>(cell));
        case 4: return load(reinterpret_cast<uint32_t *>(cell));
        case 8: return load(reinterpret_cast<uint64_t *>(cell));
    }
    return 0;
}

std::string default_module_path() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    if (n > 0) {
        std::filesystem::path dir = std::filesystem::path(exe).parent_path();
        for (const char *relative : {"../libplc_module.so", "../lib/libplc_module.so", "libplc_module.so"}) {
            std::error_code ec;
            std::filesystem::path candidate = dir / relative;
            if (std::filesystem::is_regular_file(candidate, ec))
                return candidate.lexically_normal().string();
        }
    }
    // Nothing there: name where an installed module belongs, for the message.
    return n > 0 ? (std::filesystem::path(exe).parent_path() / "../lib/libplc_module.so").lexically_normal().string()
                 : std::string("libplc_module.so");
}

}  // namespace plc_host
