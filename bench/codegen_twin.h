// codegen_twin.h - the logic of plc_codegen_bench's ST programs written by
// hand as plain C++: what generated code is measured against.
//
// Same state, same statements, same order, with plain fields instead of
// cells: no force flags, no relaxed atomics, no EN/ENO, time as one int64 of
// nanoseconds. The cycle reads the monotonic clock once, as __run does for
// the cycle time the timers see. Single-threaded: only the benchmark's own
// thread touches a twin.
#pragma once

#include <time.h>

#include <cstdint>

namespace plc::bench::twin {

struct ton {
    bool in = false, q = false, running = false;
    int64_t pt = 0, et = 0, start = 0;
    void operator()(int64_t now) {
        if (!in) {
            q = false;
            et = 0;
            running = false;
            return;
        }
        if (!running) {
            running = true;
            start = now;
        }
        et = now - start;
        if (et < 0) {
            start = now;
            et = 0;
        }
        if (et >= pt) {
            et = pt;
            q = true;
        } else {
            q = false;
        }
    }
};

struct ctu {
    bool cu = false, r = false, q = false, cu_m = false;
    int16_t pv = 0, cv = 0;
    void operator()() {
        if (r) cv = 0;
        else if (cu && !cu_m && cv < 32767) cv = static_cast<int16_t>(cv + 1);
        cu_m = cu;
        q = cv >= pv;
    }
};

inline int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One program: REAL arithmetic (200 statements of 5 operations), blocks
// (50 TON and 50 CTU), or both, as the ST generator writes them.
template <bool Real, bool Blocks>
struct program {
    int32_t n = 0;
    bool go = false, reset = false;
    float h = 0.5f, d = 3.0f, s = 1.0f;
    int16_t total = 0;
    float r[200] = {};
    ton t[50];
    ctu c[50];

    void cycle() {
        const int64_t now = monotonic_ns();
        n = n + 1;
        go = (n % 8) < 5;
        reset = (n % 1000) == 0;
        if constexpr (Real) {
            r[0] = (r[0] + r[199]) * h - r[0] / d + s;
            for (int k = 1; k < 200; ++k) r[k] = (r[k] + r[k - 1]) * h - r[k] / d + s;
        }
        if constexpr (Blocks) {
            for (int k = 0; k < 50; ++k) {
                t[k].in = go;
                t[k].pt = (1 + k) * int64_t{1000};
                t[k](now);
                c[k].cu = t[k].q;
                c[k].r = reset;
                c[k].pv = 100;
                c[k]();
            }
            total = static_cast<int16_t>(c[0].cv + c[10].cv + c[20].cv + c[30].cv + c[40].cv);
        }
    }
};

}  // namespace plc::bench::twin
