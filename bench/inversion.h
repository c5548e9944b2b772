// inversion.h - the cycle under a real-time hog, with and without host
// threads that use the debugger and the log on the same processor.
//
// The scenario: the cycle thread at SCHED_FIFO 80 (PLC_SetRealtime) on a
// 1 ms base tick; a hog thread at SCHED_FIFO 50 that spins for 20 ms and
// sleeps for 20 ms; optionally a collector (GetDebugData / FreeDebugData in a
// loop) and a control thread (suspendDebug(0), ResetDebugVariables, 46
// registrations, resumeDebug, one LogMessage, in a loop), both under normal
// scheduling. Every thread is pinned to one processor. The hog can never
// delay the cycle by itself (it has the lower priority); if the cycle takes
// anything a host thread can hold, a host thread preempted by the hog while
// holding it stops the cycle for as long as the hog spins.
#pragma once

#include <cstdint>

namespace plc::bench {

struct inversion_result {
    bool ok;
    char error[160];
    bool realtime;        // cycle and hog under SCHED_FIFO
    int cpu;              // the processor every thread ran on
    double seconds;       // length of the measured window
    uint64_t cycles;      // wake-ups in the window
    uint64_t lost;        // expiries lost in overruns in the window (wake-up record)
    uint64_t module_missed;  // the same from GetCycleStatistics
    double p50_us, p99_us, max_us;  // wake-up latency
    uint64_t hog_bursts;       // 20 ms spins the hog made in the window
    uint64_t samples_taken;    // by the collector
    uint64_t control_rounds;   // registration rounds of the control thread
};

// Runs the scenario for `seconds` on `cpu`. `priority` is the cycle's
// SCHED_FIFO priority (0: everything under normal scheduling, when the
// system refuses real-time scheduling). With `hosts` false only the hog runs
// beside the cycle. Call in a fresh process (isolated.h): it starts and stops
// the PLC and leaves the debugger as the host threads left it.
inversion_result run_inversion(bool hosts, double seconds, int cpu, int priority);

// The processor the scenario pins to by default: the last one this process
// may run on.
int default_inversion_cpu();

}  // namespace plc::bench
