// output.h - what plc-host prints while a PLC runs: as lines for people, or
// with --json as one JSON object per line for scripts (each with an "event"
// field). Errors always go to standard error as text as well.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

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
    double seconds = 0;
    std::optional<plc_cycle_statistics> statistics;
    std::size_t expectations = 0;
    std::size_t failed = 0;
    std::size_t not_reached = 0;  // lines the run ended before
    bool interrupted = false;
    bool scenario = true;         // false: nothing was played, no result line
};

class reporter {
public:
    explicit reporter(bool json, std::FILE *out = stdout) : json_(json), out_(out) {}
    bool json() const { return json_; }

    void begin(const std::string &what, const std::string &module_path, uint64_t ticktime_ns);
    void initial(const where_when &at, const variable &v, const raw_value &value);
    void change(const where_when &at, const variable &v, const raw_value &from, const raw_value &to);
    // A scenario line carried out; `detail` is its text form.
    void step(const where_when &at, int line, const json_object &fields, const std::string &detail);
    void expectation(const where_when &at, const expectation_report &r);
    void log(double time, const log_entry &e);
    // A line of the Modbus server's log (without its "modbus: " prefix).
    void modbus(const where_when &at, const std::string &message);
    // A line of the web page's log (without its "web: " prefix).
    void web(const where_when &at, const std::string &message);
    void note(const std::string &message);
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
};

}  // namespace plc_host
