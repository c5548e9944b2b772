// plc_bench.cpp - the cost of a cycle, of logging and the module's memory,
// each beside a plain baseline measured in the same run.
//
// The module is the shipped libplc_module.so, loaded with dlopen as a host
// loads it; every export is looked up by name, and a benchmark whose exports
// this build of the module lacks is skipped with a message naming them.
//
// Usage: plc_bench [--module PATH] [--report FILE] [Google Benchmark flags]
// Without --benchmark_repetitions it runs 7 repetitions and reports medians.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plc_module.h"
#include "isolated.h"
#include "support/allocation_counter.h"

using plc::test::allocations;

namespace {

using namespace std::chrono_literals;

// The exports the benchmarks use, looked up by name.
struct module_api {
    void *handle = nullptr;
    int (*init)() = nullptr;
    void (*run)() = nullptr;
    void (*cleanup)() = nullptr;
    int (*startPLC)() = nullptr;
    void (*stopPLC)() = nullptr;
    uint64_t *common_ticktime = nullptr;
    uint32_t *tick = nullptr;
    void (*config_run)(uint32_t) = nullptr;
    int32_t (*suspendDebug)(int32_t) = nullptr;
    void (*resumeDebug)() = nullptr;
    int32_t (*RegisterDebugVariable)(uint32_t, void *) = nullptr;
    void (*ResetDebugVariables)() = nullptr;
    int32_t (*GetDebugData)(uint32_t *, uint32_t *, void **) = nullptr;
    void (*FreeDebugData)() = nullptr;
    void (*for_each_variable)(variable_visitor) = nullptr;
    int (*LogMessage)(uint8_t, char *, uint32_t) = nullptr;
    uint32_t (*GetLogMessage)(uint8_t, uint32_t, char *, uint32_t, uint32_t *, uint32_t *,
                              uint32_t *) = nullptr;
    uint32_t (*GetLogCount)(uint8_t) = nullptr;
    void (*ResetLogCount)() = nullptr;

    template <class T>
    void resolve(const char *name, T *out) {
        *out = reinterpret_cast<T>(dlsym(handle, name));
    }
    std::string missing_debugger() const {
        std::string m;
        if (!suspendDebug) m += " suspendDebug";
        if (!resumeDebug) m += " resumeDebug";
        if (!RegisterDebugVariable) m += " RegisterDebugVariable";
        if (!ResetDebugVariables) m += " ResetDebugVariables";
        if (!GetDebugData) m += " GetDebugData";
        if (!FreeDebugData) m += " FreeDebugData";
        if (!for_each_variable) m += " __for_each_variable_do";
        return m;
    }
    std::string missing_logs() const {
        std::string m;
        if (!LogMessage) m += " LogMessage";
        if (!GetLogMessage) m += " GetLogMessage";
        if (!GetLogCount) m += " GetLogCount";
        if (!ResetLogCount) m += " ResetLogCount";
        return m;
    }
};

module_api M;

bool load_module(const char *path) {
    M.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (M.handle == nullptr) {
        std::fprintf(stderr, "plc_bench: cannot load %s: %s\n", path, dlerror());
        return false;
    }
    M.resolve("__init", &M.init);
    M.resolve("__run", &M.run);
    M.resolve("__cleanup", &M.cleanup);
    M.resolve("startPLC", &M.startPLC);
    M.resolve("stopPLC", &M.stopPLC);
    M.resolve("common_ticktime__", &M.common_ticktime);
    M.resolve("__tick", &M.tick);
    M.resolve("config_run__", &M.config_run);
    M.resolve("suspendDebug", &M.suspendDebug);
    M.resolve("resumeDebug", &M.resumeDebug);
    M.resolve("RegisterDebugVariable", &M.RegisterDebugVariable);
    M.resolve("ResetDebugVariables", &M.ResetDebugVariables);
    M.resolve("GetDebugData", &M.GetDebugData);
    M.resolve("FreeDebugData", &M.FreeDebugData);
    M.resolve("__for_each_variable_do", &M.for_each_variable);
    M.resolve("LogMessage", &M.LogMessage);
    M.resolve("GetLogMessage", &M.GetLogMessage);
    M.resolve("GetLogCount", &M.GetLogCount);
    M.resolve("ResetLogCount", &M.ResetLogCount);
    if (!M.init || !M.run || !M.cleanup || !M.startPLC || !M.stopPLC || !M.common_ticktime ||
        !M.tick || !M.config_run) {
        std::fprintf(stderr, "plc_bench: %s lacks the lifecycle exports\n", path);
        return false;
    }
    return true;
}

uint32_t load_tick() {
    return std::atomic_ref<uint32_t>(*M.tick).load(std::memory_order_relaxed);
}

// ------------------------------------------------------------ PLC states ---

// Host-driven mode: no thread, timer or semaphore; the debugger can't publish.
struct host_driven {
    host_driven() { M.init(); }
    ~host_driven() { M.cleanup(); }
};

// Threaded mode with the cycle thread parked an hour away from its first
// expiry, so the semaphores exist and the benchmark's own thread can run the
// cycles through __run, one at a time, exactly as the cycle thread would.
struct parked_plc {
    bool ok = false;
    parked_plc() {
        *M.common_ticktime = 3600ull * 1000000000ull;
        ok = M.startPLC() == 0;
    }
    void stop() {
        if (ok) M.stopPLC();
        ok = false;
    }
    ~parked_plc() {
        stop();
        *M.common_ticktime = 20000000;
    }
};

// Traces `entries` variables (the 46 of the table, repeated in index order).
bool register_traces(int entries) {
    M.suspendDebug(0);
    M.ResetDebugVariables();
    bool ok = true;
    for (int i = 0; i < entries && ok; ++i)
        ok = M.RegisterDebugVariable(static_cast<uint32_t>(i % 46), nullptr) == REGISTER_OK;
    M.resumeDebug();
    return ok;
}
void stop_tracing() {
    M.suspendDebug(0);
    M.ResetDebugVariables();
    M.resumeDebug();
    M.suspendDebug(1);
}

// A host collector: waits for each sample, releases it, and counts.
class collector {
public:
    collector() : thread_([this] { loop(); }) {}
    uint64_t freed() const { return freed_.load(std::memory_order_acquire); }
    // Waits until the collector has released `count` samples; false when it
    // has not within `limit` (the module never woke it).
    bool wait_freed(uint64_t count, std::chrono::seconds limit = 10s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (freed() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    // Ends the thread: the next publication wakes it, and it releases that
    // sample and leaves. Call with the PLC started and the previous sample
    // released.
    void finish(uint64_t published) {
        wait_freed(published);
        stop_.store(true, std::memory_order_release);
        M.run();
        thread_.join();
    }
    // Ends the thread of a collector the module stopped waking: the stop of
    // the PLC hands it an empty sample, which ends its wait.
    void finish_by_stopping(parked_plc &plc) {
        stop_.store(true, std::memory_order_release);
        plc.stop();
        thread_.join();
    }

private:
    void loop() {
        for (;;) {
            uint32_t tick = 0, size = 0;
            void *buffer = nullptr;
            if (M.GetDebugData(&tick, &size, &buffer) != 0) break;
            // Always released, the last one too, as a host must: a sample
            // taken and never freed would stay held into the next start.
            M.FreeDebugData();
            if (stop_.load(std::memory_order_acquire)) break;
            freed_.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    std::atomic<uint64_t> freed_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ------------------------------------------------------- cycle baselines ---

// What the trace pass copies for one entry: the value's location (or the
// address of the pointer to it) and its size.
struct copy_entry {
    const void *location;
    bool indirect;
    uint32_t size;
};
std::vector<copy_entry> table_rows;

uint32_t element_size(uint32_t element) {
    static const uint32_t sizes[20] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 0, 8, 8, 8};
    return element < 20 ? sizes[element] : 0;
}

void visit_row(dbgvardsc_row *row) {
    uint32_t kind = row->type_code / 20, element = row->type_code % 20;
    // STRING's size is its length byte plus one; this build traces none.
    table_rows.push_back({row->cell, kind != 0, element == 16 ? 1u : element_size(element)});
}

std::vector<copy_entry> copy_plan(int entries) {
    if (table_rows.empty()) M.for_each_variable(visit_row);
    std::vector<copy_entry> plan;
    for (int i = 0; i < entries; ++i) plan.push_back(table_rows[static_cast<std::size_t>(i) % table_rows.size()]);
    return plan;
}

// The same copies as the trace pass, as plain code: read where each value
// lives, copy its bytes behind the previous ones. Sizes of 1, 2, 4 and 8
// bytes are copied inline, as a hand-written loop would.
void plain_copy(const std::vector<copy_entry> &plan, uint8_t *buffer) {
    uint8_t *cursor = buffer;
    for (const copy_entry &e : plan) {
        const void *source = e.indirect ? *static_cast<void *const *>(e.location) : e.location;
        switch (e.size) {
        case 1: std::memcpy(cursor, source, 1); break;
        case 2: std::memcpy(cursor, source, 2); break;
        case 4: std::memcpy(cursor, source, 4); break;
        case 8: std::memcpy(cursor, source, 8); break;
        default: std::memcpy(cursor, source, e.size); break;
        }
        cursor += e.size;
    }
    benchmark::DoNotOptimize(cursor);
    benchmark::ClobberMemory();
}

double seconds_between(std::chrono::steady_clock::time_point a,
                       std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// ---------------------------------------------------------- cycle costs ---

void BM_cycle_debugger_off_host_driven(benchmark::State &state) {
    host_driven mode;
    for (auto _ : state) M.run();
}

void BM_cycle_debugger_off_started(benchmark::State &state) {
    parked_plc plc;
    if (!plc.ok) return state.SkipWithError("startPLC failed");
    for (auto _ : state) M.run();
}

void BM_program_only(benchmark::State &state) {
    host_driven mode;
    uint32_t tick = 0;
    for (auto _ : state) M.config_run(++tick);
}

// A thread asleep on a futex word, woken by one bare FUTEX_WAKE: what waking
// a sleeping thread costs the waker with no semaphore around it.
class futex_sleeper {
public:
    futex_sleeper() : thread_([this] { loop(); }) {}
    ~futex_sleeper() {
        stop_.store(true);
        word_.store(1);
        syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        thread_.join();
    }
    // Lets the sleeper reach its wait again, then times one wake, in ns.
    double timed_wake() {
        while (woken_.load() < sent_) std::this_thread::yield();
        std::this_thread::sleep_for(20us);
        auto t0 = std::chrono::steady_clock::now();
        word_.store(1);
        syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        auto t1 = std::chrono::steady_clock::now();
        ++sent_;
        return std::chrono::duration<double, std::nano>(t1 - t0).count();
    }

private:
    void loop() {
        while (!stop_.load()) {
            while (word_.load() == 0 && !stop_.load())
                syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
            word_.store(0);
            woken_.fetch_add(1);
        }
    }
    std::atomic<uint32_t> word_{0};
    std::atomic<uint64_t> woken_{0};
    uint64_t sent_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The cycle that wakes a collector, and beside it, interleaved one to one, a
// bare FUTEX_WAKE of another sleeping thread: each is timed 20 us after the
// benchmark's thread last slept and after its sleeper was last woken, so the
// difference of the two medians is what the module adds to the one wake it
// can't avoid. The wake's median goes out as the counter "futex_wake_ns".
void BM_cycle_traced_46_collector(benchmark::State &state) {
    if (!M.missing_debugger().empty())
        return state.SkipWithError(("this build of the module does not export" + M.missing_debugger()).c_str());
    parked_plc plc;
    if (!plc.ok) return state.SkipWithError("startPLC failed");
    if (!register_traces(46)) return state.SkipWithError("registration failed");
    collector host;
    futex_sleeper sleeper;
    std::vector<double> wakes;
    wakes.reserve(static_cast<std::size_t>(state.max_iterations));
    uint64_t published = 0;
    bool stalled = false;
    for (auto _ : state) {
        // The collector has released the previous sample: this cycle publishes.
        if (!host.wait_freed(published)) {
            state.SkipWithError("no sample reached the collector within 10 s");
            stalled = true;
            break;
        }
        double wake_ns = sleeper.timed_wake();
        // The same pause before the cycle as before the wake: the collector
        // is asleep again, and both wakers come out of the same short sleep.
        std::this_thread::sleep_for(20us);
        auto t0 = std::chrono::steady_clock::now();
        M.run();
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(seconds_between(t0, t1));
        wakes.push_back(wake_ns);
        ++published;
    }
    state.counters["futex_wake_ns"] = median_of(wakes);
    if (stalled) return host.finish_by_stopping(plc);
    host.finish(published);
    stop_tracing();
}

// The sample is released by this thread between cycles (untimed), so every
// cycle publishes and no collector wakes.
void traced_no_collector(benchmark::State &state, int entries) {
    if (!M.missing_debugger().empty())
        return state.SkipWithError(("this build of the module does not export" + M.missing_debugger()).c_str());
    parked_plc plc;
    if (!plc.ok) return state.SkipWithError("startPLC failed");
    if (!register_traces(entries)) return state.SkipWithError("registration failed");
    for (auto _ : state) {
        M.FreeDebugData();
        auto t0 = std::chrono::steady_clock::now();
        M.run();
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(seconds_between(t0, t1));
    }
    // Leave no sample handed over behind.
    M.FreeDebugData();
    stop_tracing();
}
void BM_cycle_traced_46(benchmark::State &state) { traced_no_collector(state, 46); }
void BM_cycle_traced_1024(benchmark::State &state) { traced_no_collector(state, 1024); }

void plain_copy_bench(benchmark::State &state, int entries) {
    if (!M.for_each_variable)
        return state.SkipWithError("this build of the module does not export __for_each_variable_do");
    // Initialised, so that the located cells are bound to their I/O bytes.
    host_driven mode;
    std::vector<copy_entry> plan = copy_plan(entries);
    static uint8_t buffer[TRACE_BUFFER_SIZE];
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        plain_copy(plan, buffer);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(seconds_between(t0, t1));
    }
}
void BM_plain_copy_46(benchmark::State &state) { plain_copy_bench(state, 46); }
void BM_plain_copy_1024(benchmark::State &state) { plain_copy_bench(state, 1024); }

// Two clock readings bracket each manually timed cycle; this is their cost.
void BM_clock_pair(benchmark::State &state) {
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(seconds_between(t0, t1));
    }
}

// --------------------------------------------------------------- logging ---

char message[LOG_BUFFER_SIZE];

void BM_log_message(benchmark::State &state) {
    if (!M.missing_logs().empty())
        return state.SkipWithError(("this build of the module does not export" + M.missing_logs()).c_str());
    auto size = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(M.LogMessage(2, message, size));
}

std::mutex baseline_lock;
char baseline_ring[LOG_BUFFER_SIZE];

void BM_memcpy_and_lock(benchmark::State &state) {
    auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        baseline_lock.lock();
        baseline_lock.unlock();
        std::memcpy(baseline_ring, message, size);
        benchmark::ClobberMemory();
    }
}

// The same, plus the one wall-clock reading that LogMessage must take for
// its time stamp.
void BM_memcpy_lock_clock(benchmark::State &state) {
    auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        benchmark::DoNotOptimize(now);
        baseline_lock.lock();
        baseline_lock.unlock();
        std::memcpy(baseline_ring, message, size);
        benchmark::ClobberMemory();
    }
}

void get_log_message(benchmark::State &state, uint32_t back) {
    if (!M.missing_logs().empty())
        return state.SkipWithError(("this build of the module does not export" + M.missing_logs()).c_str());
    // 300 messages of 64 bytes at level 3; a record takes 84 bytes of the
    // 16 KiB ring, so the newest 195 or so are still there.
    M.ResetLogCount();
    for (int i = 0; i < 300; ++i) M.LogMessage(3, message, 64);
    uint32_t index = M.GetLogCount(3) - 1 - back;
    char out[64];
    uint32_t tick = 0, sec = 0, nsec = 0;
    if (M.GetLogMessage(3, index, out, sizeof out, &tick, &sec, &nsec) != 64)
        return state.SkipWithError("the message is not found");
    for (auto _ : state)
        benchmark::DoNotOptimize(M.GetLogMessage(3, index, out, sizeof out, &tick, &sec, &nsec));
}
void BM_get_log_newest(benchmark::State &state) { get_log_message(state, 0); }
void BM_get_log_old(benchmark::State &state) { get_log_message(state, 150); }

// --------------------------------------------------------------- report ---

struct result {
    double median_ns = -1;
    std::string error;
};
std::map<std::string, result> results;  // "name" or "name@threads"

// One line per result, "key<TAB>median<TAB>error", from a case's process to
// the parent.
std::string serialise_results() {
    std::string out;
    for (const auto &[k, r] : results) {
        char median[64];
        std::snprintf(median, sizeof median, "%.17g", r.median_ns);
        std::string error = r.error;
        for (char &c : error)
            if (c == '\t' || c == '\n') c = ' ';
        out += k + "\t" + median + "\t" + error + "\n";
    }
    return out;
}
void merge_results(const std::string &lines) {
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        result r;
        r.median_ns = std::strtod(line.substr(a + 1, b - a - 1).c_str(), nullptr);
        r.error = line.substr(b + 1);
        results[line.substr(0, a)] = r;
    }
}

// A case's process that hangs is ended after this long.
constexpr unsigned kCaseLimitSeconds = 900;

std::string key(const std::string &name, int64_t threads) {
    return threads > 1 ? name + "@" + std::to_string(threads) : name;
}

class collecting_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            std::string k = key(run.run_name.function_name, run.threads);
            if (run.error_occurred) {
                results[k].error = run.error_message;
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                results[k].median_ns = run.GetAdjustedRealTime();  // time unit: ns
                for (const auto &[counter, value] : run.counters)
                    results[k + "#" + counter].median_ns = value.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

std::vector<std::string> skip_notes;  // reasons of the skipped cells of one section

std::string cell(const std::string &k) {
    auto it = results.find(k);
    if (it == results.end()) return "not run";
    if (!it->second.error.empty()) {
        if (std::find(skip_notes.begin(), skip_notes.end(), it->second.error) == skip_notes.end())
            skip_notes.push_back(it->second.error);
        return "skipped";
    }
    char b[32];
    double ns = it->second.median_ns;
    if (ns >= 10000)
        std::snprintf(b, sizeof b, "%.2f us", ns / 1000);
    else
        std::snprintf(b, sizeof b, "%.1f ns", ns);
    return b;
}
double value(const std::string &k) {
    auto it = results.find(k);
    return it == results.end() || !it->second.error.empty() ? -1 : it->second.median_ns;
}
std::string ratio(const std::string &a, const std::string &b) {
    double x = value(a), y = value(b);
    if (x < 0 || y <= 0) return "-";
    char s[32];
    std::snprintf(s, sizeof s, "%.2f", x / y);
    return s;
}
std::string verdict(bool measured, bool met) {
    return !measured ? "-" : met ? "met" : "MISSED";
}

// Memory and allocation figures, measured before the benchmarks.
struct memory_figures {
    long rss_before_kib = -1, rss_after_load_kib = -1, rss_after_init_kib = -1;
    long module_rss_kib = -1, module_mapped_kib = -1;
    uint64_t host_driven_cycles = 0, host_driven_allocations = 0;
    uint64_t threaded_cycles = 0, threaded_allocations = 0;
    bool threaded_traced = false;
};
memory_figures memory;

long status_kib(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

// The module's address range: its loadable segments, .bss included.
struct address_range {
    uintptr_t begin = UINTPTR_MAX, end = 0;
    std::string name;
};
int find_module(dl_phdr_info *info, size_t, void *data) {
    auto *range = static_cast<address_range *>(data);
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, range->name.c_str()) == nullptr)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t b = info->dlpi_addr + ph.p_vaddr, e = b + ph.p_memsz;
        range->begin = std::min(range->begin, b);
        range->end = std::max(range->end, e);
    }
    return 1;
}

// Resident and mapped size of the mappings that lie in the module's range:
// its code and data, and the anonymous pages of its .bss.
void module_mappings(const std::string &name, long *rss_kib, long *size_kib) {
    address_range range;
    range.name = name;
    dl_iterate_phdr(find_module, &range);
    *rss_kib = *size_kib = 0;
    if (range.end == 0) return;
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool ours = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        std::size_t dash = first.find('-');
        if (dash != std::string::npos && first.back() != ':') {
            uintptr_t b = std::stoull(first.substr(0, dash), nullptr, 16);
            uintptr_t e = std::stoull(first.substr(dash + 1), nullptr, 16);
            ours = b < range.end && e > range.begin;
        } else if (ours && (first == "Rss:" || first == "Size:")) {
            long kib = 0;
            fields >> kib;
            *(first == "Rss:" ? rss_kib : size_kib) += kib;
        }
    }
}

void measure_allocations() {
    {
        host_driven mode;
        for (int i = 0; i < 1000; ++i) M.run();
        uint64_t before = allocations.load();
        for (int i = 0; i < 100000; ++i) M.run();
        memory.host_driven_allocations = allocations.load() - before;
        memory.host_driven_cycles = 100000;
    }
    // Threaded at 1 ms, with 46 variables traced and a collector when the
    // debugger is there. This thread only sleeps in the counted window.
    *M.common_ticktime = 1000000;
    if (M.startPLC() != 0) return;
    bool traced = M.missing_debugger().empty() && register_traces(46);
    std::atomic<bool> stop{false};
    std::thread host;
    if (traced) {
        host = std::thread([&] {
            while (!stop.load()) {
                uint32_t tick = 0, size = 0;
                void *buffer = nullptr;
                if (M.GetDebugData(&tick, &size, &buffer) != 0) return;
                M.FreeDebugData();
            }
        });
    }
    std::this_thread::sleep_for(20ms);
    uint32_t start = load_tick();
    uint64_t before = allocations.load();
    std::this_thread::sleep_for(500ms);
    uint64_t after = allocations.load();
    memory.threaded_cycles = load_tick() - start;
    memory.threaded_allocations = after - before;
    memory.threaded_traced = traced;
    stop.store(true);
    M.stopPLC();  // hands the collector an empty sample, which ends its wait
    if (host.joinable()) host.join();
    *M.common_ticktime = 20000000;
}

void write_report(const std::string &path) {
    std::FILE *out = path.empty() ? stdout : std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::perror(path.c_str());
        return;
    }
    std::fprintf(out, "## Cycle cost\n\n");
    std::fprintf(out,
                 "One `__run` (program, then publication), median of the repetitions. The "
                 "traced cases run on a started PLC whose own cycle thread is parked, so the "
                 "debugger's semaphores exist, and are timed one cycle at a time between two "
                 "clock readings (their pair costs %s, included in both the cycle and its "
                 "baseline).\n\n",
                 cell("clock_pair").c_str());
    std::fprintf(out, "| case | median | baseline | baseline median | ratio | target | |\n");
    std::fprintf(out, "|---|--:|---|--:|--:|---|---|\n");
    auto row = [&](const char *what, const std::string &k, const char *base_what,
                   const std::string &base, const char *target, bool measured, bool met) {
        std::fprintf(out, "| %s | %s | %s | %s | %s | %s | %s |\n", what, cell(k).c_str(),
                     base_what, base.empty() ? "" : cell(base).c_str(),
                     base.empty() ? "" : ratio(k, base).c_str(), target,
                     verdict(measured, met).c_str());
    };
    double off_host = value("cycle/debugger_off/host_driven");
    double off_started = value("cycle/debugger_off/started");
    double t46c = value("cycle/traced_46/collector");
    row("debugger off, host-driven (`__init`)", "cycle/debugger_off/host_driven",
        "program alone (`config_run__`)", "program_only", "<= 150 ns", off_host >= 0,
        off_host <= 150);
    row("debugger off, started (semaphores exist)", "cycle/debugger_off/started",
        "program alone (`config_run__`)", "program_only", "<= 150 ns", off_started >= 0,
        off_started <= 150);
    row("46 traced, collector attached (its wake-up included)", "cycle/traced_46/collector",
        "plain copy of the 46 values", "plain_copy/46", "<= 1.5 us", t46c >= 0, t46c <= 1500);
    const std::string wake = "cycle/traced_46/collector#futex_wake_ns";
    row("(waking a sleeping thread: one bare `FUTEX_WAKE`, interleaved with the cycles above)",
        wake, "", "", "", false, false);
    {
        bool measured = value(wake) >= 0 && t46c >= 0;
        double share = t46c - value(wake);
        char b[64] = "-";
        if (measured) std::snprintf(b, sizeof b, "%.1f ns", share);
        std::fprintf(out, "| the module's share above one wake (the two medians above, subtracted) "
                          "| %s | | | | <= 0.5 us | %s |\n",
                     b, verdict(measured, share <= 500).c_str());
    }
    row("46 traced, no collector waiting", "cycle/traced_46", "plain copy of the 46 values",
        "plain_copy/46", "", false, false);
    double r1024 = value("cycle/traced_1024") / value("plain_copy/1024");
    row("1,024 traced, no collector waiting", "cycle/traced_1024",
        "plain copy of the 1,024 values", "plain_copy/1024", "ratio <= 2",
        value("cycle/traced_1024") >= 0 && value("plain_copy/1024") > 0, r1024 <= 2.0);

    auto notes = [&] {
        for (const std::string &n : skip_notes) std::fprintf(out, "\nSkipped: %s.\n", n.c_str());
        skip_notes.clear();
    };
    notes();
    std::fprintf(out, "\n## Logging\n\n");
    std::fprintf(out,
                 "Baseline: `memcpy` of the same bytes plus one uncontended lock and unlock of a "
                 "mutex (the module's lock is a mutex too); the second baseline adds the one "
                 "`CLOCK_REALTIME` reading that every `LogMessage` takes for its time stamp. "
                 "With 4 threads, all four log at the same level at once, and the time is what "
                 "one call takes on each thread (Google Benchmark's figure, wall time over all "
                 "calls, times 4).\n\n");
    std::fprintf(out, "| case | 1 thread | 4 threads | baseline | ratio | baseline with the "
                      "clock | ratio | target | |\n|---|--:|--:|--:|--:|--:|--:|---|---|\n");
    auto per_call_4 = [&](const std::string &k) {
        auto it = results.find(key(k, 4));
        if (it == results.end() || !it->second.error.empty()) return cell(key(k, 4));
        char b[32];
        std::snprintf(b, sizeof b, "%.1f ns", it->second.median_ns * 4);
        return std::string(b);
    };
    for (int size : {16, 64, 256, 4096}) {
        std::string n = std::to_string(size);
        std::string k = "log/LogMessage/" + n;
        std::string b = "baseline/memcpy_lock/" + n;
        std::string bc = "baseline/memcpy_lock_clock/" + n;
        double r = value(k) / value(b);
        bool measured = value(k) >= 0 && value(b) > 0;
        std::fprintf(out, "| `LogMessage` %d bytes | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                     size, cell(k).c_str(), per_call_4(k).c_str(), cell(b).c_str(),
                     ratio(k, b).c_str(), cell(bc).c_str(), ratio(k, bc).c_str(),
                     size == 64 ? "ratio <= 3" : "",
                     size == 64 ? verdict(measured, r <= 3.0).c_str() : "");
    }
    for (auto [what, k] : {std::pair{"newest", "log/GetLogMessage/newest"},
                           std::pair{"150 back", "log/GetLogMessage/old"}}) {
        std::fprintf(out, "| `GetLogMessage` %s (64 bytes) | %s | | %s | %s | | | | |\n", what,
                     cell(k).c_str(), cell("baseline/memcpy_lock/64").c_str(),
                     ratio(k, "baseline/memcpy_lock/64").c_str());
    }
    notes();
    std::fprintf(out, "\n## Memory\n\n");
    std::fprintf(out, "| figure | value |\n|---|--:|\n");
    std::fprintf(out, "| process resident size before loading the module | %ld KiB |\n",
                 memory.rss_before_kib);
    std::fprintf(out, "| after `dlopen` | %ld KiB (+%ld KiB) |\n", memory.rss_after_load_kib,
                 memory.rss_after_load_kib - memory.rss_before_kib);
    std::fprintf(out, "| after `__init` | %ld KiB (+%ld KiB) |\n", memory.rss_after_init_kib,
                 memory.rss_after_init_kib - memory.rss_before_kib);
    std::fprintf(out, "| the module's own pages (code, data, .bss): resident / mapped | %ld KiB / "
                      "%ld KiB |\n",
                 memory.module_rss_kib, memory.module_mapped_kib);
    std::fprintf(out, "| allocations in %llu host-driven cycles (`__run`) | %llu |\n",
                 static_cast<unsigned long long>(memory.host_driven_cycles),
                 static_cast<unsigned long long>(memory.host_driven_allocations));
    std::fprintf(out, "| allocations in %llu threaded cycles at 1 ms%s | %llu |\n",
                 static_cast<unsigned long long>(memory.threaded_cycles),
                 memory.threaded_traced ? ", 46 traced, collector attached" : ", debugger off",
                 static_cast<unsigned long long>(memory.threaded_allocations));
    std::fprintf(out, "\nAllocations are counted by interposing `malloc`, `calloc`, `realloc` "
                      "and `operator new` in the benchmark process (the module's calls resolve "
                      "to them).\n\n");
    if (out != stdout) std::fclose(out);
}

}  // namespace

int main(int argc, char **argv) {
    std::string module_path = PLC_BENCH_MODULE;
    std::string report;
    std::vector<char *> args = {argv[0]};
    bool repetitions_given = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
            module_path = argv[++i];
        } else if (std::strcmp(argv[i], "--report") == 0 && i + 1 < argc) {
            report = argv[++i];
        } else {
            if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) repetitions_given = true;
            args.push_back(argv[i]);
        }
    }
    static char repetitions[] = "--benchmark_repetitions=7";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    if (!repetitions_given) {
        args.push_back(repetitions);
        args.push_back(aggregates);
    }

    // Every case runs in a process of its own that loads the module afresh,
    // so none starts from the state another left (a sample handed over and
    // never taken, registrations, the tick). This process never loads it.
    auto load_or_exit = [&] {
        if (!load_module(module_path.c_str())) _exit(1);
    };
    {
        std::string error;
        auto figures = plc::bench::run_isolated_value<memory_figures>(
            [&] {
                memory.rss_before_kib = status_kib("VmRSS:");
                load_or_exit();
                memory.rss_after_load_kib = status_kib("VmRSS:");
                module_mappings(module_path.substr(module_path.find_last_of('/') + 1),
                                &memory.module_rss_kib, &memory.module_mapped_kib);
                {
                    host_driven mode;
                    memory.rss_after_init_kib = status_kib("VmRSS:");
                }
                for (const char *what : {M.missing_debugger().c_str(), M.missing_logs().c_str()}) {
                    if (*what)
                        std::fprintf(stderr,
                                     "plc_bench: this module lacks%s; those benchmarks are skipped\n",
                                     what);
                }
                measure_allocations();
                return memory;
            },
            kCaseLimitSeconds, &error);
        if (figures) memory = *figures;
        else std::fprintf(stderr, "plc_bench: memory figures: the measuring process %s\n", error.c_str());
    }

    using benchmark::RegisterBenchmark;
    std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"cycle/debugger_off/host_driven",
         [] { RegisterBenchmark("cycle/debugger_off/host_driven", BM_cycle_debugger_off_host_driven); }},
        {"cycle/debugger_off/started",
         [] { RegisterBenchmark("cycle/debugger_off/started", BM_cycle_debugger_off_started); }},
        {"program_only", [] { RegisterBenchmark("program_only", BM_program_only); }},
        {"cycle/traced_46/collector",
         [] {
             RegisterBenchmark("cycle/traced_46/collector", BM_cycle_traced_46_collector)
                 ->UseManualTime()
                 ->Iterations(20000);
         }},
        {"cycle/traced_46",
         [] { RegisterBenchmark("cycle/traced_46", BM_cycle_traced_46)->UseManualTime(); }},
        {"plain_copy/46", [] { RegisterBenchmark("plain_copy/46", BM_plain_copy_46)->UseManualTime(); }},
        {"cycle/traced_1024",
         [] { RegisterBenchmark("cycle/traced_1024", BM_cycle_traced_1024)->UseManualTime(); }},
        {"plain_copy/1024",
         [] { RegisterBenchmark("plain_copy/1024", BM_plain_copy_1024)->UseManualTime(); }},
        {"clock_pair", [] { RegisterBenchmark("clock_pair", BM_clock_pair)->UseManualTime(); }},
    };
    for (int size : {16, 64, 256, 4096}) {
        std::string n = std::to_string(size);
        cases.push_back({"log/LogMessage/" + n, [n, size] {
                             RegisterBenchmark(("log/LogMessage/" + n).c_str(), BM_log_message)
                                 ->Arg(size)
                                 ->Threads(1)
                                 ->Threads(4)
                                 ->UseRealTime();
                         }});
        cases.push_back({"baseline/memcpy_lock/" + n, [n, size] {
                             RegisterBenchmark(("baseline/memcpy_lock/" + n).c_str(),
                                               BM_memcpy_and_lock)
                                 ->Arg(size);
                         }});
        cases.push_back({"baseline/memcpy_lock_clock/" + n, [n, size] {
                             RegisterBenchmark(("baseline/memcpy_lock_clock/" + n).c_str(),
                                               BM_memcpy_lock_clock)
                                 ->Arg(size);
                         }});
    }
    cases.push_back({"log/GetLogMessage/newest",
                     [] { RegisterBenchmark("log/GetLogMessage/newest", BM_get_log_newest); }});
    cases.push_back({"log/GetLogMessage/old",
                     [] { RegisterBenchmark("log/GetLogMessage/old", BM_get_log_old); }});

    for (const auto &[name, register_case] : cases) {
        std::string error;
        auto lines = plc::bench::run_isolated(
            [&] {
                load_or_exit();
                register_case();
                std::vector<char *> case_args = args;
                int bench_argc = static_cast<int>(case_args.size());
                benchmark::Initialize(&bench_argc, case_args.data());
                collecting_reporter reporter;
                benchmark::RunSpecifiedBenchmarks(&reporter);
                benchmark::Shutdown();
                return serialise_results();
            },
            kCaseLimitSeconds, &error);
        if (lines) {
            merge_results(*lines);
        } else {
            results[name].error = "the benchmark's process " + error;
            std::fprintf(stderr, "plc_bench: %s: the benchmark's process %s\n", name.c_str(),
                         error.c_str());
        }
    }
    write_report(report);
    return 0;
}
