// notify.h - telling a service manager how plc-host is doing, over its
// notification socket: a Unix datagram socket whose address the manager puts
// in NOTIFY_SOCKET (a path, or an abstract name written with a leading @).
// Each message is one datagram of NAME=VALUE lines; nothing comes back.
//
//   READY=1       once the PLC runs and every listener is open
//   WATCHDOG=1    every half of WATCHDOG_USEC, and only while cycles finish
//                 on time: a PLC that stalls stops the keep-alives, and the
//                 manager restarts the service
//   STATUS=...    the cycle count and the wake-up latency, with each of them
//   STOPPING=1    when the run ends
//
// Only the socket the environment names is used, and what is sent is
// plc-host's own text: nothing received is read, nothing is executed.
//
// Threads: the owner's thread constructs, starts, polls and stops; the
// notifier's thread sends the keep-alives. The socket is written from both,
// one whole datagram per call (sendto is atomic for a datagram).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "module.h"
#include "runner.h"
#include "session.h"

namespace plc_host {

class notify_socket {
public:
    // The socket NOTIFY_SOCKET names; nullopt when it names none (or is not
    // set), with why in *error when it is set but unusable.
    static std::optional<notify_socket> from_environment(std::string *error);
    // A socket for `address` (a path, or @name for an abstract one).
    static std::optional<notify_socket> open(const std::string &address, std::string *error);
    notify_socket(notify_socket &&other) noexcept;
    notify_socket &operator=(notify_socket &&) = delete;
    ~notify_socket();

    // Sends one datagram; false when the manager did not take it.
    bool send(const std::string &message) const;
    const std::string &address() const { return address_; }

private:
    notify_socket() = default;
    int fd_ = -1;
    std::string address_;
};

// The keep-alive interval the manager asks for: half of WATCHDOG_USEC, when
// WATCHDOG_USEC is set and WATCHDOG_PID is unset or this process; 0 else.
std::chrono::microseconds watchdog_interval_from_environment();

// Whether cycles finish on time by what a host sees: a cycle finished within
// the last `window` (or two base ticks, when longer), or none is due (the
// PLC paused or its timer held). Called from one thread.
class progress_check {
public:
    progress_check(const module &m, session &s, std::chrono::microseconds window)
        : mod_(m), session_(s), window_(window) {}
    bool operator()();

private:
    const module &mod_;
    session &session_;
    std::chrono::microseconds window_;
    uint64_t last_ = 0;
    bool seen_ = false;
    steady::time_point moved_at_{};
};

// STATUS= text: the cycles run and the wake-up latency the module measured.
std::string service_status(const module &m, const session &s);

// plc-host's messages to the service manager, as a companion of the run.
class service_notifier final : public run_companion {
public:
    // `keepalive`: the interval of WATCHDOG=1 (0: none is sent). Cycles
    // finish on time when one finished since the last keep-alive (or the PLC
    // is paused) and `extra_check`, when given (the task watchdog's "no
    // fault"), agrees; it is called on the notifier's thread.
    service_notifier(notify_socket socket, std::chrono::microseconds keepalive, const module &m,
                     std::function<bool()> extra_check = {});
    ~service_notifier() override;

    void attach(session &s) override { session_ = &s; }
    bool start(std::string *error) override;
    // The first poll comes after the first cycles ran: READY=1 then.
    bool poll(reporter &out, const session &s, std::string *error) override;
    void stop() override;

private:
    void run();

    notify_socket socket_;
    std::chrono::microseconds keepalive_;
    const module &mod_;
    std::function<bool()> extra_check_;
    session *session_ = nullptr;
    bool ready_ = false;    // owner's thread
    bool stopped_ = false;  // owner's thread
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
};

}  // namespace plc_host
