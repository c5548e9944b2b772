// metrics.cpp - the Prometheus text of /metrics.
#include "metrics.h"

#include <cinttypes>
#include <cstdio>

namespace plc_host::web {

namespace {

// Builds the whole metrics text in one string: each family's HELP and TYPE lines first, then its
// samples, one per line. render_metrics walks the snapshot in metrics_input and appends through
// one local writer, with histogram and label as helpers for bucket series and label values. An
// optional part that is absent leaves its families out instead of reporting zeros. Durations
// arrive in nanoseconds, histogram bounds in microseconds, and both leave as seconds. Nothing is
// kept between calls, and the text is moved out at the end.
class writer {
public:
    // Must come once per name, before that name's samples. The help text is written unescaped, so
    // it must hold no newline or backslash.
    void family(const char *name, const char *type, const char *help) {
        text_ += "# HELP " + std::string(name) + " " + help + "\n";
        text_ += "# TYPE " + std::string(name) + " " + type + "\n";
    }
    void value(const std::string &series, double v) {
        char buf[64];
        // 17 significant digits let a reader recover the exact double, at the price of output such
        // as 0.10000000000000001 for 0.1.
        std::snprintf(buf, sizeof buf, "%.17g", v);
        text_ += series + " " + buf + "\n";
    }
    // Counts stay integers all the way: through a double, values above 2^53 would lose their last
    // digits.
    void count(const std::string &series, uint64_t v) { text_ += series + " " + std::to_string(v) + "\n"; }
    // Leaves the writer without its text, so it is the last call made on it.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// A label value as the format writes it: backslash, quote and newline escaped.
std::string label(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

void histogram(writer &w, const std::string &name, const char *help, const plc_duration_statistics &d) {
    static const uint32_t kBoundsUs[] = PLC_CYCLE_HISTOGRAM_BOUNDS_US;
    // There is one bin more than there are bounds, for what lies beyond the last bound. The loop
    // and the final bin index below both rely on this.
    static_assert(std::size(kBoundsUs) + 1 == PLC_CYCLE_HISTOGRAM_BINS);
    w.family(name.c_str(), "histogram", help);
    // The module's bins are separate, but the format's buckets each include all the smaller ones:
    // bins 3, 2 and 1 come out as 3, 5 and 6.
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i < std::size(kBoundsUs); ++i) {
        cumulative += d.histogram[i];
        char le[32];
        // Dividing by a double keeps the fraction: 250 us becomes 0.00025. %g keeps six
        // significant digits, so bounds that differ only beyond those would get the same label.
        std::snprintf(le, sizeof le, "%g", kBoundsUs[i] / 1e6);
        w.count(name + "_bucket{le=\"" + le + "\"}", cumulative);
    }
    // The last bin has no finite bound, so it is added after the loop and shows up only under
    // +Inf.
    cumulative += d.histogram[PLC_CYCLE_HISTOGRAM_BINS - 1];
    w.count(name + "_bucket{le=\"+Inf\"}", cumulative);
    // The module keeps the mean, not the sum: the sum is mean x count, off
    // by less than one nanosecond per measurement.
    w.value(name + "_sum", static_cast<double>(d.mean_ns) * static_cast<double>(d.count) / 1e9);
    // Taken from the bins rather than d.count, so that it equals the +Inf bucket, as the format
    // demands.
    w.count(name + "_count", cumulative);
}

}  // namespace

std::string render_metrics(const metrics_input &in) {
    writer w;
    if (in.statistics) {
        const plc_cycle_statistics &s = *in.statistics;
        histogram(w, "plc_cycle_wakeup_latency_seconds",
                  "Wake-up of the cycle thread minus the due time of the timer expiry it consumed.",
                  s.wakeup_latency);
        histogram(w, "plc_cycle_execution_seconds", "Time taken by one cycle: the program and its publication.",
                  s.execution);
        histogram(w, "plc_cycle_period_seconds", "Start of a cycle to the start of the next.", s.period);
        const struct {
            const char *name;
            const plc_duration_statistics *d;
        } durations[] = {{"wakeup_latency", &s.wakeup_latency}, {"execution", &s.execution}, {"period", &s.period}};
        // Each pairing is a family of its own, such as plc_cycle_wakeup_latency_min_seconds.
        for (const char *which : {"min", "max"}) {
            for (const auto &d : durations) {
                std::string name = std::string("plc_cycle_") + d.name + "_" + which + "_seconds";
                // The std::string makes this a comparison of text; two plain literals would be
                // compared by address.
                std::string help = std::string(which == std::string("min") ? "Smallest" : "Largest") +
                                   " value measured since the statistics were reset (0 before any).";
                w.family(name.c_str(), "gauge", help.c_str());
                w.value(name, static_cast<double>(which == std::string("min") ? d.d->min_ns : d.d->max_ns) / 1e9);
            }
        }
        // A statistics reset makes these three counters fall; Prometheus takes a falling counter
        // as restarted.
        w.family("plc_cycles_total", "counter", "Cycles run by the cycle thread since the statistics were reset.");
        w.count("plc_cycles_total", s.cycles);
        w.family("plc_cycle_overruns_total", "counter", "Wake-ups that found more than one timer expiry elapsed.");
        w.count("plc_cycle_overruns_total", s.overruns);
        w.family("plc_cycle_lost_expiries_total", "counter", "Timer expiries lost in overruns.");
        w.count("plc_cycle_lost_expiries_total", s.missed_expiries);
    }
    // Outside the block above, so a module without cycle statistics still reports its session's
    // cycles.
    w.family("plc_session_cycles_total", "counter", "Cycles run since plc-host started the PLC.");
    w.count("plc_session_cycles_total", in.cycles_seen);
    w.family("plc_trace_samples_received_total", "counter", "Trace samples the collector received.");
    w.count("plc_trace_samples_received_total", in.samples);
    w.family("plc_trace_samples_dropped_total", "counter", "Cycles whose trace sample the collector never saw.");
    w.count("plc_trace_samples_dropped_total", in.dropped);
    w.family("plc_log_messages_total", "counter", "Messages logged per level since the module was loaded.");
    // The bound must match the size of metrics_input::logs. Levels with no messages are written
    // too, as 0.
    for (unsigned level = 0; level < 4; ++level)
        w.count("plc_log_messages_total{level=\"" + std::to_string(level) + "\"}", in.logs[level]);
    w.family("plc_web_writes_total", "counter", "Writes (set, force, release, reset) carried out for the web page.");
    w.count("plc_web_writes_total", in.writes);
    w.family("plc_web_refused_writes_total", "counter",
             "Writes refused: read-only, foreign origin, missing or wrong token, or invalid.");
    w.count("plc_web_refused_writes_total", in.refused_writes);
    w.family("plc_web_refused_connections_total", "counter",
             "Connections to the web page ended at once: their peer address held all its places.");
    w.count("plc_web_refused_connections_total", in.refused_connections);
    w.family("plc_program_info", "gauge", "The program running now: its name and identifier (always 1).");
    // The information is in the labels, so swapping the program starts a new series rather than
    // changing a value.
    w.count("plc_program_info{program=\"" + label(in.program) + "\",id=\"" + label(in.program_id) + "\"}", 1);
    w.family("plc_program_changes_total", "counter", "Programs swapped in while the PLC ran, since the start.");
    w.count("plc_program_changes_total", in.program_changes);
    if (in.modbus) {
        const modbus_status &m = *in.modbus;
        w.family("plc_modbus_clients", "gauge", "Modbus TCP clients connected now.");
        w.count("plc_modbus_clients", m.clients);
        w.family("plc_modbus_connections_total", "counter", "Modbus TCP connections accepted.");
        w.count("plc_modbus_connections_total", m.connections);
        w.family("plc_modbus_requests_total", "counter", "Modbus requests received, by function code.");
        // The map is walked once per family because a family's samples must stay together under
        // its header; writing requests and exceptions in one pass would interleave them.
        for (const auto &[fc, f] : m.functions)
            w.count("plc_modbus_requests_total{function=\"" + std::to_string(fc) + "\"}", f.requests);
        w.family("plc_modbus_exceptions_total", "counter",
                 "Modbus requests answered with an exception, by function code.");
        for (const auto &[fc, f] : m.functions)
            w.count("plc_modbus_exceptions_total{function=\"" + std::to_string(fc) + "\"}", f.exceptions);
    }
    if (!in.io_devices.empty()) {
        w.family("plc_io_device_exchanges_total", "counter", "Good exchanges with an I/O device.");
        // The name is the only label, so it alone tells one device's series from another's.
        for (const io_device_status &d : in.io_devices)
            w.count("plc_io_device_exchanges_total{device=\"" + label(d.name) + "\"}", d.exchanges);
        w.family("plc_io_device_errors_total", "counter", "Failed exchanges with an I/O device.");
        for (const io_device_status &d : in.io_devices)
            w.count("plc_io_device_errors_total{device=\"" + label(d.name) + "\"}", d.errors);
        w.family("plc_io_device_up", "gauge", "1 while the I/O device is connected.");
        // Tests for a prefix: a state that begins with "connected" gives 1 whatever follows, while
        // "disconnected" gives 0.
        for (const io_device_status &d : in.io_devices)
            w.count("plc_io_device_up{device=\"" + label(d.name) + "\"}", d.state.rfind("connected", 0) == 0 ? 1 : 0);
    }
    if (in.watchdog) {
        w.family("plc_watchdog_fault", "gauge", "1 while the task watchdog holds the PLC in its safe state.");
        w.count("plc_watchdog_fault", in.watchdog->fault ? 1 : 0);
        w.family("plc_watchdog_faults_total", "counter", "Faults of the task watchdog since the start.");
        w.count("plc_watchdog_faults_total", in.watchdog->faults);
        w.family("plc_watchdog_limit_seconds", "gauge", "The task watchdog's limit.");
        // Written as a double because limits are often below a second: 50000000 ns becomes 0.05.
        w.value("plc_watchdog_limit_seconds", static_cast<double>(in.watchdog->limit_ns) / 1e9);
    }
    return w.take();
}

}  // namespace plc_host::web
