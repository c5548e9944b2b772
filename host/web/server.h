// server.h - plc-host's web page: a variable table to set, force and release
// from, a trend, the cycle statistics, the log messages, the Modbus server
// and the I/O devices, plus GET /metrics for Prometheus.
//
// It is a companion of the runner (runner.h). What it shows comes from the
// session's collector (every sample, as it is received), from the module's
// thread-safe exports (cycle statistics, log rings) and from the status
// sources; writes are read by the HTTP threads as JSON commands (command.h)
// and queued, and poll() carries them out on the session's own thread
// through execute(): the same checks and messages as a console line.
//
// Updates reach a browser over a WebSocket at most every `update_ms`, and
// only after the browser has said it has handled the previous one: a slow
// browser gets fewer, larger updates (or a fresh snapshot when it fell
// behind the history kept), and nothing ever waits for it but its own
// connection's thread.
//
// A program swapped in online (events::swap) replaces the module and the
// map the page shows: every open WebSocket stays open and its next update
// carries a new "hello" with the new variable list; writes queued against
// the old map are refused instead of carried out on it.
//
// Threads: civetweb's threads run the handlers; the collector runs
// take(); the owner's thread runs attach, start, poll and stop.
// The module and map are under program_mutex_ (held shared by the
// handlers while they use them, exclusively by a swap, on whichever thread
// publishes it, to replace them). Shared
// state is under feed_mutex_ (samples) and state_mutex_ (the rest), both
// taken after program_mutex_ when both are needed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "module.h"
#include "runner.h"
#include "security.h"
#include "session.h"
#include "status.h"
#include "variables.h"

struct mg_context;
struct mg_connection;

namespace plc_host::web {

struct listen_end;  // where the server listens (server.cpp)

inline constexpr uint16_t default_port = 8080;

struct options {
    std::string host = "127.0.0.1";
    uint16_t port = default_port;  // 0: any free port
    bool read_only = false;        // no write of any kind
    std::string token;             // empty: a new random one at each start
    unsigned update_ms = 50;       // at most one update per browser this often
    std::vector<std::string> names;  // more host names the page may be opened under
};

// Parses HOST:PORT into opts ("" on success, else what is wrong).
std::string parse_listen(std::string_view text, options &opts);

class server final : public run_companion {
public:
    server(const options &opts, const module &m, const variable_map &map, status_sources sources = {});
    ~server() override;
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    void prepare(session &s) override;
    void attach(session &s) override;
    bool start(std::string *error) override;
    bool poll(reporter &out, const session &s, std::string *error) override;
    void stop() override;

    // Takes a sample as the session's collector hands it over (attach()
    // installs this as its listener): a few microseconds under a lock that
    // no browser holds for longer than a pointer copy.
    void take(const sample &s);

    // Shows the program of every swap published on `events` from then on
    // (prepare() follows the session's own stream).
    void follow_swaps(event_stream &events);
    // The same for one swap: from `cycle` on the program is `m` with `map`.
    // Returns once no handler uses the old module or map.
    void swapped(const module &m, const variable_map &map, uint64_t cycle, const change_report &report);

    uint16_t port() const { return at_.port; }
    // The page's address with the token in its fragment (which a browser
    // never sends, so it stays out of every request line and log).
    std::string page_url() const;

    struct client;      // one browser's WebSocket
    struct pending;     // a write waiting for poll()
    struct connection;  // what is kept of one connection, its peer above all

private:
    static int handle_http(mg_connection *conn, void *self);
    static int ws_connect(const mg_connection *conn, void *self);
    static void ws_ready(mg_connection *conn, void *self);
    static int ws_data(mg_connection *conn, int bits, char *data, size_t len, void *self);
    static void ws_close(const mg_connection *conn, void *self);
    static int init_connection(const mg_connection *conn, void **data);
    static void connection_close(const mg_connection *conn);
    void admit();

    int serve(mg_connection *conn);
    int write_request(mg_connection *conn, const std::string &path);
    int check_value(mg_connection *conn);
    std::string refusal(mg_connection *conn, bool *status_403);
    std::string hello() const;
    json_object hello_object() const;  // under program_mutex_
    std::string update(client &c);
    std::string metrics() const;
    void take_log(const log_entry &e);
    void close_silent_browsers();
    void say(const std::string &line);

    options opts_;
    mutable std::shared_mutex program_mutex_;
    const module *mod_;        // guarded by program_mutex_, with the three below
    const variable_map *map_;
    uint64_t generation_ = 0;  // counts the swaps
    json_object last_swap_;    // what the page is told of the last one
    status_sources sources_;
    listen_address at_;
    // Whether the session's samples hold each variable (a map too big for
    // one sample is traced in part); set by attach() before anything runs.
    std::vector<bool> traced_;
    std::vector<bool> text_;  // a STRING: compared by its characters, the rest by their word
    std::string token_;
    mg_context *ctx_ = nullptr;
    session *session_ = nullptr;  // from attach(); the writes act on it in poll()
    bool announced_ = false;  // owner's thread

    // The samples: written by the collector, read by the browsers' threads.
    struct entry {
        uint64_t seq = 0;
        uint64_t cycle = 0;
        std::vector<std::pair<uint32_t, raw_value>> changes;  // from the sample before
    };
    mutable std::mutex feed_mutex_;
    // The latest samples, oldest first; shared so that a browser's thread
    // takes them under the lock as pointers, not as copies.
    std::deque<std::shared_ptr<const entry>> ring_;
    std::vector<raw_value> current_;// the values at the last entry
    uint64_t first_cycle_ = 0;      // samples of earlier cycles are the old program's
    uint64_t next_seq_ = 0;
    uint64_t current_cycle_ = 0;

    // The rest, under state_mutex_.
    mutable std::mutex state_mutex_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<pending>> pending_;
    bool stopping_ = false;  // no new write is queued
    std::deque<std::string> lines_;  // for the timeline, taken by poll()
    std::map<uint32_t, raw_value> forces_;
    uint64_t forces_version_ = 0;
    session::counters counters_{};
    bool session_running_ = false;
    double elapsed_ = 0;
    struct log_line {
        uint64_t seq;
        log_entry e;
    };
    std::deque<log_line> logs_;  // newest last
    uint64_t log_seq_ = 0;
    uint64_t writes_ = 0, refused_ = 0;
    unsigned clients_ = 0;
    std::vector<client *> browsers_;  // the open WebSockets' state

    // The places of each peer address, by the peer's port: under
    // peers_mutex_, taken by civetweb's workers as they take connections.
    // Where start() found itself listening: null before, read by civetweb's
    // workers as they take connections, kept until the server is destroyed.
    std::unique_ptr<const listen_end> listen_end_;
    std::atomic<const listen_end *> listening_{nullptr};
    std::mutex peers_mutex_;
    struct peer_places {
        std::set<uint16_t> admitted;  // hold a place
        std::set<uint16_t> refused;   // shut down, their socket not closed yet
    };
    std::map<std::string, peer_places> peers_;
    std::atomic<uint64_t> refused_connections_{0};

    // The session's cycles and log messages (prepare()); last, so that they
    // end before anything they feed.
    events::subscription samples_, logs_from_session_, swaps_;
};

}  // namespace plc_host::web
