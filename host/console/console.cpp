// console.cpp - the commands of plc-host console and its two ways of reading
// them (readline on a terminal, plain lines from a pipe).
#include "console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <readline/history.h>
#include <readline/readline.h>

#include "bounded_read.h"
#include "bring_up.h"
#include "expectation.h"
#include "iec_text.h"
#include "interrupt.h"
#include "output.h"
#include "runner.h"
#include "scenario.h"
#include "state_dir.h"
#include "variable_list.h"
#include "vcd.h"

namespace plc_host {

namespace {

struct command_help {
    const char *name;
    const char *usage;
    const char *what;
};

const command_help kCommands[] = {
    {"get", "get NAME...", "show values at the end of the next cycle"},
    {"set", "set NAME VALUE", "write the I/O image cell of a located input or output"},
    {"force", "force NAME VALUE", "force a variable through the debugger"},
    {"release", "release [NAME...]", "release the named forces, or every force"},
    {"trace", "trace [NAME...]", "add variables to the watch list; alone: show it and the forces"},
    {"untrace", "untrace [NAME...]", "take variables off the watch list; alone: all of them"},
    {"watch", "watch [AMOUNT]", "live view of the watched values, until a key is pressed or for AMOUNT"},
    {"wait", "wait AMOUNT", "let time pass: 5 cycles, 200ms, 1.5s"},
    {"expect", "expect NAME VALUE [within N cycles | for N cycles]", "check a value as a scenario does"},
    {"log", "log LEVEL TEXT", "log TEXT at level 0-3 through the module"},
    {"forces", "forces", "list every force in place"},
    {"io", "io", "the I/O devices (--io): connected, last good exchange, errors, round trip"},
    {"pause", "pause", "hold the cycle timer: no cycle runs until step or resume"},
    {"step", "step [N]", "run N cycles (default 1), then hold again; shows the watched values"},
    {"resume", "resume", "let the cycles run on at the base tick"},
    {"stats", "stats [reset]", "cycles, samples, log counts and the cycle statistics"},
    {"vcd", "vcd FILE | vcd stop", "record every traced variable into FILE as a waveform (VCD), until vcd stop"},
    {"vars", "vars [TEXT]", "list the variables (those whose name or address holds TEXT)"},
    {"help", "help", "this list"},
    {"quit", "quit", "stop the PLC and leave (also exit, or Ctrl-D)"},
};

// Marks a line of a control socket client's reply that is a mistake (the
// client prints it on standard error), and the end of a reply.
constexpr char kRemoteError = '\x15';
constexpr char kRemoteEnd = '\x1e';

std::vector<std::string> words_of(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// "; near names: A, B" for a text that names nothing, or "".
std::string near_list(const variable_map &map, const std::string &text) {
    std::vector<std::string> near = map.near_names(text, 5);
    std::string out;
    for (const std::string &n : near) out += (out.empty() ? "; near names: " : ", ") + n;
    return out;
}

// ---- readline glue: completion over command and variable names ----

std::vector<std::string> g_completions;  // built once before readline starts

char *complete_next(const char *text, int state) {
    static std::size_t at;
    static std::string prefix;
    if (state == 0) {
        at = 0;
        prefix = iec::fold_case(text);
    }
    while (at < g_completions.size()) {
        const std::string &c = g_completions[at++];
        if (iec::fold_case(c).rfind(prefix, 0) == 0) return strdup(c.c_str());
    }
    return nullptr;
}

char *complete_command(const char *text, int state) {
    static std::size_t at;
    if (state == 0) at = 0;
    std::size_t n = std::strlen(text);
    while (at < std::size(kCommands)) {
        const char *name = kCommands[at++].name;
        if (std::strncmp(name, text, n) == 0) return strdup(name);
    }
    return nullptr;
}

char **complete(const char *text, int start, int) {
    rl_attempted_completion_over = 1;  // no file names
    bool first = true;
    for (int i = 0; i < start; ++i)
        if (!std::isspace(static_cast<unsigned char>(rl_line_buffer[i]))) first = false;
    return rl_completion_matches(text, first ? complete_command : complete_next);
}

class console {
public:
    // `out` takes what the commands print: standard output, or the
    // connection of a control socket client (`remote`), which also gets the
    // mistakes.
    console(const module &mod, const variable_map &map, session &s, bool interactive, std::FILE *out = stdout,
            bool remote = false, const std::atomic<bool> *cancel = nullptr)
        : mod_(mod), map_(map), s_(s), interactive_(interactive), out_(out), remote_(remote), cancel_(cancel) {}

    // The run's companions, for their console commands (io); may be null.
    run_companion *companion = nullptr;
    // The log events this console prints; none: it prints no log (a remote console).
    std::shared_ptr<events::mailbox> logs;
    // The session reads the log rings and publishes what is new; the lines
    // this console has to print, in their order.
    std::vector<std::string> new_log_lines();

    // Runs one input line; false when the console should end.
    bool execute(const std::string &raw, int line_no);
    void print_new_logs();

    std::vector<const variable *> traced;
    vcd_recorder *waveform = nullptr;  // the vcd command's; none: not offered (a remote console)
    std::size_t expectations = 0, failed = 0, errors = 0;
    bool quit = false;

private:
    void fail(int line_no, const std::string &message);
    void get(const std::vector<std::string> &names, int line_no);
    void show_traced();
    void forces();
    void step_cycles(const std::vector<std::string> &args, int line_no);
    void watch(const std::vector<std::string> &args, int line_no);
    bool wait_for(const scenario::amount &a);
    bool wait_until_due(const scenario::step &step);
    void expect(const scenario::step &step);
    void stats(bool reset);
    void vars(const std::string &filter, int line_no);
    void vcd(const std::vector<std::string> &args, int line_no);
    std::vector<const variable *> watched() const;
    std::string values_line(const sample &smp) const;

    const module &mod_;
    const variable_map &map_;
    session &s_;
    bool interactive_;
    std::FILE *out_;
    bool remote_;
    // Set when the plc-host ends while a client's command waits (a long
    // `wait` must not hold the stop back).
    const std::atomic<bool> *cancel_;

    bool stop_requested() const { return interrupted() || (cancel_ != nullptr && cancel_->load()); }
    std::optional<sample> sample_from(uint64_t cycle);
    std::optional<sample> next_sample() { return sample_from(s_.cycles_run() + 1); }
};

// Log events waiting for the console beyond this many are dropped (and
// counted by the mailbox): the console reads them after every command, and a
// command that waits long must not let them pile up without bound.
constexpr std::size_t kLogBacklog = 100000;

// A running PLC that hands over no sample for this long is at fault.
constexpr auto kSampleSilence = std::chrono::seconds(5);

// The first sample of `cycle` or a later one. While the PLC is paused no
// cycle runs until a step (from this console or another): the wait lasts as
// long as the pause does and only a stop ends it; silence counts against
// kSampleSilence only while the cycles run.
std::optional<sample> console::sample_from(uint64_t cycle) {
    auto silent = steady::duration::zero();
    while (!stop_requested() && s_.running()) {
        const auto before = steady::now();
        if (std::optional<sample> smp = s_.sample_at_least(cycle, std::chrono::milliseconds(100))) return smp;
        if (s_.paused()) silent = steady::duration::zero();
        else silent += steady::now() - before;
        if (silent >= kSampleSilence) break;
    }
    return std::nullopt;
}

void console::vcd(const std::vector<std::string> &args, int line_no) {
    if (waveform == nullptr) return fail(line_no, "vcd records in the console of the plc-host that runs the PLC");
    std::string error;
    if (args.size() != 1) return fail(line_no, "expected \"vcd FILE\" or \"vcd stop\"");
    if (iec::fold_case(args[0]) == "stop") {
        if (!waveform->recording()) return fail(line_no, "no waveform is being recorded");
        const std::string path = waveform->path();
        if (!waveform->close(&error)) return fail(line_no, error);
        std::fprintf(out_, "waveform written to %s\n", path.c_str());
    } else {
        // The run's working directory may be the state directory: the file
        // counts from where plc-host was started.
        if (!waveform->open(state::user_path(args[0]), map_.program(), vcd_writer::recorded(map_, s_), s_.ticktime_ns(), &error))
            return fail(line_no, error);
        std::fprintf(out_, "recording every traced variable into %s\n", args[0].c_str());
    }
    std::fflush(out_);
}

void console::fail(int line_no, const std::string &message) {
    ++errors;
    if (remote_) std::fprintf(out_, "%c%d: %s\n", kRemoteError, line_no, message.c_str());
    else if (interactive_) std::fprintf(out_, "error: %s\n", message.c_str());
    else std::fprintf(stderr, "plc-host: console:%d: %s\n", line_no, message.c_str());
    std::fflush(out_);
}

std::vector<std::string> console::new_log_lines() {
    std::vector<std::string> lines;
    if (!logs) return lines;
    s_.poll_logs();
    std::vector<events::body> taken;
    logs->take(&taken);
    for (const events::body &b : taken) {
        const log_entry &e = std::get<events::log>(b).e;
        lines.push_back("log " + std::to_string(e.level) + " #" + std::to_string(e.index) + " (tick " +
                        std::to_string(e.tick) + "): " + reporter::printable(e.text));
    }
    return lines;
}

void console::print_new_logs() {
    for (const std::string &line : new_log_lines()) std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

std::vector<const variable *> console::watched() const {
    if (!traced.empty()) return traced;
    std::vector<const variable *> outputs;
    for (const variable &v : map_.all())
        if (v.output() && s_.traces(v)) outputs.push_back(&v);
    return outputs;
}

std::string console::values_line(const sample &smp) const {
    std::string line = "tick " + std::to_string(smp.tick) + " ";
    for (const variable *v : watched()) line += " " + v->name + "=" + format_value(*v, smp.values[v->index]);
    return line;
}

void console::get(const std::vector<std::string> &names, int line_no) {
    if (names.empty()) return fail(line_no, "expected one or more variable names after get");
    std::vector<const variable *> vars;
    for (const std::string &n : names) {
        const variable *v = map_.find(n);
        if (v == nullptr) return fail(line_no, map_.unknown_message(n));
        if (!s_.traces(*v)) return fail(line_no, s_.untraced_message(*v));
        vars.push_back(v);
    }
    // Paused, the held cycle is the program's state: shown at once.
    std::optional<sample> smp = s_.paused() ? s_.latest() : std::nullopt;
    if (!smp && s_.paused()) return fail(line_no, "paused before the first cycle ran: step runs one");
    if (!smp) smp = next_sample();
    if (!smp) {
        if (stop_requested() || !s_.running()) return fail(line_no, "the PLC stopped");
        return fail(line_no, "no trace sample came: the debugger hands none over");
    }
    for (const variable *v : vars) {
        bool forced = s_.forced(v->index);
        std::fprintf(out_, "%s = %s%s\n", v->label().c_str(), format_value(*v, smp->values[v->index]).c_str(),
                    forced ? " (forced)" : "");
    }
    std::fflush(out_);
}

void console::show_traced() {
    std::string line = "watched:";
    for (const variable *v : watched()) line += " " + v->name;
    if (traced.empty()) line += " (the outputs: nothing is traced)";
    std::fprintf(out_, "%s\n", line.c_str());
    std::fprintf(out_, "forced: %s\n", forces_text(map_, s_.forces()).c_str());
    std::fflush(out_);
}

void console::forces() {
    std::map<uint32_t, raw_value> f = s_.forces();
    if (f.empty()) std::fprintf(out_, "no force in place\n");
    for (const auto &[index, value] : f) {
        const variable &v = map_.all()[index];
        std::fprintf(out_, "FORCED %s = %s\n", v.label().c_str(), format_value(v, value).c_str());
    }
    std::fflush(out_);
}

bool console::wait_for(const scenario::amount &a) {
    if (a.in == scenario::unit::cycles) {
        std::optional<sample> now = next_sample();
        return now && sample_from(now->cycle + a.value);
    }
    auto until = steady::now() + std::chrono::nanoseconds(a.value);
    while (!stop_requested() && steady::now() < until) {
        auto left = until - steady::now();
        std::this_thread::sleep_for(std::min<steady::duration>(left, std::chrono::milliseconds(20)));
    }
    return !stop_requested();
}

bool console::wait_until_due(const scenario::step &step) {
    switch (step.time.kind) {
        case scenario::timing_kind::same: return true;
        case scenario::timing_kind::after: return wait_for(step.time.when);
        case scenario::timing_kind::at: {
            if (step.time.when.in == scenario::unit::cycles) {
                while (!stop_requested())
                    if (s_.sample_at_least(step.time.when.value, std::chrono::milliseconds(100))) return true;
                return false;
            }
            double target = static_cast<double>(step.time.when.value) / 1e9;
            while (!stop_requested() && s_.elapsed() < target) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return !stop_requested();
        }
    }
    return true;
}

void console::expect(const scenario::step &step) {
    ++expectations;
    std::optional<sample> smp = next_sample();
    if (!smp) {
        ++failed;
        std::fprintf(out_, "FAILED: %s: no trace sample came\n", step.text.c_str());
        return;
    }
    expectation e(step, smp->cycle);
    while (e.check(*smp) == verdict::open) {
        smp = sample_from(smp->cycle + 1);
        if (!smp || stop_requested()) {
            e.end_of_run(0);
            break;
        }
    }
    if (e.state() == verdict::held) {
        std::fprintf(out_, "held: %s\n", step.text.c_str());
    } else {
        ++failed;
        std::fprintf(out_, "FAILED: %s\n", e.why().c_str());
    }
    std::fflush(out_);
}

void console::watch(const std::vector<std::string> &args, int line_no) {
    std::optional<scenario::amount> span;
    if (!args.empty()) {
        std::string joined;
        for (const std::string &a : args) joined += a + " ";
        std::string expected;
        span = scenario::parse_amount(joined, &expected);
        if (!span) return fail(line_no, expected);
    }
    std::optional<sample> smp = s_.paused() ? s_.latest() : std::nullopt;
    if (!smp && s_.paused()) return fail(line_no, "paused before the first cycle ran: step runs one");
    if (!smp) smp = next_sample();
    if (!smp) return fail(line_no, "no trace sample came: the debugger hands none over");
    const uint64_t first_cycle = smp->cycle;
    const auto started = steady::now();
    auto over = [&](const sample &now) {
        if (!span) return !interactive_;  // piped: one line; terminal: until Enter
        if (span->in == scenario::unit::cycles) return now.cycle >= first_cycle + span->value;
        return steady::now() - started >= std::chrono::nanoseconds(span->value);
    };
    std::string last;
    // On a terminal any key ends the watch: no line buffering, no echo.
    termios saved{};
    const bool raw = interactive_ && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (raw) {
        termios t = saved;
        t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    if (interactive_) std::fprintf(out_, "(any key ends the watch)\n");
    while (true) {
        std::string line = values_line(*smp);
        // Piped, a line is printed when a value changed, not for every tick.
        std::string values = line.substr(line.find("  "));
        if (interactive_) {
            std::fprintf(out_, "\r\033[K%s", line.c_str());
        } else if (values != last) {
            std::fprintf(out_, "%s\n", line.c_str());
        }
        std::fflush(out_);
        last = values;
        if (over(*smp) || stop_requested()) break;
        if (interactive_) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                char buf[256];
                if (read(STDIN_FILENO, buf, sizeof buf) <= 0) {}
                break;
            }
        }
        std::optional<sample> next = s_.sample_at_least(smp->cycle + 1, std::chrono::milliseconds(200));
        if (next) smp = next;
        else if (!s_.running()) break;
    }
    if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (interactive_) std::fprintf(out_, "\n");
    clear_interrupt();  // Ctrl-C ends the watch, not the console
    std::fflush(out_);
}

void console::stats(bool reset) {
    if (reset) {
        std::fprintf(out_, "%s\n", mod_.reset_cycle_statistics().text);
        std::fflush(out_);
        return;
    }
    session::counters c = s_.stats();
    std::fprintf(out_, "tick %u, %llu cycles in %.3fs, %llu samples received, %llu dropped\n", s_.tick(),
                static_cast<unsigned long long>(c.cycles), s_.elapsed(), static_cast<unsigned long long>(c.samples),
                static_cast<unsigned long long>(c.dropped));
    std::fprintf(out_, "log messages: level 0: %u, level 1: %u, level 2: %u, level 3: %u\n", c.logs[0], c.logs[1], c.logs[2],
                c.logs[3]);
    if (mod_.has_cycle_statistics()) {
        plc_cycle_statistics st{};
        mod_.api().GetCycleStatistics(&st);
        std::fprintf(out_, "%s", reporter::statistics_text(st).c_str());
    } else {
        std::fprintf(out_, "cycle statistics: not offered by this module\n");
    }
    std::fflush(out_);
}

void console::vars(const std::string &filter, int line_no) {
    std::vector<bool> matched;
    const std::vector<std::string> filters = filter.empty() ? std::vector<std::string>() : std::vector{filter};
    const std::vector<const variable *> rows = variables_holding(map_, filters, &matched);
    if (rows.empty()) {
        fail(line_no, "no variable holds \"" + filter + "\"" + near_list(map_, filter));
        return;
    }
    std::fputs(variable_table(rows).c_str(), out_);
    std::fflush(out_);
}

void console::step_cycles(const std::vector<std::string> &args, int line_no) {
    uint64_t n = 1;
    if (!args.empty()) {
        std::string joined;
        for (const std::string &a : args) joined += a + " ";
        std::string expected;
        // "step 5" or "step 5 cycles"
        std::optional<scenario::amount> a = scenario::parse_amount(
            args.size() == 1 ? args[0] + " cycles" : joined, &expected);
        if (!a || a->in != scenario::unit::cycles || a->value == 0)
            return fail(line_no, "expected a number of cycles (at least 1) after step, found \"" + args[0] + "\"");
        n = a->value;
    }
    uint64_t before = s_.cycles_run();
    uint64_t now = s_.step(n, [this] { return stop_requested(); });
    std::optional<sample> smp = s_.latest();
    if (now < before + n) fail(line_no, "only " + std::to_string(now - before) + " of " + std::to_string(n) +
                                            " cycles came: the PLC hands over no samples");
    std::fprintf(out_, "paused after cycle %llu\n", static_cast<unsigned long long>(now));
    if (smp) std::fprintf(out_, "%s\n", values_line(*smp).c_str());
    std::fflush(out_);
}

bool console::execute(const std::string &raw, int line_no) {
    // Comments and blank lines as in a scenario.
    const std::string line(scenario::strip_comment(raw));
    std::vector<std::string> words = words_of(line);
    if (words.empty()) return true;
    const std::string cmd = iec::fold_case(words[0]);
    std::vector<std::string> args(words.begin() + 1, words.end());
    if (cmd == "quit" || cmd == "exit") return false;
    if (cmd == "help" || cmd == "?") {
        for (const command_help &c : kCommands) std::fprintf(out_, "  %-48s %s\n", c.usage, c.what);
        std::fprintf(out_, "NAME: a program name (IX0_0_OFF_EDGE.Q, S.RATIO_OK), an address (%%QX0.1, QX0.1, %%IW3) or an index.\n");
        std::fprintf(out_, "VALUE: a literal of its type: TRUE, -5, 16#FF, INT#-5, 1.5, T#1s500ms, D#2026-12-24, 'text'.\n");
        std::fflush(out_);
        return true;
    }
    if (cmd == "get") {
        get(args, line_no);
        return true;
    }
    if (cmd == "trace" && args.empty()) {
        show_traced();
        return true;
    }
    if (cmd == "untrace") {
        if (args.empty()) traced.clear();
        for (const std::string &n : args) {
            const variable *v = map_.find(n);
            if (v == nullptr) {
                fail(line_no, map_.unknown_message(n));
                continue;
            }
            traced.erase(std::remove(traced.begin(), traced.end(), v), traced.end());
        }
        return true;
    }
    if (cmd == "watch") {
        watch(args, line_no);
        return true;
    }
    if (cmd == "wait") {
        std::string joined;
        for (const std::string &a : args) joined += a + " ";
        std::string expected;
        std::optional<scenario::amount> a = scenario::parse_amount(joined, &expected);
        if (!a) fail(line_no, expected);
        else if (!wait_for(*a) && !stop_requested()) fail(line_no, "the PLC stopped handing over samples");
        return true;
    }
    if (cmd == "stats") {
        if (!args.empty() && iec::fold_case(args[0]) != "reset") fail(line_no, "expected \"stats\" or \"stats reset\"");
        else stats(!args.empty());
        return true;
    }
    if (cmd == "vars") {
        vars(args.empty() ? std::string() : args[0], line_no);
        return true;
    }
    if (cmd == "vcd") {
        vcd(args, line_no);
        return true;
    }
    if (cmd == "forces") {
        forces();
        return true;
    }
    if (cmd == "io") {
        std::vector<std::string> lines;
        if (companion == nullptr || !companion->console_lines("io", &lines))
            std::fprintf(out_, "no I/O devices (--io or [[io]] in the configuration file adds them)\n");
        for (const std::string &l : lines) std::fprintf(out_, "%s\n", l.c_str());
        std::fflush(out_);
        return true;
    }
    if (cmd == "pause") {
        uint64_t at = s_.pause();
        std::fprintf(out_, "paused after cycle %llu\n", static_cast<unsigned long long>(at));
        std::fflush(out_);
        return true;
    }
    if (cmd == "step") {
        step_cycles(args, line_no);
        return true;
    }
    if (cmd == "resume") {
        if (!s_.paused()) {
            std::fprintf(out_, "running already\n");
        } else {
            s_.resume();
            std::fprintf(out_, "running from cycle %llu\n", static_cast<unsigned long long>(s_.cycles_run()));
        }
        std::fflush(out_);
        return true;
    }
    static const char *const kScenarioWords[] = {"set", "force", "release", "trace", "log", "expect", "at", "after"};
    if (std::none_of(std::begin(kScenarioWords), std::end(kScenarioWords), [&](const char *w) { return cmd == w; })) {
        fail(line_no, "unknown command \"" + words[0] + "\" (help lists the commands)");
        return true;
    }
    // Everything else is a scenario line: the same commands, the same words.
    scenario::parse_result parsed = scenario::parse(line, "console", map_);
    if (!parsed.ok) {
        fail(line_no, parsed.errors.at(0).message);
        return true;
    }
    if (parsed.ok->steps.empty()) return true;
    const scenario::step &step = parsed.ok->steps[0];
    for (const variable *v : step.vars)
        if (!s_.traces(*v)) {
            fail(line_no, s_.untraced_message(*v));
            return true;
        }
    if (!wait_until_due(step)) return true;
    if (step.what == scenario::command::expect) {
        expect(step);
        return true;
    }
    if (step.what == scenario::command::wait) return true;
    json_object fields;
    std::string detail, error;
    if (!carry_out(s_, step, &traced, &fields, &detail, &error)) fail(line_no, error);
    return true;
}

// ---- the two readers ----

console *g_console = nullptr;
int g_line_no = 0;

void on_readline(char *text) {
    if (text == nullptr) {  // Ctrl-D
        std::printf("\n");
        g_console->quit = true;
    } else {
        std::string line(text);
        std::free(text);
        if (!words_of(line).empty()) add_history(line.c_str());
        if (!g_console->execute(line, ++g_line_no)) g_console->quit = true;
    }
    // Leaving: no new prompt.
    if (g_console->quit) rl_callback_handler_remove();
}

std::string history_file() {
    const char *home = std::getenv("HOME");
    return home ? std::string(home) + "/.plc_host_history" : std::string();
}

void interactive_loop(console &c, bring_up &run, reporter &out, const std::string &control_path) {
    g_console = &c;
    rl_readline_name = "plc-host";
    rl_attempted_completion_function = complete;
    rl_catch_signals = 0;
    rl_variable_bind("completion-ignore-case", "on");
    std::string history = history_file();
    using_history();
    stifle_history(1000);
    if (!history.empty()) read_history(history.c_str());
    std::printf("plc-host console: the PLC runs. \"help\" lists the commands, \"quit\" leaves.\n");
    if (!control_path.empty()) std::printf("control socket: %s (plc-host attach)\n", control_path.c_str());
    rl_callback_handler_install("plc> ", on_readline);
    while (!c.quit && !interrupted()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r > 0) rl_callback_read_char();
        run.poll(out);
        // Log messages that arrived: printed above the prompt and the line
        // being typed, which are then drawn again.
        const std::vector<std::string> entries = c.new_log_lines();
        if (!entries.empty() && !c.quit) {
            char *saved = rl_copy_text(0, rl_end);
            int point = rl_point;
            rl_save_prompt();
            rl_replace_line("", 0);
            rl_redisplay();
            std::printf("\r\033[K");
            for (const std::string &line : entries) std::printf("%s\n", line.c_str());
            rl_restore_prompt();
            rl_replace_line(saved, 0);
            rl_point = point;
            rl_forced_update_display();
            std::free(saved);
        }
    }
    rl_callback_handler_remove();
    if (!c.quit) std::printf("\n");
    if (!history.empty()) write_history(history.c_str());
}

void piped_loop(console &c, bring_up &run, reporter &out) {
    // Line by line, each bounded while it is read; the wait for a line
    // looks at Ctrl-C and SIGTERM.
    line_reader in(STDIN_FILENO, max_line_chars);
    std::string line;
    int line_no = 0;
    while (!c.quit && !interrupted()) {
        line_reader::status st = in.next(&line);
        if (st == line_reader::status::too_long) {
            ++c.errors;
            std::fprintf(stderr, "plc-host: console:%d: expected a line of at most %zu characters (the rest of the "
                         "input is not read)\n", line_no + 1, max_line_chars);
            break;
        }
        if (st != line_reader::status::line) break;
        if (!c.execute(line, ++line_no)) break;
        c.print_new_logs();
        run.poll(out);
    }
}

}  // namespace

void serve_remote_console(const module &mod, const variable_map &map, session &s, int fd,
                          const std::atomic<bool> &cancel) {
    std::FILE *out = fdopen(dup(fd), "w");
    if (out == nullptr) return;
    console c(mod, map, s, false, out, true, &cancel);
    auto end_of_reply = [&](std::size_t failed_before, std::size_t errors_before) {
        int status = c.errors > errors_before ? 2 : c.failed > failed_before ? 1 : 0;
        std::fprintf(out, "%c%d\n", kRemoteEnd, status);
        std::fflush(out);
    };
    std::fprintf(out, "plc-host %d: module %s, cycle %llu%s\n", static_cast<int>(getpid()), mod.path().c_str(),
                 static_cast<unsigned long long>(s.cycles_run()), s.paused() ? ", paused" : "");
    end_of_reply(0, 0);
    line_reader in(fd, max_line_chars);
    std::string line;
    int line_no = 0;
    while (!interrupted() && !cancel.load()) {
        line_reader::status st = in.next(&line);
        if (st == line_reader::status::too_long) {
            std::fprintf(out, "%c%d: expected a line of at most %zu characters\n", kRemoteError, line_no + 1,
                         max_line_chars);
            end_of_reply(0, 0);
            break;
        }
        if (st != line_reader::status::line) break;
        std::size_t failed = c.failed, errors = c.errors;
        bool go_on = c.execute(line, ++line_no);
        end_of_reply(failed, errors);
        if (!go_on) break;
    }
    std::fclose(out);
}

int run_console(const module &mod, const variable_map &map, const session_settings &settings,
                const console_options &options) {
    session_settings st = settings;
    st.queue_samples = false;  // only the latest sample matters here
    std::vector<run_companion *> companions = {options.control, options.companion};
    companions.insert(companions.end(), options.more.begin(), options.more.end());
    bring_up run(mod, map, companions);
    session &s = run.plc();
    // The console prints the log messages its own way, as they come.
    reporter out(s.events(), false, stdout, 0, events::reports & ~events::k_log);
    auto logs = std::make_shared<events::mailbox>(events::k_log, kLogBacklog);
    events::subscription log_subscription = s.events().subscribe(logs);
    std::vector<const variable *> named = options.trace;
    for (const auto &[v, value] : options.force) named.push_back(v);
    s.trace_first(named);
    vcd_recorder waveform;  // idle until a vcd command
    events::subscription recording = waveform.subscribe(s.events());
    if (!run.prepare(st, out)) return 1;
    for (const std::string &line : run.start_warnings()) out.warning(line);
    if (std::string where = state::description(); !where.empty()) out.note(where);
    out.retained(s.retain_report());
    const bool interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    console c(mod, map, s, interactive);
    c.companion = options.companion;
    c.waveform = &waveform;
    c.traced = options.trace;
    c.logs = logs;
    int status = run.force(options.force, out) ? 0 : 1;
    if (!s.forces().empty()) out.start_forces(map, s.forces());
    std::string error;
    if (status == 0 && !run.open(&error)) {
        out.error(error);
        status = 1;
    }
    run.go();
    if (status == 0) {
        run.poll(out);
        for (const command_help &h : kCommands) g_completions.push_back(h.name);
        for (const variable &v : map.all()) {
            g_completions.push_back(v.name);
            if (v.located()) g_completions.push_back(v.address);
        }
        if (interactive) interactive_loop(c, run, out, options.control != nullptr ? options.control_path : "");
        else piped_loop(c, run, out);
    }
    const bool was_interrupted = interrupted() && !terminated();
    const bool was_terminated = terminated();
    run.close(out);
    if (waveform.recording()) {
        const std::string path = waveform.path();
        if (waveform.close(&error)) std::printf("waveform written to %s\n", path.c_str());
        else std::fprintf(stderr, "plc-host: %s\n", error.c_str());
    }
    c.print_new_logs();
    summary_report sum;
    sum.counters = s.stats();
    sum.seconds = s.elapsed();
    sum.forces = s.forces();
    sum.map = &map;
    if (mod.has_cycle_statistics()) {
        plc_cycle_statistics stc{};
        mod.api().GetCycleStatistics(&stc);
        sum.statistics = stc;
    }
    sum.expectations = c.expectations;
    sum.failed = c.failed;
    sum.interrupted = was_interrupted;
    sum.terminated = was_terminated;
    sum.scenario = c.expectations > 0;
    out.summary(sum);
    if (status != 0) return status;
    if (was_interrupted) return 130;
    // A malformed line is reported even when an expectation failed too.
    if (c.errors > 0 && !interactive) return 2;
    if (c.failed > 0) return 1;
    return 0;
}

}  // namespace plc_host
