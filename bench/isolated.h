// isolated.h - runs one benchmark case in a process of its own.
//
// The module keeps static state from one start to the next (the tick, the
// logs, the debugger's buffers, a sample handed over and not yet taken), so a
// case run after another in the same process would start from whatever the
// one before it left. Each case therefore runs in a child forked from a
// parent that has not touched the module yet: the child begins with the
// module's state at load, sends its result back through a pipe and exits.
// The parent must not have started any thread (fork copies only the caller).
//
// A child that crashes, exits with an error or outlives its time limit gives
// no result and a message saying why; the run goes on with the next case.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

namespace plc::bench {

// Runs `work` (returning the bytes of its result) in a child process. The
// child is killed after `limit_seconds` (0: no limit). Returns the bytes, or
// nothing with `*error` set.
template <class Work>
std::optional<std::string> run_isolated(Work work, unsigned limit_seconds, std::string *error) {
    int fds[2];
    if (pipe(fds) != 0) {
        *error = std::string("pipe failed: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork failed: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        // SIGALRM's default action ends the child: a case that hangs costs
        // its limit, not the whole run.
        if (limit_seconds > 0) alarm(limit_seconds);
        std::string bytes = work();
        const char *p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            ssize_t n = write(fds[1], p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) _exit(3);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        close(fds[1]);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    close(fds[1]);
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        *error = sig == SIGALRM ? "did not finish within " + std::to_string(limit_seconds) + " s"
                                : std::string("ended by signal ") + strsignal(sig);
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "ended with status " + std::to_string(WEXITSTATUS(status));
        return std::nullopt;
    }
    return bytes;
}

// The same for a result that is plain data.
template <class T, class Work>
std::optional<T> run_isolated_value(Work work, unsigned limit_seconds, std::string *error) {
    static_assert(std::is_trivially_copyable_v<T>);
    auto bytes = run_isolated(
        [&] {
            T value = work();
            return std::string(reinterpret_cast<const char *>(&value), sizeof value);
        },
        limit_seconds, error);
    if (!bytes) return std::nullopt;
    if (bytes->size() != sizeof(T)) {
        *error = "the case sent back no result";
        return std::nullopt;
    }
    T value;
    std::memcpy(&value, bytes->data(), sizeof value);
    return value;
}

}  // namespace plc::bench
