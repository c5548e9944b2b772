// inversion.cpp - see inversion.h.
//
// Threads of one run, all pinned to the chosen processor (each new thread
// inherits the affinity of the thread that creates it, and the main thread
// is pinned before it creates any, the cycle thread included):
//   main        starts the PLC and the others, sleeps through the window;
//   cycle       the module's, SCHED_FIFO `priority` through PLC_SetRealtime;
//   hog         SCHED_FIFO 50 (`priority` 0: normal), 20 ms spin, 20 ms sleep;
//   collector   normal scheduling, GetDebugData / FreeDebugData;
//   control     normal scheduling, the registration round and a LogMessage.
// The window's wake-ups come from the recording platform (the cycle thread
// stores each one); latency counts from the oldest expiry a wake-up
// consumed, as plc_timeliness does.
#include "inversion.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "plc_module.h"
#include "recording_platform.h"

namespace plc::bench {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int kHogPriority = 50;
constexpr auto kHogSpin = 20ms;
constexpr auto kHogSleep = 20ms;

std::atomic<bool> stop{false};
std::atomic<uint64_t> hog_bursts{0};
std::atomic<uint64_t> samples_taken{0};
std::atomic<uint64_t> control_rounds{0};

void *hog(void *) {
    while (!stop.load(std::memory_order_relaxed)) {
        auto until = steady::now() + kHogSpin;
        while (steady::now() < until) {
        }
        hog_bursts.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(kHogSleep);
    }
    return nullptr;
}

// A host collector following the documented pattern. stopPLC hands it an
// empty sample (the wait fails), which ends it.
void collector() {
    for (;;) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        if (GetDebugData(&tick, &size, &buffer) != 0) return;
        FreeDebugData();
        samples_taken.fetch_add(1, std::memory_order_relaxed);
    }
}

void control() {
    char text[] = "control round";
    while (!stop.load(std::memory_order_relaxed)) {
        suspendDebug(0);
        ResetDebugVariables();
        for (uint32_t i = 0; i < 46; ++i) RegisterDebugVariable(i, nullptr);
        resumeDebug();
        LogMessage(2, text, sizeof text);
        control_rounds.fetch_add(1, std::memory_order_relaxed);
    }
}

// The hog at SCHED_FIFO 50, or under normal scheduling when `realtime` is
// false or the system refuses. Returns whether it got real-time scheduling.
bool start_hog(pthread_t *thread, bool realtime) {
    if (realtime) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        sched_param param{};
        param.sched_priority = kHogPriority;
        pthread_attr_setschedparam(&attr, &param);
        int rc = pthread_create(thread, &attr, hog, nullptr);
        pthread_attr_destroy(&attr);
        if (rc == 0) return true;
    }
    pthread_create(thread, nullptr, hog, nullptr);
    return false;
}

double rank_us(const std::vector<int64_t> &sorted, double p) {
    if (sorted.empty()) return 0;
    auto r = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[std::max<std::size_t>(r, 1) - 1]) / 1000.0;
}

void fail(inversion_result *r, const char *what) {
    r->ok = false;
    std::snprintf(r->error, sizeof r->error, "%s", what);
}

}  // namespace

int default_inversion_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &set)) return cpu;
    return 0;
}

inversion_result run_inversion(bool hosts, double seconds, int cpu, int priority) {
    inversion_result r{};
    r.cpu = cpu;
    r.seconds = seconds;

    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
        fail(&r, "could not pin to the processor");
        return r;
    }

    const auto window = std::chrono::duration<double>(seconds);
    start_recording(static_cast<std::size_t>(seconds * 1000.0) + 5000);
    common_ticktime__ = 1000000;
    PLC_SetRealtime(priority, priority > 0 ? 1 : 0);
    if (startPLC() != 0) {
        fail(&r, "startPLC failed");
        return r;
    }

    std::thread collector_thread, control_thread;
    if (hosts) {
        collector_thread = std::thread(collector);
        control_thread = std::thread(control);
    }
    pthread_t hog_thread;
    r.realtime = start_hog(&hog_thread, priority > 0) && priority > 0;

    // Let every thread reach its loop before the window opens.
    std::this_thread::sleep_for(200ms);
    ResetCycleStatistics();
    std::size_t first = recorded_wakes();
    uint64_t bursts0 = hog_bursts.load(), samples0 = samples_taken.load(),
             rounds0 = control_rounds.load();
    std::this_thread::sleep_for(window);
    std::size_t last = recorded_wakes();
    plc_cycle_statistics stats{};
    GetCycleStatistics(&stats);
    r.hog_bursts = hog_bursts.load() - bursts0;
    r.samples_taken = samples_taken.load() - samples0;
    r.control_rounds = control_rounds.load() - rounds0;

    stop.store(true);
    pthread_join(hog_thread, nullptr);
    if (control_thread.joinable()) control_thread.join();
    stopPLC();
    if (collector_thread.joinable()) collector_thread.join();

    arming_record arming = last_arming();
    if (arming.period_ns <= 0 || last <= first) {
        fail(&r, "no cycle ran in the window");
        return r;
    }
    const wake_record *w = wakes();
    std::vector<int64_t> latencies;
    for (std::size_t i = first; i < last; ++i) {
        if (w[i].elapsed == 0 || w[i].woke_ns < arming.first_due_ns) continue;
        int64_t since_first = w[i].woke_ns - arming.first_due_ns;
        int64_t last_due = w[i].woke_ns - since_first % arming.period_ns;
        int64_t oldest = last_due - static_cast<int64_t>(w[i].elapsed - 1) * arming.period_ns;
        latencies.push_back(w[i].woke_ns - oldest);
        r.lost += w[i].elapsed - 1;
    }
    std::sort(latencies.begin(), latencies.end());
    r.cycles = latencies.size();
    r.p50_us = rank_us(latencies, 0.50);
    r.p99_us = rank_us(latencies, 0.99);
    r.max_us = latencies.empty() ? 0 : static_cast<double>(latencies.back()) / 1000.0;
    r.module_missed = stats.missed_expiries;
    r.ok = true;
    return r;
}

}  // namespace plc::bench
