// timeliness.cpp - the cycle's wake-up latency beside cyclictest's, measured
// in one run, alternating: the module at a base tick for a fixed number of
// cycles, then cyclictest with the same interval, scheduling policy, priority
// and memory locking, and again, round after round.
//
// The module here is the module's own objects (runtime, debugger,
// application), linked with the shipped POSIX platform plus a record of each
// timer wake-up (recording_platform.h). The latency of every cycle is then
// the wake-up time minus the due time of the latest expiry, exactly what the
// module's own monitoring computes; the report shows the module's
// GetCycleStatistics beside it as a cross-check. cyclictest reports each
// sample in nanoseconds (-v -N).
//
// Both sides run while this process holds /dev/cpu_dma_latency at 0, as
// cyclictest does on its own, so that both see the same power-management
// setting.
//
// Last, the cycle beside a real-time hog, alone and with host threads that
// use the debugger and the log on the same processor (inversion.h).
//
// Each comparison, the drift run, each hog run and the monitoring cost run
// in a process of their own (isolated.h), forked before this process has
// touched the module, so none starts from the module state another left.
//
// Usage: plc_timeliness [--report FILE] [--priority N] [--rounds-1ms N]
//          [--cycles-1ms N] [--rounds-20ms N] [--cycles-20ms N]
//          [--other-rounds-1ms N] [--drift-cycles N] [--cyclictest PATH]
//          [--inversion-seconds N (0: skip)] [--inversion-cpu N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cycle_hooks.h"
#include "cycle_stats.h"
#include "inversion.h"
#include "isolated.h"
#include "plc_module.h"
#include "distribution.h"
#include "recording_platform.h"

// Measures how late the module's cycle thread wakes and sets it beside cyclictest under the same
// tick and policy, then writes a Markdown report. main settles the policy once and hands each case
// to a child process, where compare alternates run_module and run_cyclictest and pools their
// samples. Results come back as flat structs, because a child's heap is lost with it. The report
// is written only after the last case has returned. A case that fails carries an error text or
// keeps its default values, so the remaining cases still run.
extern char **environ;

namespace {

using namespace std::chrono_literals;

// With these defaults the module's share of the main comparison is 10 x 1000 cycles at 1 ms, about
// 10 s, and 8 x 250 cycles at 20 ms, about 40 s; cyclictest takes about as long again. A bare
// cyclictest name is looked up in PATH.
struct options {
    std::string report;
    std::string cyclictest = "cyclictest";
    int priority = 80;
    int rounds_1ms = 10;
    int cycles_1ms = 1000;
    int rounds_20ms = 8;
    int cycles_20ms = 250;
    int other_rounds_1ms = 5;
    int drift_cycles = 10000;
    int inversion_seconds = 10;
    int inversion_cpu = -1;  // -1: the last processor this process may use
};

using bench::distribution;
using bench::summarise;

// Stays in the measuring process, since it owns a heap vector; what has to cross to the parent is
// copied into comparison or drift_result. ok turns true only after a start that succeeded and left
// at least one recorded wake-up and an arming with a positive period.
struct module_result {
    distribution latency;
    uint64_t cycles = 0;          // cycles measured
    uint64_t expected = 0;        // expiries due from the first to the last measured one
    uint64_t missed = 0;          // expiries lost in overruns (from the record)
    plc_cycle_statistics stats{}; // the module's own view, all cycles of the run
    std::vector<int64_t> samples;  // latency of each measured cycle, ns
    bool ok = false;
};

// Runs the module once and derives each latency from the recorded wake-ups and the latest arming.
// The record and the statistics are reset, and the tick and scheduling are set, before startPLC,
// so that everything counted belongs to this run.
module_result run_module(int64_t tick_ns, int cycles, int priority) {
    module_result result;
    // The 16 spare slots take some of the wake-ups that still arrive between the poll that sees
    // enough of them and the stop. Later ones are dropped, which does no harm because only the
    // first `cycles` are evaluated.
    plc::bench::start_recording(static_cast<std::size_t>(cycles) + 16);
    ResetCycleStatistics();
    common_ticktime__ = static_cast<uint64_t>(tick_ns);
    PLC_SetRealtime(priority, priority > 0 ? 1 : 0);
    if (startPLC() != 0) return result;
    // Three times the nominal length plus 30 s, so a stalled timer can't hang the run: 1000 cycles
    // at 1 ms get 33 s. A run that hits the limit is still evaluated with what it recorded.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::nanoseconds(tick_ns) * cycles * 3 + 30s;
    while (plc::bench::recorded_wakes() < static_cast<std::size_t>(cycles) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    stopPLC();
    GetCycleStatistics(&result.stats);
    // Polling every 20 ms overshoots, at a 1 ms tick by up to about 20 wake-ups. Cutting at
    // `cycles` keeps the module's sample count equal to the loop count given to cyclictest.
    std::size_t n = std::min(plc::bench::recorded_wakes(), static_cast<std::size_t>(cycles));
    plc::bench::arming_record arming = plc::bench::last_arming();
    if (n == 0 || arming.period_ns <= 0) return result;

    const plc::bench::wake_record *w = plc::bench::wakes();
    std::vector<int64_t> latencies;
    latencies.reserve(n);
    int64_t last_due = arming.first_due_ns;
    for (std::size_t i = 0; i < n; ++i) {
        // An elapsed count of 0 would wrap around in the unsigned subtraction below, and a wake-up
        // before the first due time would give a negative remainder, so neither is counted as a
        // cycle.
        if (w[i].elapsed == 0 || w[i].woke_ns < arming.first_due_ns) continue;
        int64_t since_first = w[i].woke_ns - arming.first_due_ns;
        // Rounds the wake-up down to the timer's grid. With the first due time at 1,000,000 ns, a
        // 1,000,000 ns period and a wake-up at 4,003,000, the remainder is 3,000 and the latest
        // due time 4,000,000. If that wait consumed two expiries, the oldest was due at 3,000,000,
        // the latency is 1,003,000 ns and one expiry counts as missed.
        last_due = w[i].woke_ns - since_first % arming.period_ns;
        // Counted from the oldest expiry the wait consumed, as cyclictest
        // counts from the time it meant to wake.
        int64_t oldest = last_due - static_cast<int64_t>(w[i].elapsed - 1) * arming.period_ns;
        latencies.push_back(w[i].woke_ns - oldest);
        result.missed += w[i].elapsed - 1;
    }
    result.samples = latencies;
    result.latency = summarise(latencies);
    result.cycles = latencies.size();
    // Counts grid points with both ends included, hence the + 1: due times from 1,000,000 to
    // 4,000,000 at a 1,000,000 ns period make 3 + 1 = 4. It rests on the clock alone, so comparing
    // it with the number of cycles shows whether the module fell behind.
    result.expected =
        static_cast<uint64_t>((last_due - arming.first_due_ns) / arming.period_ns) + 1;
    result.ok = true;
    return result;
}

// Each return that leaves ok false also sets error, and compare copies that text into the report.
struct cyclictest_result {
    distribution latency;
    std::vector<int64_t> samples;
    bool ok = false;
    std::string error;
};

// Starts cyclictest with its standard output on a pipe, reads it to the end, reaps the process and
// only then parses the samples.
cyclictest_result run_cyclictest(const options &opt, int64_t tick_ns, int cycles, int priority) {
    cyclictest_result result;
    // The interval is passed in microseconds, so a 1,000,000 ns tick becomes 1000. The loop count
    // equals the module's cycle count.
    std::vector<std::string> args = {opt.cyclictest,
                                     "-t1",
                                     "-i",
                                     std::to_string(tick_ns / 1000),
                                     "-l",
                                     std::to_string(cycles),
                                     "-q",
                                     "-v",
                                     "-N"};
    // Priority 0 selects normal scheduling without memory locking, matching what run_module asks
    // of PLC_SetRealtime for the same value.
    if (priority > 0) {
        args.insert(args.end(), {"-p", std::to_string(priority), "--policy=fifo", "-m"});
    } else {
        args.insert(args.end(), {"--policy=other"});
    }
    // These pointers refer to the strings inside args, so args must not change or go out of scope
    // before the spawn.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        result.error = "pipe failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // The child needs only the writing end, which has just been duplicated onto its standard
    // output.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own copy of the writing end. While it stayed open, the read loop
    // would never see end of file, even after cyclictest had exited.
    close(pipe_fds[1]);
    // posix_spawnp returns the error number itself, so the message is built from rc and not from
    // errno.
    if (rc != 0) {
        close(pipe_fds[0]);
        result.error = "cannot run " + opt.cyclictest + ": " + std::strerror(rc);
        return result;
    }
    // The pipe is drained before waitpid. With one line per sample the output can outgrow the
    // pipe's buffer, and a child blocked on a full pipe would never exit.
    std::string text;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.error = "cyclictest failed (status " + std::to_string(status) + ")";
        return result;
    }
    // Verbose samples: "thread: loop: value" with the value in ns (-N).
    std::vector<int64_t> samples;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a newline is still parsed; pos then moves past the end of the text
        // and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        int thread = 0;
        unsigned long loop = 0;
        long long value = 0;
        char tail = 0;
        // The extra %c rejects lines that go on after the number. "0: 12: 3456" converts three
        // fields and is kept, giving 3456 ns; the same line with more text after it converts four,
        // and a heading converts fewer than three.
        if (std::sscanf(line.c_str(), " %d: %lu: %lld%c", &thread, &loop, &value, &tail) == 3)
            samples.push_back(value);
    }
    // A successful exit without a single parsed sample counts as a failure, so that an output
    // format this parser doesn't know can't pass for a measurement.
    if (samples.empty()) {
        result.error = "no samples in cyclictest's output";
        return result;
    }
    result.latency = summarise(samples);
    result.samples = std::move(samples);
    result.ok = true;
    return result;
}

// Takes its argument by value because it sorts it. An even count averages the two middle values:
// 1, 2, 3, 10 gives 2.5. An empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median cost in ns of one call of `body`, over 7 timed batches.
template <class F>
double cost_ns(int calls, F body) {
    // Timing whole batches spreads the two clock readings over many calls: a batch of 1,000,000
    // calls that takes 25 ms gives 25 ns per call. The median keeps a few disturbed batches from
    // shifting the result. The loop's own overhead is included.
    std::vector<double> batches;
    for (int rep = 0; rep < 7; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) body(i);
        auto t1 = std::chrono::steady_clock::now();
        batches.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / calls);
    }
    return median(batches);
}

// The format must consume exactly one double; text beyond 63 characters is cut off.
std::string fmt(const char *format, double v) {
    char b[64];
    std::snprintf(b, sizeof b, format, v);
    return b;
}
// A zero divisor, as from an empty distribution, prints a dash instead of an infinite ratio.
std::string ratio(double a, double b) { return b > 0 ? fmt("%.2f", a / b) : "-"; }

// One base tick and policy: `rounds` short runs of each side, alternating,
// pooled per side. Plain data, so that it can come back from the process
// that measured it.
struct comparison {
    char tick[16] = "";
    int rounds = 0, cycles = 0;
    distribution module_pooled, cyclictest_pooled;
    double p99_ratio_median = 0, p99_ratio_lo = 0, p99_ratio_hi = 0;  // per round
    // behind is derived from the wake-up record and overruns from the module's own statistics, so
    // the two can be checked against each other.
    uint64_t behind = 0, overruns = 0, module_cycles = 0;
    char error[200] = "";
};

// Cuts the text to fit and always terminates it. Passing it through "%s" keeps a percent sign in
// an error message from being read as a format.
void set_text(char *dst, std::size_t size, const std::string &text) {
    std::snprintf(dst, size, "%s", text.c_str());
}

// Runs the two sides back to back in every round, so that a change in the machine's load tends to
// reach both. The samples are pooled for the percentiles, while the p99 ratio is also kept per
// round to show how much it scatters.
comparison compare(const options &opt, const char *name, int64_t tick_ns, int rounds, int cycles,
                   int priority) {
    comparison c;
    set_text(c.tick, sizeof c.tick, name);
    c.rounds = rounds;
    c.cycles = cycles;
    std::vector<int64_t> m_all, c_all;
    std::vector<double> p99_ratios;
    for (int r = 1; r <= rounds; ++r) {
        std::fprintf(stderr, "timeliness: %s round %d/%d (%d cycles each side)\n", name, r, rounds,
                     cycles);
        module_result m = run_module(tick_ns, cycles, priority);
        cyclictest_result t = run_cyclictest(opt, tick_ns, cycles, priority);
        // cyclictest has run by now even if the module failed. When both fail, its message
        // replaces the module's.
        if (!m.ok) set_text(c.error, sizeof c.error, "the module did not run");
        if (!t.ok) set_text(c.error, sizeof c.error, t.error);
        // Stops at the first failed round. Earlier rounds still go into the pooled figures, but
        // emit prints only the error for such a comparison.
        if (!m.ok || !t.ok) break;
        m_all.insert(m_all.end(), m.samples.begin(), m.samples.end());
        c_all.insert(c_all.end(), t.samples.begin(), t.samples.end());
        // A round with 9.0 us for the module and 6.0 us for cyclictest adds 1.5. A round whose
        // cyclictest p99 is 0 has no usable ratio and is left out.
        if (t.latency.p99_us > 0) p99_ratios.push_back(m.latency.p99_us / t.latency.p99_us);
        c.behind += m.expected - m.cycles;
        c.overruns += m.stats.overruns;
        c.module_cycles += m.cycles;
    }
    // Percentiles are taken over all the samples together, because averaging the p99 of each round
    // would not give the p99 of the whole.
    c.module_pooled = summarise(m_all);
    c.cyclictest_pooled = summarise(c_all);
    if (!p99_ratios.empty()) {
        c.p99_ratio_median = median(p99_ratios);
        c.p99_ratio_lo = *std::min_element(p99_ratios.begin(), p99_ratios.end());
        c.p99_ratio_hi = *std::max_element(p99_ratios.begin(), p99_ratios.end());
    }
    return c;
}

// The drift run, as plain data.
struct drift_result {
    bool ok = false;
    uint64_t cycles = 0, expected = 0;
    distribution latency;
    plc_cycle_statistics stats{};
};

// A single long run at 1 ms. The sample vector is left behind on purpose: its storage belongs to
// the child process, so only the summary and the counters are handed back.
drift_result drift_run(int cycles, int priority) {
    module_result m = run_module(1000000, cycles, priority);
    drift_result d;
    d.ok = m.ok;
    d.cycles = m.cycles;
    d.expected = m.expected;
    d.latency = m.latency;
    d.stats = m.stats;
    return d;
}

// The two figures overlap: hooks_ns already contains one clock reading and must not be added to
// clock_ns.
struct monitoring_cost {
    double clock_ns = 0, hooks_ns = 0;
};

// What the monitoring costs the cycle: the end-of-cycle clock reading, and
// both hooks together (one clock reading inside), on fabricated expiries.
monitoring_cost measure_monitoring() {
    monitoring_cost m;
    m.clock_ns = cost_ns(1000000, [](int) {
        // The volatile variable makes the compiler keep the result, so the loop can't be reduced
        // to nothing.
        volatile int64_t t = plc::platform::monotonic_ns();
        (void)t;
    });
    {
        // The braces end the arming object's life before the hooks are timed.
        plc::runtime::timer_arming arming;
        arming.armed(0, 1);
    }
    plc::runtime::cycle_thread_begins();
    int64_t fake_woke = 0;
    m.hooks_ns = cost_ns(1000000, [&](int) {
        // Moves the invented wake-up time on by one 1 ms period plus 3,000 ns per call, giving
        // 1,003,000, then 2,006,000 and so on. Each call thus sees a later time with one expiry
        // elapsed, without waiting for a real timer.
        fake_woke += 1000000 + 3000;
        plc::runtime::cycle_woke(plc::platform::timer_expiry{1, fake_woke});
        plc::runtime::cycle_done();
    });
    return m;
}

void emit_header(std::FILE *out) {
    std::fprintf(out, "| base tick | runs x cycles | module p50 | p99 | max | cyclictest p50 | p99 "
                      "| max | ratio p50 | p99 | max | p99 ratio per run: median (range) | "
                      "target p99 <= 1.25 | max <= 2 |\n");
    std::fprintf(out, "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|---|\n");
}

// Writes one row under the columns of emit_header; the order of the arguments must follow that
// heading. Without targets the last two cells stay empty.
void emit(std::FILE *out, const comparison &c, bool with_targets) {
    if (c.error[0] != 0) {
        std::fprintf(out, "| %s | failed: %s |\n", c.tick, c.error);
        return;
    }
    const distribution &m = c.module_pooled, &t = c.cyclictest_pooled;
    std::string p99_target = "", max_target = "";
    if (with_targets) {
        // The pooled percentiles decide, not the median of the per-round ratios: 7.5 us against
        // 6.0 us is exactly 1.25 and still met. If cyclictest's value is 0 there is no ratio, and
        // the target counts as missed.
        p99_target = t.p99_us > 0 && m.p99_us / t.p99_us <= 1.25 ? "met" : "MISSED";
        max_target = t.max_us > 0 && m.max_us / t.max_us <= 2.0 ? "met" : "MISSED";
    }
    std::fprintf(out, "| %s | %d x %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %s | %s | %s | "
                      "%.2f (%.2f-%.2f) | %s | %s |\n",
                 c.tick, c.rounds, c.cycles, m.p50_us, m.p99_us, m.max_us, t.p50_us, t.p99_us,
                 t.max_us, ratio(m.p50_us, t.p50_us).c_str(), ratio(m.p99_us, t.p99_us).c_str(),
                 ratio(m.max_us, t.max_us).c_str(), c.p99_ratio_median, c.p99_ratio_lo,
                 c.p99_ratio_hi, p99_target.c_str(), max_target.c_str());
}

// A case run in its own process; a failed one comes back with its error.
constexpr unsigned kCaseLimitSeconds = 1800;

// Failures arrive in two ways. One that compare noticed comes back inside the returned value; if
// the process itself gave no value, a substitute is built here with the tick's name, so the report
// still has a labelled row.
comparison isolated_compare(const options &opt, const char *name, int64_t tick_ns, int rounds,
                            int cycles, int priority) {
    std::string error;
    auto c = plc::bench::run_isolated_value<comparison>(
        [&] { return compare(opt, name, tick_ns, rounds, cycles, priority); }, kCaseLimitSeconds,
        &error);
    if (c) return *c;
    comparison failed;
    set_text(failed.tick, sizeof failed.tick, name);
    set_text(failed.error, sizeof failed.error, "the measuring process " + error);
    return failed;
}

plc::bench::inversion_result isolated_inversion(bool hosts, double seconds, int cpu, int priority) {
    std::fprintf(stderr, "timeliness: inversion scenario, %s, %.0f s on CPU %d\n",
                 hosts ? "hog and host threads" : "hog only", seconds, cpu);
    std::string error;
    // The time limit follows the length of the run, with 120 s on top for start and finish: a 10 s
    // scenario is given 130 s.
    auto r = plc::bench::run_isolated_value<plc::bench::inversion_result>(
        [&] { return plc::bench::run_inversion(hosts, seconds, cpu, priority); },
        static_cast<unsigned>(seconds) + 120, &error);
    if (r) return *r;
    plc::bench::inversion_result failed{};
    set_text(failed.error, sizeof failed.error, "the measuring process " + error);
    return failed;
}

// Prints both rows first and judges afterwards. A verdict needs both runs to have succeeded and
// both to have had real-time scheduling.
void emit_inversion(std::FILE *out, const plc::bench::inversion_result &hog_only,
                    const plc::bench::inversion_result &with_hosts) {
    std::fprintf(out, "| threads beside the cycle | cycles | wake-up latency p50 | p99 | max | "
                      "expiries lost (module's count) | hog bursts | samples taken | control "
                      "rounds |\n|---|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    auto row = [&](const char *what, const plc::bench::inversion_result &r) {
        if (!r.ok) {
            std::fprintf(out, "| %s | failed: %s |\n", what, r.error);
            return;
        }
        std::fprintf(out, "| %s | %llu | %.1f us | %.1f us | %.1f us | %llu (%llu) | %llu | %llu | "
                          "%llu |\n",
                     what, static_cast<unsigned long long>(r.cycles), r.p50_us, r.p99_us, r.max_us,
                     static_cast<unsigned long long>(r.lost),
                     static_cast<unsigned long long>(r.module_missed),
                     static_cast<unsigned long long>(r.hog_bursts),
                     static_cast<unsigned long long>(r.samples_taken),
                     static_cast<unsigned long long>(r.control_rounds));
    };
    row("hog only", hog_only);
    row("hog, collector and control thread", with_hosts);
    if (!hog_only.ok || !with_hosts.ok) return;
    if (!hog_only.realtime || !with_hosts.realtime) {
        std::fprintf(out, "\nWithout SCHED_FIFO (refused here, or `--priority 0`) every thread ran "
                          "under normal scheduling: there is no priority to invert and no "
                          "verdict.\n\n");
        return;
    }
    double r = hog_only.max_us > 0 ? with_hosts.max_us / hog_only.max_us : 0;
    // Both conditions must hold. A largest latency of 24 us against 15 us alone is 1.6x and within
    // the goal, yet one lost expiry still makes it a miss. A hog-only maximum of 0 leaves nothing
    // to compare with and also counts as missed.
    bool met = hog_only.max_us > 0 && r <= 2.0 && with_hosts.lost == 0;
    std::fprintf(out, "\nLargest latency with the host threads against the hog alone: %.2fx; "
                      "expiries lost with the host threads: %llu. Goal (within 2x, none lost): "
                      "%s.\n\n",
                 r, static_cast<unsigned long long>(with_hosts.lost), met ? "met" : "MISSED");
}

int parse_int(const char *s) { return std::atoi(s); }

}  // namespace

// Reads the options in pairs, settles the output, power management and policy, runs the cases one
// after another and writes the report at the end.
int main(int argc, char **argv) {
    options opt;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char *v = argv[i + 1];
        if (k == "--report") opt.report = v;
        else if (k == "--cyclictest") opt.cyclictest = v;
        else if (k == "--priority") opt.priority = parse_int(v);
        else if (k == "--rounds-1ms") opt.rounds_1ms = parse_int(v);
        else if (k == "--cycles-1ms") opt.cycles_1ms = parse_int(v);
        else if (k == "--rounds-20ms") opt.rounds_20ms = parse_int(v);
        else if (k == "--cycles-20ms") opt.cycles_20ms = parse_int(v);
        else if (k == "--other-rounds-1ms") opt.other_rounds_1ms = parse_int(v);
        else if (k == "--drift-cycles") opt.drift_cycles = parse_int(v);
        else if (k == "--inversion-seconds") opt.inversion_seconds = parse_int(v);
        else if (k == "--inversion-cpu") opt.inversion_cpu = parse_int(v);
        else {
            std::fprintf(stderr, "plc_timeliness: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    // Opened before anything is measured, so a path that can't be written ends the program at once
    // and not after minutes of runs.
    std::FILE *out = opt.report.empty() ? stdout : std::fopen(opt.report.c_str(), "w");
    if (out == nullptr) {
        std::perror(opt.report.c_str());
        return 1;
    }

    // Same power-management setting for both sides, for the whole run.
    int dma_fd = open("/dev/cpu_dma_latency", O_RDWR);
    // The kernel honours the request only while the descriptor is open, so it is held until the
    // end of main. If the device can't be opened or written, the runs go ahead and the report says
    // so.
    bool dma_held = false;
    if (dma_fd >= 0) {
        int32_t zero = 0;
        dma_held = write(dma_fd, &zero, sizeof zero) == static_cast<ssize_t>(sizeof zero);
    }

    // Can this process use SCHED_FIFO? Decide the policy for both sides.
    int priority = opt.priority;
    if (priority > 0) {
        sched_param param{};
        param.sched_priority = priority;
        pthread_t self = pthread_self();
        int old_policy = 0;
        sched_param old{};
        pthread_getschedparam(self, &old_policy, &old);
        // Tries the policy on this thread as a probe. A refusal sets priority to 0 for both sides,
        // so a real-time cyclictest is never compared with a module under normal scheduling.
        if (pthread_setschedparam(self, SCHED_FIFO, &param) != 0) {
            std::fprintf(stderr, "timeliness: SCHED_FIFO refused here, measuring SCHED_OTHER\n");
            priority = 0;
        } else {
            // Gives the old policy back after the probe. The forked processes would otherwise
            // inherit SCHED_FIFO, and the runs meant for normal scheduling would not start from
            // it.
            pthread_setschedparam(self, old_policy, &old);
        }
    }

    // Every case runs in a process of its own, forked from this one before it
    // has touched the module, so none starts from what another left.
    monitoring_cost cost{};
    {
        std::string error;
        auto m = plc::bench::run_isolated_value<monitoring_cost>(measure_monitoring,
                                                                 kCaseLimitSeconds, &error);
        // If this case fails, cost keeps its zeros and the report shows 0.0 ns; the reason goes to
        // standard error.
        if (m) cost = *m;
        else std::fprintf(stderr, "timeliness: monitoring cost: the measuring process %s\n",
                          error.c_str());
    }

    comparison fast = isolated_compare(opt, "1 ms", 1000000, opt.rounds_1ms, opt.cycles_1ms, priority);
    comparison slow = isolated_compare(opt, "20 ms", 20000000, opt.rounds_20ms, opt.cycles_20ms, priority);
    comparison other;
    // The reference run makes sense only beside real-time runs. At priority 0 the main comparisons
    // already use normal scheduling.
    bool with_other = priority > 0 && opt.other_rounds_1ms > 0;
    if (with_other)
        other = isolated_compare(opt, "1 ms", 1000000, opt.other_rounds_1ms, opt.cycles_1ms, 0);
    std::fprintf(stderr, "timeliness: drift, one run of %d cycles at 1 ms\n", opt.drift_cycles);
    // Its ok flag starts out false, so when the process returns nothing, the drift row and the
    // statistics paragraph are simply omitted.
    drift_result drift;
    {
        std::string error;
        auto d = plc::bench::run_isolated_value<drift_result>(
            [&] { return drift_run(opt.drift_cycles, priority); }, kCaseLimitSeconds, &error);
        if (d) drift = *d;
        else std::fprintf(stderr, "timeliness: drift: the measuring process %s\n", error.c_str());
    }
    bool with_inversion = opt.inversion_seconds > 0;
    int inversion_cpu = opt.inversion_cpu >= 0 ? opt.inversion_cpu : plc::bench::default_inversion_cpu();
    plc::bench::inversion_result hog_only{}, with_hosts{};
    if (with_inversion) {
        // The two scenarios share processor, length and priority and differ only in the host
        // threads, which is what lets emit_inversion put a difference down to them.
        hog_only = isolated_inversion(false, opt.inversion_seconds, inversion_cpu, priority);
        with_hosts = isolated_inversion(true, opt.inversion_seconds, inversion_cpu, priority);
    }

    std::string policy = priority > 0 ? "SCHED_FIFO priority " + std::to_string(priority) +
                                            ", memory locked (`PLC_SetRealtime`; cyclictest "
                                            "`-p " + std::to_string(priority) + " -m`)"
                                      : "SCHED_OTHER (SCHED_FIFO was refused)";
    // The first output to the report comes after all forks. Text buffered earlier would be copied
    // into each child and could be written twice.
    std::fprintf(out, "## Cycle timeliness\n\n");
    std::fprintf(out,
                 "Wake-up latency in microseconds: the moment the cycle thread (cyclictest's "
                 "measuring thread) returns from its wait minus the moment it should have "
                 "started (the due time of the oldest timer expiry it consumed; cyclictest's "
                 "programmed wake-up), on CLOCK_MONOTONIC. The module and cyclictest run "
                 "alternately, in short runs of the same length, round after round, so both "
                 "sample the same load on this shared machine; percentiles (nearest rank) are "
                 "over all cycles of each side pooled. Policy: %s; /dev/cpu_dma_latency %s for "
                 "both.\n\n",
                 policy.c_str(), dma_held ? "held at 0" : "not available");
    emit_header(out);
    emit(out, fast, true);
    emit(out, slow, true);
    if (with_other) {
        std::fprintf(out, "\nFor reference, both sides under SCHED_OTHER (no priority, no memory "
                          "lock):\n\n");
        emit_header(out);
        emit(out, other, false);
    }

    std::fprintf(out, "\nDrift: cycles run against the expiries that fell due from the first to "
                      "the last cycle counted (elapsed time / period + 1).\n\n");
    std::fprintf(out, "| run | cycles run | expiries in the elapsed time | behind | overruns "
                      "(module's count) | target |\n|---|--:|--:|--:|--:|---|\n");
    if (drift.ok) {
        // The target asks for exact equality: 9,998 cycles against 10,000 due expiries is 2 behind
        // and a miss, however small the share.
        std::fprintf(out, "| one run at 1 ms | %llu | %llu | %lld | %llu | %s |\n",
                     static_cast<unsigned long long>(drift.cycles),
                     static_cast<unsigned long long>(drift.expected),
                     static_cast<long long>(drift.expected - drift.cycles),
                     static_cast<unsigned long long>(drift.stats.overruns),
                     drift.expected == drift.cycles ? "met: no drift" : "MISSED");
    }
    // Here the due expiries are rebuilt from the sums over the rounds: 10,000 cycles run and 3
    // behind give 10,003. These rows carry no verdict, so their target cell is blank.
    for (const comparison *c : {&fast, &slow}) {
        uint64_t run = c->module_cycles;
        std::fprintf(out, "| the %d runs at %s above | %llu | %llu | %llu | %llu | |\n", c->rounds,
                     c->tick, static_cast<unsigned long long>(run),
                     static_cast<unsigned long long>(run + c->behind),
                     static_cast<unsigned long long>(c->behind),
                     static_cast<unsigned long long>(c->overruns));
    }
    // Puts the module's figures next to those computed from the wake-up record of the same run.
    // They need not agree exactly, because the module also counts the cycles that ran between the
    // last evaluated wake-up and the stop.
    if (drift.ok) {
        std::fprintf(out, "\nThe module's own statistics of the drift run (`GetCycleStatistics`): "
                          "%llu cycles, wake-up latency mean %.1f us, max %.1f us (this "
                          "benchmark's own count from the wake-up record: mean %.1f us, max %.1f "
                          "us); execution mean %.1f us, max %.1f us; period mean %.3f ms.\n",
                     static_cast<unsigned long long>(drift.stats.cycles),
                     static_cast<double>(drift.stats.wakeup_latency.mean_ns) / 1000.0,
                     static_cast<double>(drift.stats.wakeup_latency.max_ns) / 1000.0,
                     drift.latency.mean_us, drift.latency.max_us,
                     static_cast<double>(drift.stats.execution.mean_ns) / 1000.0,
                     static_cast<double>(drift.stats.execution.max_ns) / 1000.0,
                     static_cast<double>(drift.stats.period.mean_ns) / 1e6);
    }
    std::fprintf(out,
                 "\nCost of the monitoring on the cycle thread (median of 7 batches of 10^6): "
                 "one CLOCK_MONOTONIC reading %.1f ns (the end-of-cycle reading; the wake-up "
                 "reading is taken by the timer wait in any case); both monitoring hooks "
                 "together, that reading included, %.1f ns per cycle.\n\n",
                 cost.clock_ns, cost.hooks_ns);
    if (with_inversion) {
        std::fprintf(out, "## The cycle beside a real-time hog and host threads\n\n");
        std::fprintf(out,
                     "The cycle thread at %s on a 1 ms base tick; a hog thread at %s spinning "
                     "20 ms and sleeping 20 ms; in the second run also a collector "
                     "(`GetDebugData`, `FreeDebugData`) and a control thread (`suspendDebug(0)`, "
                     "`ResetDebugVariables`, 46 registrations, `resumeDebug`, one `LogMessage`), "
                     "both under normal scheduling. Every thread is pinned to CPU %d; each run "
                     "lasts %d s and runs in a fresh process, one after the other. The hog "
                     "alone can't delay the cycle beyond what the system itself adds; anything "
                     "more with the host threads is time the cycle waited for them.\n\n",
                     priority > 0 ? ("SCHED_FIFO " + std::to_string(priority)).c_str()
                                  : "normal scheduling",
                     priority > 0 ? "SCHED_FIFO 50" : "normal scheduling", inversion_cpu,
                     opt.inversion_seconds);
        emit_inversion(out, hog_only, with_hosts);
    }
    // Closing flushes the report file; standard output is left for the normal exit to flush.
    if (out != stdout) std::fclose(out);
    if (dma_fd >= 0) close(dma_fd);
    return 0;
}
