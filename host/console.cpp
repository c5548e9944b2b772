// console.cpp - the commands of plc-host console and its two ways of reading
// them (readline on a terminal, plain lines from a pipe).
#include "console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <readline/history.h>
#include <readline/readline.h>

#include "expectation.h"
#include "interrupt.h"
#include "output.h"
#include "runner.h"
#include "scenario.h"
#include "vcd.h"

namespace plc_host {

namespace {

// Runs a PLC session under typed or piped commands. run_console starts the session, applies the
// forces asked for, lets the cycles begin and hands over to one of two readers, which pass each
// line to console::execute. That answers some commands itself and sends the rest through the
// scenario parser to carry_out or expect. The values shown come from the session's trace samples.
// Readline's callbacks take no context, so they reach the console through file-level variables,
// set before the handler is installed. The counts of failed expectations and of errors decide the
// exit status.
struct command_help {
    const char *name;
    const char *usage;
    const char *what;
};

// Feeds help and completion only. The dispatch is the chain of comparisons in execute, so a new
// row needs a branch there, or an entry in kScenarioWords when the scenario parser handles it.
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
    {"stats", "stats [reset]", "cycles, samples, log counts and the cycle statistics"},
    {"vcd", "vcd FILE | vcd stop", "record every traced variable into FILE as a waveform (VCD), until vcd stop"},
    {"vars", "vars [TEXT]", "list the variables (those whose name or address holds TEXT)"},
    {"help", "help", "this list"},
    {"quit", "quit", "stop the PLC and leave (also exit, or Ctrl-D)"},
};

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
// of UTF-8 text can be.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits at white space and knows no quotes, so a text literal with a space becomes two words.
// Commands that take such values are therefore parsed from the whole line and not from these
// words.
std::vector<std::string> words_of(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// ---- readline glue: completion over command and variable names ----

std::vector<std::string> g_completions;  // built once before readline starts

// Readline calls a generator with state 0 for a new word and then again until it returns nullptr,
// so the position and the prefix have to survive between calls in statics.
char *complete_next(const char *text, int state) {
    static std::size_t at;
    static std::string prefix;
    if (state == 0) {
        at = 0;
        prefix = lower(text);
    }
    // The position moves on before the return, so the next call resumes behind the last match.
    // Each match is a malloc copy because readline frees it.
    while (at < g_completions.size()) {
        const std::string &c = g_completions[at++];
        if (lower(c).rfind(prefix, 0) == 0) return strdup(c.c_str());
    }
    return nullptr;
}

// The same protocol over the command names alone. An empty word has length 0 and matches each of
// them, so Tab on an empty line lists the commands.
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
    // The word is a command when only white space stands before it: for "  ge" start is 2 and
    // commands are offered, for "get IX" start is 4 and the wider list is.
    for (int i = 0; i < start; ++i)
        if (!std::isspace(static_cast<unsigned char>(rl_line_buffer[i]))) first = false;
    return rl_completion_matches(text, first ? complete_command : complete_next);
}

// Holds references only: the module, map, session and recorder belong to run_console's caller or
// to run_console itself and must outlive this object.
class console {
public:
    console(const module &mod, const variable_map &map, session &s, vcd_recorder &waveform, bool interactive)
        : mod_(mod), map_(map), s_(s), waveform_(waveform), interactive_(interactive) {}

    // Runs one input line; false when the console should end.
    bool execute(const std::string &raw, int line_no);
    void print_new_logs();

    // The watch list, as pointers into the map. Empty means that the outputs are watched instead
    // (see watched).
    std::vector<const variable *> traced;
    // A failed expectation makes the exit status 1. Errors count too, but give status 2 only when
    // the commands were piped.
    std::size_t expectations = 0, failed = 0, errors = 0;
    // Set by on_readline, whose void signature cannot pass on the result of execute; the
    // interactive loop tests it.
    bool quit = false;

private:
    void fail(int line_no, const std::string &message);
    void get(const std::vector<std::string> &names, int line_no);
    void show_traced();
    void watch(const std::vector<std::string> &args, int line_no);
    bool wait_for(const scenario::amount &a);
    bool wait_until_due(const scenario::step &step);
    void expect(const scenario::step &step);
    void stats(bool reset);
    void vars(const std::string &filter);
    void vcd(const std::vector<std::string> &args, int line_no);
    std::vector<const variable *> watched() const;
    std::string values_line(const sample &smp) const;

    const module &mod_;
    const variable_map &map_;
    session &s_;
    vcd_recorder &waveform_;
    bool interactive_;
};

// Each command error comes through here to be counted. On a terminal the user sees what was typed,
// so the message goes without a line number; piped input gets the number, on standard error, away
// from the values.
void console::fail(int line_no, const std::string &message) {
    ++errors;
    if (interactive_) std::printf("error: %s\n", message.c_str());
    else std::fprintf(stderr, "plc-host: console:%d: %s\n", line_no, message.c_str());
    std::fflush(stdout);
}

// Called after each piped command, and once more after the session has stopped, to show what was
// logged up to the end.
void console::print_new_logs() {
    s_.poll_logs([&](const log_entry &e) {
        std::printf("log %u #%u (tick %u): %s\n", e.level, e.index, e.tick, reporter::printable(e.text).c_str());
    });
    std::fflush(stdout);
}

// Worked out anew on each call, so a change of the watch list or of the traced variables takes
// effect at once. Outputs without a trace are left out, as a sample has no value for them.
std::vector<const variable *> console::watched() const {
    if (!traced.empty()) return traced;
    std::vector<const variable *> outputs;
    for (const variable &v : map_.all())
        if (v.output() && s_.traces(v)) outputs.push_back(&v);
    return outputs;
}

std::string console::values_line(const sample &smp) const {
    // The space after the tick and the one before the first value make two in a row, as in "tick
    // 12  A=1". watch looks for that pair to cut the tick off, so the format of both must change
    // together.
    std::string line = "tick " + std::to_string(smp.tick) + " ";
    for (const variable *v : watched()) line += " " + v->name + "=" + format_value(*v, smp.values[v->index]);
    return line;
}

// All names are resolved before a sample is awaited, so one bad name gives one error and no
// partial output. The values then come from a single sample and belong to the same cycle.
void console::get(const std::vector<std::string> &names, int line_no) {
    if (names.empty()) return fail(line_no, "expected one or more variable names after get");
    std::vector<const variable *> vars;
    for (const std::string &n : names) {
        const variable *v = map_.find(n);
        if (v == nullptr) return fail(line_no, map_.unknown_message(n));
        // This must come before the values are indexed below: a sample is only read for variables
        // the session traces.
        if (!s_.traces(*v)) return fail(line_no, s_.untraced_message(*v));
        vars.push_back(v);
    }
    std::optional<sample> smp = s_.fresh_sample(std::chrono::seconds(5));
    if (!smp) return fail(line_no, "no trace sample came: the debugger hands none over");
    for (const variable *v : vars) {
        bool forced = s_.forces().count(v->index) != 0;
        std::printf("%s = %s%s\n", v->label().c_str(), format_value(*v, smp->values[v->index]).c_str(),
                    forced ? " (forced)" : "");
    }
    std::fflush(stdout);
}

void console::show_traced() {
    std::string line = "watched:";
    for (const variable *v : watched()) line += " " + v->name;
    if (traced.empty()) line += " (the outputs: nothing is traced)";
    std::printf("%s\n", line.c_str());
    if (s_.forces().empty()) {
        std::printf("forced: none\n");
    } else {
        std::string f = "forced:";
        // The forces are keyed by index and looked up by position, which relies on each variable's
        // index being its place in map_.all().
        for (const auto &[index, value] : s_.forces())
            f += " " + map_.all()[index].name + "=" + format_value(map_.all()[index], value);
        std::printf("%s\n", f.c_str());
    }
    std::fflush(stdout);
}

// Returns false when interrupted or, for cycles, when samples stop coming. The caller tells the
// two apart by asking interrupted() itself.
bool console::wait_for(const scenario::amount &a) {
    if (a.in == scenario::unit::cycles) {
        std::optional<sample> now = s_.fresh_sample(std::chrono::seconds(5));
        if (!now) return false;
        // Counted from a fresh sample: at cycle 100, "wait 5 cycles" ends with the first sample of
        // cycle 105 or later.
        uint64_t target = now->cycle + a.value;
        // Waiting in slices of 100 ms lets Ctrl-C and a stopped session be noticed. The sample is
        // tried before running(), so one that has already arrived still counts.
        while (!interrupted()) {
            if (s_.sample_at_least(target, std::chrono::milliseconds(100))) return true;
            if (!s_.running()) return false;
        }
        return false;
    }
    // An amount that isn't in cycles is in nanoseconds. The sleep is cut into pieces of at most 20
    // ms for the sake of the interrupt test: 50 ms becomes about 20, 20 and 10.
    auto until = steady::now() + std::chrono::nanoseconds(a.value);
    while (!interrupted() && steady::now() < until) {
        auto left = until - steady::now();
        std::this_thread::sleep_for(std::min<steady::duration>(left, std::chrono::milliseconds(20)));
    }
    return !interrupted();
}

// Waits for the time that "at" or "after" puts before a command. False means interrupted, or for
// "after" also that the samples ended, and the command is then dropped.
bool console::wait_until_due(const scenario::step &step) {
    switch (step.time.kind) {
        case scenario::timing_kind::same: return true;
        case scenario::timing_kind::after: return wait_for(step.time.when);
        case scenario::timing_kind::at: {
            // "at" counts from the start of the session and not from now, so the cycle number is
            // used as it is, with nothing added as wait_for does.
            if (step.time.when.in == scenario::unit::cycles) {
                while (!interrupted())
                    if (s_.sample_at_least(step.time.when.value, std::chrono::milliseconds(100))) return true;
                return false;
            }
            // Nanoseconds become seconds to compare with elapsed(): 1500 ms is stored as
            // 1500000000 and gives 1.5. A time already past ends the wait at once.
            double target = static_cast<double>(step.time.when.value) / 1e9;
            while (!interrupted() && s_.elapsed() < target) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return !interrupted();
        }
    }
    return true;
}

// Blocks until the expectation is decided, unlike a scenario with several open at once. Whatever
// the outcome, the console goes on; failures only add to the count.
void console::expect(const scenario::step &step) {
    ++expectations;
    std::optional<sample> smp = s_.fresh_sample(std::chrono::seconds(5));
    if (!smp) {
        ++failed;
        std::printf("FAILED: %s: no trace sample came\n", step.text.c_str());
        return;
    }
    // The starting cycle is that of the first sample, so "within N cycles" counts from when the
    // command was typed.
    expectation e(step, smp->cycle);
    while (e.check(*smp) == verdict::open) {
        // Asking for the next cycle or a later one keeps the same sample from being checked twice.
        smp = s_.sample_at_least(smp->cycle + 1, std::chrono::seconds(5));
        if (!smp || interrupted()) {
            // Settles an expectation still open when samples stop or the user interrupts. The
            // break is needed as well, since smp may be empty and the loop condition would
            // dereference it.
            e.end_of_run(0);
            break;
        }
    }
    if (e.state() == verdict::held) {
        std::printf("held: %s\n", step.text.c_str());
    } else {
        ++failed;
        std::printf("FAILED: %s\n", e.why().c_str());
    }
    std::fflush(stdout);
}

void console::watch(const std::vector<std::string> &args, int line_no) {
    std::optional<scenario::amount> span;
    if (!args.empty()) {
        std::string joined;
        // The words are joined again so that "200 ms" and "200ms" both reach the parser as one
        // amount.
        for (const std::string &a : args) joined += a + " ";
        std::string expected;
        span = scenario::parse_amount(joined, &expected);
        if (!span) return fail(line_no, expected);
    }
    std::optional<sample> smp = s_.fresh_sample(std::chrono::seconds(5));
    if (!smp) return fail(line_no, "no trace sample came: the debugger hands none over");
    const uint64_t first_cycle = smp->cycle;
    const auto started = steady::now();
    // With "watch 5 cycles" and a first sample at cycle 100 the end is cycle 105. A time is
    // measured by the steady clock, so changes of the system time don't matter.
    auto over = [&](const sample &now) {
        if (!span) return !interactive_;  // piped: one line; terminal: until Enter
        if (span->in == scenario::unit::cycles) return now.cycle >= first_cycle + span->value;
        return steady::now() - started >= std::chrono::nanoseconds(span->value);
    };
    std::string last;
    // On a terminal any key ends the watch: no line buffering, no echo.
    termios saved{};
    // False also when the settings can't be read; nothing is changed then, and nothing is restored
    // at the end.
    const bool raw = interactive_ && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (raw) {
        termios t = saved;
        // Only line buffering and echo are switched off. Signal keys stay on, so Ctrl-C still
        // arrives as an interrupt and not as a key.
        t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    if (interactive_) std::printf("(any key ends the watch)\n");
    while (true) {
        std::string line = values_line(*smp);
        // Piped, a line is printed when a value changed, not for every tick.
        std::string values = line.substr(line.find("  "));
        if (interactive_) {
            // Returns to the first column and clears the rest of the line, so a shorter line
            // leaves no remains of a longer one.
            std::printf("\r\033[K%s", line.c_str());
        } else if (values != last) {
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
        last = values;
        // Tested after printing, so even a piped watch without an amount shows one line.
        if (over(*smp) || interrupted()) break;
        if (interactive_) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            // A zero timeout only looks whether a key is waiting; the pace of the loop comes from
            // the wait for a sample.
            if (poll(&p, 1, 0) > 0) {
                char buf[256];
                // Takes the pressed key out of the input, with the further bytes of an arrow key,
                // so that it doesn't turn up at the next prompt.
                if (read(STDIN_FILENO, buf, sizeof buf) <= 0) {}
                break;
            }
        }
        // After 200 ms without a sample the old one is kept and the loop goes round, so keys and
        // interrupts are still served while the PLC is slow.
        std::optional<sample> next = s_.sample_at_least(smp->cycle + 1, std::chrono::milliseconds(200));
        if (next) smp = next;
        else if (!s_.running()) break;
    }
    // Every break leads here, so the terminal gets its line mode and echo back before readline
    // takes over again.
    if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (interactive_) std::printf("\n");
    clear_interrupt();  // Ctrl-C ends the watch, not the console
    std::fflush(stdout);
}

void console::stats(bool reset) {
    if (reset) {
        // Tested before the call because a module may come without cycle statistics. The reset
        // concerns the module's figures only; this code leaves the session's counters alone.
        if (!mod_.has_cycle_statistics()) {
            std::printf("the module keeps no cycle statistics\n");
        } else {
            mod_.api().ResetCycleStatistics();
            std::printf("cycle statistics reset\n");
        }
        std::fflush(stdout);
        return;
    }
    session::counters c = s_.stats();
    std::printf("tick %u, %llu cycles in %.3fs, %llu samples received, %llu dropped\n", s_.tick(),
                static_cast<unsigned long long>(c.cycles), s_.elapsed(), static_cast<unsigned long long>(c.samples),
                static_cast<unsigned long long>(c.dropped));
    std::printf("log messages: level 0: %u, level 1: %u, level 2: %u, level 3: %u\n", c.logs[0], c.logs[1], c.logs[2],
                c.logs[3]);
    if (mod_.has_cycle_statistics()) {
        plc_cycle_statistics st{};
        mod_.api().GetCycleStatistics(&st);
        std::printf("%s", reporter::statistics_text(st).c_str());
    } else {
        std::printf("cycle statistics: not offered by this module\n");
    }
    std::fflush(stdout);
}

// The filter is looked for anywhere in the name or address, without regard to case: "qx0" lists
// %QX0.1. An empty filter lists everything.
void console::vars(const std::string &filter) {
    std::string f = lower(filter);
    for (const variable &v : map_.all()) {
        if (!f.empty() && lower(v.name).find(f) == std::string::npos && lower(v.address).find(f) == std::string::npos)
            continue;
        std::printf("%3u  %-18s %-7s %-15s %s\n", v.index, v.name.c_str(), v.address.c_str(), v.kind.c_str(),
                    v.type.c_str());
    }
    std::fflush(stdout);
}

void console::vcd(const std::vector<std::string> &args, int line_no) {
    std::string error;
    if (args.size() != 1) return fail(line_no, "expected \"vcd FILE\" or \"vcd stop\"");
    // "stop" in any case is the keyword, so a file of that name has to be given with a path, as
    // "./stop".
    if (lower(args[0]) == "stop") {
        if (!waveform_.recording()) return fail(line_no, "no waveform is being recorded");
        // The path is copied while the recording is open, and is printed only once closing has
        // succeeded.
        const std::string path = waveform_.path();
        if (!waveform_.close(&error)) return fail(line_no, error);
        std::printf("waveform written to %s\n", path.c_str());
    } else {
        // Opening is all there is to do here: the listener that run_console registered already
        // hands each sample to the recorder.
        if (!waveform_.open(args[0], map_.program(), vcd_writer::recorded(map_, s_), s_.ticktime_ns(), &error))
            return fail(line_no, error);
        std::printf("recording every traced variable into %s\n", args[0].c_str());
    }
    std::fflush(stdout);
}

// Only quit and exit return false. A command that fails is reported through fail and returns true,
// so the lines after it still run.
bool console::execute(const std::string &raw, int line_no) {
    // Comments and blank lines as in a scenario.
    const std::string line(scenario::strip_comment(raw));
    std::vector<std::string> words = words_of(line);
    if (words.empty()) return true;
    // Only the command word is lowered; the arguments keep their case for file names and texts.
    const std::string cmd = lower(words[0]);
    std::vector<std::string> args(words.begin() + 1, words.end());
    if (cmd == "quit" || cmd == "exit") return false;
    if (cmd == "help" || cmd == "?") {
        for (const command_help &c : kCommands) std::printf("  %-48s %s\n", c.usage, c.what);
        std::printf("NAME: a program name (IX0_0_OFF_EDGE.Q, S.RATIO_OK), an address (%%QX0.1, QX0.1, %%IW3) or an index.\n");
        std::printf("VALUE: a literal of its type: TRUE, -5, 16#FF, INT#-5, 1.5, T#1s500ms, D#2026-12-24, 'text'.\n");
        std::fflush(stdout);
        return true;
    }
    if (cmd == "get") {
        get(args, line_no);
        return true;
    }
    // With names, trace goes on to the scenario parser below, and carry_out extends the watch
    // list.
    if (cmd == "trace" && args.empty()) {
        show_traced();
        return true;
    }
    if (cmd == "untrace") {
        if (args.empty()) traced.clear();
        // An unknown name is reported and the others are still removed. A known variable that
        // isn't on the list is no error.
        for (const std::string &n : args) {
            const variable *v = map_.find(n);
            if (v == nullptr) {
                fail(line_no, map_.unknown_message(n));
                continue;
            }
            // Variables are compared by address, which works because the list holds the map's own
            // pointers.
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
        // An interrupted wait is what the user asked for, so it isn't reported as an error.
        if (!a) fail(line_no, expected);
        else if (!wait_for(*a) && !interrupted()) fail(line_no, "the PLC stopped handing over samples");
        return true;
    }
    if (cmd == "stats") {
        if (!args.empty() && lower(args[0]) != "reset") fail(line_no, "expected \"stats\" or \"stats reset\"");
        else stats(!args.empty());
        return true;
    }
    if (cmd == "vars") {
        vars(args.empty() ? std::string() : args[0]);
        return true;
    }
    if (cmd == "vcd") {
        vcd(args, line_no);
        return true;
    }
    // The words that may begin a scenario line. Testing them first gives a mistyped command a
    // message that points to help, in place of one from the parser.
    static const char *const kScenarioWords[] = {"set", "force", "release", "trace", "log", "expect", "at", "after"};
    if (std::none_of(std::begin(kScenarioWords), std::end(kScenarioWords), [&](const char *w) { return cmd == w; })) {
        fail(line_no, "unknown command \"" + words[0] + "\" (help lists the commands)");
        return true;
    }
    // Everything else is a scenario line: the same commands, the same words.
    scenario::parse_result parsed = scenario::parse(line, "console", map_);
    if (!parsed.ok) {
        // A line may have several errors; the first is enough for someone typing.
        fail(line_no, parsed.errors.at(0).message);
        return true;
    }
    if (parsed.ok->steps.empty()) return true;
    const scenario::step &step = parsed.ok->steps[0];
    // Checked before any waiting, so that "at" with a late time fails at once and not when its
    // time comes.
    for (const variable *v : step.vars)
        if (!s_.traces(*v)) {
            fail(line_no, s_.untraced_message(*v));
            return true;
        }
    // The wait was cut short, so the command is not carried out.
    if (!wait_until_due(step)) return true;
    if (step.what == scenario::command::expect) {
        expect(step);
        return true;
    }
    // A wait has nothing left to do once its time is reached.
    if (step.what == scenario::command::wait) return true;
    json_object fields;
    std::string detail, error;
    // The watch list is passed in for trace to change. fields and detail are filled as the
    // interface requires, but only the error is shown here.
    if (!carry_out(s_, step, &traced, &fields, &detail, &error)) fail(line_no, error);
    return true;
}

// ---- the two readers ----

console *g_console = nullptr;
// Counts each entered line from 1, blank ones included, and lasts over the calls of the handler.
int g_line_no = 0;

void on_readline(char *text) {
    if (text == nullptr) {  // Ctrl-D
        std::printf("\n");
        g_console->quit = true;
    } else {
        // Readline allocated the text and leaves it to the handler, so it is copied and freed
        // before the command runs.
        std::string line(text);
        std::free(text);
        // Blank lines are kept out of the history but still go to execute, which ignores them.
        if (!words_of(line).empty()) add_history(line.c_str());
        if (!g_console->execute(line, ++g_line_no)) g_console->quit = true;
    }
    // Leaving: no new prompt.
    if (g_console->quit) rl_callback_handler_remove();
}

// Without HOME the name is empty, and the loop then neither reads nor writes a history.
std::string history_file() {
    const char *home = std::getenv("HOME");
    return home ? std::string(home) + "/.plc_host_history" : std::string();
}

void interactive_loop(console &c, session &s) {
    // Set before the handler is installed, since the handler dereferences it without a test.
    g_console = &c;
    rl_readline_name = "plc-host";
    rl_attempted_completion_function = complete;
    // Readline would otherwise install signal handlers of its own; the loop relies on
    // interrupted() to see Ctrl-C.
    rl_catch_signals = 0;
    rl_variable_bind("completion-ignore-case", "on");
    std::string history = history_file();
    using_history();
    stifle_history(1000);
    if (!history.empty()) read_history(history.c_str());
    std::printf("plc-host console: the PLC runs. \"help\" lists the commands, \"quit\" leaves.\n");
    // The callback form lets this loop keep control between keys, which a blocking readline() call
    // would not, so logs can appear while a line is being typed.
    rl_callback_handler_install("plc> ", on_readline);
    while (!c.quit && !interrupted()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // Wakes at least every 100 ms to look for logs and interrupts. Readline is only called
        // when input is ready, as it would block otherwise.
        int r = poll(&p, 1, 100);
        if (r > 0) rl_callback_read_char();
        // Log messages that arrived: printed above the prompt and the line
        // being typed, which are then drawn again.
        std::vector<log_entry> entries;
        // Collected first, so the prompt is redrawn once for a batch and left alone when nothing
        // came.
        s.poll_logs([&](const log_entry &e) { entries.push_back(e); });
        if (!entries.empty() && !c.quit) {
            // The text and cursor are saved before the line is emptied and put back in reverse
            // order after printing. The copy is allocated by readline and freed below.
            char *saved = rl_copy_text(0, rl_end);
            int point = rl_point;
            rl_save_prompt();
            rl_replace_line("", 0);
            rl_redisplay();
            std::printf("\r\033[K");
            for (const log_entry &e : entries)
                std::printf("log %u #%u (tick %u): %s\n", e.level, e.index, e.tick,
                            reporter::printable(e.text).c_str());
            rl_restore_prompt();
            rl_replace_line(saved, 0);
            // Set after the text is back, as the position must lie within the line.
            rl_point = point;
            rl_forced_update_display();
            std::free(saved);
        }
    }
    // After an interrupt the handler is still installed; removing it gives the terminal its normal
    // settings back.
    rl_callback_handler_remove();
    if (!c.quit) std::printf("\n");
    if (!history.empty()) write_history(history.c_str());
}

// Ends at the end of input, at quit or on an interrupt. Logs are printed after each command, so
// they stand near what caused them.
void piped_loop(console &c) {
    std::string line;
    int line_no = 0;
    while (!c.quit && !interrupted() && std::getline(std::cin, line)) {
        if (!c.execute(line, ++line_no)) break;
        c.print_new_logs();
    }
}

}  // namespace

// Returns the process's exit status. A session that can't start ends with 1 before any summary;
// otherwise the shutdown and summary below are reached on every path.
int run_console(const module &mod, const variable_map &map, const session_settings &settings,
                const console_options &options) {
    session_settings st = settings;
    st.queue_samples = false;  // only the latest sample matters here
    session s(mod, map);
    vcd_recorder waveform;  // idle until a vcd command
    // The recorder is captured by reference and registered before the start, so a later vcd
    // command needs no change to the running session.
    s.add_sample_listener([&waveform](const sample &smp) { waveform.feed(smp); });
    std::string error;
    std::vector<const variable *> named = options.trace;
    // Forced variables are named along with the traced ones, and both before start.
    for (const auto &[v, value] : options.force) named.push_back(v);
    s.trace_first(named);
    if (!s.start(st, &error)) {
        std::fprintf(stderr, "plc-host: %s\n", error.c_str());
        return 1;
    }
    // Both ends must be terminals: with the output sent through a pipe the plain reader is used,
    // even when someone types.
    const bool interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    console c(mod, map, s, waveform, interactive);
    c.traced = options.trace;
    int status = 0;
    // Forces go in between start and begin_cycles, so they hold from the first cycle. After a
    // failure the others are still tried, but no commands are read and the status is 1.
    for (const auto &[v, value] : options.force)
        if (!s.force(*v, value, &error)) {
            std::fprintf(stderr, "plc-host: cannot force %s: %s\n", v->label().c_str(), error.c_str());
            status = 1;
        }
    s.begin_cycles();
    if (status == 0) {
        // Filled before readline can ask for it. Located variables are offered under their address
        // too.
        for (const command_help &h : kCommands) g_completions.push_back(h.name);
        for (const variable &v : map.all()) {
            g_completions.push_back(v.name);
            if (v.located()) g_completions.push_back(v.address);
        }
        if (interactive) interactive_loop(c, s);
        else piped_loop(c);
    }
    // Remembered before the shutdown, so the status reflects how the commands ended.
    const bool was_interrupted = interrupted();
    s.stop();
    // A recording left open is closed after the session has stopped, when no further sample should
    // be added.
    if (waveform.recording()) {
        const std::string path = waveform.path();
        if (waveform.close(&error)) std::printf("waveform written to %s\n", path.c_str());
        else std::fprintf(stderr, "plc-host: %s\n", error.c_str());
    }
    c.print_new_logs();
    summary_report sum;
    sum.counters = s.stats();
    sum.seconds = s.elapsed();
    if (mod.has_cycle_statistics()) {
        plc_cycle_statistics stc{};
        mod.api().GetCycleStatistics(&stc);
        sum.statistics = stc;
    }
    sum.expectations = c.expectations;
    sum.failed = c.failed;
    sum.interrupted = was_interrupted;
    // Only a console that used expect reports as a scenario with expectations.
    sum.scenario = c.expectations > 0;
    reporter(false).summary(sum);
    // The order ranks the outcomes: a failed force, then an interrupt, then a failed expectation,
    // then errors in piped input. An interrupt after a failed expectation thus gives 130, which is
    // 128 plus SIGINT's 2.
    if (status != 0) return status;
    if (was_interrupted) return 130;
    if (c.failed > 0) return 1;
    // Typing mistakes on a terminal were seen and corrected there, so they don't count; in a piped
    // script they do.
    if (c.errors > 0 && !interactive) return 2;
    return 0;
}

}  // namespace plc_host
