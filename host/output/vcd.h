// vcd.h - waveform files: the values of traced variables as a value change
// dump (VCD), timed by the PLC cycle, for GTKWave and other waveform viewers.
//
// Time is the cycle: a sample of cycle k (the state at the end of that cycle)
// is dumped at time k x base tick, in the largest VCD time unit (1 s down to
// 1 ns, steps of ten) that divides the base tick. BOOL variables are 1-bit
// wires, the integer and bit-string types vectors of their width (two's
// complement as stored), REAL and LREAL `real`, and TIME/DATE/TOD/DT 64-bit
// vectors of their bytes; STRINGs are left out. Names are scoped by the program and by the dots of
// a member path (`IX0_0_OFF_EDGE.Q` is Q in scope IX0_0_OFF_EDGE).
//
// Threads: a vcd_writer belongs to one thread. A vcd_recorder takes samples
// from any one thread at a time (the session's collector) without blocking
// on the file: a thread of its own writes them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session.h"
#include "variables.h"

namespace plc_host {

class vcd_writer {
public:
    // Writes to `out` (not closed here). `vars`: what is dumped, in order.
    vcd_writer(std::FILE *out, std::string scope, std::vector<const variable *> vars, uint64_t tick_ns);

    // Dumps the values of a sample that differ from the last dumped ones
    // (all of them for the first). Samples must come in order of cycle.
    void add(const sample &s);
    // Writes the end time (the last cycle seen) and flushes. False when a
    // write to the file failed at any point.
    bool finish();

    // What a waveform of session s records: every variable its samples hold,
    // but STRINGs, which a VCD has no type for.
    static std::vector<const variable *> recorded(const variable_map &map, const session &s);

    // The time unit and the base tick in that unit, e.g. 20 ms -> {"10 ms", 2}.
    struct timescale {
        std::string unit;
        uint64_t per_cycle = 1;
    };
    static timescale timescale_of(uint64_t tick_ns);
    // The identifier code of the i-th variable: printable ASCII, base 94.
    static std::string identifier(std::size_t i);

private:
    void header();
    void value(const variable &v, const raw_value &value, const std::string &id);

    std::FILE *out_;
    std::string scope_;
    std::vector<const variable *> vars_;
    std::vector<std::string> ids_;
    std::vector<raw_value> last_;
    timescale scale_;
    bool started_ = false;
    uint64_t last_cycle_ = 0;
};

// Records samples into a VCD file through a vcd_writer on its own thread.
class vcd_recorder {
public:
    vcd_recorder() = default;
    ~vcd_recorder();
    vcd_recorder(const vcd_recorder &) = delete;
    vcd_recorder &operator=(const vcd_recorder &) = delete;

    // Opens (truncates) `path` and starts recording `vars`. False with the
    // reason when the file cannot be opened or a recording runs already.
    bool open(const std::string &path, std::string scope, std::vector<const variable *> vars, uint64_t tick_ns,
              std::string *error);
    // Ends the recording: every sample taken so far is written, then the
    // file is closed. False with the reason when a write failed. Nothing
    // happens when no recording runs.
    bool close(std::string *error);
    bool recording() const;
    const std::string &path() const { return path_; }

    // Takes a sample; does nothing unless a recording runs. Never waits for
    // the file: samples beyond a bounded backlog are left out (counted).
    void feed(const sample &s);
    // Feeds it every cycle of `stream` for as long as the subscription lasts.
    [[nodiscard]] events::subscription subscribe(event_stream &stream);
    uint64_t left_out() const;

private:
    void write_loop();

    std::string path_;  // owner's thread
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_.
    bool active_ = false, closing_ = false;
    std::deque<sample> queue_;
    uint64_t left_out_ = 0;
    std::FILE *file_ = nullptr;
    std::unique_ptr<vcd_writer> writer_;  // used by the writer thread only while active_
};

}  // namespace plc_host
