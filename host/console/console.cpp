// console.cpp - plc-host console: its two ways of reading lines (readline on
// a terminal, plain lines from a pipe), a control socket client's lines, and
// how their commands' replies are printed. The commands themselves are the
// command set's (command.h): read, carried out and rendered there. One
// console runs on one thread (the owner's, or a client's own).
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
#include "command.h"
#include "iec_text.h"
#include "interrupt.h"
#include "output.h"
#include "runner.h"
#include "scenario.h"
#include "state_dir.h"
#include "vcd.h"

namespace plc_host {

namespace {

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
    const std::vector<command_help> &table = command_table();
    while (at < table.size()) {
        const char *name = table[at++].name;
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
        : s_(s), interactive_(interactive), out_(out), remote_(remote), cancel_(cancel) {
        (void)mod;
        (void)map;
    }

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
    // The change filters of the watch and the digits of REAL values
    // (--quiet-changes, --deadband, --real-digits); the rest is unused.
    run_options filters;
    vcd_recorder *waveform = nullptr;  // the vcd command's; none: not offered (a remote console)
    std::size_t expectations = 0, failed = 0, errors = 0;
    bool quit = false;

private:
    void fail(int line_no, const std::string &message);
    void print(const std::string &text);
    reply run(const host_command &c, bool stream = true);
    bool execute_json(const std::string &line);

    // After an online change the names of the watch list and the filters
    // are found again in the new map (those it lacks are left out).
    void follow_program();

    session &s_;
    uint64_t generation_ = 0;  // the session's program generation the lists are of
    bool interactive_;
    std::FILE *out_;
    bool remote_;
    // Set when the plc-host ends while a client's command waits (a long
    // `wait` must not hold the stop back).
    const std::atomic<bool> *cancel_;

    bool stop_requested() const { return interrupted() || (cancel_ != nullptr && cancel_->load()); }
};

// Log events waiting for the console beyond this many are dropped (and
// counted by the mailbox): the console reads them after every command, and a
// command that waits long must not let them pile up without bound.
constexpr std::size_t kLogBacklog = 100000;

void console::fail(int line_no, const std::string &message) {
    ++errors;
    if (remote_) std::fprintf(out_, "%c%d: %s\n", kRemoteError, line_no, message.c_str());
    else if (interactive_) std::fprintf(out_, "error: %s\n", message.c_str());
    else std::fprintf(stderr, "plc-host: console:%d: %s\n", line_no, message.c_str());
    std::fflush(out_);
}

void console::print(const std::string &text) {
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

std::vector<std::string> console::new_log_lines() {
    std::vector<std::string> lines;
    if (!logs) return lines;
    // The session's one log reader runs on the owner's thread; a remote
    // console (on the control socket's thread) only takes what it published.
    if (!remote_) s_.poll_logs();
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

// Carries a command out with this console's watch list and waveform. A
// watch streams its lines here as they come (unless `stream` is false: a
// JSON reply holds them): on a terminal over one line redrawn for every
// sample until a key is pressed, else a line per change.
void console::follow_program() {
    const uint64_t now = s_.program_generation();
    if (now == generation_) return;
    generation_ = now;
    const variable_map &map = s_.current_map();
    auto again = [&](const variable *v) -> const variable * {
        const variable *w = map.find(v->name);
        return w != nullptr && w->name == v->name && w->type == v->type ? w : nullptr;
    };
    std::vector<const variable *> kept;
    for (const variable *v : traced)
        if (const variable *w = again(v)) kept.push_back(w);
    traced = std::move(kept);
    std::vector<const variable *> quiet;
    for (const variable *v : filters.quiet)
        if (const variable *w = again(v)) quiet.push_back(w);
    filters.quiet = std::move(quiet);
    std::vector<std::pair<const variable *, double>> deadband;
    for (const auto &[v, band] : filters.deadband)
        if (const variable *w = again(v)) deadband.emplace_back(w, band);
    filters.deadband = std::move(deadband);
}

reply console::run(const host_command &c, bool stream) {
    command_context ctx{s_.current_module(), s_.current_map(), s_};
    ctx.filters = &filters;
    ctx.traced = &traced;
    ctx.waveform = waveform;
    ctx.companion = companion;
    ctx.cancel = [this] { return stop_requested(); };
    ctx.live = interactive_;
    // The local console, or a client of the control socket, which serves
    // this user only.
    ctx.offer_load = true;
    if (!stream || !std::holds_alternative<cmd::watch>(c.what)) return plc_host::execute(c, ctx);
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
    bool announced = false;
    ctx.watch_sink = [&](const std::string &line) {
        if (interactive_) {
            if (!announced) std::fprintf(out_, "(any key ends the watch)\n");
            announced = true;
            if (!line.empty()) std::fprintf(out_, "\r\033[K%s", line.c_str());
            std::fflush(out_);
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                char buf[256];
                if (read(STDIN_FILENO, buf, sizeof buf) <= 0) {}
                return false;
            }
            return true;
        }
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
        return true;
    };
    reply r = plc_host::execute(c, ctx);
    if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (announced) std::fprintf(out_, "\n");
    clear_interrupt();  // Ctrl-C ends the watch, not the console
    std::fflush(out_);
    return r;
}

bool console::execute(const std::string &raw, int line_no) {
    const std::string_view trimmed = scenario::strip_comment(raw);
    if (remote_ && !trimmed.empty() && trimmed.front() == '{') return execute_json(raw);
    reply r;
    follow_program();
    std::optional<host_command> c = parse_command(raw, s_.current_map(), &r);
    if (!c) {
        fail(line_no, r.errors.at(0));
        return true;
    }
    if (std::holds_alternative<cmd::quit>(c->what)) return false;
    r = run(*c);
    for (const std::string &e : r.errors) fail(line_no, e);
    if (r.held) {
        ++expectations;
        if (!*r.held) ++failed;
    }
    print(render_text(r));
    return true;
}

// A client's line that is a JSON object: the command as JSON, the reply as
// one line of JSON (its mistakes counted as a line's are).
bool console::execute_json(const std::string &line) {
    reply r;
    follow_program();
    std::optional<host_command> c = parse_command_json(line, s_.current_map(), &r);
    if (c && std::holds_alternative<cmd::quit>(c->what)) return false;
    if (c) r = run(*c, false);
    if (!r.errors.empty()) ++errors;
    if (r.held) {
        ++expectations;
        if (!*r.held) ++failed;
    }
    print(render_json(r).dump(-1, ' ', false, json_object::error_handler_t::replace) + "\n");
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
    // The log messages published while the client is attached, shown after
    // the reply to each of its text lines (a JSON line gets its JSON alone).
    c.logs = std::make_shared<events::mailbox>(events::k_log, kLogBacklog);
    events::subscription log_subscription = s.events().subscribe(c.logs);
    auto end_of_reply = [&](std::size_t failed_before, std::size_t errors_before) {
        int status = c.errors > errors_before ? 2 : c.failed > failed_before ? 1 : 0;
        std::fprintf(out, "%c%d\n", kRemoteEnd, status);
        std::fflush(out);
    };
    std::fprintf(out, "plc-host %d: module %s, cycle %llu%s\n", static_cast<int>(getpid()), s.current_module().path().c_str(),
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
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] != '{') c.print_new_logs();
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
    c.filters.quiet = options.quiet;
    c.filters.deadband = options.deadband;
    c.filters.real_digits = options.real_digits;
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
        for (const command_help &h : command_table()) g_completions.push_back(h.name);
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
    // The program running at the end: the forces are by its map's indices.
    sum.map = &s.current_map();
    if (s.current_module().has_cycle_statistics()) {
        plc_cycle_statistics stc{};
        s.current_module().api().GetCycleStatistics(&stc);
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
