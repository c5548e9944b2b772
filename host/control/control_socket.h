// control_socket.h - the local control socket of a running plc-host, and
// how `plc-host attach` finds and reaches it.
//
// The socket is a Unix stream socket, by default
// $XDG_RUNTIME_DIR/plc-host.PID.sock (without XDG_RUNTIME_DIR: a folder
// /tmp/plc-host-UID of mode 0700 that this user owns). It is created with
// mode 0600 and never listens on a network. Both ends check the other's
// user with SO_PEERCRED: only this user (and root, who could reach the
// process anyway) is served, and attach talks only to a plc-host of its own
// user. Each client is served on a thread of its own by the console's
// commands (serve_remote_console), against the session of the run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner.h"
#include "session.h"

namespace plc_host {

// The folder of the control sockets of this user; "" with *error when there
// is none to be had (a folder of another user, or of a wider mode).
std::string control_directory(std::string *error);
std::string default_control_path(const std::string &directory);

struct running_host {
    pid_t pid = 0;
    std::string path;
};
// The sockets in `directory` whose plc-host process still runs, by pid.
std::vector<running_host> find_running_hosts(const std::string &directory);

// The peer of a connected Unix socket is this user (or root).
bool peer_is_this_user(int fd);
// Connects to a control socket; -1 with *error.
int connect_control(const std::string &path, std::string *error);

class control_server final : public run_companion {
public:
    // Serves one client until it leaves or `stopping` becomes true.
    using client_fn = std::function<void(session &, int fd, const std::atomic<bool> &stopping)>;
    control_server(std::string path, client_fn serve) : path_(std::move(path)), serve_(std::move(serve)) {}
    ~control_server() override;

    void attach(session &s) override { session_ = &s; }
    // Creates the socket (replacing a stale one of a dead plc-host); false
    // when the path is taken or cannot be made. start() does it when it was
    // not done before.
    bool open(std::string *error);
    // Starts the thread that accepts.
    bool start(std::string *error) override;
    // The first call opens the door: clients are served only once the run
    // has begun. Prints what happened (clients coming and going).
    bool poll(reporter &out, const session &s, std::string *error) override;
    // Closes the socket and every connection, joins every thread and
    // removes the socket file.
    void stop() override;
    const std::string &path() const { return path_; }

private:
    void accept_loop();
    void say(const std::string &text);

    std::string path_;
    client_fn serve_;
    session *session_ = nullptr;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // a pipe that wakes the acceptor at the stop
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> open_{false};
    bool started_ = false;

    struct client {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::mutex mutex_;  // guards clients_ and lines_
    std::list<client> clients_;
    std::deque<std::string> lines_;
};

}  // namespace plc_host

namespace plc_host {
// plc-host attach over a connected control socket: the console's lines from
// standard input (readline on a terminal), the replies on standard output,
// mistakes on standard error. Exit status as the console's.
int run_attached(int fd);
}  // namespace plc_host
