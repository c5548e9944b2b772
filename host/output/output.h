// output.h - what plc-host prints while a PLC runs: as lines for people, or
// with --json as one JSON object per line for scripts (each with an "event"
// field). Errors always go to standard error as text as well.
//
// The reporter publishes what a run reports as events (events.h); the text
// and the JSON renderer are two subscribers of the same events, each
// printing them in its own form. A reporter made on a session's stream
// shares it with every other view of the run (JUnit, the page, ...).
// Threads: the reporter's renderer is a direct subscriber: it prints on the
// thread that published, one event at a time.
#pragma once

#include <cstdio>
#include <limits>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plc_module.h"
#include "events.h"
#include "session.h"
#include "variables.h"

namespace plc_host {

// A variable as every JSON event names it: {"name", "index", "address"}
// (address null when it is not located).
json_object variable_json(const variable &v);
// Its value as JSON: a number, sign-extended for signed types.
json_object value_json(const variable &v, const raw_value &value);
// "QX0_1 (%QX0.1) = 1, ENABLE_LATCH = 0", or "none".
std::string forces_text(const variable_map &map, const std::map<uint32_t, raw_value> &forces);
json_object forces_json(const variable_map &map, const std::map<uint32_t, raw_value> &forces);

// The two forms of the timeline: each takes every event but the cycles.
class renderer {
public:
    virtual ~renderer() = default;
    virtual void render(const events::body &e) = 0;
    virtual void set_real_digits(int) {}
};
// REAL and LREAL values in the text at `real_digits` significant digits (0:
// every digit that reads back to the value); JSON keeps them whole.
std::unique_ptr<renderer> make_text_renderer(std::FILE *out, int real_digits = 0);
std::unique_ptr<renderer> make_json_renderer(std::FILE *out);

class reporter {
public:
    // A reporter of its own stream, with the renderer of that form.
    explicit reporter(bool json, std::FILE *out = stdout);
    // A reporter into `stream`, which its renderer subscribes to for the
    // kinds of `mask` (a view that shows some kinds its own way leaves them out).
    reporter(event_stream &stream, bool json, std::FILE *out = stdout, int real_digits = 0,
             uint32_t mask = events::reports);
    reporter(const reporter &) = delete;
    reporter &operator=(const reporter &) = delete;
    bool json() const { return json_; }
    event_stream &stream() { return *stream_; }
    // REAL and LREAL values in the text at this many significant digits
    // (0: every digit that reads back to the value). JSON keeps them whole.
    void set_real_digits(int digits);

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
    // A verdict (or, with r.reached false, a line the run ended before).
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
    // The task watchdog saw a fault; the renderers leave it to the error
    // that ends the run (or to the page's watchdog line).
    void watchdog(bool fault, const std::string &reason);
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
    void subscribe(int real_digits, uint32_t mask);

    bool json_;
    std::FILE *out_;
    std::unique_ptr<event_stream> own_;  // the reporter's own stream, when it was given none
    event_stream *stream_;
    std::unique_ptr<renderer> renderer_;
    events::subscription subscription_;
};

}  // namespace plc_host
