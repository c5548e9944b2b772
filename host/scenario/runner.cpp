// runner.cpp - the loop of plc-host run (see runner.h for its moments).
#include "runner.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <list>
#include <regex>
#include <set>

#include "bring_up.h"
#include "expectation.h"
#include "step_command.h"
#include "interrupt.h"
#include "junit.h"
#include "output.h"
#include "state_dir.h"
#include "vcd.h"

namespace plc_host {

namespace {

using scenario::command;
using scenario::timing_kind;
using scenario::unit;

// Zero and negative times become 0, as converting a negative double to an unsigned integer is
// undefined. 1.5 s gives 1500000000.
uint64_t to_ns(double seconds) { return seconds <= 0 ? 0 : static_cast<uint64_t>(seconds * 1e9); }

std::string names_of(const std::vector<const variable *> &vars) {
    std::string out;
    for (const variable *v : vars) out += (out.empty() ? "" : ", ") + v->label();
    return out;
}

// Plays the steps of a script in order as their moments come.
class player {
public:
    // Keeps a reference: the script must outlive the player, and the steps handed out by due()
    // point into it.
    explicit player(const scenario::script &s) : script_(s) {}

    bool done() const { return next_ == script_.steps.size(); }
    std::size_t left() const { return script_.steps.size() - next_; }
    // Only valid while done() is false.
    const scenario::step &current() const { return script_.steps[next_]; }
    std::size_t remaining_expectations() const {
        return static_cast<std::size_t>(std::count_if(script_.steps.begin() + static_cast<std::ptrdiff_t>(next_),
                                                      script_.steps.end(),
                                                      [](const scenario::step &s) { return s.what == command::expect; }));
    }

    // The next step, if its moment has come at this cycle and time.
    const scenario::step *due(uint64_t cycle, uint64_t time_ns) {
        // Hands out at most one step per call, so the caller repeats the call until it gets null
        // to play several lines at one sample. A step that is not due holds back the ones after
        // it, whatever their own moments.
        if (done()) return nullptr;
        const scenario::step &s = script_.steps[next_];
        bool ready = true;
        const bool cycles = s.time.when.in == unit::cycles;
        switch (s.time.kind) {
            case timing_kind::same: break;
            case timing_kind::at:
                ready = cycles ? cycle >= s.time.when.value : time_ns >= s.time.when.value;
                break;
            // Counted from the moment the previous step fired, not from when it was due. If that
            // step fired at cycle 10, a line after 5 cycles is due at 15; should the sample of 15
            // be dropped, it fires at 16 and the next line counts from there.
            case timing_kind::after:
                ready = cycles ? cycle >= prev_cycle_ + s.time.when.value
                               : time_ns >= prev_time_ns_ + s.time.when.value;
                break;
        }
        if (!ready) return nullptr;
        prev_cycle_ = cycle;
        prev_time_ns_ = time_ns;
        ++next_;
        return &s;
    }

    // A write carried out later than the sample it was due at (plc-host
    // fell behind the PLC) lands in a later cycle: the lines after it count
    // from the cycle and time it landed in, so that "after N cycles" still
    // gives the program N cycles with it.
    void landed_at(uint64_t cycle, uint64_t time_ns) {
        // The maximum keeps the base from moving before the sample the step fired at.
        prev_cycle_ = std::max(prev_cycle_, cycle);
        prev_time_ns_ = std::max(prev_time_ns_, time_ns);
    }

private:
    const scenario::script &script_;
    std::size_t next_ = 0;
    uint64_t prev_cycle_ = 0;
    uint64_t prev_time_ns_ = 0;
};

}  // namespace

// Each branch fills fields and detail before it reports a refusal, so the caller can print the
// step even when it failed. Log messages pass through printable() for the text only; the JSON
// keeps them as written.
bool carry_out(session &s, const scenario::step &step, std::vector<const variable *> *traced,
               json_object *fields, std::string *detail, std::string *error) {
    (*fields)["command"] = scenario::command_name(step.what);
    switch (step.what) {
        case command::set: {
            const variable &v = *step.vars[0];
            s.set_byte(v, step.value);
            (*fields)["variable"] = variable_json(v);
            (*fields)["value"] = value_json(v.vtype, step.value);
            *detail = "set " + v.label() + " = " + format_value(v, step.value);
            return true;
        }
        case command::force: {
            const variable &v = *step.vars[0];
            (*fields)["variable"] = variable_json(v);
            (*fields)["value"] = value_json(v.vtype, step.value);
            *detail = "force " + v.label() + " = " + format_value(v, step.value);
            return s.force(v, step.value, error);
        }
        case command::release: {
            json_object list = json_object::array();
            // A release without variables means all forces; the JSON list is then empty.
            for (const variable *v : step.vars) list.push_back(variable_json(*v));
            (*fields)["variables"] = list;
            *detail = step.vars.empty() ? "release every force" : "release " + names_of(step.vars);
            return s.release(step.vars, error);
        }
        case command::trace: {
            json_object list = json_object::array();
            for (const variable *v : step.vars) {
                list.push_back(variable_json(*v));
                // Keeps the list free of duplicates when a variable is traced by a second line or
                // was already asked for in the options.
                if (std::find(traced->begin(), traced->end(), v) == traced->end()) traced->push_back(v);
            }
            (*fields)["variables"] = list;
            *detail = "trace " + names_of(step.vars);
            return true;
        }
        case command::log: {
            (*fields)["level"] = step.level;
            (*fields)["text"] = step.message;
            *detail = "log " + std::to_string(step.level) + " " + reporter::printable(step.message);
            if (!s.log(step.level, step.message)) {
                *error = "the module refused the message";
                return false;
            }
            return true;
        }
        // The run loop handles these two itself; here they succeed without touching the session.
        case command::expect:
        case command::wait:
            break;
    }
    return true;
}

// Adds the system's error text and a hint to a refused real-time request. Lines with another
// prefix, or without a number in the form "refused (1)", come back unchanged.
std::string explain_start_message(const std::string &line) {
    static const std::regex refused(R"(refused \((\d+)\))");
    std::smatch m;
    if (line.rfind("PLC_SetRealtime:", 0) != 0 || !std::regex_search(line, m, refused)) return line;
    const int code = std::stoi(m[1]);
    std::string out = line + ": " + std::strerror(code) + ".";
    // Tested before the error code: a memory lock can also fail with EPERM, and the scheduling
    // advice would then mislead.
    const bool memory = line.find("memory lock") != std::string::npos;
    if (memory) {
        out += " Locking the memory needs a locked-memory limit as large as the process (ulimit -l unlimited, "
               "LimitMEMLOCK=infinity in a systemd unit) or CAP_IPC_LOCK.";
    } else if (code == EPERM) {
        out += " SCHED_FIFO needs CAP_SYS_NICE (sudo setcap cap_sys_nice+ep plc-host, or "
               "AmbientCapabilities=CAP_SYS_NICE in a systemd unit) or a real-time priority limit of at least the "
               "priority asked for (ulimit -r 99, LimitRTPRIO=99 in a systemd unit).";
    } else if (code == EINVAL) {
        out += " The priority is outside what this system offers for SCHED_FIFO.";
    }
    return out;
}

// Decides whether a changed value is worth a line. The comparison is with the value last printed,
// not the last sample, so slow drift still shows: with a band of 0.5 and 10.0 printed, 10.3 stays
// hidden and 10.6 appears. A change of exactly the band is hidden.
bool change_shown(const run_options &o, const variable &v, const raw_value &shown, const raw_value &now) {
    if (std::find(o.quiet.begin(), o.quiet.end(), &v) != o.quiet.end()) return false;
    for (const auto &[d, band] : o.deadband) {
        if (d != &v) continue;
        const double a = numeric_value(v.vtype, shown), b = numeric_value(v.vtype, now);
        // NaN and infinities always show: no band holds them.
        if (std::isfinite(a) && std::isfinite(b) && std::fabs(b - a) <= band) return false;
    }
    return true;
}

// Sets up the session and its listeners, plays the start lines, then handles one sample at a time
// until something ends the run. Failures after the opening set failed_to_run rather than return,
// so that closing, open verdicts and the summary still take place.
int run_scenario(const module &mod, const variable_map &map, const session_settings &settings,
                 const run_options &options) {
    // The companions start in this order and stop in the reverse one.
    std::vector<run_companion *> companions = {options.control, options.companion};
    companions.insert(companions.end(), options.more.begin(), options.more.end());
    bring_up run(mod, map, companions);
    session &s = run.plc();
    reporter out(s.events(), options.json, stdout, options.real_digits);
    // Subscribed before any verdict can be reported, so the report written at the end has them
    // all.
    junit_recorder verdicts(s.events());
    std::string error;
    if (options.duration && options.duration->in == unit::cycles) s.limit_cycles(options.duration->value);
    // What the run names is in every sample, whatever the size of the map.
    std::vector<const variable *> named = options.trace;
    for (const auto &[v, value] : options.force) named.push_back(v);
    if (options.script)
        for (const scenario::step &step : options.script->steps) named.insert(named.end(), step.vars.begin(), step.vars.end());
    for (const variable &v : map.all())
        if (v.output()) named.push_back(&v);
    // Must come before the checks and the waveform below, which ask the session what its samples
    // hold.
    s.trace_first(named);
    for (const variable *v : named) {
        // A named variable missing from the samples could be neither shown nor checked, so the run
        // stops here. A missing output is tolerated and is merely not watched.
        if (!s.traces(*v) && !v->output()) {
            out.error(s.untraced_message(*v));
            return 1;
        }
    }
    vcd_recorder waveform;
    // Declared after waveform and so destroyed before it: no event can reach a recorder that is
    // gone, on the early returns as well.
    events::subscription recording;
    if (!options.vcd.empty()) {
        // A tick of zero in the settings stands for the module's own; the waveform needs the real
        // one for its time scale.
        const uint64_t tick = settings.ticktime_ns != 0 ? settings.ticktime_ns : mod.ticktime_ns();
        if (!waveform.open(options.vcd, map.program(), vcd_writer::recorded(map, s), tick, &error)) {
            out.error(error);
            return 2;  // a usage error: nothing was started
        }
        recording = waveform.subscribe(s.events());
    }
    if (!run.prepare(settings, out)) return 1;
    // A refused force does not return at once: the flag keeps the main loop from running, while
    // the shutdown and summary below still happen and the status becomes 1.
    bool failed_to_run = !run.force(options.force, out);
    if (!run.open(&error)) {
        out.error(error);
        run.abandon();
        return 1;
    }
    // Only now, with every listener open, does the run announce itself.
    json_object extra = json_object::object();
    if (!options.control_path.empty()) extra["control"] = options.control_path;
    out.begin(options.label, mod.path(), s.ticktime_ns(), extra);
    if (!options.control_path.empty() && !options.json) out.note("control socket: " + options.control_path);
    if (!options.banner_warning.empty()) out.warning(options.banner_warning);
    for (const std::string &note : options.banner_notes) out.note(note);
    for (const std::string &warning : options.banner_warnings) out.warning(warning);
    for (const std::string &line : run.start_warnings()) out.warning(line);
    if (std::string where = state::description(); !where.empty()) out.note(where);
    out.retained(s.retain_report());
    out.start_forces(map, s.forces());

    // What the timeline shows: every located output, and what is traced.
    std::vector<const variable *> watched;
    for (const variable &v : map.all())
        if (v.output() && s.traces(v)) watched.push_back(&v);
    std::vector<const variable *> traced = options.trace;
    // Indexed by variable, like known. The last printed value lives here, and both are shared by
    // the change loops and the trace steps.
    std::vector<raw_value> shown(map.size(), 0);  // config_init__ clears every output
    std::vector<bool> known(map.size(), false);
    // Outputs count as known with the value 0, so they get a line only on a change, while other
    // traced variables first get one with their initial value.
    for (const variable *v : watched) known[v->index] = true;

    static const scenario::script kNoScript;
    // Bound by reference, not copied: the player and the open expectations refer to its steps
    // until the end.
    const scenario::script &script = options.script ? *options.script : kNoScript;
    player play(script);
    // A list, because an expectation holds a reference and cannot be assigned, which erasing from
    // the middle of a vector would need.
    std::list<expectation> open;
    std::size_t failed = 0;

    auto forces = [&] {
        for (const force_event &e : s.take_force_events()) out.force(e);
    };
    auto report_expectation = [&](const expectation &e, const where_when &at) {
        expectation_report r;
        r.line = e.step().line;
        r.text = e.step().text;
        r.held = e.state() == verdict::held;
        r.var = e.step().vars[0];
        r.expected = e.step().value;
        r.seen = e.seen();
        r.why = e.why();
        // Counted here only, so each expectation must be reported once; lines never reached are
        // counted separately.
        if (!r.held) ++failed;
        out.expectation(at, r);
    };
    // Fires every step due at this cycle and time; a sample is there except
    // at the start.
    auto fire = [&](const sample *smp, uint64_t cycle, double time) {
        where_when at = smp ? where_when::of(*smp) : where_when{time, s.tick(), cycle};
        while (const scenario::step *step = play.due(cycle, to_ns(time))) {
            // Nothing to carry out: due() has already moved the base that the next line counts
            // from.
            if (step->what == command::wait) continue;
            if (step->what == command::expect) {
                // At the start there is no sample, so the expectation stays open and the main loop
                // checks it on the first one that comes.
                open.emplace_back(*step, cycle);
                // Checked on this sample at once, so that verdicts come in
                // the order of the lines.
                if (smp != nullptr && open.back().check(*smp) != verdict::open) {
                    report_expectation(open.back(), at);
                    open.pop_back();
                }
                continue;
            }
            json_object fields;
            std::string detail;
            bool ok = execute_due_step(mod, map, s, *step, &traced, &fields, &detail, &error);
            if (step->what == command::set || step->what == command::force || step->what == command::release)
                play.landed_at(s.cycles_run(), to_ns(s.elapsed()));
            out.step(at, step->line, fields, detail);
            forces();
            if (!ok) {
                out.error(script.name + ":" + std::to_string(step->line) + ": " + error);
                // Ends the main loop at its next test; further steps due at this same sample are
                // still played first.
                failed_to_run = true;
            }
            // Prints the value from the sample at hand. A trace line at the start has none, so the
            // main loop prints the initial value at the first sample.
            if (step->what == command::trace && smp != nullptr) {
                for (const variable *v : step->vars)
                    if (!known[v->index]) {
                        known[v->index] = true;
                        shown[v->index] = smp->values[v->index];
                        out.initial(at, *v, shown[v->index]);
                    }
            }
        }
    };
    // The session publishes the log messages it reads, each at the time of
    // its own stamp.
    auto logs = [&] { s.poll_logs(); };
    // The log messages, the forces set or released and what the companions
    // have to say; false when a companion failed.
    auto news = [&] {
        logs();
        forces();
        return run.poll(out);
    };

    // Before begin_cycles(), so that values set or forced at the start are in place for the first
    // cycle.
    fire(nullptr, 0, 0);
    s.begin_cycles();
    // Fifty cycles, but at least 5 s: a 20 ms tick gives 1 s and so 5 s, a 200 ms tick gives 10 s.
    const double silence_limit = std::max(5.0, 50.0 * static_cast<double>(s.ticktime_ns()) / 1e9);
    double last_sample_time = 0;
    uint64_t last_cycle = 0;
    bool interrupted_run = false, terminated_run = false;
    auto duration_reached = [&] {
        if (!options.duration) return false;
        // A cycle limit goes by the last sample handled, not the cycles run, so samples still
        // waiting are handled before the loop ends.
        if (options.duration->in == unit::cycles) return last_cycle >= options.duration->value;
        return to_ns(s.elapsed()) >= options.duration->value;
    };

    while (!failed_to_run) {
        if (interrupted()) {
            (terminated() ? terminated_run : interrupted_run) = true;
            break;
        }
        if (duration_reached()) break;
        // Without a duration the run ends once the last line is played and no window is open. An
        // idle run has no script and goes on; with a duration, a finished scenario does not end it
        // early.
        if (!options.duration && options.script && play.done() && open.empty()) break;
        // The short wait lets interrupts, log messages and companions be served even when no
        // sample comes.
        std::optional<sample> smp = s.next_sample(std::chrono::milliseconds(50));
        if (!news()) {
            failed_to_run = true;
            break;
        }
        if (!smp) {
            // The timer holds after the last cycle of a --duration in
            // cycles; when that cycle's sample was dropped none comes.
            if (options.duration && options.duration->in == unit::cycles &&
                s.cycles_run() >= options.duration->value) {
                last_cycle = s.cycles_run();
                break;
            }
            // Paused, no cycle runs until a step: silence is the state asked
            // for, and the wait for samples starts afresh at the resume.
            if (s.paused()) {
                last_sample_time = s.elapsed();
            } else if (s.elapsed() - last_sample_time > silence_limit) {
                out.error("no trace sample came for " + std::to_string(static_cast<int>(silence_limit)) +
                          " s: the debugger hands none over");
                failed_to_run = true;
            }
            continue;
        }
        last_sample_time = smp->time;
        last_cycle = smp->cycle;
        const where_when at = where_when::of(*smp);
        for (const variable *v : watched) {
            const raw_value &now = smp->values[v->index];
            // shown is left alone when a change is suppressed; updating it would let a slow drift
            // slip through the deadband unseen.
            if (now == shown[v->index] || !change_shown(options, *v, shown[v->index], now)) continue;
            out.change(at, *v, shown[v->index], now);
            shown[v->index] = now;
        }
        for (const variable *v : traced) {
            // Already handled in the loop above; without this, its first appearance or change
            // could be considered twice.
            if (std::find(watched.begin(), watched.end(), v) != watched.end()) continue;
            const raw_value &now = smp->values[v->index];
            if (!known[v->index]) {
                // The initial value is printed even for a quiet variable; the filter applies to
                // changes only.
                known[v->index] = true;
                out.initial(at, *v, now);
            } else if (now != shown[v->index]) {
                if (!change_shown(options, *v, shown[v->index], now)) continue;
                out.change(at, *v, shown[v->index], now);
            }
            shown[v->index] = now;
        }
        // Windows opened at earlier cycles first, then the lines due now.
        for (auto it = open.begin(); it != open.end();) {
            if (it->check(*smp) != verdict::open) {
                report_expectation(*it, at);
                // erase() returns the next element, so the iterator advances in just one of the
                // two branches.
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        // Last, so that the changes and earlier verdicts of a cycle stand above the lines that act
        // on it.
        fire(&*smp, smp->cycle, smp->time);
    }

    logs();
    forces();
    // Messages and force events are drained before, during and after the closing, so that those it
    // causes still reach the timeline.
    if (!run.close(out, [&] {
            logs();
            forces();
        }))
        failed_to_run = true;
    logs();
    forces();
    // After the session has closed, so that samples published up to then are in the file.
    if (!waveform.close(&error)) {
        out.error(error);
        failed_to_run = true;
    } else if (waveform.left_out() > 0) {
        out.note(std::to_string(waveform.left_out()) + " sample(s) left out of " + options.vcd +
                 ": the file was written too slowly");
    }
    const where_when end{s.elapsed(), s.tick(), last_cycle};
    // The windows still open are failures now, counted through the same report as the others.
    for (expectation &e : open) {
        e.end_of_run(last_cycle);
        report_expectation(e, end);
    }
    const std::size_t not_reached = play.remaining_expectations();
    // Starts at the first step not played: with 10 steps and 3 left, i runs from 7 to 9. These
    // lines are reported as not reached and are not added to failed.
    for (std::size_t i = script.steps.size() - play.left(); i < script.steps.size(); ++i) {
        const scenario::step &st = script.steps[i];
        if (st.what != command::expect) continue;
        expectation_report r;
        r.line = st.line;
        r.text = st.text;
        r.reached = false;
        out.expectation(end, r);
    }
    if (!play.done() && !interrupted_run) {
        out.note("the run ended before line " + std::to_string(play.current().line) + " of " + script.name +
                 " (" + std::to_string(play.left()) + " line(s) not played, " + std::to_string(not_reached) +
                 " of them expectations)");
    }

    summary_report sum;
    sum.counters = s.stats();
    sum.seconds = s.elapsed();
    sum.forces = s.forces();
    sum.map = &map;
    sum.terminated = terminated_run;
    sum.run_failed = failed_to_run;
    if (mod.has_cycle_statistics()) {
        plc_cycle_statistics st{};
        mod.api().GetCycleStatistics(&st);
        sum.statistics = st;
    }
    sum.expectations = script.expectations();
    sum.failed = failed;
    sum.not_reached = not_reached;
    sum.interrupted = interrupted_run;
    sum.scenario = options.script.has_value();
    out.summary(sum);
    // Written after the summary, so a failure here shows in the error line and the exit status,
    // not in the summary.
    if (!options.junit.empty()) {
        if (!verdicts.write(options.junit, script.name.empty() ? "plc-host" : script.name, sum.seconds, &error)) {
            out.error(error);
            failed_to_run = true;
        }
    }
    // Comes first: an interrupted run returns 130 even when expectations failed before it was
    // stopped.
    if (interrupted_run) return 130;
    if (failed_to_run || failed > 0 || not_reached > 0) return 1;
    return 0;
}

}  // namespace plc_host
