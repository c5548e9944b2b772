// notify.cpp - see notify.h.
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plc_host {

// Reports a run to a service manager as datagrams on the socket named in the environment. The
// owner attaches a session, then calls start(), poll() and stop() on the notifier; the first poll
// announces readiness and starts a thread that runs until stop(). On each round that thread asks
// progress_check whether cycles still finish and sends a status line, with a keep-alive in front
// when all is well. The two threads share the stopping flag, guarded by the mutex, and the socket,
// which is written without a lock.
std::optional<notify_socket> notify_socket::from_environment(std::string *error) {
    const char *address = std::getenv("NOTIFY_SOCKET");
    if (address == nullptr || *address == '\0') return std::nullopt;
    return open(address, error);
}

std::optional<notify_socket> notify_socket::open(const std::string &address, std::string *error) {
    // Needed here just for the size of sun_path; send() builds the real address anew from the
    // stored text.
    sockaddr_un sa{};
    // An abstract name has no terminating zero; a path needs room for one.
    const bool abstract = address[0] == '@';
    // On Linux sun_path holds 108 bytes, so a path may have 107 characters and an abstract name
    // 108 with its @. An empty address is refused too, as its first character reads as zero.
    if ((address[0] != '/' && !abstract) || address.size() > sizeof sa.sun_path - (abstract ? 0 : 1)) {
        *error = "NOTIFY_SOCKET is neither an absolute path nor an @name that fits a socket address: \"" +
                 address + "\"";
        return std::nullopt;
    }
    notify_socket s;
    // The socket is not connected, so a manager that isn't listening shows up in send(), not here.
    s.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd_ < 0) {
        *error = std::string("no socket for NOTIFY_SOCKET: ") + std::strerror(errno);
        return std::nullopt;
    }
    s.address_ = address;
    return s;
}

notify_socket::notify_socket(notify_socket &&other) noexcept : fd_(other.fd_), address_(std::move(other.address_)) {
    // Gives up the descriptor, or the destructor of the moved-from object would close the one now
    // in use.
    other.fd_ = -1;
}

notify_socket::~notify_socket() {
    if (fd_ >= 0) ::close(fd_);
}

bool notify_socket::send(const std::string &message) const {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address_.data(), address_.size());
    if (address_[0] == '@') sa.sun_path[0] = '\0';
    // The length marks where an abstract name ends, so it must be exact: "@ab" counts 3 bytes
    // after the offset, "/ab" counts 4 with its terminating zero.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                            (address_[0] == '@' ? 0 : 1));
    ssize_t n;
    do {
        n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&sa), len);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(message.size());
}

std::chrono::microseconds watchdog_interval_from_environment() {
    const char *usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr) return std::chrono::microseconds(0);
    char *end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    const unsigned long long v = std::strtoull(usec, &end, 10);
    if (errno != 0 || end == usec || *end != '\0' || v == 0) return std::chrono::microseconds(0);
    if (const char *pid = std::getenv("WATCHDOG_PID")) {
        char *pend = nullptr;
        const long p = std::strtol(pid, &pend, 10);
        if (pend == pid || *pend != '\0' || p != static_cast<long>(getpid())) return std::chrono::microseconds(0);
    }
    // Half the period leaves room for one late round: 30000000 gives a keep-alive every 15
    // seconds.
    return std::chrono::microseconds(v / 2);
}

service_notifier::service_notifier(notify_socket socket, std::chrono::microseconds keepalive, const module &m,
                                   std::function<bool()> extra_check)
    : socket_(std::move(socket)), keepalive_(keepalive), mod_(m), extra_check_(std::move(extra_check)) {}

service_notifier::~service_notifier() { stop(); }

bool service_notifier::start(std::string *error) {
    if (session_ != nullptr) return true;
    *error = "service notification: no session to report on";
    return false;
}

bool service_notifier::poll(reporter &, const session &, std::string *) {
    // The runner polls once more after stop(): the run is over by then.
    if (ready_ || stopped_) return true;
    ready_ = true;
    // Sent before the thread exists, so READY=1 goes out ahead of the first keep-alive.
    socket_.send("READY=1\nSTATUS=" + service_status(mod_, *session_));
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void service_notifier::stop() {
    stopped_ = true;
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the change can't slip between the thread's test of the flag
        // and its sleep, where the notification would be lost.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Makes a second call, such as the destructor's, send nothing, and keeps a run that never
    // became ready silent.
    if (ready_) {
        socket_.send("STOPPING=1");
        ready_ = false;
    }
}

void service_notifier::run() {
    // Without a watchdog the status is refreshed once a second.
    const auto every = keepalive_.count() > 0 ? std::chrono::microseconds(keepalive_)
                                              : std::chrono::microseconds(1000000);
    progress_check progressing(mod_, *session_, every);
    progressing();
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, every, [this] { return stopping_; })) {
        // Sending and checking happen unlocked, so stop() can set the flag meanwhile; the next
        // wait tests it before sleeping.
        lock.unlock();
        // Both checks run every time, so that the progress is followed
        // from one keep-alive to the next.
        const bool moved = progressing();
        const bool alive = keepalive_.count() > 0 && moved && (!extra_check_ || extra_check_());
        socket_.send(std::string(alive ? "WATCHDOG=1\n" : "") + "STATUS=" + service_status(mod_, *session_));
        lock.lock();
    }
}

bool progress_check::operator()() {
    uint64_t finished = 0;
    if (mod_.has_cycle_statistics()) {
        plc_cycle_statistics st{};
        mod_.api().GetCycleStatistics(&st);
        finished = st.execution.count;
    } else if (std::optional<sample> last = session_.latest()) {
        finished = last->cycle;
    }
    const steady::time_point now = steady::now();
    // The first look counts as no progress: only the allowance of two base
    // ticks from the start (the first cycle's wait) makes it on time.
    if (!seen_) moved_at_ = now - window_;
    else if (finished != last_) moved_at_ = now;
    seen_ = true;
    last_ = finished;
    // Slow programs get more time: with a 1 s window and a 3 s base tick, 6 s may pass without a
    // finished cycle.
    const auto window = std::max<steady::duration>(
        window_, std::chrono::nanoseconds(2 * session_.ticktime_ns()));
    return now - moved_at_ <= window || session_.paused() || session_.timer_held();
}

std::string service_status(const module &m, const session &s) {
    std::string out = "cycle " + std::to_string(s.cycles_run());
    if (m.has_cycle_statistics()) {
        plc_cycle_statistics st{};
        m.api().GetCycleStatistics(&st);
        char b[128];
        std::snprintf(b, sizeof b, ", wake-up latency mean %.1f us, max %.1f us", st.wakeup_latency.mean_ns / 1e3,
                      st.wakeup_latency.max_ns / 1e3);
        out += b;
        if (st.overruns != 0) out += ", " + std::to_string(st.overruns) + " overruns";
    }
    if (s.paused()) out += ", paused";
    return out;
}

}  // namespace plc_host
