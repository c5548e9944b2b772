// codegen_bench.cpp - the speed of the code plc-build generates, beside the
// same logic written by hand in plain C++ (codegen_twin.h) and compiled at
// this build's optimisation level.
//
// Three programs, each built by plc-build into a module of its own: 1,000
// REAL operations (200 statements of 5), 100 blocks (50 TON, 50 CTU, each
// called with its inputs and its output read), and both together. Each side
// runs in a process of its own (isolated.h): the module's side loads the
// module with dlopen as a host does, calls __init and times __run with the
// debugger off; the twin's side times its cycle(). The two sides alternate,
// round after round, so they sample the same load; a round's figure is the
// median per-cycle time over batches (the thread's CPU time, so that time
// spent descheduled on a shared machine does not count), and the ratio is
// of the medians over the rounds.
//
//   plc_codegen_bench [rounds, default 5] [PLC_BUILD]
//
// PLC_BUILD: another plc-build to build the modules with (an older one, to
// compare its code with this one's in the same conditions).
//
// Prints a Markdown table; the machine is shared, compare the ratios.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codegen_twin.h"
#include "isolated.h"

extern char **environ;

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The ST of one program; the twin's program<Real, Blocks> is its copy.
std::string program_text(bool real, bool blocks) {
    std::ostringstream s;
    s << "PROGRAM bench\nVAR\n  n : DINT;\n  go : BOOL;\n  reset : BOOL;\n  h : REAL := 0.5;\n  d : REAL := 3.0;\n"
         "  s : REAL := 1.0;\n  total : INT;\n";
    if (real)
        for (int k = 0; k < 200; ++k) s << "  r" << k << " : REAL;\n";
    if (blocks) {
        for (int k = 0; k < 50; ++k) s << "  t" << k << " : TON;\n";
        for (int k = 0; k < 50; ++k) s << "  c" << k << " : CTU;\n";
    }
    s << "END_VAR\nn := n + 1;\ngo := (n MOD 8) < 5;\nreset := (n MOD 1000) = 0;\n";
    if (real) {
        s << "r0 := (r0 + r199) * h - r0 / d + s;\n";
        for (int k = 1; k < 200; ++k) s << "r" << k << " := (r" << k << " + r" << k - 1 << ") * h - r" << k << " / d + s;\n";
    }
    if (blocks) {
        for (int k = 0; k < 50; ++k)
            s << "t" << k << "(IN := go, PT := T#" << 1 + k << "us);\nc" << k << "(CU := t" << k << ".Q, R := reset, PV := 100);\n";
        s << "total := c0.CV + c10.CV + c20.CV + c30.CV + c40.CV;\n";
    }
    s << "END_PROGRAM\n\nCONFIGURATION config\n  RESOURCE res ON PLC\n    TASK main(INTERVAL := T#1ms, PRIORITY := 0);\n"
         "    PROGRAM inst WITH main : bench;\n  END_RESOURCE\nEND_CONFIGURATION\n";
    return s.str();
}

int run(const std::vector<std::string> &argv) {
    std::vector<char *> a;
    for (const auto &x : argv) a.push_back(const_cast<char *>(x.c_str()));
    a.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

constexpr int batches = 31;
constexpr int per_batch = 2000;

// The thread's own CPU time: on a shared machine the time a batch spends
// descheduled says nothing about the code it runs.
double thread_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Median per-cycle nanoseconds of `cycle` over the batches, after a warm-up.
template <class Cycle>
double time_cycles(Cycle cycle) {
    for (int k = 0; k < per_batch; ++k) cycle();
    std::vector<double> v;
    for (int b = 0; b < batches; ++b) {
        const double t0 = thread_ns();
        for (int k = 0; k < per_batch; ++k) cycle();
        v.push_back((thread_ns() - t0) / per_batch);
    }
    return median(v);
}

double module_side(const std::string &so) {
    void *h = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "plc_codegen_bench: %s\n", dlerror());
        _exit(2);
    }
    auto init = reinterpret_cast<int (*)()>(dlsym(h, "__init"));
    auto run_cycle = reinterpret_cast<void (*)()>(dlsym(h, "__run"));
    auto cleanup = reinterpret_cast<void (*)()>(dlsym(h, "__cleanup"));
    if (!init || !run_cycle || !cleanup) _exit(2);
    init();
    double ns = time_cycles(run_cycle);
    cleanup();
    return ns;
}

template <bool Real, bool Blocks>
double twin_side() {
    static plc::bench::twin::program<Real, Blocks> p;
    return time_cycles([] { p.cycle(); });
}

struct shape {
    const char *name;
    bool real, blocks;
    double (*twin)();
};

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string plc_build = argc > 2 ? argv[2] : PLC_BUILD_EXE;
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("plc_codegen_bench." + std::to_string(getpid()));
    fs::create_directories(dir);
    const shape shapes[] = {
        {"whole: 100 blocks and 1,000 REAL operations", true, true, twin_side<true, true>},
        {"REAL arithmetic alone", true, false, twin_side<true, false>},
        {"block calls alone", false, true, twin_side<false, true>},
    };
    std::vector<std::string> modules;
    for (const shape &s : shapes) {
        std::string base = (dir / (s.real && s.blocks ? "whole" : s.real ? "real" : "blocks")).string();
        std::ofstream(base + ".st") << program_text(s.real, s.blocks);
        if (run({plc_build, "-o", base + ".so", base + ".st"}) != 0) {
            std::fprintf(stderr, "plc_codegen_bench: plc-build failed on %s.st\n", base.c_str());
            return 1;
        }
        modules.push_back(base + ".so");
    }
    std::printf("| program | `__run` median | hand-written C++ median | ratio |\n|---|--:|--:|--:|\n");
    for (size_t k = 0; k < std::size(shapes); ++k) {
        std::vector<double> mod, twin;
        for (int r = 0; r < rounds; ++r) {
            std::string error;
            const std::string so = modules[k];
            if (auto v = plc::bench::run_isolated_value<double>([&] { return module_side(so); }, 120, &error)) mod.push_back(*v);
            else std::fprintf(stderr, "plc_codegen_bench: module side: %s\n", error.c_str());
            if (auto v = plc::bench::run_isolated_value<double>(shapes[k].twin, 120, &error)) twin.push_back(*v);
            else std::fprintf(stderr, "plc_codegen_bench: twin side: %s\n", error.c_str());
        }
        double m = median(mod), t = median(twin);
        std::printf("| %s | %.1f ns | %.1f ns | %.2f |\n", shapes[k].name, m, t, t > 0 ? m / t : 0.0);
    }
    std::fflush(stdout);
    fs::remove_all(dir);
    return 0;
}
