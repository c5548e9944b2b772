// output.cpp - text and JSON forms of plc-host's events.
#include "output.h"

#include <algorithm>
#include <ctime>

namespace plc_host {

namespace {


std::string wall_text(uint32_t sec, uint32_t nsec) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nsec / 1000000);
    return buf;
}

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
    j["address"] = v.located() ? json_object(v.address) : json_object(nullptr);
    return j;
}

json_object value_json(const variable &v, const raw_value &value) { return plc_host::value_json(v.vtype, value); }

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
    json_object list = json_object::array();
    for (const auto &[index, value] : forces) {
        const variable &v = map.all()[index];
        list.push_back({{"variable", variable_json(v)}, {"value", value_json(v, value)}});
    }
    return list;
}

const char *summary_report::result() const {
    if (interrupted) return "interrupted";
    // A stop by SIGTERM is normal, but expectations it left unchecked fail.
    if (run_failed || failed > 0 || not_reached > 0) return "failed";
    if (terminated) return "stopped";
    return "passed";
}

void reporter::emit(const json_object &j) {
    std::string line = j.dump(-1, ' ', false, json_object::error_handler_t::replace);
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

// The text timeline numbers cycles as JSON's "cycle" does: cycle 1 is the
// first one after the start.
std::string reporter::text_of(const variable &v, const raw_value &value) const {
    return real_digits_ > 0 ? format_value_digits(v.vtype, value, real_digits_) : format_value(v, value);
}

void reporter::prefix(const where_when &at) {
    printed_time_ = std::max(printed_time_, at.time);
    std::fprintf(out_, "%9.3fs  cycle %6llu  ", printed_time_, static_cast<unsigned long long>(at.cycle));
}

void reporter::begin(const std::string &what, const std::string &module_path, uint64_t ticktime_ns,
                     const json_object &extra) {
    if (json_) {
        json_object j = {{"event", "start"}, {"what", what}, {"module", module_path}, {"tick_ns", ticktime_ns}};
        j.update(extra);
        emit(j);
        return;
    }
    char tick[32];
    if (ticktime_ns % 1000000 == 0) std::snprintf(tick, sizeof tick, "%llu ms", static_cast<unsigned long long>(ticktime_ns / 1000000));
    else std::snprintf(tick, sizeof tick, "%.3f ms", static_cast<double>(ticktime_ns) / 1e6);
    std::fprintf(out_, "plc-host: %s, module %s, base tick %s\n", what.c_str(), module_path.c_str(), tick);
    std::fflush(out_);
}

void reporter::initial(const where_when &at, const variable &v, const raw_value &value) {
    if (json_) {
        json_object j = {{"event", "value"}, {"time", at.time}, {"tick", at.tick}, {"cycle", at.cycle}};
        j["variable"] = variable_json(v);
        j["value"] = value_json(v, value);
        emit(j);
        return;
    }
    prefix(at);
    std::fprintf(out_, "%s = %s\n", v.label().c_str(), text_of(v, value).c_str());
    std::fflush(out_);
}

void reporter::change(const where_when &at, const variable &v, const raw_value &from, const raw_value &to) {
    if (json_) {
        json_object j = {{"event", "change"}, {"time", at.time}, {"tick", at.tick}, {"cycle", at.cycle}};
        j["variable"] = variable_json(v);
        j["from"] = value_json(v, from);
        j["to"] = value_json(v, to);
        emit(j);
        return;
    }
    prefix(at);
    std::fprintf(out_, "%s %s -> %s\n", v.label().c_str(), text_of(v, from).c_str(), text_of(v, to).c_str());
    std::fflush(out_);
}

void reporter::step(const where_when &at, int line, const json_object &fields, const std::string &detail) {
    if (json_) {
        json_object j = {{"event", "step"}, {"line", line}, {"time", at.time}, {"tick", at.tick},
                            {"cycle", at.cycle}};
        j.update(fields);
        emit(j);
        return;
    }
    prefix(at);
    std::fprintf(out_, "line %d: %s\n", line, detail.c_str());
    std::fflush(out_);
}

void reporter::expectation(const where_when &at, const expectation_report &r) {
    if (json_) {
        json_object j = {{"event", "expect"}, {"line", r.line}, {"text", r.text}, {"held", r.held},
                            {"time", at.time}, {"tick", at.tick}, {"cycle", at.cycle}};
        if (r.var != nullptr) {
            j["variable"] = variable_json(*r.var);
            j["expected"] = value_json(*r.var, r.expected);
            j["seen"] = r.seen ? value_json(*r.var, *r.seen) : json_object(nullptr);
        }
        if (!r.held) j["why"] = r.why;
        emit(j);
        return;
    }
    prefix(at);
    if (r.held) std::fprintf(out_, "line %d: %s: held\n", r.line, r.text.c_str());
    else std::fprintf(out_, "line %d: FAILED: %s\n", r.line, r.why.c_str());
    std::fflush(out_);
}

std::string reporter::printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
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

void reporter::log(const where_when &at, const log_entry &e) {
    if (json_) {
        emit({{"event", "log"}, {"time", at.time}, {"level", e.level}, {"index", e.index}, {"tick", e.tick},
              {"cycle", at.cycle}, {"wall", wall_text(e.sec, e.nsec)}, {"text", e.text}});
        return;
    }
    prefix(at);
    std::fprintf(out_, "log %u #%u: %s\n", e.level, e.index, printable(e.text).c_str());
    std::fflush(out_);
}

void reporter::modbus(const where_when &at, const std::string &message) {
    if (json_) {
        emit({{"event", "modbus"}, {"time", at.time}, {"tick", at.tick}, {"cycle", at.cycle}, {"message", message}});
        return;
    }
    prefix(at);
    std::fprintf(out_, "modbus: %s\n", printable(message).c_str());
    std::fflush(out_);
}

void reporter::io(const where_when &at, const std::string &message) {
    if (json_) {
        emit({{"event", "io"}, {"time", at.time}, {"tick", at.tick}, {"cycle", at.cycle}, {"message", message}});
        return;
    }
    prefix(at);
    std::fprintf(out_, "io: %s\n", printable(message).c_str());
    std::fflush(out_);
}

void reporter::io_status(const std::vector<std::string> &lines, const json_object &devices) {
    if (json_) {
        emit({{"event", "io_devices"}, {"devices", devices}});
        return;
    }
    for (const std::string &l : lines) std::fprintf(out_, "io device %s\n", printable(l).c_str());
    std::fflush(out_);
}

void reporter::start_forces(const variable_map &map, const std::map<uint32_t, raw_value> &forces) {
    if (forces.empty()) return;
    if (json_) {
        emit({{"event", "forces"}, {"time", 0}, {"forces", forces_json(map, forces)}});
        return;
    }
    std::fprintf(out_, "FORCED at the start: %s\n", forces_text(map, forces).c_str());
    std::fflush(out_);
}

void reporter::force(const force_event &e) {
    const variable &v = *e.var;
    if (json_) {
        json_object j = {{"event", e.forced ? "force" : "release"}, {"time", e.time}, {"tick", e.tick},
                         {"cycle", e.cycle}};
        j["variable"] = variable_json(v);
        j["value"] = value_json(v, e.value);
        emit(j);
        return;
    }
    prefix({e.time, e.tick, e.cycle});
    if (e.forced) std::fprintf(out_, "FORCED %s = %s\n", v.label().c_str(), format_value(v, e.value).c_str());
    else std::fprintf(out_, "released %s (was forced to %s)\n", v.label().c_str(), format_value(v, e.value).c_str());
    std::fflush(out_);
}

void reporter::warning(const std::string &message) {
    if (json_) {
        std::fprintf(stderr, "plc-host: %s\n", message.c_str());
        emit({{"event", "warning"}, {"message", message}});
        return;
    }
    std::fflush(out_);
    std::fprintf(stderr, "plc-host: %s\n", message.c_str());
}

void reporter::web(const where_when &at, const std::string &message) {
    if (json_) {
        emit({{"event", "web"}, {"time", at.time}, {"tick", at.tick}, {"message", message}});
        return;
    }
    prefix(at);
    std::fprintf(out_, "web: %s\n", printable(message).c_str());
    std::fflush(out_);
}

void reporter::opcua(const where_when &at, const std::string &message) {
    if (json_) {
        emit({{"event", "opcua"}, {"time", at.time}, {"tick", at.tick}, {"cycle", at.cycle}, {"message", message}});
        return;
    }
    prefix(at);
    std::fprintf(out_, "opcua: %s\n", printable(message).c_str());
    std::fflush(out_);
}

void reporter::note(const std::string &message) {
    if (json_) {
        emit({{"event", "note"}, {"message", message}});
        return;
    }
    std::fprintf(out_, "%s\n", message.c_str());
    std::fflush(out_);
}

void reporter::retained(const retained::start_report &r) {
    for (const std::string &w : r.warnings) warning("retained data: " + w);
    if (r.what == retained::start_report::outcome::none) return;
    const bool migrated = r.what == retained::start_report::outcome::migrated;
    if (json_) {
        auto list = [](const std::vector<retained::entry> &entries, bool with_old) {
            json_object a = json_object::array();
            for (const retained::entry &e : entries) {
                json_object o = {{"name", e.path}, {"type", e.type}};
                if (with_old) o["was"] = e.old_type.empty() ? json_object(nullptr) : json_object(e.old_type);
                a.push_back(std::move(o));
            }
            return a;
        };
        json_object j = {{"event", "retain"}, {"outcome", migrated ? "migrated" : "not loaded"},
                         {"from", r.from_id}, {"to", r.to_id}, {"message", r.message}};
        if (migrated) {
            j["carried"] = list(r.changes.carried, false);
            j["reset"] = list(r.changes.reset, true);
            j["dropped"] = list(r.changes.dropped, false);
        }
        emit(j);
        return;
    }
    auto names = [](const std::vector<retained::entry> &entries, bool with_old) {
        std::string t;
        for (const retained::entry &e : entries) {
            t += (t.empty() ? "" : ", ") + e.path + " (" + e.type;
            if (with_old) t += e.old_type.empty() ? ", new" : ", was " + e.old_type;
            t += ")";
        }
        return t.empty() ? std::string("none") : t;
    };
    std::fprintf(out_, "retained data: %s\n", r.message.c_str());
    if (migrated) {
        std::fprintf(out_, "  carried over: %s\n", names(r.changes.carried, false).c_str());
        std::fprintf(out_, "  reset: %s\n", names(r.changes.reset, true).c_str());
        std::fprintf(out_, "  dropped: %s\n", names(r.changes.dropped, false).c_str());
    }
    std::fflush(out_);
}

void reporter::error(const std::string &message) {
    std::fflush(out_);
    std::fprintf(stderr, "plc-host: %s\n", message.c_str());
    if (json_) emit({{"event", "error"}, {"message", message}});
}

json_object reporter::statistics_json(const plc_cycle_statistics &s) {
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

void reporter::summary(const summary_report &s) {
    const session::counters &c = s.counters;
    const char *result = s.result();
    if (json_) {
        json_object j = {{"event", "summary"}, {"seconds", s.seconds}, {"cycles", c.cycles},
                            {"samples", c.samples}, {"dropped", c.dropped},
                            {"logs", std::vector<uint32_t>(c.logs, c.logs + LOG_LEVELS)},
                            {"lost_logs", c.lost_logs}};
        j["expectations"] = s.expectations;
        j["failed"] = s.failed;
        j["not_reached"] = s.not_reached;
        if (s.map != nullptr) j["forces"] = forces_json(*s.map, s.forces);
        j["result"] = result;
        if (s.statistics) j["cycle_statistics"] = statistics_json(*s.statistics);
        emit(j);
        return;
    }
    std::fprintf(out_, "summary: %llu cycles in %.3fs, %llu samples received, %llu dropped\n",
                 static_cast<unsigned long long>(c.cycles), s.seconds, static_cast<unsigned long long>(c.samples),
                 static_cast<unsigned long long>(c.dropped));
    std::fprintf(out_, "log messages: level 0: %u, level 1: %u, level 2: %u, level 3: %u", c.logs[0], c.logs[1],
                 c.logs[2], c.logs[3]);
    if (c.lost_logs > 0) std::fprintf(out_, " (%llu overwritten unread)", static_cast<unsigned long long>(c.lost_logs));
    std::fprintf(out_, "\n");
    if (s.statistics) std::fprintf(out_, "%s", statistics_text(*s.statistics).c_str());
    if (s.map != nullptr && !s.forces.empty())
        std::fprintf(out_, "FORCED at the end: %s\n", forces_text(*s.map, s.forces).c_str());
    if (s.interrupted) {
        std::fprintf(out_, "result: interrupted\n");
    } else if (s.run_failed) {
        std::fprintf(out_, "result: failed: the run could not go on\n");
    } else if (s.terminated && (!s.scenario || (s.failed == 0 && s.not_reached == 0))) {
        std::fprintf(out_, "result: stopped (SIGTERM)\n");
    } else if (s.scenario) {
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

}  // namespace plc_host
