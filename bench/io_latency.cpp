// io_latency.cpp - the cycle's wake-up latency while the I/O master exchanges
// 100 registers with a local simulated device in every cycle, beside the same
// run without I/O, alternating round by round in one process.
//
// The module is its own objects on the shipped POSIX platform with each
// timer wake-up recorded (recording_platform.h), as in plc_timeliness. The
// device is plc-host's own Modbus server on a loopback port, serving 50
// input registers and 50 holding registers; the master (host/io) polls it
// with the base tick as its period, right after every cycle (it follows the
// cycle counter, as in plc-host): every period it reads the 50 input
// registers into 50 INT cells and writes 50 other INT cells to the holding
// registers. The master's cells are its own (this module's image has BOOL
// bytes only): what is measured is what the I/O thread and the network do
// to the cycle thread's wake-ups.
//
// Usage: plc_io_latency [--tick-us N] [--rounds N] [--cycles N] [--priority N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "master.h"
#include "plc_module.h"
#include "distribution.h"
#include "recording_platform.h"
#include "serve.h"

namespace {

using namespace std::chrono_literals;

struct options {
    int64_t tick_us = 1000;
    int rounds = 6;
    int cycles = 2000;
    int priority = 0;
};

using bench::distribution;
using bench::summarise;

// One run of the module for `cycles` cycles: the latency of each, in ns.
std::vector<int64_t> run_module(int64_t tick_ns, int cycles, int priority) {
    plc::bench::start_recording(static_cast<std::size_t>(cycles) + 16);
    common_ticktime__ = static_cast<uint64_t>(tick_ns);
    PLC_SetRealtime(priority, priority > 0 ? 1 : 0);
    std::vector<int64_t> out;
    if (startPLC() != 0) return out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(tick_ns) * cycles * 3 + 30s;
    while (plc::bench::recorded_wakes() < static_cast<std::size_t>(cycles) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    stopPLC();
    const std::size_t n = std::min(plc::bench::recorded_wakes(), static_cast<std::size_t>(cycles));
    const plc::bench::arming_record arming = plc::bench::last_arming();
    if (n == 0 || arming.period_ns <= 0) return out;
    const plc::bench::wake_record *w = plc::bench::wakes();
    for (std::size_t i = 0; i < n; ++i) {
        if (w[i].elapsed == 0 || w[i].woke_ns < arming.first_due_ns) continue;
        const int64_t since_first = w[i].woke_ns - arming.first_due_ns;
        const int64_t last_due = w[i].woke_ns - since_first % arming.period_ns;
        const int64_t oldest = last_due - static_cast<int64_t>(w[i].elapsed - 1) * arming.period_ns;
        out.push_back(w[i].woke_ns - oldest);
    }
    return out;
}

// The simulated device: 50 input registers (0-49) and 50 holding registers
// (0-49) of its own, served on a loopback port by a thread of its own.
class simulator {
public:
    simulator() {
        std::vector<plc::modbus::location> locs;
        for (int i = 0; i < 50; ++i) locs.push_back({"IN" + std::to_string(i), "%IW" + std::to_string(i), "INT", {}});
        for (int i = 0; i < 50; ++i) locs.push_back({"OUT" + std::to_string(i), "%QW" + std::to_string(i), "INT", {}});
        plc::modbus::map_settings s;
        s.input_offset = 1000;
        std::string error;
        map_ = *plc::modbus::address_map::build(locs, s, &error);
        std::vector<plc::modbus::pointer_io::cell> cells;
        for (auto &c : cells_) cells.push_back({&c, 2});
        io_ = std::make_unique<plc::modbus::pointer_io>(cells);
        plc::modbus::options o;
        o.port = 0;
        o.listening = [this](uint16_t p) { port_.store(p); };
        thread_ = std::thread([this, o] {
            plc::modbus::serve(o, map_, *io_, stop_, [](const std::string &) {});
        });
        while (port_.load() == 0) std::this_thread::sleep_for(1ms);
    }
    ~simulator() {
        stop_.store(true);
        thread_.join();
    }
    uint16_t port() const { return port_.load(); }

private:
    int16_t cells_[100] = {};
    plc::modbus::address_map map_ = plc::modbus::address_map::builtin();
    std::unique_ptr<plc::modbus::pointer_io> io_;
    std::atomic<bool> stop_{false};
    std::atomic<uint16_t> port_{0};
    std::thread thread_;
};

}  // namespace

int main(int argc, char **argv) {
    options opt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const long v = std::strtol(argv[i + 1], nullptr, 10);
        if (k == "--tick-us") opt.tick_us = v;
        else if (k == "--rounds") opt.rounds = static_cast<int>(v);
        else if (k == "--cycles") opt.cycles = static_cast<int>(v);
        else if (k == "--priority") opt.priority = static_cast<int>(v);
        else {
            std::fprintf(stderr, "usage: plc_io_latency [--tick-us N] [--rounds N] [--cycles N] [--priority N]\n");
            return 2;
        }
    }
    const int64_t tick_ns = opt.tick_us * 1000;
    simulator device;
    int16_t master_cells[100] = {};
    std::vector<plc::io::cell_ref> cells;
    for (int i = 0; i < 50; ++i) cells.push_back({"IN" + std::to_string(i), "%IW" + std::to_string(i), "INT", &master_cells[i], 2});
    for (int i = 0; i < 50; ++i)
        cells.push_back({"OUT" + std::to_string(i), "%QW" + std::to_string(i), "INT", &master_cells[50 + i], 2});
    std::string error;
    const std::string url = "modbus-tcp://127.0.0.1:" + std::to_string(device.port()) +
                            "?ir0-49=IW0&hr0-49=QW0&period=" + std::to_string(std::max<int64_t>(1, opt.tick_us / 1000)) +
                            "&timeout=100";
    auto config = plc::io::parse_device(url, &error);
    if (!config) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    std::vector<int64_t> without, with;
    std::vector<double> p99_without, p99_with;
    uint64_t exchanges = 0, errors = 0;
    for (int r = 0; r < opt.rounds; ++r) {
        std::vector<int64_t> a = run_module(tick_ns, opt.cycles, opt.priority);
        p99_without.push_back(summarise(a).p99_us);
        without.insert(without.end(), a.begin(), a.end());

        auto m = plc::io::master::create({*config}, cells, static_cast<uint64_t>(tick_ns), &error);
        // Following the cycle counter, as plc-host runs it: one exchange
        // right after every cycle.
        auto tick = [] { return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed); };
        if (!m || !m->start(nullptr, nullptr, &error, tick)) {
            std::fprintf(stderr, "the master did not start: %s\n", error.c_str());
            return 1;
        }
        std::this_thread::sleep_for(50ms);  // connected and exchanging
        std::vector<int64_t> b = run_module(tick_ns, opt.cycles, opt.priority);
        m->stop();
        const plc::io::device_status s = m->status().front();
        exchanges += s.exchanges;
        errors += s.timeouts + s.exceptions + s.bad_replies + s.connection_errors;
        p99_with.push_back(summarise(b).p99_us);
        with.insert(with.end(), b.begin(), b.end());
    }
    const distribution dw = summarise(without), di = summarise(with);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("cycle wake-up latency, tick %lld us, %d rounds of %d cycles each way, priority %d\n",
                static_cast<long long>(opt.tick_us), opt.rounds, opt.cycles, opt.priority);
    std::printf("%-34s %8s %10s %10s %10s\n", "", "cycles", "p50 us", "p99 us", "max us");
    std::printf("%-34s %8zu %10.1f %10.1f %10.1f\n", "without I/O", dw.count, dw.p50_us, dw.p99_us, dw.max_us);
    std::printf("%-34s %8zu %10.1f %10.1f %10.1f\n", "with 100 registers every cycle", di.count, di.p50_us,
                di.p99_us, di.max_us);
    std::printf("p99 with / without: %.2f over all cycles; median of the rounds' p99: %.1f us with, %.1f us without, ratio %.2f\n",
                dw.p99_us > 0 ? di.p99_us / dw.p99_us : 0.0, median(p99_with), median(p99_without),
                median(p99_without) > 0 ? median(p99_with) / median(p99_without) : 0.0);
    std::printf("exchanges %llu (%.1f per cycle measured), errors %llu\n", static_cast<unsigned long long>(exchanges),
                di.count > 0 ? static_cast<double>(exchanges) / static_cast<double>(di.count) : 0.0,
                static_cast<unsigned long long>(errors));
    return 0;
}
