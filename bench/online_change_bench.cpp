// What an online change costs, measured on a running session of plc-host
// at a 10 ms base tick with programs of 10,000 variables:
//   - the build (plc-build) beside the preparation of the swap (opening the
//     built module beside the running one and working out the change
//     report): the preparation runs off the cycle while the old program
//     runs on, the build before it;
//   - the copy of the state at the boundary (every carried value, in one
//     pass), beside the base tick;
//   - the boundary on the grid: the first cycle of each new program comes
//     in the very next slot (its tick is the old one's plus one and no
//     sample is missing), its wake-up latency beside the run's p99, and no
//     expiry lost.
// Prints a Markdown report. Medians of many repetitions, side by side in
// one run; the machine is shared, so only ratios and counts are judged.
//
//   plc_online_change_bench [--swaps N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "load_program.h"
#include "module.h"
#include "online_change.h"
#include "session.h"
#include "variables.h"
#include "watch.h"

namespace {

using namespace plc_host;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kVariables = 10000;
constexpr uint64_t kTickNs = 10'000'000;

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A program of kVariables DINTs that all move every cycle, in two versions
// (the second has one variable more, so its identifier differs).
std::string program_text(bool second) {
    std::string st = "PROGRAM P\nVAR\n";
    for (std::size_t i = 0; i < kVariables; ++i) st += "    V" + std::to_string(i) + " : DINT;\n";
    if (second) st += "    EXTRA : DINT;\n";
    st += "    N : DINT;\nEND_VAR\n    N := N + 1;\n";
    for (std::size_t i = 0; i < kVariables; i += 100) st += "    V" + std::to_string(i) + " := N;\n";
    st += "END_PROGRAM\n";
    return st;
}

struct boundary {
    uint32_t last_tick = 0, first_tick = 0;
    bool sample_missing = false;
};

}  // namespace

int main(int argc, char **argv) {
    int swaps = 20;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--swaps") swaps = std::max(1, std::atoi(argv[i + 1]));
    std::string pattern = (fs::temp_directory_path() / "plc-change-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path dir = pattern;
    const std::string src[2] = {(dir / "v1.st").string(), (dir / "v2.st").string()};
    std::ofstream(src[0]) << program_text(false);
    std::ofstream(src[1]) << program_text(true);

    // The build: plc-build to a module, as load FILE.st does.
    std::vector<double> build_ms;
    std::string error;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = clock_type::now();
        auto built = load_program({src[i % 2]}, &error);
        if (!built) {
            std::fprintf(stderr, "the build failed: %s\n", error.c_str());
            return 1;
        }
        build_ms.push_back(ms_since(t0));
    }
    // Modules built once, swapped in from their files from then on.
    const std::string so[2] = {(dir / "v1.so").string(), (dir / "v2.so").string()};
    for (int i = 0; i < 2; ++i) {
        const watch::build_result r = watch::build(plc_build_path(), {src[i]}, so[i]);
        if (!r.ok) {
            std::fprintf(stderr, "%s\n", r.diagnostics.c_str());
            return 1;
        }
    }

    // The copy at the boundary, on two idle modules.
    std::vector<double> copy_ms;
    {
        auto a = load_program({so[0]}, &error), b = load_program({so[1]}, &error);
        if (!a || !b) return 1;
        const change_plan plan = plan_change(*a->map, *b->map);
        for (int i = 0; i < 200; ++i) {
            const auto t0 = clock_type::now();
            copy_state(*a->mod, *a->map, *b->mod, *b->map, plan);
            copy_ms.push_back(ms_since(t0));
        }
    }

    // The session, swapped back and forth.
    auto first = load_program({so[0]}, &error);
    if (!first) return 1;
    session s(*first->mod, *first->map);
    session_settings settings;
    settings.ticktime_ns = kTickNs;
    settings.queue_samples = false;
    if (!s.start(settings, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::mutex m;
    std::vector<std::pair<uint64_t, uint32_t>> seen;  // (cycle, tick) of every sample
    auto cycles = s.events().subscribe(events::k_cycle, [&](const events::body &b) {
        const sample &x = std::get<events::cycle>(b).s;
        std::lock_guard lock(m);
        seen.emplace_back(x.cycle, x.tick);
    });
    s.begin_cycles();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The run's p99 wake-up latency before any swap: the upper bound of the
    // histogram bin that holds it.
    double p99 = 0;
    if (s.current_module().has_cycle_statistics()) {
        plc_cycle_statistics st{};
        s.current_module().api().GetCycleStatistics(&st);
        static const uint32_t bounds[] = PLC_CYCLE_HISTOGRAM_BOUNDS_US;
        uint64_t total = 0, running = 0;
        for (uint64_t c : st.wakeup_latency.histogram) total += c;
        for (std::size_t b = 0; b < PLC_CYCLE_HISTOGRAM_BINS; ++b) {
            running += st.wakeup_latency.histogram[b];
            if (running * 100 >= total * 99) {
                p99 = b < std::size(bounds) ? bounds[b] : static_cast<double>(st.wakeup_latency.max_ns) / 1e3;
                break;
            }
        }
    }
    std::vector<double> prepare_ms, change_ms, first_latency_us;
    std::vector<uint64_t> swap_cycles;
    uint64_t lost_expiries = 0;
    for (int i = 0; i < swaps; ++i) {
        const auto t0 = clock_type::now();
        auto next = load_program({so[(i + 1) % 2]}, &error);
        if (!next) return 1;
        (void)s.preview_change(*next->map, next->plc_id);
        prepare_ms.push_back(ms_since(t0));
        const auto t1 = clock_type::now();
        change_report report;
        if (!s.change_program(std::move(*next), &report, &error)) {
            std::fprintf(stderr, "swap %d: %s\n", i, error.c_str());
            return 1;
        }
        change_ms.push_back(ms_since(t1));
        swap_cycles.push_back(s.cycles_run());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        plc_cycle_statistics st{};
        if (s.current_module().has_cycle_statistics()) {
            s.current_module().api().GetCycleStatistics(&st);
            first_latency_us.push_back(static_cast<double>(st.wakeup_latency.max_ns) / 1e3);
            lost_expiries += st.missed_expiries;
        }
    }
    s.stop();
    cycles.reset();

    // The grid: every cycle's sample, ticks one apart across every swap.
    std::size_t gaps = 0, tick_jumps = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        if (seen[i].first != seen[i - 1].first + 1) ++gaps;
        if (seen[i].second != seen[i - 1].second + 1) ++tick_jumps;
    }

    std::printf("| Measure (%zu variables, %d swaps at a %.0f ms tick) | Median | Against |\n|---|---|---|\n",
                kVariables, swaps, static_cast<double>(kTickNs) / 1e6);
    std::printf("| build (plc-build) | %.1f ms | |\n", median(build_ms));
    std::printf("| preparation (open beside, report) | %.1f ms | %.1f%% of the build |\n", median(prepare_ms),
                100 * median(prepare_ms) / std::max(1e-9, median(build_ms)));
    std::printf("| copy at the boundary | %.3f ms | %.1f%% of the tick (goal <= 1 ms) |\n", median(copy_ms),
                100 * median(copy_ms) / (static_cast<double>(kTickNs) / 1e6));
    std::printf("| change_program (to the boundary and after) | %.1f ms | %.1f ticks |\n", median(change_ms),
                median(change_ms) / (static_cast<double>(kTickNs) / 1e6));
    std::printf("| new module's worst wake-up latency, its first 300 ms | %.0f us | the run's p99 before any swap: "
                "at most %.0f us |\n",
                median(first_latency_us), p99);
    std::printf("| samples missing / ticks not one apart | %zu / %zu | of %zu samples |\n", gaps, tick_jumps,
                seen.size());
    std::printf("| expiries lost by the new modules | %llu | |\n", static_cast<unsigned long long>(lost_expiries));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return gaps == 0 && tick_jumps == 0 && lost_expiries == 0 ? 0 : 2;
}
