// The task watchdog, the service manager's notifications and the CPU latency
// hold: their parts on their own (a fake clock for the watchdog's judgement,
// a fake notification socket, a plain file for the latency device), and
// plc-host run, console and serve against a compiled program whose cycle
// never ends while its input HANG is TRUE.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "cpu_latency.h"
#include "notify.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using plc_host::watchdog_judge;
using kind = watchdog_judge::kind;

// Nanoseconds in a millisecond. The tables are written in milliseconds, and the judge takes
// nanoseconds.
constexpr int64_t ms = 1000000;

// ---- the judgement, on a fake clock ----

struct look {
    // One observation of the cycle counters, with the verdict it must bring. While `begun` is
    // ahead of `finished`, a cycle is running.
    int64_t at_ms;
    uint64_t begun, finished;
    int64_t longest_ms;  // -1: not known
    bool paused;
    kind expected;
};

// Each call starts a new judge and feeds it the looks in order. The judge remembers earlier looks,
// so a row's expected verdict depends on the rows before it, and rows cannot be reordered or
// dropped singly.
void play(const char *what, int64_t limit_ms, const std::vector<look> &looks) {
    SCOPED_TRACE(what);
    watchdog_judge judge(limit_ms * ms);
    for (std::size_t i = 0; i < looks.size(); ++i) {
        const look &l = looks[i];
        // The "not known" mark must reach the judge as exactly -1, so it is not scaled to
        // nanoseconds.
        const int64_t longest = l.longest_ms < 0 ? -1 : l.longest_ms * ms;
        const watchdog_judge::verdict v = judge.observe(l.at_ms * ms, l.begun, l.finished, longest, l.paused);
        EXPECT_EQ(static_cast<int>(v.what), static_cast<int>(l.expected)) << "look " << i << " at " << l.at_ms << " ms";
        // A fault says for how long, and no less than the limit.
        if (v.what != kind::ok) {
            // Strictly greater: a look at exactly the limit is still ok, which the stall script
            // below checks at 110 ms.
            EXPECT_GT(v.for_ns, limit_ms * ms) << "look " << i;
        }
    }
}

// The judge sees the counters only at its looks, so it times a cycle from the first look that
// showed it running and a stall from the first look that showed the last finish. A verdict can
// come late by the gap between looks, but not early.
TEST(TaskWatchdog, JudgesCyclesThatRunTooLongAndStallsFromWhatItSaw) {
    // Limit 100 ms, cycles every 10 ms.
    play("cycles on time never trip", 100,
         {{0, 0, 0, -1, false, kind::ok}, {10, 1, 1, -1, false, kind::ok}, {20, 2, 2, -1, false, kind::ok},
          {30, 3, 2, -1, false, kind::ok}, {40, 4, 4, -1, false, kind::ok}, {150, 14, 14, -1, false, kind::ok}});
    // Cycle 2 is first seen running at 20. At 110 that is 90 ms ago, still ok; at 121 it is 101
    // ms, over the limit.
    play("a cycle that never ends trips once it has been seen running for longer than the limit", 100,
         {{0, 0, 0, -1, false, kind::ok}, {10, 1, 1, -1, false, kind::ok}, {20, 2, 1, -1, false, kind::ok},
          {110, 2, 1, -1, false, kind::ok}, {121, 2, 1, -1, false, kind::overrun}});
    // Cycle 2 is first seen running at 60. At 155 the last finish was seen 145 ms ago, but the
    // cycle has been seen running for only 95 ms. It trips at 161, after 101 ms.
    play("a cycle seen running is not counted from the end of the one before it", 100,
         {{0, 0, 0, -1, false, kind::ok}, {10, 1, 1, -1, false, kind::ok}, {60, 2, 1, -1, false, kind::ok},
          {155, 2, 1, -1, false, kind::ok}, {161, 2, 1, -1, false, kind::overrun}});
    // Both counters stay at 1, so no cycle is running and the fault is a stall, not an overrun.
    // The finish was seen at 10, so 110 is exactly the limit and 111 is the first look beyond it.
    play("no cycle finishing: a stall", 100,
         {{0, 0, 0, -1, false, kind::ok}, {10, 1, 1, -1, false, kind::ok}, {110, 1, 1, -1, false, kind::ok},
          {111, 1, 1, -1, false, kind::stalled}});
    // Without a finished cycle there is nothing to measure a stall from, so even 500 ms of waiting
    // is ok.
    play("no stall before the first cycle finished", 100,
         {{0, 0, 0, -1, false, kind::ok}, {500, 0, 0, -1, false, kind::ok}});
    // The last paused look is at 5000, and the wait restarts there: 90 ms at 5090 is ok, 101 ms at
    // 5101 is a stall. Counting from the finish seen at 10 would trip at once on resuming.
    play("paused, no cycle is due; resumed, the wait counts afresh", 100,
         {{0, 0, 0, -1, false, kind::ok}, {10, 1, 1, -1, false, kind::ok}, {50, 1, 1, -1, true, kind::ok},
          {5000, 1, 1, -1, true, kind::ok}, {5090, 1, 1, -1, false, kind::ok}, {5101, 1, 1, -1, false, kind::stalled}});
    // A pause suspends only the stall check. The cycle seen running at 10 trips at 111 as it would
    // without a pause.
    play("an overrun while paused (a step) still trips", 100,
         {{0, 0, 0, -1, true, kind::ok}, {10, 1, 0, -1, true, kind::ok}, {111, 1, 0, -1, true, kind::overrun}});
    // No look catches a cycle running here; the evidence is the longest time rising from 2 to 150
    // ms. At 30 it is still 150, which is no new longest, so the same overrun is not reported
    // twice.
    play("a cycle that overran and finished between two looks: a new longest above the limit", 100,
         {{0, 0, 0, 2, false, kind::ok}, {10, 1, 1, 2, false, kind::ok}, {20, 3, 3, 150, false, kind::overrun},
          {30, 4, 4, 150, false, kind::ok}});
    // The first look only sets the baseline: 500 ms is above the limit but was there already.
    play("a longest above the limit from before the first look is no fault of this run", 100,
         {{0, 7, 7, 500, false, kind::ok}, {10, 8, 8, 500, false, kind::ok}});
    // At 20 `begun` falls from 51 to 1. Subtracting across the restart would give nonsense, so
    // what was remembered has to be dropped and the timing begun again.
    play("counters that restart (a statistics reset) are a new start, not a fault", 100,
         {{0, 50, 50, 2, false, kind::ok}, {10, 51, 51, 2, false, kind::ok}, {20, 1, 0, 0, false, kind::ok},
          {30, 1, 1, 1, false, kind::ok}, {100, 8, 8, 1, false, kind::ok}});
}

TEST(TaskWatchdog, TimesAndLatenciesAreReadOrRefused) {
    // A number without a unit counts as milliseconds. Zero can serve as the mark for a refused
    // text because a time of 0 is itself refused. The last row does not fit in 64 bits and must be
    // refused, not wrapped round to some smaller time.
    const struct {
        const char *text;
        uint64_t ns;  // 0: refused
    } times[] = {{"100ms", 100 * ms}, {"100", 100 * ms}, {"2s", 2000 * ms}, {"250 ms", 250 * ms},
                 {"1ms", 1 * ms},     {"0ms", 0},        {"", 0},          {"1.5s", 0},
                 {"-5ms", 0},         {"10m", 0},        {"3601s", 0},     {"99999999999999999999ms", 0}};
    for (const auto &t : times) {
        SCOPED_TRACE(t.text);
        uint64_t ns = 0;
        const std::string bad = plc_host::parse_watchdog_time(t.text, &ns);
        // The parser returns its complaint as text; an empty string means success.
        EXPECT_EQ(bad.empty(), t.ns != 0) << bad;
        if (t.ns != 0) {
            EXPECT_EQ(ns, t.ns);
        }
    }
    // Only the word off, in lower case, gives -1; typing -1 is refused. 1000000 is the last value
    // accepted.
    const struct {
        const char *text;
        bool ok;
        int32_t value;
    } latencies[] = {{"0", true, 0},   {"off", true, -1},     {"1000000", true, 1000000}, {"1000001", false, 0},
                     {"-1", false, 0}, {"OFF", false, 0},     {"", false, 0},             {"5us", false, 0}};
    for (const auto &l : latencies) {
        SCOPED_TRACE(l.text);
        // No accepted row expects 7, so a parser that reports success without storing a value
        // fails the comparison.
        int32_t v = 7;
        EXPECT_EQ(plc_host::parse_cpu_latency(l.text, &v).empty(), l.ok);
        if (l.ok) {
            EXPECT_EQ(v, l.value);
        }
    }
}

// ---- the CPU latency hold, on a plain file ----

std::string scratch_dir() {
    // mkdtemp replaces the X's in place, so `d` then holds the real name. On failure the result is
    // empty, and callers must check for that before building paths on it.
    std::string d = (std::filesystem::temp_directory_path() / "plc_host_watchdog_XXXXXX").string();
    return mkdtemp(d.data()) != nullptr ? d : std::string();
}

TEST(CpuLatencyHold, WritesTheValueAsA32BitWordAndHoldsItUntilReleased) {
    const std::string dir = scratch_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/latency";
    { std::ofstream(path).put('\0'); }
    // The line above creates the file; emptying it means that whatever is read below was written
    // by hold().
    std::filesystem::resize_file(path, 0);
    plc_host::cpu_latency_hold hold;
    std::string error;
    // The third argument takes the place of the real latency device, so the test needs no rights
    // to it.
    ASSERT_TRUE(hold.hold(25, &error, path)) << error;
    EXPECT_TRUE(hold.held());
    // Read while the hold is still in place: the value must have reached the file by the time
    // hold() returns, not at release.
    std::ifstream in(path, std::ios::binary);
    int32_t written = -1;
    in.read(reinterpret_cast<char *>(&written), sizeof written);
    EXPECT_EQ(in.gcount(), 4);
    EXPECT_EQ(written, 25);
    hold.release();
    // The same object is used again below, so a released hold must accept a new attempt, and a
    // failed attempt must leave it not held.
    EXPECT_FALSE(hold.held());
    // A path that cannot be opened: refused with the path and the reason.
    EXPECT_FALSE(hold.hold(0, &error, dir + "/missing/latency"));
    EXPECT_NE(error.find(dir + "/missing/latency"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(hold.held());
    std::filesystem::remove_all(dir);
}

// ---- a fake service manager ----

// Receives the datagrams sent to its address (a path or an @name).
class fake_manager {
public:
    // The socket is bound before the thread starts, so a datagram sent as soon as the constructor
    // returns waits in the socket even if the thread has not run yet. A failed bind shows only
    // through bound(), which tests check first. The address must not be empty and must fit in
    // sun_path.
    explicit fake_manager(const std::string &address) : address_(address) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, address.data(), address.size());
        // An abstract name is defined by its length, not by a terminator, so the length must cover
        // exactly its bytes: "@ab" counts 3 bytes after the family field. Extra zeros would make
        // it a different name. A path counts one more byte for its terminating zero, which the
        // zeroed struct supplies.
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        // The '@' is only the written form; the kernel knows an abstract name by a zero first
        // byte.
        if (address[0] == '@') sa.sun_path[0] = '\0';
        else ++len;
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&sa), len) == 0;
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                // The wait is limited to 50 ms so that the loop comes back to look at stop_; a
                // plain recv could block for ever and hang the destructor's join.
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                char buf[4096];
                const ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) continue;
                // Taken only for the append, so messages() is never held up while the thread waits
                // for a datagram.
                std::lock_guard lock(mutex_);
                messages_.emplace_back(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~fake_manager() {
        // The order matters: the thread has to be joined before the descriptor is closed, or it
        // could still be polling a descriptor number that has been given to something else. Only a
        // path leaves a file to remove; an abstract name goes away with its socket.
        stop_.store(true);
        thread_.join();
        close(fd_);
        if (address_[0] == '/') unlink(address_.c_str());
    }
    bool bound() const { return bound_; }
    std::vector<std::string> messages() {
        // Returns a copy made under the lock, because the thread may append at any moment.
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // How many messages hold `text`, and where the first is (-1: none).
    int count(const std::string &text) {
        // Counts messages, not occurrences: a message that holds the text twice adds 1.
        int n = 0;
        for (const std::string &m : messages()) n += m.find(text) != std::string::npos;
        return n;
    }
    int first(const std::string &text) {
        // One snapshot serves the whole search, so the index belongs to a fixed list. Messages are
        // only ever appended, so it stays right in later snapshots too.
        std::vector<std::string> all = messages();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }

private:
    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    // Started in the constructor's body, after mutex_ and messages_ below are built. Starting it
    // in the initializer list would let it run before they exist.
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

TEST(ServiceNotification, DatagramsReachAPathAndAnAbstractName) {
    const std::string dir = scratch_dir();
    ASSERT_FALSE(dir.empty());
    // Each address gets its own manager, destroyed at the end of its round, so the path's socket
    // file is gone before the directory is removed.
    for (const std::string &address : {dir + "/notify", "@plc-host-test-" + std::to_string(getpid())}) {
        SCOPED_TRACE(address);
        fake_manager manager(address);
        ASSERT_TRUE(manager.bound());
        std::string error;
        std::optional<plc_host::notify_socket> s = plc_host::notify_socket::open(address, &error);
        ASSERT_TRUE(s) << error;
        EXPECT_TRUE(s->send("READY=1\nSTATUS=cycle 3"));
        // Delivery goes through the manager's thread, so the test polls, for at most 200 * 10 ms =
        // 2 s.
        for (int i = 0; i < 200 && manager.messages().empty(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(manager.messages().size(), 1u);
        // Both lines must arrive as one datagram, unchanged.
        EXPECT_EQ(manager.messages()[0], "READY=1\nSTATUS=cycle 3");
    }
    std::filesystem::remove_all(dir);
}

TEST(ServiceNotification, OnlyAnAbsolutePathOrAnAbstractNameIsUsed) {
    // The last one is absolute, but at 200 characters it is longer than a Unix socket address can
    // hold.
    for (const std::string &bad : {std::string("relative/notify"), std::string("notify"), std::string(200, '/')}) {
        std::string error;
        EXPECT_FALSE(plc_host::notify_socket::open(bad, &error)) << bad;
        EXPECT_NE(error.find("NOTIFY_SOCKET"), std::string::npos);
    }
}

TEST(ServiceNotification, TheKeepAliveIsHalfOfWatchdogUsecForThisProcessOnly) {
    // Kept in a variable because the table stores me.c_str(), which is valid only as long as the
    // string lives.
    const std::string me = std::to_string(getpid());
    // 10000000 us gives a keep-alive every 5000000 us. A WATCHDOG_PID naming another process, or
    // not a number, means the request is not for this one, and the answer is 0, as it is for a
    // missing, zero or unreadable time.
    const struct {
        const char *usec, *pid;
        long long expected_us;
    } cases[] = {{"10000000", nullptr, 5000000}, {"10000000", me.c_str(), 5000000}, {"10000000", "1", 0},
                 {nullptr, nullptr, 0},          {"0", nullptr, 0},                 {"ten", nullptr, 0},
                 {"10000000", "x", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + (c.pid ? c.pid : "(unset)"));
        // Every row sets or removes both variables, so none inherits from the row before.
        if (c.usec) setenv("WATCHDOG_USEC", c.usec, 1);
        else unsetenv("WATCHDOG_USEC");
        if (c.pid) setenv("WATCHDOG_PID", c.pid, 1);
        else unsetenv("WATCHDOG_PID");
        EXPECT_EQ(plc_host::watchdog_interval_from_environment().count(), c.expected_us);
    }
    // Later tests start plc-host as a child of this process, and it would inherit what is left
    // here.
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

// ---- plc-host itself ----

struct outcome {
    int status = -1;
    std::string out, err;
    double seconds = 0;
};

// Runs plc-host with `args` and `env` added to its environment, `input` on
// its standard input; kills it after 60 s.
outcome run_host(const std::vector<std::string> &args, const std::string &input = "",
                 const std::vector<std::string> &env = {},
                 const std::function<bool(const std::string &)> &on_output = nullptr) {
    // Turns the arguments into the options of plc_test::run_child and drops the process id from
    // its callback, which no test here needs. The lambda holds `on_output` by reference; that is
    // valid because run_child returns before this function does.
    plc_test::child_options options;
    options.input = input;
    options.env = env;
    options.limit = 60s;
    if (on_output) options.on_output = [&on_output](pid_t, const std::string &out) { return on_output(out); };
    plc_test::child_outcome c = plc_test::run_child(PLC_HOST_BINARY, args, options);
    return {c.status, std::move(c.out), std::move(c.err), c.seconds};
}

const std::string kModule = PLC_WATCHDOG_MODULE_PATH;

TEST(TaskWatchdogRun, AnEndlessLoopLogsAtLevel0AndEndsTheRunWithStatus3) {
    // HANG forced from the start: the first cycle never ends.
    const outcome o = run_host({"run", "--module", kModule, "--idle", "--duration", "30s", "--force", "HANG=1",
                                "--watchdog", "100ms", "--no-control"});
    EXPECT_EQ(o.status, 3) << o.out << o.err;
    EXPECT_NE(o.out.find("log 0 #0: watchdog: cycle 1 has run for"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("longer than the limit of 100.0 ms"), std::string::npos) << o.out;
    // The cycle thread cannot be stopped: plc-host leaves without stopping it,
    // long before the run's duration.
    EXPECT_NE(o.err.find("without stopping the PLC"), std::string::npos) << o.err;
    // Well under the 30 s duration, so it was the watchdog that ended the run and not the clock.
    EXPECT_LT(o.seconds, 25.0);
}

TEST(TaskWatchdogRun, InJsonTheFaultIsALogEventAtLevel0) {
    const outcome o = run_host({"run", "--module", kModule, "--idle", "--duration", "30s", "--force", "HANG=1",
                                "--watchdog", "100ms", "--no-control", "--json"});
    EXPECT_EQ(o.status, 3) << o.out << o.err;
    // Matched as raw text, which also fixes the order of the keys and the absence of blanks
    // between them.
    EXPECT_NE(o.out.find(R"("event":"log","time")"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(R"("level":0)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(R"(watchdog: cycle 1 has run for)"), std::string::npos) << o.out;
}

TEST(TaskWatchdogRun, ACycleThatComesBackClearsTheFaultOnlyWithRecover) {
    // The console sets HANG while the PLC runs, waits, and clears it: the
    // cycle in progress ends.
    const std::string input = "wait 100ms\nset HANG 1\nwait 600ms\nset HANG 0\nwait 300ms\nget LAMP\nquit\n";
    const outcome recovered = run_host(
        {"console", "--module", kModule, "--watchdog", "100ms", "--watchdog-recover", "--no-control"}, input);
    EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
    EXPECT_NE(recovered.out.find("watchdog: cycle"), std::string::npos) << recovered.out;
    EXPECT_NE(recovered.out.find("has run for"), std::string::npos) << recovered.out;
    EXPECT_NE(recovered.out.find("the fault is cleared"), std::string::npos) << recovered.out;
    // Only the presence of the line is checked, not the lamp's value.
    EXPECT_NE(recovered.out.find("LAMP (%QX0.0) = "), std::string::npos) << "cycles ran on: " << recovered.out;

    // Without recover the fault ends the run, so setting HANG back to 0 must change nothing.
    const outcome ended = run_host({"console", "--module", kModule, "--watchdog", "100ms", "--no-control"}, input);
    EXPECT_EQ(ended.status, 3) << ended.out << ended.err;
    EXPECT_NE(ended.out.find("plc-host stops with status 3"), std::string::npos) << ended.out;
    EXPECT_EQ(ended.out.find("the fault is cleared"), std::string::npos) << ended.out;
}

TEST(TaskWatchdogRun, CyclesOnTimeAndAPauseNeverTrip) {
    const outcome run = run_host({"run", "--module", kModule, "--idle", "--duration", "40 cycles", "--watchdog", "2s",
                                  "--no-control"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("watchdog:"), std::string::npos) << run.out;
    // The pause lasts seven times the limit and must not count as a stall; nor may the two single
    // steps or the resume that follow it.
    const outcome paused =
        run_host({"console", "--module", kModule, "--watchdog", "100ms", "--no-control"}, "pause\nwait 700ms\nstep 2\nresume\nwait 100ms\nquit\n");
    EXPECT_EQ(paused.status, 0) << paused.out << paused.err;
    EXPECT_EQ(paused.out.find("watchdog:"), std::string::npos) << paused.out;
}

// Equality is refused too: the limit given here is exactly the base tick. Both bad combinations
// end with status 2, the status for wrong usage, unlike the 3 of a watchdog fault.
TEST(TaskWatchdogRun, ALimitNotLongerThanTheBaseTickIsRefused) {
    const outcome o = run_host({"run", "--module", kModule, "--idle", "--duration", "1s", "--watchdog", "10ms",
                                "--no-control"});
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_NE(o.err.find("--watchdog: 10 ms is not longer than the base tick of 10 ms"), std::string::npos) << o.err;
    const outcome recover_alone =
        run_host({"run", "--module", kModule, "--idle", "--duration", "1s", "--watchdog-recover", "--no-control"});
    EXPECT_EQ(recover_alone.status, 2) << recover_alone.err;
    EXPECT_NE(recover_alone.err.find("--watchdog-recover needs --watchdog TIME"), std::string::npos);
}

TEST(TaskWatchdogRun, TheConfigurationFileSetsTheWatchdog) {
    const std::string dir = scratch_dir();
    ASSERT_FALSE(dir.empty());
    {
        // Each temporary stream is closed at the end of its statement, so the files are complete
        // before plc-host reads them.
        std::ofstream(dir + "/good.toml") << "[watchdog]\ntime = \"100ms\"\nrecover = false\n";
        std::ofstream(dir + "/bad.toml") << "[watchdog]\ntime = \"fast\"\n";
        std::ofstream(dir + "/key.toml") << "[watchdog]\nlimit = 5\n";
        std::ofstream(dir + "/latency.toml") << "[realtime]\npriority = 0\ncpu_latency_us = \"fast\"\n";
    }
    // There is no --watchdog among the arguments, so status 3 can come only from the file's time.
    const outcome o = run_host({"--config", dir + "/good.toml", "run", "--module", kModule, "--idle", "--duration",
                                "30s", "--force", "HANG=1", "--no-control"});
    EXPECT_EQ(o.status, 3) << o.out << o.err;
    const outcome bad = run_host({"--config", dir + "/bad.toml", "run", "--module", kModule, "--idle"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad.toml:2: watchdog.time: expected a time such as 100ms"), std::string::npos) << bad.err;
    const outcome key = run_host({"--config", dir + "/key.toml", "run", "--module", kModule, "--idle"});
    EXPECT_EQ(key.status, 2);
    EXPECT_NE(key.err.find("unknown setting \"watchdog.limit\" (known here: time, recover)"), std::string::npos)
        << key.err;
    // The faulty key is on the third line, after a priority that is accepted, so the line number
    // must be that of the key itself.
    const outcome latency = run_host({"--config", dir + "/latency.toml", "run", "--module", kModule, "--idle"});
    EXPECT_EQ(latency.status, 2);
    EXPECT_NE(latency.err.find("latency.toml:3: realtime.cpu_latency_us: expected a whole number of microseconds"),
              std::string::npos)
        << latency.err;
    std::filesystem::remove_all(dir);
}

// GET `path` from 127.0.0.1:port; the whole reply.
std::string http_get(int port, const std::string &path) {
    // The reply includes the status line and headers. If the connection or the request fails, the
    // result is empty, and the callers' searches then fail.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        // "Connection: close" makes the server close after its reply. The read loop below relies
        // on that, since it ends only when read returns 0 or an error.
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return reply;
}

TEST(TaskWatchdogRun, MetricsShowTheFaultAndAStopWhileItHoldsLeavesWithStatus3) {
    // With recover the fault holds until a cycle finishes, which this one
    // never does; the page's /metrics shows it meanwhile.
    std::string metrics;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // real number is known only from the line plc-host prints, which the callback picks out.
    const outcome o = run_host(
        {"run", "--module", kModule, "--idle", "--duration", "1500ms", "--force", "HANG=1", "--watchdog", "100ms",
         "--watchdog-recover", "--http", "127.0.0.1:0", "--no-control"},
        "", {}, [&](const std::string &out) {
            std::smatch m;
            // Static, so the expression is compiled once although the callback may run many times.
            static const std::regex listening(R"(web: listening on 127\.0\.0\.1:(\d+))");
            // Both lines must have appeared: the first shows that the fault is set, so the metrics
            // are not fetched too early, and the second gives the port.
            if (out.find("watchdog: cycle 1 has run for") == std::string::npos || !std::regex_search(out, m, listening))
                return false;
            metrics = http_get(std::stoi(m[1]), "/metrics");
            return true;
        });
    // The newline after the 1 pins the whole value; without it 10 would match as well.
    EXPECT_NE(metrics.find("plc_watchdog_fault 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("plc_watchdog_faults_total 1\n"), std::string::npos) << metrics;
    // This is 0.1 written with 17 significant digits, which is how the nearest double to 0.1 comes
    // out.
    EXPECT_NE(metrics.find("plc_watchdog_limit_seconds 0.10000000000000001\n"), std::string::npos) << metrics;
    // The run's end cannot stop a PLC whose cycle never returns.
    EXPECT_EQ(o.status, 3) << o.out << o.err;
    // The stop is tried and given 2 s. With the cycle still inside its loop the run can only be
    // left, hence status 3 although its duration was reached.
    EXPECT_NE(o.err.find("has not come back 2 s after the stop"), std::string::npos) << o.err;
}

TEST(CpuLatencyHoldRun, TheBannerSaysWhetherTheHoldIsInPlaceAndTheRunGoesOnEitherWay) {
    // Real-time scheduling may be refused here, and the device may be out of
    // reach: either way the run goes on, and says which.
    const outcome held = run_host({"run", "--module", kModule, "--idle", "--duration", "5 cycles", "--rt-priority",
                                   "1", "--no-control"});
    EXPECT_EQ(held.status, 0) << held.out << held.err;
    // Success is reported on standard output and failure on standard error.
    const bool said_held = held.out.find("CPU latency held at 0 us (/dev/cpu_dma_latency) for the run") !=
                           std::string::npos;
    const bool said_not = held.err.find("CPU latency not held: ") != std::string::npos;
    // Exactly one of the two must be said; both or neither is a failure.
    EXPECT_TRUE(said_held != said_not) << held.out << held.err;
    // With off, neither message may appear, not even the one about a hold that failed. The run
    // after it shows the same when --rt-priority is missing.
    const outcome off = run_host({"run", "--module", kModule, "--idle", "--duration", "5 cycles", "--rt-priority", "1",
                                  "--cpu-latency-us", "off", "--no-control"});
    EXPECT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_EQ((off.out + off.err).find("CPU latency"), std::string::npos) << off.out << off.err;
    const outcome without_rt =
        run_host({"run", "--module", kModule, "--idle", "--duration", "5 cycles", "--no-control"});
    EXPECT_EQ((without_rt.out + without_rt.err).find("CPU latency"), std::string::npos) << "only with --rt-priority";
    const outcome bad = run_host({"run", "--module", kModule, "--idle", "--cpu-latency-us", "5us"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--cpu-latency-us: expected a whole number of microseconds from 0 to 1000000, or off"),
              std::string::npos)
        << bad.err;
}

TEST(ServiceNotificationRun, ReadyKeepAlivesStatusAndStoppingReachTheManager) {
    const std::string name = "@plc-host-serve-" + std::to_string(getpid());
    fake_manager manager(name);
    // The name has to be bound before plc-host starts, or its first message would have nowhere to
    // go.
    ASSERT_TRUE(manager.bound());
    const outcome o = run_host({"serve", "--module", kModule, "--listen", "127.0.0.1:0", "--duration", "1500ms",
                                "--no-control"},
                               "", {"NOTIFY_SOCKET=" + name, "WATCHDOG_USEC=200000"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // plc-host has already ended, but its last datagrams may still be waiting for the manager's
    // thread; this allows it up to 1 s.
    for (int i = 0; i < 100 && manager.count("STOPPING=1") == 0; ++i) std::this_thread::sleep_for(10ms);
    const int ready = manager.first("READY=1");
    // An ASSERT because the next line reads messages()[0], which must exist.
    ASSERT_EQ(ready, 0) << "READY=1 comes first";
    EXPECT_NE(manager.messages()[0].find("STATUS=cycle "), std::string::npos) << manager.messages()[0];
    // Every 100 ms for about 1.5 s: a generous lower bound on a loaded machine.
    EXPECT_GE(manager.count("WATCHDOG=1"), 3);
    EXPECT_NE(manager.first("wake-up latency mean"), -1);
    EXPECT_EQ(manager.count("READY=1"), 1);
    EXPECT_EQ(manager.first("STOPPING=1"), static_cast<int>(manager.messages().size()) - 1) << "STOPPING=1 comes last";
}

TEST(ServiceNotificationRun, AStalledPlcSendsNoKeepAlive) {
    const std::string name = "@plc-host-stall-" + std::to_string(getpid());
    fake_manager manager(name);
    ASSERT_TRUE(manager.bound());
    // The first cycle never ends; the task watchdog ends the run after 1 s.
    const outcome o = run_host({"run", "--module", kModule, "--idle", "--duration", "30s", "--force", "HANG=1",
                                "--watchdog", "1s", "--no-control"},
                               "", {"NOTIFY_SOCKET=" + name, "WATCHDOG_USEC=100000"});
    EXPECT_EQ(o.status, 3) << o.out << o.err;
    // The ready message comes first although no cycle ever finishes in this run.
    EXPECT_EQ(manager.first("READY=1"), 0);
    EXPECT_GE(manager.count("STATUS="), 3) << "the status goes on";
    // At half of 100000 us, some 20 keep-alives would fall due within the 1 s limit. None may be
    // sent, because to the manager a keep-alive would say that the PLC is working. The status
    // messages above show that plc-host itself was still running and sending.
    EXPECT_EQ(manager.count("WATCHDOG=1"), 0);
}

}  // namespace
