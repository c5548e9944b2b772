// output.cpp - text and JSON forms of plc-host's events.
#include "output.h"

#include <algorithm>
#include <ctime>
#include <variant>

namespace plc_host {

namespace {


// Formats a UTC time with milliseconds. The nanoseconds are cut, not rounded, so 999,999,999 gives
// .999 and never carries into the next second; 0 s and 1,500,000 ns give 1970-01-01T00:00:00.001Z.
std::string wall_text(uint32_t sec, uint32_t nsec) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nsec / 1000000);
    return buf;
}

// From 10 ms up, milliseconds with one decimal; below that, whole microseconds. Adding 500 before
// the division rounds to the nearest: 1499 ns give 1us and 1500 ns give 2us. 9,999,999 ns still
// print as 10000us, 10,000,000 ns as 10.0ms.
std::string us(int64_t ns) {
    char buf[32];
    if (ns >= 10000000) std::snprintf(buf, sizeof buf, "%.1fms", static_cast<double>(ns) / 1e6);
    else std::snprintf(buf, sizeof buf, "%lldus", static_cast<long long>((ns + 500) / 1000));
    return buf;
}

}  // namespace

json_object variable_json(const variable &v) {
    json_object j;
    j["name"] = v.name;
    j["index"] = v.index;
    // The key is there for each variable, with null for one that is not located, so a script need
    // not test for it.
    j["address"] = v.located() ? json_object(v.address) : json_object(nullptr);
    return j;
}

json_object value_json(const variable &v, const raw_value &value) { return plc_host::value_json(v.vtype, value); }

// Written as "A = 1, B = 2" in order of index, since std::map iterates by key. The keys index
// map.all() without a check, so `forces` must belong to this very map.
std::string forces_text(const variable_map &map, const std::map<uint32_t, raw_value> &forces) {
    if (forces.empty()) return "none";
    std::string out;
    for (const auto &[index, value] : forces) {
        const variable &v = map.all()[index];
        out += (out.empty() ? "" : ", ") + v.label() + " = " + format_value(v, value);
    }
    return out;
}

json_object forces_json(const variable_map &map, const std::map<uint32_t, raw_value> &forces) {
    // Starting from an explicit array makes an empty set of forces come out as [] and not as null.
    json_object list = json_object::array();
    for (const auto &[index, value] : forces) {
        const variable &v = map.all()[index];
        list.push_back({{"variable", variable_json(v)}, {"value", value_json(v, value)}});
    }
    return list;
}

// The first match wins: an interrupt outranks a failure, and a failure outranks a stop. A run
// ended by SIGTERM with two lines not reached is "failed"; with nothing failed or left over it is
// "stopped". The `scenario` flag plays no part here.
const char *summary_report::result() const {
    if (interrupted) return "interrupted";
    // A stop by SIGTERM is normal, but expectations it left unchecked fail.
    if (run_failed || failed > 0 || not_reached > 0) return "failed";
    if (terminated) return "stopped";
    return "passed";
}

namespace {

// Prints the events for people. The time printed last: a line learnt late
// (a log message stamped by the module's clock, a Modbus or I/O line from
// its own thread) is printed at no earlier time than the line above it, so
// the text timeline reads forwards.
class text_renderer final : public renderer {
public:
    // The stream is borrowed and never closed here. `real_digits` of 0 leaves reals to the default
    // format.
    text_renderer(std::FILE *out, int real_digits) : out_(out), real_digits_(real_digits) {}
    void set_real_digits(int digits) override { real_digits_ = digits; }
    void render(const events::body &e) override {
        // The type of the event picks the overload of `on`. A new kind of event needs its own
        // overload in both renderers, even an empty one, or the visit does not compile.
        std::visit([this](const auto &x) { on(x); }, e);
    }

private:
    // The text timeline numbers cycles as JSON's "cycle" does: cycle 1 is
    // the first one after the start.
    void prefix(const where_when &at) {
        // After a line at 2.000 s, a log message stamped 1.950 s is printed at 2.000 s as well.
        // Only the time is held back like this; the cycle number stays the event's own.
        printed_time_ = std::max(printed_time_, at.time);
        std::fprintf(out_, "%9.3fs  cycle %6llu  ", printed_time_, static_cast<unsigned long long>(at.cycle));
    }
    // Used for values and changes. The lines about forces call format_value directly, so the
    // digits setting does not reach them.
    std::string text_of(const variable &v, const raw_value &value) const {
        return real_digits_ > 0 ? format_value_digits(v.vtype, value, real_digits_) : format_value(v, value);
    }

    void on(const events::start &e) {
        char tick[32];
        // A whole number of milliseconds is printed without decimals: 10,000,000 ns give "10 ms",
        // 2,500,000 ns give "2.500 ms".
        if (e.tick_ns % 1000000 == 0)
            std::snprintf(tick, sizeof tick, "%llu ms", static_cast<unsigned long long>(e.tick_ns / 1000000));
        else std::snprintf(tick, sizeof tick, "%.3f ms", static_cast<double>(e.tick_ns) / 1e6);
        std::fprintf(out_, "plc-host: %s, module %s, base tick %s\n", e.what.c_str(), e.module_path.c_str(), tick);
        // Flushed after each event because stdio holds back output to a pipe or file; a reader
        // there would otherwise see nothing until the buffer fills.
        std::fflush(out_);
    }
    // Cycles leave no trace in the text, but the visit still needs the overload.
    void on(const events::cycle &) {}
    void on(const events::value &e) {
        prefix(e.at);
        std::fprintf(out_, "%s = %s\n", e.var->label().c_str(), text_of(*e.var, e.v).c_str());
        std::fflush(out_);
    }
    void on(const events::change &e) {
        prefix(e.at);
        std::fprintf(out_, "%s %s -> %s\n", e.var->label().c_str(), text_of(*e.var, e.from).c_str(),
                     text_of(*e.var, e.to).c_str());
        std::fflush(out_);
    }
    // Has no time prefix, since these forces are in place before the first cycle.
    void on(const events::start_forces &e) {
        std::fprintf(out_, "FORCED at the start: %s\n", forces_text(*e.map, e.forces).c_str());
        std::fflush(out_);
    }
    void on(const events::force &f) {
        const force_event &e = f.e;
        const variable &v = *e.var;
        // A force event carries its time, tick and cycle as separate fields, so they are put
        // together here for the prefix.
        prefix({e.time, e.tick, e.cycle});
        if (e.forced) std::fprintf(out_, "FORCED %s = %s\n", v.label().c_str(), format_value(v, e.value).c_str());
        else std::fprintf(out_, "released %s (was forced to %s)\n", v.label().c_str(), format_value(v, e.value).c_str());
        std::fflush(out_);
    }
    void on(const events::step &e) {
        prefix(e.at);
        std::fprintf(out_, "line %d: %s\n", e.line, e.detail.c_str());
        std::fflush(out_);
    }
    void on(const events::expectation &e) {
        const expectation_report &r = e.r;
        // An expectation the run never got to has no outcome to print; the summary counts such
        // lines in not_reached.
        if (!r.reached) return;
        prefix(e.at);
        if (r.held) std::fprintf(out_, "line %d: %s: held\n", r.line, r.text.c_str());
        else std::fprintf(out_, "line %d: FAILED: %s\n", r.line, r.why.c_str());
        std::fflush(out_);
    }
    void on(const events::log &l) {
        prefix(l.at);
        // Escaped so that a line break or other control byte in the message cannot break up the
        // timeline.
        std::fprintf(out_, "log %u #%u: %s\n", l.e.level, l.e.index, reporter::printable(l.e.text).c_str());
        std::fflush(out_);
    }
    void on(const events::line &l) {
        // Indexed by the number of events::source, so the order must match that enumeration, and a
        // new source needs an entry here or the lookup runs past the end.
        static const char *const kPrefix[] = {"modbus", "io", "web", "opcua"};
        prefix(l.at);
        std::fprintf(out_, "%s: %s\n", kPrefix[static_cast<int>(l.from)], reporter::printable(l.message).c_str());
        std::fflush(out_);
    }
    void on(const events::io_devices &e) {
        // The text form uses the ready-made lines; the structured `devices` of the same event are
        // for the JSON renderer.
        for (const std::string &l : e.lines) std::fprintf(out_, "io device %s\n", reporter::printable(l).c_str());
        std::fflush(out_);
    }
    void on(const events::watchdog &) {}
    void on(const events::message &m) {
        switch (m.level) {
            case events::severity::note:
                std::fprintf(out_, "%s\n", m.text.c_str());
                std::fflush(out_);
                break;
            case events::severity::warning:
            case events::severity::error:
                // What is still buffered goes out first, so that the message lands after the
                // earlier lines when both streams share a terminal. Warnings and errors are not
                // written to out_ at all.
                std::fflush(out_);
                std::fprintf(stderr, "plc-host: %s\n", m.text.c_str());
                break;
        }
    }
    void on(const events::retain &e) {
        const retained::start_report &r = e.r;
        // With no retained data to speak of, nothing is printed, not even the heading.
        if (r.what == retained::start_report::outcome::none) return;
        const bool migrated = r.what == retained::start_report::outcome::migrated;
        // Gives "M.X (INT)", or with `with_old` "M.X (INT, was DINT)". An empty old type means the
        // variable did not exist before and reads "M.X (INT, new)". Only the reset list asks for
        // the old type.
        auto names = [](const std::vector<retained::entry> &entries, bool with_old) {
            std::string t;
            for (const retained::entry &x : entries) {
                t += (t.empty() ? "" : ", ") + x.path + " (" + x.type;
                if (with_old) t += x.old_type.empty() ? ", new" : ", was " + x.old_type;
                t += ")";
            }
            return t.empty() ? std::string("none") : t;
        };
        std::fprintf(out_, "retained data: %s\n", r.message.c_str());
        // The three lists have a meaning only after a migration; for other outcomes the message
        // above says it all.
        if (migrated) {
            std::fprintf(out_, "  carried over: %s\n", names(r.changes.carried, false).c_str());
            std::fprintf(out_, "  reset: %s\n", names(r.changes.reset, true).c_str());
            std::fprintf(out_, "  dropped: %s\n", names(r.changes.dropped, false).c_str());
        }
        std::fflush(out_);
    }
    void on(const events::swap &e) {
        prefix(e.at);
        // Carried and reset variables appear here as counts only. New and dropped ones are also
        // named below, where an empty list prints no line.
        std::fprintf(out_, "online change: %s -> %s, %zu carried, %zu new, %zu dropped, %zu reset (type changed)\n",
                     e.report.from_id.c_str(), e.report.to_id.c_str(), e.report.carried.size(), e.report.added.size(),
                     e.report.dropped.size(), e.report.retyped.size());
        auto names = [](const std::vector<std::string> &list) {
            std::string text;
            for (const std::string &n : list) text += (text.empty() ? "" : ", ") + n;
            return text;
        };
        if (!e.report.added.empty()) std::fprintf(out_, "  new: %s\n", names(e.report.added).c_str());
        if (!e.report.dropped.empty()) std::fprintf(out_, "  dropped: %s\n", names(e.report.dropped).c_str());
        for (const std::string &w : e.report.warnings) std::fprintf(out_, "  warning: %s\n", w.c_str());
        std::fflush(out_);
    }
    void on(const events::summary &e) {
        const summary_report &s = e.s;
        const session_counters &c = s.counters;
        std::fprintf(out_, "summary: %llu cycles in %.3fs, %llu samples received, %llu dropped\n",
                     static_cast<unsigned long long>(c.cycles), s.seconds, static_cast<unsigned long long>(c.samples),
                     static_cast<unsigned long long>(c.dropped));
        // Ended without a line break, because the count of overwritten messages may still follow
        // on the same line.
        std::fprintf(out_, "log messages: level 0: %u, level 1: %u, level 2: %u, level 3: %u", c.logs[0], c.logs[1],
                     c.logs[2], c.logs[3]);
        if (c.lost_logs > 0)
            std::fprintf(out_, " (%llu overwritten unread)", static_cast<unsigned long long>(c.lost_logs));
        std::fprintf(out_, "\n");
        // The statistics text ends in its own line break, so none is added.
        if (s.statistics) std::fprintf(out_, "%s", reporter::statistics_text(*s.statistics).c_str());
        // The forces hold only indices, so without the map they cannot be named and the line is
        // left out.
        if (s.map != nullptr && !s.forces.empty())
            std::fprintf(out_, "FORCED at the end: %s\n", forces_text(*s.map, s.forces).c_str());
        // The order of these branches decides the result line. A SIGTERM counts as a plain stop
        // only if no scenario was played or nothing failed or was left unchecked; otherwise
        // control falls through to the scenario branch, which gives the numbers. A run without a
        // scenario that simply ends prints no result line.
        if (s.interrupted) {
            std::fprintf(out_, "result: interrupted\n");
        } else if (s.run_failed) {
            std::fprintf(out_, "result: failed: the run could not go on\n");
        } else if (s.terminated && (!s.scenario || (s.failed == 0 && s.not_reached == 0))) {
            std::fprintf(out_, "result: stopped (SIGTERM)\n");
        } else if (s.scenario) {
            // Lines not reached count as failed once at least one really failed: of 5 expectations
            // with 1 failed and 2 not reached, the last branch prints "3 of 5". With none failed,
            // the lines not reached get a sentence of their own.
            if (s.expectations == 0)
                std::fprintf(out_, "result: passed (the scenario holds no expectation)\n");
            else if (s.failed == 0 && s.not_reached == 0)
                std::fprintf(out_, "result: every expectation held (%zu of %zu)\n", s.expectations, s.expectations);
            else if (s.not_reached > 0 && s.failed == 0)
                std::fprintf(out_, "result: the run ended before %zu expectation(s)\n", s.not_reached);
            else
                std::fprintf(out_, "result: %zu of %zu expectation(s) failed\n", s.failed + s.not_reached,
                             s.expectations);
        }
        std::fflush(out_);
    }

    std::FILE *out_;
    // Below any real time, so the first line is printed with its own time whatever that is.
    double printed_time_ = -std::numeric_limits<double>::infinity();
    int real_digits_ = 0;
};

// Prints one JSON object per event; each keeps its own time. Warnings and
// errors go to standard error as text as well.
class json_renderer final : public renderer {
public:
    explicit json_renderer(std::FILE *out) : out_(out) {}
    void render(const events::body &e) override {
        std::visit([this](const auto &x) { on(x); }, e);
    }

private:
    void emit(const json_object &j) {
        // Compact output on one line: line breaks inside strings are escaped by the dump, which
        // keeps one object per line. Bytes that are not valid UTF-8, as a log message may hold,
        // are replaced; the default handler would throw instead.
        std::string line = j.dump(-1, ' ', false, json_object::error_handler_t::replace);
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
    }
    // The common head of an event. Keys keep the order in which they are set, so what the callers
    // add comes after these four.
    static json_object stamped(const char *event, const where_when &at) {
        return {{"event", event}, {"time", at.time}, {"tick", at.tick}, {"cycle", at.cycle}};
    }

    void on(const events::start &e) {
        json_object j = {{"event", "start"}, {"what", e.what}, {"module", e.module_path}, {"tick_ns", e.tick_ns}};
        // The extra fields follow the fixed ones; one with the same key would overwrite it.
        j.update(e.extra);
        emit(j);
    }
    void on(const events::cycle &) {}
    void on(const events::value &e) {
        json_object j = stamped("value", e.at);
        j["variable"] = variable_json(*e.var);
        j["value"] = value_json(*e.var, e.v);
        emit(j);
    }
    void on(const events::change &e) {
        json_object j = stamped("change", e.at);
        j["variable"] = variable_json(*e.var);
        j["from"] = value_json(*e.var, e.from);
        j["to"] = value_json(*e.var, e.to);
        emit(j);
    }
    void on(const events::start_forces &e) {
        // The time is a constant 0, because these forces apply from the start and the event
        // carries no time of its own.
        emit({{"event", "forces"}, {"time", 0}, {"forces", forces_json(*e.map, e.forces)}});
    }
    void on(const events::force &f) {
        const force_event &e = f.e;
        json_object j = stamped(e.forced ? "force" : "release", {e.time, e.tick, e.cycle});
        j["variable"] = variable_json(*e.var);
        j["value"] = value_json(*e.var, e.value);
        emit(j);
    }
    void on(const events::step &e) {
        json_object j = {{"event", "step"}, {"line", e.line}, {"time", e.at.time}, {"tick", e.at.tick},
                         {"cycle", e.at.cycle}};
        // The fields of the step are merged in last, so they must not reuse the keys above unless
        // they are meant to replace them.
        j.update(e.fields);
        emit(j);
    }
    void on(const events::expectation &e) {
        const expectation_report &r = e.r;
        if (!r.reached) return;
        json_object j = {{"event", "expect"}, {"line", r.line}, {"text", r.text}, {"held", r.held},
                         {"time", e.at.time}, {"tick", e.at.tick}, {"cycle", e.at.cycle}};
        // An expectation may come without a variable; the three keys are then missing altogether.
        // With a variable but no sample, "seen" is present and null, which keeps "never seen"
        // apart from any value.
        if (r.var != nullptr) {
            j["variable"] = variable_json(*r.var);
            j["expected"] = value_json(*r.var, r.expected);
            j["seen"] = r.seen ? value_json(*r.var, *r.seen) : json_object(nullptr);
        }
        if (!r.held) j["why"] = r.why;
        emit(j);
    }
    void on(const events::log &l) {
        // Time and cycle come from the host's stamp, while the tick and the wall clock are those
        // of the log entry itself. The text is not passed through printable(), as the JSON dump
        // does its own escaping.
        emit({{"event", "log"}, {"time", l.at.time}, {"level", l.e.level}, {"index", l.e.index}, {"tick", l.e.tick},
              {"cycle", l.at.cycle}, {"wall", wall_text(l.e.sec, l.e.nsec)}, {"text", l.e.text}});
    }
    void on(const events::line &l) {
        // Each source has its own event name. The web object carries time and tick but no cycle,
        // so a script cannot expect that key on all four.
        switch (l.from) {
            case events::source::modbus:
                emit({{"event", "modbus"}, {"time", l.at.time}, {"tick", l.at.tick}, {"cycle", l.at.cycle},
                      {"message", l.message}});
                break;
            case events::source::io:
                emit({{"event", "io"}, {"time", l.at.time}, {"tick", l.at.tick}, {"cycle", l.at.cycle},
                      {"message", l.message}});
                break;
            case events::source::web:
                emit({{"event", "web"}, {"time", l.at.time}, {"tick", l.at.tick}, {"message", l.message}});
                break;
            case events::source::opcua:
                emit({{"event", "opcua"}, {"time", l.at.time}, {"tick", l.at.tick}, {"cycle", l.at.cycle},
                      {"message", l.message}});
                break;
        }
    }
    void on(const events::io_devices &e) { emit({{"event", "io_devices"}, {"devices", e.devices}}); }
    void on(const events::watchdog &) {}
    void on(const events::message &m) {
        // A note appears only as JSON. Warnings and errors are written twice, as text to standard
        // error and as an object to the output.
        switch (m.level) {
            case events::severity::note:
                emit({{"event", "note"}, {"message", m.text}});
                break;
            case events::severity::warning:
                std::fprintf(stderr, "plc-host: %s\n", m.text.c_str());
                emit({{"event", "warning"}, {"message", m.text}});
                break;
            case events::severity::error:
                std::fflush(out_);
                std::fprintf(stderr, "plc-host: %s\n", m.text.c_str());
                emit({{"event", "error"}, {"message", m.text}});
                break;
        }
    }
    void on(const events::retain &e) {
        const retained::start_report &r = e.r;
        if (r.what == retained::start_report::outcome::none) return;
        const bool migrated = r.what == retained::start_report::outcome::migrated;
        auto list = [](const std::vector<retained::entry> &entries, bool with_old) {
            json_object a = json_object::array();
            for (const retained::entry &x : entries) {
                json_object o = {{"name", x.path}, {"type", x.type}};
                // "was" is set only where the caller asks for it, and is null for a variable that
                // had no type before.
                if (with_old) o["was"] = x.old_type.empty() ? json_object(nullptr) : json_object(x.old_type);
                a.push_back(std::move(o));
            }
            return a;
        };
        // Since "none" has returned already, any outcome other than a migration is reported as
        // "not loaded". The lists are added below for a migration only.
        json_object j = {{"event", "retain"}, {"outcome", migrated ? "migrated" : "not loaded"},
                         {"from", r.from_id}, {"to", r.to_id}, {"message", r.message}};
        if (migrated) {
            j["carried"] = list(r.changes.carried, false);
            j["reset"] = list(r.changes.reset, true);
            j["dropped"] = list(r.changes.dropped, false);
        }
        emit(j);
    }
    void on(const events::swap &e) {
        json_object j = stamped("online_change", e.at);
        j["from"] = e.report.from_id;
        j["to"] = e.report.to_id;
        // Unlike the text form, this gives the names in all the lists and keeps the empty ones, so
        // the keys are there for every swap.
        j["carried"] = e.report.carried;
        j["new"] = e.report.added;
        j["dropped"] = e.report.dropped;
        j["reset"] = e.report.retyped;
        j["warnings"] = e.report.warnings;
        emit(j);
    }
    void on(const events::summary &e) {
        const summary_report &s = e.s;
        const session_counters &c = s.counters;
        json_object j = {{"event", "summary"}, {"seconds", s.seconds}, {"cycles", c.cycles},
                         {"samples", c.samples}, {"dropped", c.dropped},
                         {"logs", std::vector<uint32_t>(c.logs, c.logs + LOG_LEVELS)},
                         {"lost_logs", c.lost_logs}};
        j["expectations"] = s.expectations;
        j["failed"] = s.failed;
        j["not_reached"] = s.not_reached;
        // Present as soon as there is a map, with [] when nothing is forced; the text form drops
        // the line in that case.
        if (s.map != nullptr) j["forces"] = forces_json(*s.map, s.forces);
        // Set for every run, also for one without a scenario, where the text form may print no
        // result.
        j["result"] = s.result();
        if (s.statistics) j["cycle_statistics"] = reporter::statistics_json(*s.statistics);
        emit(j);
    }

    std::FILE *out_;
};

}  // namespace

// Both renderer classes are local to this source file, so other code gets them through these two
// functions and the renderer interface.
std::unique_ptr<renderer> make_text_renderer(std::FILE *out, int real_digits) {
    return std::make_unique<text_renderer>(out, real_digits);
}
std::unique_ptr<renderer> make_json_renderer(std::FILE *out) { return std::make_unique<json_renderer>(out); }

// Creates a stream of its own and listens to it, for use without a shared one. stream_ is taken
// from own_, so own_ must be declared before it: members are initialised in the order of their
// declaration.
reporter::reporter(bool json, std::FILE *out)
    : json_(json), out_(out), own_(std::make_unique<event_stream>()), stream_(own_.get()) {
    subscribe(0, events::reports);
}

// Works on the caller's stream, which must outlive the reporter; own_ stays empty. `mask` selects
// the kinds of event this reporter prints.
reporter::reporter(event_stream &stream, bool json, std::FILE *out, int real_digits, uint32_t mask)
    : json_(json), out_(out), stream_(&stream) {
    subscribe(real_digits, mask);
}

void reporter::subscribe(int real_digits, uint32_t mask) {
    renderer_ = json_ ? make_json_renderer(out_) : make_text_renderer(out_, real_digits);
    // The mask is cut down to the reports, so other bits in it have no effect. The callback holds
    // a plain pointer to the renderer, so renderer_ has to be set first and must live as long as
    // the subscription.
    subscription_ = stream_->subscribe(mask & events::reports, [r = renderer_.get()](const events::body &e) { r->render(e); });
}

void reporter::set_real_digits(int digits) {
    // Set before the run reports anything: the renderer is not called meanwhile.
    renderer_->set_real_digits(digits);
}

// Like the methods after it, this prints nothing itself: it packs its arguments into an event and
// publishes it, and the renderer chosen in subscribe() gives it a form.
void reporter::begin(const std::string &what, const std::string &module_path, uint64_t ticktime_ns,
                     const json_object &extra) {
    stream_->publish(events::start{what, module_path, ticktime_ns, extra});
}

void reporter::initial(const where_when &at, const variable &v, const raw_value &value) {
    // The event carries the address of the variable, not a copy, so `v` must still exist when a
    // subscriber reads it.
    stream_->publish(events::value{at, &v, value});
}

void reporter::change(const where_when &at, const variable &v, const raw_value &from, const raw_value &to) {
    stream_->publish(events::change{at, &v, from, to});
}

void reporter::step(const where_when &at, int line, const json_object &fields, const std::string &detail) {
    stream_->publish(events::step{at, line, fields, detail});
}

void reporter::expectation(const where_when &at, const expectation_report &r) {
    stream_->publish(events::expectation{at, r});
}

void reporter::log(const where_when &at, const log_entry &e) { stream_->publish(events::log{at, e}); }

void reporter::modbus(const where_when &at, const std::string &message) {
    stream_->publish(events::line{at, events::source::modbus, message});
}

void reporter::io(const where_when &at, const std::string &message) {
    stream_->publish(events::line{at, events::source::io, message});
}

void reporter::web(const where_when &at, const std::string &message) {
    stream_->publish(events::line{at, events::source::web, message});
}

void reporter::opcua(const where_when &at, const std::string &message) {
    stream_->publish(events::line{at, events::source::opcua, message});
}

void reporter::io_status(const std::vector<std::string> &lines, const json_object &devices) {
    stream_->publish(events::io_devices{lines, devices});
}

void reporter::watchdog(bool fault, const std::string &reason) { stream_->publish(events::watchdog{fault, reason}); }

void reporter::start_forces(const variable_map &map, const std::map<uint32_t, raw_value> &forces) {
    // Without this check each run without forces would open with "FORCED at the start: none".
    if (forces.empty()) return;
    stream_->publish(events::start_forces{&map, forces});
}

void reporter::force(const force_event &e) { stream_->publish(events::force{e}); }

void reporter::note(const std::string &message) {
    stream_->publish(events::message{events::severity::note, message});
}

void reporter::warning(const std::string &message) {
    stream_->publish(events::message{events::severity::warning, message});
}

void reporter::error(const std::string &message) {
    stream_->publish(events::message{events::severity::error, message});
}

void reporter::retained(const retained::start_report &r) {
    // Warnings go out first, each as a message of its own, so they are printed even when the
    // outcome is "none" and the retain event that follows stays silent.
    for (const std::string &w : r.warnings) warning("retained data: " + w);
    stream_->publish(events::retain{r});
}

void reporter::summary(const summary_report &s) { stream_->publish(events::summary{s}); }

std::string reporter::printable(const std::string &text) {
    std::string out;
    // Read as unsigned char: where char is signed, bytes from 0x80 up would be negative and fall
    // under the test for control bytes. As it is, they pass unchanged and UTF-8 text stays
    // readable.
    for (unsigned char c : text) {
        // The backslash is doubled so that escapes stay unambiguous: a real line break becomes
        // \x0a, while those four characters typed in a message become \\x0a.
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

json_object reporter::statistics_json(const plc_cycle_statistics &s) {
    // Gives plain nanoseconds and the full histogram. A count of 0 is not treated specially here,
    // so a script should look at "count" before it uses the other numbers.
    auto duration = [](const plc_duration_statistics &d) {
        return json_object{{"count", d.count}, {"min_ns", d.min_ns}, {"mean_ns", d.mean_ns}, {"max_ns", d.max_ns},
                              {"histogram", std::vector<uint64_t>(d.histogram, d.histogram + PLC_CYCLE_HISTOGRAM_BINS)}};
    };
    return {{"cycles", s.cycles},
            {"overruns", s.overruns},
            {"missed_expiries", s.missed_expiries},
            {"wakeup_latency", duration(s.wakeup_latency)},
            {"execution", duration(s.execution)},
            {"period", duration(s.period)}};
}

std::string reporter::statistics_text(const plc_cycle_statistics &s) {
    std::string out = "cycle statistics: " + std::to_string(s.cycles) + " cycles, " + std::to_string(s.overruns) +
                      " overruns, " + std::to_string(s.missed_expiries) + " expiries missed\n";
    auto line = [&](const char *name, const plc_duration_statistics &d) {
        char buf[160];
        // With no measurement, the minimum, mean and maximum say nothing, so words take their
        // place. The name is padded to 16 characters to line up the three rows.
        if (d.count == 0) std::snprintf(buf, sizeof buf, "  %-16s no measurement\n", name);
        else
            std::snprintf(buf, sizeof buf, "  %-16s min %s  mean %s  max %s\n", name, us(d.min_ns).c_str(),
                          us(d.mean_ns).c_str(), us(d.max_ns).c_str());
        out += buf;
    };
    line("wake-up latency", s.wakeup_latency);
    line("execution", s.execution);
    line("period", s.period);
    return out;
}

}  // namespace plc_host
