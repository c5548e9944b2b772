// watch.cpp - plc-host run --watch (watch.h).
#include "watch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

// Rebuilds a program when its sources change and swaps the result into the running session.
// first_build() comes first, since it makes the folder that later builds write to. From then on
// poll() does the steering: it asks sources whether a save has settled, starts build() on a
// separate thread, and in a later call collects the result and loads it through the load command.
// done_ carries the result between the two threads under mutex_, and no second build starts while
// one is running.
extern char **environ;

namespace plc_host::watch {

namespace {

// plc-build's diagnostics kept for one build: a program with thousands of
// errors still reports its first screenfuls, not an unbounded buffer.
constexpr std::size_t kMaxDiagnostics = 64 * 1024;
// How often the sources are looked at.
constexpr auto kPollEvery = std::chrono::milliseconds(100);

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

sources::sources(std::vector<std::string> files, std::chrono::milliseconds settle)
    : files_(std::move(files)), settle_(settle) {
    // Taken as the user named them, from where plc-host started: the run
    // moves into its state folder later, where a relative name means
    // nothing.
    for (std::string &f : files_) {
        std::error_code ec;
        std::filesystem::path full = std::filesystem::absolute(f, ec);
        // If the name cannot be resolved, it stays as given.
        if (!ec) f = full.lexically_normal().string();
    }
    // What is on disk at the start counts as built, so due() reports only later changes.
    built_ = read();
    seen_ = built_;
}

std::vector<sources::stamp> sources::read() const {
    std::vector<stamp> out;
    for (const std::string &f : files_) {
        stamp s;
        std::error_code ec;
        const auto mtime = std::filesystem::last_write_time(f, ec);
        if (!ec) {
            // A file that vanishes between the two queries keeps the default stamp, like one that
            // was missing from the start.
            const auto size = std::filesystem::file_size(f, ec);
            if (!ec) s = {true, mtime, size};
        }
        out.push_back(s);
    }
    return out;
}

bool sources::due(steady::time_point now) {
    std::vector<stamp> now_seen = read();
    // Each difference restarts the clock. With a settle time of 300 ms, a change first seen at
    // 10.0 s gives false then and at 10.2 s; from 10.3 s on the answer is true until taken() is
    // called, if nothing else changes.
    if (now_seen != seen_) {
        seen_ = std::move(now_seen);
        seen_since_ = now;
        return false;
    }
    // A file that is gone (an editor that saves by rename, between the two
    // steps) is waited for rather than built without.
    for (const stamp &s : seen_)
        if (!s.exists) return false;
    return seen_ != built_ && now - seen_since_ >= settle_;
}

build_result build(const std::string &plc_build, const std::vector<std::string> &files, const std::string &out) {
    build_result r;
    std::vector<std::string> args = {plc_build, "-o", out};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        r.diagnostics = "cannot run plc-build: " + errno_text(errno);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, plc_build.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The read loop ends only when every write end is closed, this one included.
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        r.diagnostics = "cannot run " + plc_build + ": " + errno_text(rc);
        return r;
    }
    char buf[4096];
    bool cut = false;
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // With 65000 bytes kept, room is 65536 - 65000 = 536: of a full buffer of 4096 only 536
        // are added, and cut is set. At the limit room is 0, and reading goes on so that plc-build
        // does not block on a full pipe.
        const std::size_t room = kMaxDiagnostics - std::min(kMaxDiagnostics, r.diagnostics.size());
        r.diagnostics.append(buf, std::min(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) cut = true;
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (cut) r.diagnostics += "\n(the rest of plc-build's output was cut)";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        r.ok = true;
        r.module = out;
    } else if (WIFSIGNALED(status)) {
        r.diagnostics += "\nplc-build ended on signal " + std::to_string(WTERMSIG(status));
    }
    return r;
}

std::string plc_build_path() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        const std::filesystem::path dir = std::filesystem::path(exe).parent_path();
        for (const char *relative : {"plc-build", "../compiler/plc-build"}) {
            std::error_code ec;
            const std::filesystem::path candidate = dir / relative;
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate.lexically_normal().string();
        }
    }
    return "plc-build";
}

watcher::watcher(std::vector<std::string> files, std::string plc_build)
    : sources_(std::move(files)), plc_build_(std::move(plc_build)) {}

watcher::~watcher() {
    // The builder may still be writing into dir_, so it is joined before the folder goes.
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// The counter rises for failed builds too, so no path is used twice and a new build does not write
// over the module of an earlier one.
std::string watcher::next_output() { return (dir_ / ("build-" + std::to_string(++builds_) + ".so")).string(); }

std::optional<std::string> watcher::first_build(std::string *error) {
    // A directory of this process's own (mode 0700): a module loaded from a
    // place another user could write to would run their code.
    std::string pattern = (std::filesystem::temp_directory_path() / "plc-host-watch-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        *error = "watch: cannot make a directory for the builds: " + errno_text(errno);
        return std::nullopt;
    }
    // Set before the build, since next_output() needs it and the destructor then removes the
    // folder even if the build fails.
    dir_ = pattern;
    sources_.taken();
    build_result r = build(plc_build_, sources_.files(), next_output());
    if (!r.ok) {
        *error = "watch: the first build failed:\n" + r.diagnostics;
        return std::nullopt;
    }
    return r.module;
}

void watcher::attach(session &s) {
    session_ = &s;
    // The callback captures this, so the subscription must end before the watcher does; stop()
    // sees to that.
    swaps_ = s.events().subscribe(events::k_swap, [this](const events::body &b) {
        const auto &e = std::get<events::swap>(b);
        if (e.mod != nullptr && e.map != nullptr) running(*e.mod, *e.map);
    });
}

void watcher::start_build() {
    // Marked before the compiler reads the files: a save made during the build then differs from
    // the mark and is due afterwards.
    sources_.taken();
    building_ = true;
    const std::string out = next_output();
    // out is copied, as the local ends before the thread does. Compiling happens without the lock,
    // so poll() does not wait for plc-build.
    builder_ = std::thread([this, out] {
        build_result r = build(plc_build_, sources_.files(), out);
        std::lock_guard lock(mutex_);
        done_ = std::move(r);
    });
}

bool watcher::poll(reporter &out, const session &, std::string *) {
    const steady::time_point now = steady::now();
    std::optional<build_result> finished;
    if (building_) {
        std::lock_guard lock(mutex_);
        finished = std::exchange(done_, std::nullopt);
    }
    if (finished) {
        // Storing the result is the thread's last act, so this join is short.
        builder_.join();
        building_ = false;
        if (!finished->ok) {
            out.warning("watch: the build failed, the program running is left as it is");
            std::string line;
            // The added newline flushes a last line that has none; empty lines are skipped, so
            // "a\n\nb" prints as a and b.
            for (char c : finished->diagnostics + "\n") {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                if (!line.empty()) out.note(line);
                line.clear();
            }
        } else if (session_ != nullptr) {
            const module *mod = nullptr;
            const variable_map *map = nullptr;
            {
                std::lock_guard lock(program_mutex_);
                mod = mod_;
                map = map_;
            }
            if (mod == nullptr || map == nullptr) return true;
            out.note("watch: built " + finished->module + ", loading it");
            command_context ctx(*mod, *map, *session_);
            ctx.offer_load = true;  // the user's own sources, built as they asked
            const reply r = load_built_module(finished->module, ctx);
            std::string said = r.detail;
            while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
            if (r.ok()) out.note("watch: " + (said.empty() ? std::string("swapped in the new build") : said));
            else out.warning("watch: the new build was not swapped in: " + (r.errors.empty() ? r.detail : r.errors[0]));
        }
    }
    // Polled a few times a second at most: the runner calls this far more often.
    if (!building_ && now - last_look_ >= kPollEvery) {
        last_look_ = now;
        if (sources_.due(now)) start_build();
    }
    return true;
}

void watcher::stop() {
    // Waits for a running plc-build to end; its result is not loaded. A second call finds nothing
    // to join.
    if (builder_.joinable()) builder_.join();
    building_ = false;
    swaps_.reset();
}

reply load_built_module(const std::string &module_path, command_context &ctx) {
    // The command as a JSON client gives it: the same parsing, checks and
    // messages as the console's load.
    const json_object request = {{"command", "load"}, {"file", module_path}};
    reply refusal;
    // On a parse failure the reason stands in refusal, so the caller gets a reply either way.
    std::optional<host_command> c = parse_command_object(request, ctx.map, &refusal);
    if (!c) return refusal;
    return execute(*c, ctx);
}

}  // namespace plc_host::watch
