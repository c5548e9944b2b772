// control_socket.cpp - see control_socket.h.
#include "control_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output.h"

namespace plc_host {

namespace {

// Lets processes of the same user reach a running plc-host through a Unix socket file, and finds
// such files by the pid in their names. The server needs attach() before its first poll(): start()
// binds the path and launches the acceptor, poll() opens the door, and the acceptor then gives
// each admitted client a thread that runs serve_ on the shared session. Messages from these
// threads queue in lines_ until poll() prints them. stop() ends the acceptor before the clients,
// so that the client list no longer grows while it is emptied.
constexpr unsigned kMaxClients = 16;

bool make_address(const std::string &path, sockaddr_un *a, std::string *error) {
    *a = {};
    a->sun_family = AF_UNIX;
    // sun_path has a fixed size and needs room for the closing zero: with 108 bytes, as on Linux,
    // a path of 107 characters fits and one of 108 is refused rather than cut.
    if (path.empty() || path.size() >= sizeof a->sun_path) {
        *error = "the control socket path must hold 1 to " + std::to_string(sizeof a->sun_path - 1) +
                 " characters: " + path;
        return false;
    }
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string control_directory(std::string *error) {
    if (const char *xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') return xdg;
    std::string dir = "/tmp/plc-host-" + std::to_string(geteuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + dir + ": " + std::strerror(errno);
        return "";
    }
    // lstat() does not follow a link, so a symbolic link under this name fails the folder test.
    // The mode test wants no bit for group or others: 0700 & 0077 is 0, while 0750 & 0077 leaves
    // 0050 and is refused.
    struct stat st {};
    // Another user may have made it first: use it only when it is ours alone.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0077) != 0) {
        *error = dir + " is not a folder of this user alone (mode 0700): no control socket there";
        return "";
    }
    return dir;
}

std::string default_control_path(const std::string &directory) {
    return directory + "/plc-host." + std::to_string(getpid()) + ".sock";
}

std::vector<running_host> find_running_hosts(const std::string &directory) {
    std::vector<running_host> out;
    DIR *d = opendir(directory.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        const std::string head = "plc-host.", tail = ".sock";
        if (name.size() <= head.size() + tail.size() || name.rfind(head, 0) != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
        // Nine digits at most, so 999999999 is the largest value: it fits a 32-bit pid_t, and
        // std::stol cannot throw.
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            digits.size() > 9)
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(digits));
        // Signal 0 delivers nothing and only tests for the process. EPERM means it exists under
        // another user, so just ESRCH drops the entry; pid 0 would address the caller's own
        // process group.
        if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) continue;  // a stale socket
        out.push_back({pid, directory + "/" + name});
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const running_host &a, const running_host &b) { return a.pid < b.pid; });
    return out;
}

bool peer_is_this_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == geteuid() || cred.uid == 0;
}

int connect_control(const std::string &path, std::string *error) {
    sockaddr_un a;
    if (!make_address(path, &a, error)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        *error = "cannot connect to " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    // Root may attach to any user's plc-host (a service's, say); anyone else
    // only to their own.
    if (geteuid() != 0 && !peer_is_this_user(fd)) {
        *error = path + " is served by another user's process: not attached";
        close(fd);
        return -1;
    }
    return fd;
}

control_server::~control_server() { stop(); }

bool control_server::open(std::string *error) {
    if (listen_fd_ >= 0) return true;
    sockaddr_un a;
    if (!make_address(path_, &a, error)) return false;
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0) {
        // A socket left by a plc-host that died is replaced; a live one, or
        // anything that is not a socket, is not touched.
        if (S_ISLNK(st.st_mode)) {
            *error = "control socket " + path_ + ": a symbolic link is there; it is neither followed nor replaced";
            return false;
        }
        if (!S_ISSOCK(st.st_mode)) {
            *error = "control socket " + path_ + ": " + (S_ISDIR(st.st_mode) ? "a folder" : "a file that is no socket") +
                     " is there; it is not replaced";
            return false;
        }
        std::string ignored;
        // The file outlives its process, so its presence proves nothing; a connection that
        // succeeds shows that someone still listens.
        int probe = connect_control(path_, &ignored);
        if (probe >= 0) {
            close(probe);
            *error = "control socket " + path_ + ": in use already";
            return false;
        }
        unlink(path_.c_str());
    }
    // Non-blocking, because a client can vanish between poll() and accept4(); the acceptor would
    // then hang in accept4() and miss the stop.
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
        *error = std::string("control socket: ") + std::strerror(errno);
        return false;
    }
    // Mode 0600 from its creation on: no moment in which another user could
    // connect.
    mode_t old = umask(0177);
    // bind() creates the file with 0777 less the umask: 0777 & ~0177 is 0600. The umask belongs to
    // the whole process, so it is restored right after, before any error is handled.
    int bound = bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int bind_errno = errno;
    umask(old);
    if (bound != 0 || listen(listen_fd_, 8) != 0) {
        *error = "control socket " + path_ + ": " + std::strerror(bound != 0 ? bind_errno : errno);
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    chmod(path_.c_str(), 0600);
    return true;
}

bool control_server::start(std::string *error) {
    if (!open(error)) return false;
    // stop() writes to this pipe, so that the acceptor leaves its wait at
    // once instead of at its next round.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    started_ = true;
    acceptor_ = std::thread([this] { accept_loop(); });
    pthread_setname_np(acceptor_.native_handle(), "plc-control");
    return true;
}

void control_server::say(const std::string &text) {
    std::lock_guard lock(mutex_);
    if (lines_.size() < 1000) lines_.push_back(text);
}

void control_server::accept_loop() {
    while (!stopping_.load()) {
        // Until the first poll() sets open_, the listening entry asks for no input event and early
        // clients wait in the backlog; the timeout makes the loop look at open_ again.
        pollfd p[2] = {{listen_fd_, static_cast<short>(open_.load() ? POLLIN : 0), 0}, {wake_[0], POLLIN, 0}};
        const bool ready = ::poll(p, 2, 100) > 0 && (p[0].revents & POLLIN);
        {
            std::lock_guard lock(mutex_);
            // Threads of clients that left are joined here, not at the stop,
            // and before a new client is counted: clients that come one
            // after the other never find the places of those gone taken.
            for (auto c = clients_.begin(); c != clients_.end();) {
                // done is set after the thread's last use of mutex_, so joining with the lock held
                // cannot deadlock.
                if (c->done.load()) {
                    c->thread.join();
                    close(c->fd);
                    c = clients_.erase(c);
                } else {
                    ++c;
                }
            }
        }
        if (!ready) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (!peer_is_this_user(fd)) {
            say("refused a client of another user");
            close(fd);
            continue;
        }
        std::lock_guard lock(mutex_);
        if (clients_.size() >= kMaxClients) {
            // The literals are split because a hex escape takes in every hex digit after it:
            // "\x150" would be one escape. The size less 1 leaves out the closing zero.
            const char busy[] = "\x15" "0: too many clients attached\n\x1e" "2\n";
            (void)!write(fd, busy, sizeof busy - 1);
            close(fd);
            continue;
        }
        // The thread keeps a reference to this entry; std::list does not move its entries when
        // others come or go.
        client &c = clients_.emplace_back();
        c.fd = fd;
        // Pushed directly, since say() would lock mutex_ a second time.
        lines_.push_back("client attached");
        // The lock is still held here, so c.thread is assigned before the new thread can get
        // through say() and set done.
        c.thread = std::thread([this, &c] {
            serve_(*session_, c.fd, stopping_);
            say("client left");
            c.done = true;
        });
    }
}

bool control_server::poll(reporter &out, const session &, std::string *) {
    open_ = true;
    std::deque<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that printing happens without the lock and does not hold up the client
        // threads.
        lines.swap(lines_);
    }
    for (const std::string &l : lines) out.note("control: " + l);
    return true;
}

void control_server::stop() {
    if (!started_) {
        // Opened but never started: only the socket to remove.
        if (listen_fd_ >= 0) {
            close(listen_fd_);
            listen_fd_ = -1;
            unlink(path_.c_str());
        }
        return;
    }
    started_ = false;
    stopping_ = true;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    for (int &fd : wake_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    {
        std::lock_guard lock(mutex_);
        // A client thread waiting for its next line wakes to the end of it.
        for (client &c : clients_) shutdown(c.fd, SHUT_RDWR);
    }
    // No lock here: a leaving client calls say(), which needs mutex_, and with the acceptor gone
    // nobody else changes the list.
    for (client &c : clients_) {
        if (c.thread.joinable()) c.thread.join();
        close(c.fd);
    }
    clients_.clear();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    unlink(path_.c_str());
}

}  // namespace plc_host
