// plc-host - loads libplc_module.so, runs the PLC threaded and plays the
// built-in demo: the inputs are driven through the latch sequence of PROGRAM0
// and every change of an output is printed with the cycle tick.
//
// Usage: plc-host [--module PATH] [--plc-id HEX]
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "plc_module.h"

namespace {

// Set by the signal handler and polled by watch() and main(), so that Ctrl-C or SIGTERM leaves the
// demo by way of stopPLC() instead of killing the process while the PLC runs.
std::atomic<bool> interrupted{false};

// Does nothing but store the flag: printf and most other calls are not allowed inside a signal
// handler.
void on_signal(int) { interrupted.store(true); }

// What load() found in the module. The pointers aim into the loaded library and hold only while it
// stays loaded. In io, 0 to 9 are the outputs in the order of kOutputNames and 10 to 18 the inputs
// %IX0.0 to %IX1.0.
struct module_api {
    void *handle = nullptr;
    int (*startPLC)() = nullptr;
    void (*stopPLC)() = nullptr;
    uint32_t *tick = nullptr;
    // The address of the module's own char pointer, hence the two stars: main() redirects that
    // pointer to its own text.
    char **plc_id = nullptr;
    IEC_BOOL *io[19] = {};
};

// T is deduced from the field that receives the symbol. dlsym() knows names only, so the field's
// type must match what the module really exports; no check catches a mismatch. On failure *out
// keeps its old value.
template <class T>
bool resolve(void *handle, const char *name, T *out) {
    void *sym = dlsym(handle, name);
    if (sym == nullptr) {
        std::fprintf(stderr, "plc-host: the module does not export %s\n", name);
        return false;
    }
    *out = reinterpret_cast<T>(sym);
    return true;
}

bool load(const char *path, module_api *api) {
    api->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (api->handle == nullptr) {
        std::fprintf(stderr, "plc-host: cannot load the module %s: %s\n", path, dlerror());
        return false;
    }
    // In these lines the lookup stands before "&& ok", so it runs even after an earlier one failed
    // and a single start lists every missing symbol.
    bool ok = resolve(api->handle, "startPLC", &api->startPLC);
    ok = resolve(api->handle, "stopPLC", &api->stopPLC) && ok;
    ok = resolve(api->handle, "__tick", &api->tick) && ok;
    ok = resolve(api->handle, "PLC_ID", &api->plc_id) && ok;
    for (int i = 0; i < 19; ++i) {
        std::string name = "var" + std::to_string(i);
        ok = resolve(api->handle, name.c_str(), &api->io[i]) && ok;
    }
    return ok;
}

// The PLC runs threaded while the host reads and writes these variables, hence the atomic_ref.
// Relaxed order makes no promise about the order in which two different variables are seen.
uint8_t load_byte(IEC_BOOL *p) {
    return std::atomic_ref<IEC_BOOL>(*p).load(std::memory_order_relaxed);
}
void store_byte(IEC_BOOL *p, uint8_t v) {
    std::atomic_ref<IEC_BOOL>(*p).store(v, std::memory_order_relaxed);
}
uint32_t load_tick(uint32_t *p) {
    return std::atomic_ref<uint32_t>(*p).load(std::memory_order_relaxed);
}

const char *const kOutputNames[10] = {"%QX0.0", "%QX0.1", "%QX0.2", "%QX0.3", "%QX0.4",
                                      "%QX0.5", "%QX0.6", "%QX0.7", "%QX1.0", "%QX1.1"};

// One step of the demo: write some inputs, let a few cycles run, then check
// the outputs (-1: don't care).
struct step {
    const char *what;
    int inputs[9];   // %IX0.0..%IX1.0; -1 leaves the input as it is
    int outputs[10]; // expected %QX0.0..%QX1.1 after the step
};

constexpr int X = -1;
// The rows build on each other and cannot be reordered: an input at X keeps what an earlier row
// wrote. The second row, for example, sets only %IX0.4 and relies on %IX0.1 being on since the
// first.
const step kDemo[] = {
    {"%IX0.1 on, %IX0.0 off: nothing latched",
     {0, 1, 0, 0, 0, X, X, X, X}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"%IX0.4 on: enable latch, then %QX0.1 and its copy %QX0.6",
     {X, X, X, X, 1, X, X, X, X}, {X, 1, X, 0, 0, 0, 1, 0, 0, 0}},
    {"%IX0.4 off: %QX0.1 holds",
     {X, X, X, X, 0, X, X, X, X}, {X, 1, X, 0, 0, 0, 1, 0, 0, 0}},
    {"%IX0.1 off: %QX0.1 drops, its fall sets %QX0.5 and %QX0.7",
     {X, 0, X, X, X, X, X, X, X}, {X, 0, X, 0, 0, 1, 0, 1, 0, 0}},
    {"%IX0.3 on: %QX0.5 drops, its rise sets %QX0.4 and %QX1.0",
     {X, X, X, 1, X, X, X, X, X}, {X, 0, X, 0, 1, 0, 0, 0, 1, 0}},
    {"%IX0.3 off, %IX0.0 on: latches hold",
     {1, X, X, 0, X, X, X, X, X}, {X, 0, X, 0, 1, 0, 0, 0, 1, 0}},
    {"%IX0.2 on: %QX0.4 drops, its rise sets %QX0.3 and %QX1.1",
     {X, X, 1, X, X, X, X, X, X}, {X, 0, X, 1, 0, 0, 0, 0, 0, 1}},
    {"%IX0.2 off, %IX0.0 off: %QX0.3 drops, the fall clears the enable latch",
     {0, X, 0, X, X, X, X, X, X}, {X, 0, X, 0, 0, 0, 0, 0, 0, 0}},
    {"%IX0.1 on then off without enable: %QX0.5 stays off",
     {X, 1, X, X, X, X, X, X, X}, {X, 0, X, 0, 0, 0, 0, 0, 0, 0}},
    {"", {X, 0, X, X, X, X, X, X, X}, {X, 0, X, 0, 0, 0, 0, 0, 0, 0}},
};

// Waits `cycles` cycles, printing every output change with its tick.
void watch(const module_api &api, uint8_t *last, uint32_t cycles) {
    // The unsigned difference survives a wrap of the tick: from 4294967294 to 1 it is 3, so a wait
    // for 4 cycles goes on for one more.
    uint32_t start = load_tick(api.tick);
    while (!interrupted.load() && load_tick(api.tick) - start < cycles) {
        for (int i = 0; i < 10; ++i) {
            uint8_t v = load_byte(api.io[i]);
            if (v != last[i]) {
                // The outputs are polled about once a millisecond, so the tick printed is the one
                // at which the change was noticed.
                std::printf("  tick %8u  %-6s %u -> %u\n", load_tick(api.tick), kOutputNames[i],
                            last[i], v);
                last[i] = v;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *module_path = PLC_DEFAULT_MODULE;
    const char *plc_id = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
            module_path = argv[++i];
        } else if (std::strcmp(argv[i], "--plc-id") == 0 && i + 1 < argc) {
            plc_id = argv[++i];
        } else {
            std::fprintf(stderr, "usage: plc-host [--module PATH] [--plc-id HEX]\n");
            return 2;
        }
    }

    module_api api;
    if (!load(module_path, &api)) return 1;
    // Static, because the module is given a pointer into this string and not a copy.
    static std::string id_storage;
    if (plc_id != nullptr) {
        id_storage = plc_id;
        *api.plc_id = id_storage.data();
    }

    // Installed before startPLC(), so that no signal can end the process by default once the PLC
    // runs.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    if (api.startPLC() != 0) {
        std::fprintf(stderr, "plc-host: the PLC did not start\n");
        return 1;
    }
    std::printf("PLC started: demo of PROGRAM0's latches\n");

    uint8_t last[10] = {};
    int failed = 0;
    for (const step &s : kDemo) {
        if (interrupted.load()) break;
        if (s.what[0] != '\0') std::printf("%s\n", s.what);
        for (int i = 0; i < 9; ++i)
            if (s.inputs[i] != X) store_byte(api.io[10 + i], static_cast<uint8_t>(s.inputs[i]));
        watch(api, last, 4);
        for (int i = 0; i < 10; ++i) {
            if (s.outputs[i] == X) continue;
            uint8_t seen = load_byte(api.io[i]);
            // Any nonzero byte counts as on.
            if ((seen != 0) != (s.outputs[i] != 0)) {
                std::printf("  FAILED: %s expected %d, seen %u\n", kOutputNames[i], s.outputs[i],
                            seen);
                ++failed;
            }
        }
    }
    uint32_t ticks = load_tick(api.tick);
    api.stopPLC();
    std::printf("PLC stopped at tick %u%s\n", ticks, interrupted.load() ? " (interrupted)" : "");
    // 130 is the shell's code for an end by SIGINT (128 + 2), used here for SIGTERM too. It goes
    // before the verdict, since a demo cut short proves nothing.
    if (interrupted.load()) return 130;
    std::printf(failed == 0 ? "demo: every expectation held\n" : "demo: %d expectation(s) failed\n",
                failed);
    return failed == 0 ? 0 : 1;
}
