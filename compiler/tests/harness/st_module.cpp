// st_module.cpp - the harness: plc-build as a child process, the module
// through dlopen, variables through the map and the debug table.
#include "st_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Turns ST source into a running shared module and lets a test reach its variables by name. build
// writes the source to a temporary directory, runs plc-build there and passes the result to open,
// while load gives open a module that already exists. open parses the JSON map beside the module
// and walks its debug table. The two are joined by position: a map entry's index selects the row
// whose cell holds the value or a pointer to it, and the getters and setters follow that join at
// each call. init comes before cycle, and cleanup after both.
extern char **environ;

namespace plc::sttest {

namespace {

// The layout collect_row assumes behind the untyped pointer it gets: a pointer first, then a
// 32-bit code. Nothing checks this, so it must change together with the rows the module hands out.
struct TableRow {
    void *cell;
    uint32_t type_code;
};

// The walker's callback has no context argument, so open passes its destination through this
// pointer. It is set only for the length of the walk, so two opens must not overlap.
std::vector<std::pair<void *, uint32_t>> *collecting = nullptr;

// Appends in the order of the walk, which makes a row's position in rows_ the index that the map
// uses. Skipping or sorting rows here would shift every lookup.
extern "C" void collect_row(void *row) {
    auto *r = static_cast<TableRow *>(row);
    collecting->emplace_back(r->cell, r->type_code);
}

template <class T>
T load(const void *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Relaxed atomic accesses of the element's width, as a host makes them.
int64_t load_int(const void *p, uint32_t size, bool is_signed) {
    // atomic_ref wants a non-const object; nothing is written through q.
    void *q = const_cast<void *>(p);
    // The bits are read unsigned and then widened by sign or by zero: the byte 0xFF gives -1 as
    // SINT and 255 as USINT. Any size other than 1, 2 or 4 reads eight bytes, where is_signed has
    // no effect.
    switch (size) {
        case 1: { auto v = std::atomic_ref<uint8_t>(*static_cast<uint8_t *>(q)).load(std::memory_order_relaxed); return is_signed ? int64_t{static_cast<int8_t>(v)} : int64_t{v}; }
        case 2: { auto v = std::atomic_ref<uint16_t>(*static_cast<uint16_t *>(q)).load(std::memory_order_relaxed); return is_signed ? int64_t{static_cast<int16_t>(v)} : int64_t{v}; }
        case 4: { auto v = std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(q)).load(std::memory_order_relaxed); return is_signed ? int64_t{static_cast<int32_t>(v)} : int64_t{v}; }
        default: return static_cast<int64_t>(std::atomic_ref<uint64_t>(*static_cast<uint64_t *>(q)).load(std::memory_order_relaxed));
    }
}

// Keeps the low bytes of v, so an out-of-range value wraps instead of failing: 300 stored with
// size 1 becomes 44.
void store_int(void *p, uint32_t size, int64_t v) {
    switch (size) {
        case 1: std::atomic_ref<uint8_t>(*static_cast<uint8_t *>(p)).store(static_cast<uint8_t>(v), std::memory_order_relaxed); break;
        case 2: std::atomic_ref<uint16_t>(*static_cast<uint16_t *>(p)).store(static_cast<uint16_t>(v), std::memory_order_relaxed); break;
        case 4: std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(p)).store(static_cast<uint32_t>(v), std::memory_order_relaxed); break;
        default: std::atomic_ref<uint64_t>(*static_cast<uint64_t *>(p)).store(static_cast<uint64_t>(v), std::memory_order_relaxed); break;
    }
}

bool signed_type(const std::string &t) { return t == "SINT" || t == "INT" || t == "DINT" || t == "LINT"; }

}  // namespace

// Gives -1 when the process cannot be started, and 128 plus the signal number when a signal ended
// it, so signal 11 comes back as 139.
int run_plc_build(const std::vector<std::string> &args, std::string *err) {
    std::string dir = std::filesystem::temp_directory_path().string();
    std::string errfile = dir + "/plc_build_stderr_" + std::to_string(getpid()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(err));
    std::vector<std::string> argv = {PLC_BUILD_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv, which must not be changed or resized until the
    // spawn is done.
    std::vector<char *> a;
    for (auto &s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirection applies in the child only; the test's own standard error stays as it is.
    // O_TRUNC drops what an earlier run left under the same name.
    posix_spawn_file_actions_addopen(&actions, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // A wait interrupted by a signal returns a negative value and is tried again. The error file
    // is read only after this loop, when the child has finished writing.
    while (waitpid(pid, &status, 0) < 0) {}
    std::ifstream f(errfile);
    std::stringstream s;
    s << f.rdbuf();
    if (err) *err = s.str();
    std::filesystem::remove(errfile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::unique_ptr<Module> Module::build(const std::string &source, std::string *diagnostics) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "st_module_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name
    // afterwards.
    if (!mkdtemp(tmpl.data())) {
        if (diagnostics) *diagnostics = "cannot create a temporary directory";
        return nullptr;
    }
    std::unique_ptr<Module> m(new Module);
    // Directory and ownership are recorded before anything else can fail, so each early return
    // below removes the directory through the destructor.
    m->dir_ = tmpl;
    m->owns_dir_ = true;
    {
        // The enclosing block closes the stream, which flushes prog.st before plc-build reads it.
        std::ofstream f(m->dir_ + "/prog.st");
        f << source;
    }
    std::string err;
    int rc = run_plc_build({"-o", m->dir_ + "/prog.so", "--emit-cpp", m->dir_ + "/cpp", m->dir_ + "/prog.st"}, &err);
    if (diagnostics) *diagnostics = err;
    if (rc != 0) return nullptr;
    if (!m->open(m->dir_ + "/prog.so", diagnostics)) return nullptr;
    return m;
}

// owns_dir_ stays false here, so the destructor leaves the caller's directory in place.
std::unique_ptr<Module> Module::load(const std::string &so, std::string *error) {
    std::unique_ptr<Module> m(new Module);
    m->dir_ = std::filesystem::path(so).parent_path().string();
    if (!m->open(so, error)) return nullptr;
    return m;
}

bool Module::open(const std::string &so, std::string *error) {
    // RTLD_NOW makes an unresolved function fail here rather than in the middle of a cycle.
    // RTLD_LOCAL keeps the module's symbols out of the global scope, so they are looked up through
    // handle_.
    handle_ = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        // Appended, not assigned: after build the string already holds the compiler's messages.
        if (error) *error += dlerror();
        return false;
    }
    // Drops the last three characters, so prog.so becomes prog.json; the path has to end in .so.
    std::string json = so.substr(0, so.size() - 3) + ".json";
    std::ifstream f(json);
    if (!f) {
        if (error) *error += "no " + json;
        return false;
    }
    // With exceptions turned off, malformed text yields a discarded value, which is tested next.
    map_ = nlohmann::json::parse(f, nullptr, false);
    if (map_.is_discarded()) {
        if (error) *error += "bad " + json;
        return false;
    }
    auto walk = function<void(void (*)(void *))>("__for_each_variable_do");
    if (!walk) return false;
    collecting = &rows_;
    walk(reinterpret_cast<void (*)(void *)>(&collect_row));
    collecting = nullptr;
    return true;
}

Module::~Module() {
    if (initialised_) cleanup();
    // The module stays mapped until the process ends (each test case is a
    // process of its own): objects the runtime keeps for its next start are
    // still referenced from its data then, rather than lost with an unmap.
    if (owns_dir_) {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void Module::init() {
    auto f = function<int()>("__init");
    if (!f) throw std::runtime_error("no __init");
    f();
    initialised_ = true;
}

void Module::cycle(int n) {
    auto f = function<void()>("__run");
    for (int i = 0; i < n; ++i) f();
}

// Clearing the flag makes a second call, or the destructor after an explicit call, do nothing.
void Module::cleanup() {
    auto f = function<void()>("__cleanup");
    if (f && initialised_) f();
    initialised_ = false;
}

void *Module::symbol(const char *name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

// The whole name is tried first, so a member path such as T1.Q wins over an instance called T1.
// Only then is the name split at its first dot: second.seen looks for seen in instance second. The
// reference points into map_ and lives as long as the Module.
const nlohmann::json &Module::variable(const std::string &name) const {
    const auto &vars = map_["variables"];
    std::string inst, path = name;
    for (const auto &v : vars)
        if (v["name"] == name) return v;
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
        inst = name.substr(0, dot);
        path = name.substr(dot + 1);
        for (const auto &v : vars)
            if (v["name"] == path && v["instance"].is_string() && v["instance"] == inst) return v;
    }
    throw std::runtime_error("no variable " + name + " in the map");
}

uint32_t Module::index_of(const std::string &name) const { return variable(name)["index"].get<uint32_t>(); }

size_t Module::rows() const { return rows_.size(); }
void *Module::cell_address(uint32_t index) const { return rows_.at(index).first; }
uint32_t Module::type_code(uint32_t index) const { return rows_.at(index).second; }

// Codes below 20 keep the value in the cell itself; from 20 on the cell holds a pointer to it.
// That pointer is read at each call, so a changed binding is followed.
void *Module::value_address(uint32_t index) const {
    auto [cell, code] = rows_.at(index);
    if (code < 20) return cell;
    void *p = std::atomic_ref<void *>(*static_cast<void **>(cell)).load(std::memory_order_relaxed);
    return p;
}

int64_t Module::get_int(const std::string &name) const {
    const auto &v = variable(name);
    return load_int(value_address(v["index"]), v["size"], signed_type(v["type"]));
}

// load_int returns the top half of the 64-bit range as negative numbers; the cast restores them,
// so all ones reads as the largest uint64_t and not -1.
uint64_t Module::get_uint(const std::string &name) const {
    const auto &v = variable(name);
    return static_cast<uint64_t>(load_int(value_address(v["index"]), v["size"], false));
}

double Module::get_real(const std::string &name) const {
    const auto &v = variable(name);
    void *p = value_address(v["index"]);
    if (v["type"] == "REAL") {
        uint32_t bits = static_cast<uint32_t>(load_int(p, 4, false));
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    uint64_t bits = static_cast<uint64_t>(load_int(p, 8, false));
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// A time is two 32-bit halves, seconds then nanoseconds: 1 and 500000000 give 1500000000. Widening
// before the multiplication avoids a 32-bit overflow. The halves are loaded separately, so read
// between cycles.
int64_t Module::get_time_ns(const std::string &name) const {
    const auto &v = variable(name);
    auto *p = static_cast<int32_t *>(value_address(v["index"]));
    int32_t sec = static_cast<int32_t>(load_int(p, 4, true));
    int32_t nsec = static_cast<int32_t>(load_int(p + 1, 4, true));
    return static_cast<int64_t>(sec) * 1000000000 + nsec;
}

std::string Module::get_string(const std::string &name) const {
    const auto &v = variable(name);
    auto *p = static_cast<uint8_t *>(value_address(v["index"]));
    // The first byte is a signed length, and the characters follow it. Clamping to 0..126 keeps a
    // corrupt length from reading past the text.
    int len = static_cast<int8_t>(load_int(p, 1, true));
    if (len < 0) len = 0;
    if (len > 126) len = 126;
    std::string s;
    for (int i = 0; i < len; ++i) s += static_cast<char>(load_int(p + 1 + i, 1, false));
    return s;
}

void Module::set_int(const std::string &name, int64_t value) {
    const auto &v = variable(name);
    store_int(value_address(v["index"]), v["size"], value);
}

void Module::set_real(const std::string &name, double value) {
    const auto &v = variable(name);
    void *p = value_address(v["index"]);
    if (v["type"] == "REAL") {
        float f = static_cast<float>(value);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        store_int(p, 4, bits);
    } else {
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        store_int(p, 8, static_cast<int64_t>(bits));
    }
}

void Module::set_time_ns(const std::string &name, int64_t ns) {
    const auto &v = variable(name);
    auto *p = static_cast<int32_t *>(value_address(v["index"]));
    int64_t sec = ns / 1000000000, rem = ns % 1000000000;
    // Division truncates toward zero, so negative times need a borrow to keep the nanoseconds in
    // 0..999999999: -500000000 becomes -1 s and 500000000 ns, which get_time_ns adds back to the
    // same value.
    if (rem < 0) { rem += 1000000000; --sec; }
    store_int(p, 4, static_cast<int32_t>(sec));
    store_int(p + 1, 4, static_cast<int32_t>(rem));
}

}  // namespace plc::sttest
