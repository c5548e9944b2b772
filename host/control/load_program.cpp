// load_program.cpp - see load_program.h.
#include "load_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bounded_read.h"
#include "state_dir.h"

// Turns the files of a load command into a module bound to its variable map. A single .so goes
// straight to open_built(); ST sources are first compiled through run_collecting() in a fresh
// temporary folder, and open_built() then takes the result. On failure the caller gets no program,
// only a text in *error. The temporary folder lives for the one call.
extern char **environ;

namespace plc_host {

namespace {

namespace fs = std::filesystem;

bool ends_with(const std::string &s, const char *tail) {
    const std::size_t n = std::strlen(tail);
    // The length test comes first: without it s.size() - n would wrap for a short name.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Runs `argv` and collects what it writes on both its outputs (at most 1 MiB).
// The exit status, or -1 when it could not be run (*output says why).
int run_collecting(const std::vector<std::string> &argv, std::string *output) {
    int pipe_fd[2];
    if (pipe2(pipe_fd, O_CLOEXEC) != 0) {
        *output = std::string("cannot run ") + argv[0] + ": " + std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so the child keeps its two outputs while the pipe's
    // own ends close at exec. One pipe for both keeps their text in the order written.
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp() returns its error number instead of setting errno, and searches the PATH when
    // the name holds no slash.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // As long as this process held a write end, read() would never report the end of the output.
    close(pipe_fd[1]);
    if (spawned != 0) {
        close(pipe_fd[0]);
        *output = std::string("cannot run ") + argv[0] + ": " + std::strerror(spawned);
        return -1;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(pipe_fd[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit the loop still reads and drops, or the child would block on a full pipe.
        // The test precedes the append, so the text can exceed 1 MiB by less than one buffer.
        if (output->size() < (1u << 20)) output->append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal also gives -1; load_program() tells the two apart by the text
    // "cannot run" at the start of the output.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<session::program_change> open_built(const std::string &so, const std::string &shown, std::string *error) {
    fs::path json(so);
    // The map is looked for beside the module: /x/program.so gives /x/program.json.
    json.replace_extension(".json");
    read_result r = read_file_bounded(json.string(), "a variable map", max_map_bytes, 0);
    if (r.status != read_status::ok) {
        *error = r.status == read_status::interrupted ? "interrupted while reading " + json.string() : r.error;
        return std::nullopt;
    }
    std::string why;
    std::optional<variable_map> map = variable_map::parse(r.text, &why);
    if (!map) {
        *error = json.string() + ": " + why;
        return std::nullopt;
    }
    session::program_change c;
    c.map = std::make_unique<variable_map>(std::move(*map));
    c.mod = module::open_copy(so, need_lifecycle | need_debugger | need_logs, error);
    if (!c.mod) {
        if (shown != so) *error += " (built from " + shown + ")";
        return std::nullopt;
    }
    if (!c.mod->bind(*c.map, error)) return std::nullopt;
    c.plc_id = c.map->plc_id();
    return c;
}

}  // namespace

std::string plc_build_path() {
    if (const char *env = std::getenv("PLC_BUILD"); env != nullptr && *env != '\0') return env;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        // readlink() writes no closing zero, hence the byte spared above.
        exe[n] = '\0';
        const fs::path dir = fs::path(exe).parent_path();
        for (const char *relative : {"plc-build", "../compiler/plc-build"}) {
            std::error_code ec;
            const fs::path candidate = dir / relative;
            if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
                return candidate.lexically_normal().string();
        }
    }
    return "plc-build";
}

std::optional<session::program_change> load_program(const std::vector<std::string> &files, std::string *error) {
    if (files.empty()) {
        *error = "expected FILE.so or FILE.st... after load";
        return std::nullopt;
    }
    std::vector<std::string> paths;
    for (const std::string &f : files) paths.push_back(state::user_path(f));
    // Only a lone .so is taken as built. In a longer list it fails the .st test below, so a.so
    // with b.st is refused, naming a.so.
    if (files.size() == 1 && ends_with(files[0], ".so")) return open_built(paths[0], files[0], error);
    for (const std::string &f : files)
        if (!ends_with(f, ".st")) {
            *error = "expected one FILE.so or ST sources (FILE.st...), found \"" + f + "\"";
            return std::nullopt;
        }
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string dir = (base / "plc-host-build.XXXXXX").string();
    // mkdtemp() replaces the X's in place and makes the folder with mode 0700.
    if (mkdtemp(dir.data()) == nullptr) {
        *error = std::string("no private folder to build in: ") + std::strerror(errno);
        return std::nullopt;
    }
    const std::string out = (fs::path(dir) / "program.so").string();
    std::vector<std::string> argv = {plc_build_path(), "-o", out};
    argv.insert(argv.end(), paths.begin(), paths.end());
    std::string output;
    const int status = run_collecting(argv, &output);
    std::optional<session::program_change> c;
    if (status != 0) {
        while (!output.empty() && output.back() == '\n') output.pop_back();
        *error = status < 0 && output.rfind("cannot run", 0) == 0
                     ? output
                     : "plc-build failed; the running program is untouched" + (output.empty() ? std::string() : ":\n" + output);
    } else {
        c = open_built(out, files[0], error);
    }
    // Only after open_built(), which reads from this folder; a failed removal is left in ec and
    // does not change the result.
    fs::remove_all(dir, ec);
    return c;
}

}  // namespace plc_host
