// output.h - what plc-host prints while a PLC runs: as lines for people, or
// with --json as one JSON object per line for scripts (each with an "event"
// field). Errors always go to standard error as text as well.
#pragma once

#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace plc_host {
// JSON objects plc-host prints keep their keys in the order they were set.
using json_object = nlohmann::ordered_json;
}  // namespace plc_host

#include "plc_module.h"
#include "session.h"
#include "variables.h"

namespace plc_host {

struct where_when {
    double time = 0;     // seconds since the start
    uint32_t tick = 0;
    uint64_t cycle = 0;
    static where_when of(const sample &s) { return {s.time, s.tick, s.cycle}; }
};

struct expectation_report {
    int line = 0;
    std::string text;   // the scenario line
    bool held = false;
    const variable *var = nullptr;
    raw_value expected;
    std::optional<raw_value> seen;  // none: no sample was ever seen for it
    std::string why;    // for a failure: what was expected, as a sentence
};

struct summary_report {
    session::counters counters;
    std::map<uint32_t, raw_value> forces;  // the forces in place at the end
    const variable_map *map = nullptr;     // names them
    double seconds = 0;
    std::optional<plc_cycle_statistics> statistics;
    std::size_t expectations = 0;
    std::size_t failed = 0;
    std::size_t not_reached = 0;  // lines the run ended before
    bool interrupted = false;     // Ctrl-C
    bool terminated = false;      // SIGTERM: a normal stop
    bool run_failed = false;      // the run could not go on (an action or the debugger failed)
    bool scenario = true;         // false: nothing was played, no result line in the text
    // "passed", "failed", "interrupted" or "stopped".
    const char *result() const;
};

// A variable as every JSON event names it: {"name", "index", "address"}
// (address null when it is not located).
json_object variable_json(const variable &v);
// Its value as JSON: a number, sign-extended for signed types.
json_object value_json(const variable &v, const raw_value &value);
// "QX0_1 (%QX0.1) = 1, ENABLE_LATCH = 0", or "none".
std::string forces_text(const variable_map &map, const std::map<uint32_t, raw_value> &forces);
json_object forces_json(const variable_map &map, const std::map<uint32_t, raw_value> &forces);

class reporter {
public:
    explicit reporter(bool json, std::FILE *out = stdout) : json_(json), out_(out) {}
    bool json() const { return json_; }
    // REAL and LREAL values in the text at this many significant digits
    // (0: every digit that reads back to the value). JSON keeps them whole.
    void set_real_digits(int digits) { real_digits_ = digits; }

    void begin(const std::string &what, const std::string &module_path, uint64_t ticktime_ns,
               const json_object &extra = json_object::object());
    // The forces in place as the cycles begin (only when there are some).
    void start_forces(const variable_map &map, const std::map<uint32_t, raw_value> &forces);
    // A force set or released, wherever it came from.
    void force(const force_event &e);
    void initial(const where_when &at, const variable &v, const raw_value &value);
    void change(const where_when &at, const variable &v, const raw_value &from, const raw_value &to);
    // A scenario line carried out; `detail` is its text form.
    void step(const where_when &at, int line, const json_object &fields, const std::string &detail);
    void expectation(const where_when &at, const expectation_report &r);
    // A log message at its own stamp: `at` from the message's wall clock and tick.
    void log(const where_when &at, const log_entry &e);
    // A line of the Modbus server's log (without its "modbus: " prefix).
    void modbus(const where_when &at, const std::string &message);
    // A line of the I/O master (without its "io: " prefix), and the state of
    // its devices at the end of a run (one line each; `devices` for JSON).
    void io(const where_when &at, const std::string &message);
    void io_status(const std::vector<std::string> &lines, const json_object &devices);
    // A line of the web page's log (without its "web: " prefix).
    void web(const where_when &at, const std::string &message);
    // A line of the OPC UA server's log (without its "opcua: " prefix).
    void opcua(const where_when &at, const std::string &message);
    void note(const std::string &message);
    // What the start did to the retain file: nothing printed when nothing
    // was done; otherwise what was carried over, reset and dropped.
    void retained(const retained::start_report &r);
    // A warning that the run goes on after (text: on standard error as well).
    void warning(const std::string &message);
    void error(const std::string &message);
    void summary(const summary_report &s);

    // The text of a log entry's message, with control bytes escaped.
    static std::string printable(const std::string &text);
    static json_object statistics_json(const plc_cycle_statistics &s);
    static std::string statistics_text(const plc_cycle_statistics &s);

private:
    void emit(const json_object &j);
    void prefix(const where_when &at);

    bool json_;
    std::FILE *out_;
    // The time printed last: a line learnt late (a log message stamped by
    // the module's clock, a Modbus or I/O line from its own thread) is
    // printed at no earlier time than the line above it, so the text
    // timeline reads forwards. JSON keeps each event's own time.
    double printed_time_ = -std::numeric_limits<double>::infinity();
    int real_digits_ = 0;
    std::string text_of(const variable &v, const raw_value &value) const;
};

}  // namespace plc_host
