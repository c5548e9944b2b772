// child_run.cpp - see child_run.h.
#include "child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace plc_test {

// Forks the binary with a pipe for each standard stream, then feeds the input and gathers both
// outputs in one poll loop, so that neither process waits forever on a full pipe. The loop ends
// when both outputs close or the limit passes; only then is the child reaped and its status and
// run time filled in.
child_outcome run_child(const std::string &binary, const std::vector<std::string> &args,
                        const child_options &options) {
    // A child that stops reading its input early must not end the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls, and the setup asked for, run there.
    std::vector<char *> argv{const_cast<char *>(binary.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // putenv keeps the pointer it is given and takes a writable string, hence a copy that lives
    // until execv.
    std::vector<std::string> env = options.env;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must also drop its copy of in[1], or its standard input would never reach end
        // of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(126);
        for (std::string &e : env) putenv(e.data());
        if (options.setup) options.setup();
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    // While the parent still held a write end, reads of the output would never return 0.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A blocking write of a long input could stall here while the child stalls on its own full
    // output.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    child_outcome o;
    std::size_t written = 0;
    bool acted = false;
    if (options.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    const auto deadline = t0 + options.limit;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << binary << " did not end within " << options.limit.count() << " s";
            break;
        }
        // poll skips negative descriptors, so a finished stream drops out without moving the
        // others.
        pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0},
                         {in[1], POLLOUT, 0}};
        if (poll(fds, 3, 200) < 0 && errno != EINTR) break;
        char buf[4096];
        for (int k = 0; k < 2; ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n <= 0) {
                (k == 0 ? out_open : err_open) = false;
                continue;
            }
            (k == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(in[1], options.input.data() + written, options.input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 || written == options.input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
        // Called on each pass, timeouts included, with all output so far, until it returns true.
        if (options.on_output && !acted) acted = options.on_output(pid, o.out);
    }
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed at the limit reports 128 + 9 = 137.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return o;
}

}  // namespace plc_test
