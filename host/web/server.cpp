// server.cpp - the HTTP and WebSocket handlers of the web page, /metrics,
// and the hand-over of the page's writes to the session's thread.
#include "server.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "command.h"
#include "iec_text.h"
#include "metrics.h"
#include "output.h"
#include "scenario.h"
#include "text_fields.h"

namespace plc_host::web {

// Where the server listens: a port, and the local addresses it may be
// reached at (none: any, for a wildcard). Another server of this process
// (Modbus) may listen on the same port number at another address.
struct listen_end {
    uint16_t port = 0;
    std::vector<in_addr_t> ips;
};

namespace {

using json = nlohmann::ordered_json;
using clock = std::chrono::steady_clock;

// Samples kept for browsers that are behind; one that falls further behind
// gets a fresh snapshot instead (its trend shows a gap).
constexpr std::size_t kRing = 8192;
// Samples in one update at most; more and a snapshot is cheaper.
constexpr std::size_t kMaxSamplesPerUpdate = 4096;
constexpr std::size_t kLogsKept = 1000;
constexpr unsigned kMaxBrowsers = 8;
// Connections one peer address may hold at once, counted from the moment a
// worker thread takes one, before a byte of its request is read. A browser
// opens up to six at once and the page one WebSocket; a few tabs, scrapers
// and a handful of slow clients beside them still fit. Every connection holds
// a worker thread (no keep-alive here), so one peer holds at most half of
// kThreads, and a scrape from another address always finds one free.
constexpr unsigned kMaxPerPeer = 32;
// A WebSocket whose page asks for no update for this long is closed. A page
// that is open asks again as soon as an update came, every 50 ms or so; one
// that stopped holds a place a real browser may need.
constexpr auto kStopAsking = std::chrono::seconds(5);
// civetweb's worker threads: enough that a few slow or idle connections (each
// holds one until its header time-out) leave room for real browsers and a
// scrape of /metrics.
constexpr const char *kThreads = "64";
// The whole header of a request must come within this long, and every read
// or write of its body within it again: a client that trickles its request
// holds its thread no longer.
constexpr const char *kRequestTimeoutMs = "5000";
constexpr std::size_t kMaxBody = 4096;
// How long a write waits for the session's thread to carry it out.
constexpr auto kWriteWait = std::chrono::seconds(5);

// reply() pastes this text directly before its "Connection: close" line, so each header here, the
// last one too, must end in \r\n. The content policy stops inline scripts and styles: the page has
// to load them as assets of their own.
const char *const kSecurityHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'self'; connect-src 'self'; frame-ancestors 'none'\r\n";

// The head goes through the printf-like call, the body through mg_write with its length: a '%' or
// a zero byte in an asset then passes unchanged.
void reply(mg_connection *conn, int status, const char *type, std::string_view body) {
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%sConnection: close\r\n\r\n", status,
              mg_get_response_code_text(conn, status), type, body.size(), kSecurityHeaders);
    mg_write(conn, body.data(), body.size());
}

void reply_json(mg_connection *conn, int status, const json &j) {
    reply(conn, status, "application/json", j.dump());
}

// A missing header becomes empty text, so a request without an Origin or a token is refused on the
// same path as one with a wrong value.
std::string header(const mg_connection *conn, const char *name) {
    const char *v = mg_get_header(conn, name);
    return v ? v : "";
}

// A TCP connection of this process that was accepted on our listening port.
struct accepted {
    int fd;
    std::string ip;  // the peer's
    uint16_t port;   // the peer's
};

// The peer of descriptor fd, when it is an IPv4 TCP connection whose local
// end is `at`.
std::optional<accepted> accepted_socket(int fd, const listen_end &at) {
    sockaddr_storage local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0 || local.ss_family != AF_INET) return std::nullopt;
    const auto *l = reinterpret_cast<const sockaddr_in *>(&local);
    if (ntohs(l->sin_port) != at.port ||
        (!at.ips.empty() && std::find(at.ips.begin(), at.ips.end(), l->sin_addr.s_addr) == at.ips.end()) ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &rl) != 0 || remote.ss_family != AF_INET)
        return std::nullopt;
    const auto *r = reinterpret_cast<const sockaddr_in *>(&remote);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &r->sin_addr, text, sizeof text);
    return accepted{fd, text, ntohs(r->sin_port)};
}

// Every connection accepted at `at` that this process holds, whether a
// worker serves it or it waits in civetweb's queue.
std::vector<accepted> accepted_sockets(const listen_end &at) {
    std::vector<accepted> out;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    while (dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        if (auto a = accepted_socket(static_cast<int>(fd), at)) out.push_back(std::move(*a));
    }
    closedir(dir);
    return out;
}

// Shuts down (without closing: the descriptor stays its owner's, who ends
// the connection as if the peer had left) the connection a.fd was found to
// be. Its owner may have closed it since and the number been given to a new
// connection: the descriptor is checked again just before.
bool shut_down(const accepted &a, const listen_end &at) {
    std::optional<accepted> now = accepted_socket(a.fd, at);
    if (!now || now->ip != a.ip || now->port != a.port) return false;
    return shutdown(a.fd, SHUT_RDWR) == 0;
}

// Shuts down the connection of this process that joins `at` to ip:port.
bool shut_down_peer(const std::string &ip, uint16_t port, const listen_end &at) {
    for (const accepted &a : accepted_sockets(at))
        if (a.ip == ip && a.port == port) return shut_down(a, at);
    return false;
}

// The local addresses host resolves to (none for a wildcard): what civetweb
// bound.
std::vector<in_addr_t> local_addresses(const std::string &host) {
    std::vector<in_addr_t> out;
    if (is_wildcard(host)) return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next)
        out.push_back(reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return out;
}

// `traced` comes from the caller because it depends on what the session records, while "traceable"
// would otherwise suggest a property of the variable alone. A variable without a location gets a
// null address.
json variable_json(const variable &v, bool traced) {
    return {{"index", v.index}, {"name", v.name}, {"address", v.located() ? json(v.address) : json(nullptr)},
            {"kind", v.kind},   {"type", v.type}, {"traceable", traced},
            {"signed", v.element().is_signed},    {"integral", v.element().integral},
            {"size", v.element().size},           {"enum", v.vtype.enumerators}};
}

json duration_json(const plc_duration_statistics &d) {
    // The bins go out as bare counts; the page pairs them with the bounds_us that hello() sent
    // once at the start.
    return {{"count", d.count}, {"min_ns", d.min_ns}, {"mean_ns", d.mean_ns}, {"max_ns", d.max_ns},
            {"histogram", std::vector<uint64_t>(d.histogram, d.histogram + PLC_CYCLE_HISTOGRAM_BINS)}};
}

}  // namespace

struct server::client {
    // The opening, or the last "next": written by the connection's thread,
    // read by poll()'s watch over pages that stopped asking.
    std::atomic<clock::rep> asked{clock::now().time_since_epoch().count()};
    std::string peer_ip;     // where the connection comes from, to find its socket
    uint16_t peer_port = 0;
    bool shut = false;       // under state_mutex_: poll() has ended it
    uint64_t next_seq = 0;  // first sample not sent yet
    bool started = false;   // a snapshot was sent
    uint64_t log_seq = 0;   // first log line not sent yet
    uint64_t forces_version = ~uint64_t{0};
    uint64_t generation = 0;  // the program its last hello showed
    clock::time_point last_send{};
};

struct server::connection {
    client *ws = nullptr;
};

struct server::pending {
    host_command what;
    std::string from;  // the browser's address, for the timeline
    uint64_t generation = 0;  // the program whose map `what` was read against
    bool done = false;
    plc_host::reply result;  // what was done, or why not
};

std::string parse_listen(std::string_view text, options &opts) {
    plc::text::host_port at;
    if (std::string bad = plc::text::parse_host_port(text, plc::text::listener, &at); !bad.empty()) return bad;
    if (at.host.find(':') != std::string::npos)
        return "IPv6 addresses are not served: use an IPv4 address or a host name";
    opts.host = std::move(at.host);
    opts.port = at.port;
    return "";
}

server::server(const options &opts, const module &m, const variable_map &map, status_sources sources)
    : opts_(opts), mod_(&m), map_(&map), sources_(std::move(sources)) {}

// stop() returns at once when nothing is running, so an earlier explicit stop, or a start that
// failed, does no harm here.
server::~server() { stop(); }

// The session is borrowed, not owned: it must stay alive for as long as poll() is called. Until
// one is attached, poll() does nothing.
void server::attach(session &s) { session_ = &s; }

void server::prepare(session &s) {
    traced_.clear();
    text_.clear();
    for (const variable &v : map_->all()) {
        traced_.push_back(v.traceable() && s.traces(v));
        text_.push_back(v.vtype.element == elem_string);
    }
    samples_ = s.events().subscribe(events::k_cycle,
                                    [this](const events::body &b) { take(std::get<events::cycle>(b).s); });
    logs_from_session_ = s.events().subscribe(events::k_log,
                                              [this](const events::body &b) { take_log(std::get<events::log>(b).e); });
    follow_swaps(s.events());
}

void server::follow_swaps(event_stream &events) {
    swaps_ = events.subscribe(events::k_swap, [this](const events::body &b) {
        const auto &e = std::get<events::swap>(b);
        if (e.mod != nullptr && e.map != nullptr) swapped(*e.mod, *e.map, e.cycle, e.report);
    });
}

void server::swapped(const module &m, const variable_map &map, uint64_t cycle, const change_report &report) {
    // Waits for the handlers using the old program: none is left after this.
    std::unique_lock program(program_mutex_);
    mod_ = &m;
    map_ = &map;
    ++generation_;
    last_swap_ = {{"cycle", cycle},   {"from", report.from_id},       {"to", report.to_id},
                  {"carried", report.carried.size()}, {"added", report.added.size()},
                  {"dropped", report.dropped.size()}, {"retyped", report.retyped.size()}};
    {
        // The samples held are by the old map's indices: each browser gets
        // a fresh snapshot of the new program's first sample instead.
        std::lock_guard feed(feed_mutex_);
        traced_.clear();
        text_.clear();
        for (const variable &v : map.all()) {
            traced_.push_back(v.traceable() && session_ != nullptr && session_->traces(v));
            text_.push_back(v.vtype.element == elem_string);
        }
        ring_.clear();
        current_.clear();
        first_cycle_ = cycle;
    }
    std::lock_guard state(state_mutex_);
    // The forces are the session's again at the next poll, by the new map.
    forces_.clear();
    ++forces_version_;
}

std::string server::page_url() const {
    // Needs at_, so it is meaningful only after start(). A wildcard is an address to listen on,
    // not one to open, hence the loopback address in its place.
    std::string host = is_wildcard(at_.host) ? "127.0.0.1" : at_.host;
    std::string url = "http://" + host + ":" + std::to_string(at_.port) + "/";
    // A token of the configuration file is the operator's: never printed.
    if (!opts_.read_only && opts_.token.empty()) url += "#token=" + token_;
    return url;
}

bool server::start(std::string *error) {
    token_ = opts_.token.empty() ? new_token() : opts_.token;
    if (token_.empty() && !opts_.read_only) {
        *error = "web: the system's random generator failed: no token for the page's writes";
        return false;
    }
    // No worker runs now: what a former start() found may go.
    listening_ = nullptr;
    listen_end_.reset();
    mg_init_library(0);
    const std::string ports = opts_.host + ":" + std::to_string(opts_.port);
    // A silent WebSocket is pinged every second; its pong (or any frame)
    // lets ws_data close it when its page stopped asking.
    const char *config[] = {"listening_ports", ports.c_str(), "num_threads", kThreads, "request_timeout_ms",
                            kRequestTimeoutMs, "websocket_timeout_ms", "1000", "enable_websocket_ping_pong", "yes",
                            "connection_queue", "256", "listen_backlog", "256", "enable_directory_listing", "no",
                            nullptr};
    mg_callbacks callbacks{};
    callbacks.init_connection = init_connection;
    callbacks.connection_close = connection_close;
    // civetweb's own message (a port taken, ...) comes back in err.
    mg_init_data init{};
    init.callbacks = &callbacks;
    init.user_data = this;
    init.configuration_options = config;
    char buf[256] = "";
    unsigned code = 0;
    mg_error_data err{};
    err.code = &code;
    err.text = buf;
    err.text_buffer_size = sizeof buf;
    ctx_ = mg_start2(&init, &err);
    if (ctx_ == nullptr) {
        *error = "web: cannot listen on " + ports + (buf[0] ? std::string(": ") + buf : std::string());
        mg_exit_library();
        return false;
    }
    mg_server_port sp[4]{};
    int n = mg_get_server_ports(ctx_, 4, sp);
    at_.host = opts_.host;
    at_.port = n > 0 ? static_cast<uint16_t>(sp[0].port) : opts_.port;
    listen_end_ = std::make_unique<const listen_end>(listen_end{at_.port, local_addresses(at_.host)});
    listening_ = listen_end_.get();
    at_.names = opts_.names;
    if (is_wildcard(at_.host)) {
        char name[256] = "";
        if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') at_.names.emplace_back(name);
    }
    mg_set_request_handler(ctx_, "/", handle_http, this);
    mg_set_websocket_handler(ctx_, "/ws", ws_connect, ws_ready, ws_data, ws_close, this);
    return true;
}

void server::stop() {
    if (ctx_ == nullptr) return;
    {
        // Writes still waiting are answered: nothing will carry them out.
        std::lock_guard lock(state_mutex_);
        stopping_ = true;
        for (auto &p : pending_) {
            p->done = true;
            p->result.verb = verb_of(p->what.what);
            p->result.status = reply_status::unavailable;
            p->result.errors = {"plc-host is stopping"};
        }
        pending_.clear();
    }
    done_.notify_all();
    // civetweb's listening thread notices the stop only when its poll of
    // the listening socket returns, which it does every two seconds or on a
    // connection: connecting to ourselves ends the stop at once instead of
    // holding the end of the run (and the PLC) for two seconds.
    std::atomic<bool> stopped{false};
    std::thread stopper([this, &stopped] {
        mg_stop(ctx_);
        stopped = true;
    });
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string host = is_wildcard(at_.host) ? "127.0.0.1" : at_.host;
    if (getaddrinfo(host.c_str(), std::to_string(at_.port).c_str(), &hints, &found) != 0) found = nullptr;
    for (int i = 0; i < 400 && !stopped && found != nullptr; ++i) {
        int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            (void)connect(fd, found->ai_addr, found->ai_addrlen);
            close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (found != nullptr) freeaddrinfo(found);
    stopper.join();
    ctx_ = nullptr;
    mg_exit_library();
}

// Handlers run on civetweb's threads, where there is no reporter. Their lines wait here until the
// next poll() writes them to the timeline.
void server::say(const std::string &line) {
    std::lock_guard lock(state_mutex_);
    lines_.push_back(line);
}

bool server::poll(reporter &out, const session &, std::string *) {
    // The writes act on the session the run gave to attach(), on this thread.
    if (session_ == nullptr) return true;
    session &s = *session_;
    std::optional<sample> last = s.latest();
    const where_when at{s.elapsed(), s.tick(), last ? last->cycle : 0};
    if (!announced_) {
        announced_ = true;
        std::string where = at_.host + ":" + std::to_string(at_.port);
        out.web(at, "listening on " + where + (opts_.read_only ? ", read-only" : ""));
        if (!is_loopback(at_.host))
            out.web(at, "warning: " + where +
                            " is reachable from other machines, over plain HTTP: they can watch the PLC" +
                            (opts_.read_only ? "" : ", and whoever has the token can change its outputs"));
        // The one place the token is shown: the address a person opens.
        out.web(at, "open " + page_url());
        if (!opts_.read_only && !opts_.token.empty())
            out.web(at, "writes need the token of the configuration file: open the address with #token=TOKEN");
    }
    // The page's writes, in the order they came.
    std::deque<std::shared_ptr<pending>> work;
    std::deque<std::string> lines;
    {
        std::lock_guard lock(state_mutex_);
        work.swap(pending_);
        lines.swap(lines_);
    }
    for (const std::string &l : lines) out.web(at, l);
    std::vector<const variable *> traced;  // the page traces nothing into the timeline
    for (auto &p : work) {
        // A write read against a program swapped out since names variables
        // that are gone: it is refused, not carried out on the new map. The
        // program is taken anew for each write (a load among them swaps it),
        // and not held while the write runs: a load swaps it under the lock.
        const module *mod = nullptr;
        const variable_map *map = nullptr;
        uint64_t generation = 0;
        {
            std::shared_lock program(program_mutex_);
            mod = mod_;
            map = map_;
            generation = generation_;
        }
        plc_host::reply r;
        if (p->generation != generation) {
            r.verb = verb_of(p->what.what);
            r.status = reply_status::unavailable;
            r.detail = r.verb;
            r.errors = {"the program changed before the write was carried out: nothing was written"};
        } else {
            command_context ctx(*mod, *map, s);
            ctx.traced = &traced;
            // A load makes plc-host run another program: offered to a page
            // that only this machine can reach (and, as every write, only
            // with the page's token); elsewhere the console and attach do it.
            ctx.offer_load = is_loopback(at_.host);
            r = execute(p->what, ctx);
        }
        const bool ok = r.ok();
        // One line in the timeline: a load's report lists its names below
        // its first line, which the swap's own event prints.
        const std::string said = r.detail.substr(0, r.detail.find('\n'));
        out.web(at, said + " (from the page, " + p->from + ")" + (ok ? "" : ": " + r.errors.at(0)));
        std::lock_guard lock(state_mutex_);
        p->done = true;
        p->result = std::move(r);
        ++(ok ? writes_ : refused_);
    }
    if (!work.empty()) done_.notify_all();
    close_silent_browsers();
    session::counters c = s.stats();
    std::lock_guard lock(state_mutex_);
    if (s.forces() != forces_) {
        forces_ = s.forces();
        ++forces_version_;
    }
    counters_ = c;
    session_running_ = s.running();
    elapsed_ = s.elapsed();
    return true;
}

// A WebSocket whose page stopped asking for updates holds one of the places
// of the browsers. civetweb calls nothing of ours while a connection is
// silent (its pings are answered below us), so the connection's socket is
// found by its two ends and shut down: civetweb's reader then ends it as if
// the peer had left, and it stays civetweb's to close.
void server::close_silent_browsers() {
    std::vector<std::pair<std::string, uint16_t>> silent;
    {
        std::lock_guard lock(state_mutex_);
        const auto now = clock::now();
        for (client *c : browsers_) {
            if (c->shut || now - clock::time_point(clock::duration(c->asked.load())) < kStopAsking) continue;
            c->shut = true;
            silent.emplace_back(c->peer_ip, c->peer_port);
        }
    }
    for (const auto &[ip, port] : silent) {
        if (listen_end_ != nullptr && shut_down_peer(ip, port, *listen_end_))
            say("closed the WebSocket of " + ip + ":" + std::to_string(port) + ": its page asked for nothing for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStopAsking).count()) + " s");
    }
}

// The log messages the session reads and publishes (on the owner's thread).
void server::take_log(const log_entry &e) {
    std::lock_guard lock(state_mutex_);
    logs_.push_back({log_seq_++, e});
    if (logs_.size() > kLogsKept) logs_.pop_front();
}

void server::take(const sample &s) {
    std::lock_guard lock(feed_mutex_);
    // A sample of the old program that the collector hands over after the
    // swap is by the old map's indices.
    if (s.cycle < first_cycle_) return;
    entry e;
    e.seq = next_seq_++;
    e.cycle = s.cycle;
    // Variables the session does not trace have no value here.
    auto traced = [&](uint32_t i) { return i < traced_.size() && i < text_.size() && traced_[i]; };
    if (current_.size() != s.values.size()) {
        current_ = s.values;
        for (uint32_t i = 0; i < current_.size(); ++i)
            if (traced(i)) e.changes.emplace_back(i, current_[i]);
    } else {
        for (uint32_t i = 0; i < s.values.size(); ++i)
            if (traced(i) && (text_[i] ? s.values[i] != current_[i] : s.values[i].word() != current_[i].word())) {
                current_[i] = s.values[i];
                e.changes.emplace_back(i, s.values[i]);
            }
    }
    current_cycle_ = s.cycle;
    ring_.push_back(std::make_shared<const entry>(std::move(e)));
    if (ring_.size() > kRing) ring_.pop_front();
}

std::string server::hello() const {
    std::shared_lock program(program_mutex_);
    return hello_object().dump();
}

json_object server::hello_object() const {
    json vars = json::array();
    for (const variable &v : map_->all()) vars.push_back(variable_json(v, v.index < traced_.size() && traced_[v.index]));
    static const uint32_t kBoundsUs[] = PLC_CYCLE_HISTOGRAM_BOUNDS_US;
    json h = {{"t", "hello"},
              {"program", map_->program()},
              {"tick_ns", mod_->ticktime_ns()},
              {"read_only", opts_.read_only},
              {"statistics", mod_->has_cycle_statistics()},
              {"bounds_us", std::vector<uint32_t>(std::begin(kBoundsUs), std::end(kBoundsUs))},
              {"variables", vars}};
    if (generation_ > 0) h["swap"] = last_swap_;
    return h;
}

std::string server::update(client &c) {
    std::shared_lock program(program_mutex_);
    json j = {{"t", "update"}};
    if (c.generation != generation_) {
        // The program changed since this browser's hello: a new one first,
        // then everything afresh by the new map.
        j["hello"] = hello_object();
        c.generation = generation_;
        c.started = false;
        c.forces_version = ~uint64_t{0};
    }
    // Samples: the ones after what this browser has, or a snapshot.
    {
        std::vector<std::shared_ptr<const entry>> rows;
        std::vector<raw_value> snapshot;
        uint64_t snapshot_cycle = 0;
        {
            std::lock_guard lock(feed_mutex_);
            const bool behind = !ring_.empty() && (c.next_seq < ring_.front()->seq ||
                                                   next_seq_ - c.next_seq > kMaxSamplesPerUpdate);
            if (!current_.empty() && (!c.started || behind)) {
                snapshot = current_;
                snapshot_cycle = current_cycle_;
                c.next_seq = next_seq_;
            } else if (!ring_.empty()) {
                rows.assign(ring_.begin() + static_cast<std::ptrdiff_t>(c.next_seq - ring_.front()->seq), ring_.end());
                c.next_seq = next_seq_;
            }
        }
        if (!snapshot.empty()) {
            json values = json::array();
            for (const variable &v : map_->all())
                values.push_back(v.index < traced_.size() && traced_[v.index] ? json(format_value(v, snapshot[v.index]))
                                                                                 : json(nullptr));
            j["snapshot"] = {{"cycle", snapshot_cycle}, {"values", values}, {"gap", c.started}};
            c.started = true;
        }
        json samples = json::array();
        for (const auto &row : rows) {
            json ch = json::array();
            for (const auto &[i, raw] : row->changes) ch.push_back({i, format_value(map_->all()[i], raw)});
            samples.push_back({row->cycle, ch});
        }
        j["samples"] = samples;
    }
    {
        std::lock_guard lock(state_mutex_);
        if (c.forces_version != forces_version_) {
            json f = json::object();
            for (const auto &[i, raw] : forces_) f[std::to_string(i)] = format_value(map_->all()[i], raw);
            j["forces"] = f;
            c.forces_version = forces_version_;
        }
        json logs = json::array();
        for (const log_line &l : logs_) {
            if (l.seq < c.log_seq) continue;
            logs.push_back({{"level", l.e.level}, {"index", l.e.index}, {"tick", l.e.tick},
                            {"sec", l.e.sec}, {"nsec", l.e.nsec}, {"text", reporter::printable(l.e.text)}});
        }
        c.log_seq = log_seq_;
        if (!logs.empty()) j["logs"] = logs;
        j["session"] = {{"running", session_running_},
                        {"elapsed", elapsed_},
                        {"cycles", counters_.cycles},
                        {"samples", counters_.samples},
                        {"dropped", counters_.dropped},
                        {"logs", std::vector<uint32_t>(counters_.logs, counters_.logs + LOG_LEVELS)},
                        {"writes", writes_},
                        {"refused", refused_}};
    }
    j["tick"] = mod_->tick();
    if (mod_->has_cycle_statistics()) {
        plc_cycle_statistics st{};
        mod_->api().GetCycleStatistics(&st);
        j["statistics"] = {{"cycles", st.cycles},
                           {"overruns", st.overruns},
                           {"missed_expiries", st.missed_expiries},
                           {"wakeup_latency", duration_json(st.wakeup_latency)},
                           {"execution", duration_json(st.execution)},
                           {"period", duration_json(st.period)}};
    }
    if (sources_.modbus) {
        if (std::optional<modbus_status> m = sources_.modbus()) {
            json fcs = json::object();
            for (const auto &[fc, f] : m->functions)
                fcs[std::to_string(fc)] = {{"requests", f.requests}, {"exceptions", f.exceptions}};
            j["modbus"] = {{"listening", m->listening}, {"clients", m->clients}, {"max_clients", m->max_clients},
                           {"connections", m->connections}, {"functions", fcs}};
        }
    }
    if (sources_.io_devices) {
        json devices = json::array();
        for (const io_device_status &d : sources_.io_devices())
            devices.push_back({{"name", d.name}, {"state", d.state}, {"exchanges", d.exchanges}, {"errors", d.errors},
                               {"last_good_seconds", d.last_good_seconds}, {"round_trip_ms", d.round_trip_ms}});
        j["io_devices"] = devices;
    }
    if (sources_.watchdog) {
        const watchdog_status w = sources_.watchdog();
        j["watchdog"] = {{"limit_ms", static_cast<double>(w.limit_ns) / 1e6}, {"recover", w.recover},
                         {"fault", w.fault}, {"faults", w.faults}, {"reason", w.reason}};
    }
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string server::metrics() const {
    std::shared_lock program(program_mutex_);
    metrics_input in;
    if (mod_->has_cycle_statistics()) {
        plc_cycle_statistics st{};
        mod_->api().GetCycleStatistics(&st);
        in.statistics = st;
    }
    in.program = map_->program();
    in.program_id = map_->plc_id();
    in.program_changes = generation_;
    {
        std::lock_guard lock(state_mutex_);
        in.samples = counters_.samples;
        in.dropped = counters_.dropped;
        in.cycles_seen = counters_.cycles;
        in.writes = writes_;
        in.refused_writes = refused_;
    }
    in.refused_connections = refused_connections_;
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) in.logs[level] = mod_->api().GetLogCount(level);
    if (sources_.modbus) in.modbus = sources_.modbus();
    if (sources_.io_devices) in.io_devices = sources_.io_devices();
    if (sources_.watchdog) in.watchdog = sources_.watchdog();
    return render_metrics(in);
}

// ---- HTTP ----

int server::handle_http(mg_connection *conn, void *self) { return static_cast<server *>(self)->serve(conn); }

int server::serve(mg_connection *conn) {
    const mg_request_info *ri = mg_get_request_info(conn);
    const std::string method = ri->request_method ? ri->request_method : "";
    const std::string path = ri->local_uri ? ri->local_uri : "";
    // Before anything else: a page served under a name of somebody else's
    // that resolves to us would be of that name's origin, and could read
    // and write whatever we answer.
    if (!host_allowed(header(conn, "Host"), at_)) {
        reply(conn, 421, "text/plain; charset=utf-8", "the Host header names no address of this server\n");
        return 421;
    }
    if (path.rfind("/api/", 0) == 0 && path != "/api/check") return write_request(conn, path);
    if (method != "GET" && method != "HEAD") {
        reply_json(conn, 405, {{"error", "only GET is served here"}});
        return 405;
    }
    if (path == "/api/check") return check_value(conn);
    if (path == "/metrics") {
        reply(conn, 200, "text/plain; version=0.0.4; charset=utf-8", metrics());
        return 200;
    }
    for (const asset &a : assets()) {
        if (path == a.path || (path == "/" && std::strcmp(a.path, "/index.html") == 0)) {
            reply(conn, 200, a.type, std::string_view(a.data, a.size));
            return 200;
        }
    }
    reply(conn, 404, "text/plain; charset=utf-8", "not found\n");
    return 404;
}

// GET /api/check?name=NAME&value=TEXT: whether TEXT is a value NAME takes,
// by the console's parser, so that the page checks what is typed by the
// same rules as the write it leads to. It changes nothing.
int server::check_value(mg_connection *conn) {
    const mg_request_info *ri = mg_get_request_info(conn);
    const char *query = ri->query_string ? ri->query_string : "";
    const std::size_t query_len = std::strlen(query);
    auto field = [&](const char *key) {
        std::vector<char> buf(1024);
        int n = mg_get_var(query, query_len, key, buf.data(), buf.size());
        return n < 0 ? std::string() : std::string(buf.data(), static_cast<std::size_t>(n));
    };
    std::string why;
    std::shared_lock program(program_mutex_);
    const std::optional<scenario::step> step = scenario::write_step("force", field("name"), field("value"), *map_, &why);
    if (!step) {
        reply_json(conn, 200, {{"ok", false}, {"error", why}});
        return 200;
    }
    reply_json(conn, 200, {{"ok", true}, {"value", format_value(*step->vars[0], step->value)}});
    return 200;
}

// Why a write from this request is refused, or "" when it may go on.
std::string server::refusal(mg_connection *conn, bool *status_403) {
    *status_403 = true;
    if (opts_.read_only) return "the page is read-only (plc-host was started with --http-read-only)";
    if (!same_origin(header(conn, "Origin"), header(conn, "Host"), at_))
        return "refused: the request does not come from the page's own origin";
    if (!token_matches(token_, header(conn, "X-PLC-Token")))
        return "refused: a write needs the token plc-host printed at its start (open the address it printed)";
    *status_403 = false;
    // The flag is already false here, so a wrong type becomes a 415 and is not told to the
    // timeline. Only the start is compared, so "application/json; charset=utf-8" passes.
    const std::string type = header(conn, "Content-Type");
    if (type.rfind("application/json", 0) != 0) return "expected a JSON body (Content-Type: application/json)";
    return "";
}

int server::write_request(mg_connection *conn, const std::string &path) {
    const mg_request_info *ri = mg_get_request_info(conn);
    auto refuse = [&](int status, const std::string &why) {
        {
            std::lock_guard lock(state_mutex_);
            ++refused_;
        }
        reply_json(conn, status, {{"ok", false}, {"error", why}});
        return status;
    };
    if (std::strcmp(ri->request_method, "POST") != 0) return refuse(405, "writes are POST requests");
    if (path != "/api/write" && path != "/api/reset-statistics") return refuse(404, "no such request");
    bool forbidden = false;
    if (std::string why = refusal(conn, &forbidden); !why.empty()) {
        // Refusals are told to the timeline without anything the request
        // carried (its token above all).
        if (forbidden) say("refused a write from " + std::string(ri->remote_addr) + ": " + why);
        return refuse(forbidden ? 403 : 415, why);
    }
    if (ri->content_length < 0)
        return refuse(411, "a write needs a Content-Length header (a body of at most " + std::to_string(kMaxBody) +
                               " bytes)");
    if (ri->content_length > static_cast<long long>(kMaxBody))
        return refuse(413, "the request body must be at most " + std::to_string(kMaxBody) + " bytes");
    std::string body(static_cast<std::size_t>(ri->content_length), '\0');
    std::size_t got = 0;
    while (got < body.size()) {
        int n = mg_read(conn, body.data() + got, body.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    if (path == "/api/reset-statistics") {
        const module::reset_reply reset = [&] {
            std::shared_lock program(program_mutex_);
            return mod_->reset_cycle_statistics();
        }();
        if (!reset.ok) return refuse(409, reset.text);
        say(std::string(reset.text) + " (from the page, " + std::string(ri->remote_addr) + ")");
        {
            std::lock_guard lock(state_mutex_);
            ++writes_;
        }
        reply_json(conn, 200, {{"ok", true}, {"detail", reset.text}});
        return 200;
    }
    // The page writes: set, force and release, read as a JSON client's
    // commands are, with the checks and the messages of the console's line.
    const json_object req = json_object::parse(body, nullptr, false);
    if (!req.is_object() || !req.contains("command") || !req["command"].is_string())
        return refuse(400, "expected {\"command\": \"set\" | \"force\" | \"release\" | \"load\", ...}");
    const std::string verb = req["command"].get<std::string>();
    // load swaps another program in: it needs the rights of a write.
    if (const std::string v = iec::fold_case(verb); v != "set" && v != "force" && v != "release" && v != "load")
        return refuse(400, "unknown command \"" + verb + "\": set, force, release or load");
    plc_host::reply refusal;
    auto p = std::make_shared<pending>();
    {
        std::shared_lock program(program_mutex_);
        std::optional<host_command> parsed = parse_command_object(req, *map_, &refusal);
        if (!parsed) {
            program.unlock();
            return refuse(400, refusal.errors.at(0));
        }
        p->what = std::move(*parsed);
        p->generation = generation_;
    }
    p->from = ri->remote_addr;
    std::unique_lock lock(state_mutex_);
    if (stopping_) {
        lock.unlock();
        return refuse(503, "plc-host is stopping");
    }
    pending_.push_back(p);
    if (!done_.wait_for(lock, kWriteWait, [&] { return p->done; })) {
        auto queued = std::find(pending_.begin(), pending_.end(), p);
        if (queued != pending_.end()) {
            pending_.erase(queued);
            lock.unlock();
            return refuse(503, "plc-host did not carry the write out in time: the PLC is not running");
        }
        // poll() has taken it and is carrying it out now: its result comes.
        done_.wait(lock, [&] { return p->done; });
    }
    const bool ok = p->result.ok();
    const json answer = render_json(p->result);
    lock.unlock();
    reply_json(conn, ok ? 200 : 409, answer);
    return ok ? 200 : 409;
}

// ---- WebSocket ----

int server::ws_connect(const mg_connection *conn, void *self_) {
    auto *self = static_cast<server *>(self_);
    // A page of another site may open a WebSocket to us too: only the
    // page's own origin may watch.
    if (!host_allowed(header(conn, "Host"), self->at_) ||
        !same_origin(header(conn, "Origin"), header(conn, "Host"), self->at_))
        return 1;
    auto *state = static_cast<connection *>(mg_get_user_connection_data(conn));
    if (state == nullptr) return 1;
    std::lock_guard lock(self->state_mutex_);
    if (self->clients_ >= kMaxBrowsers) return 1;
    ++self->clients_;
    // Owned by the connection from here; ws_close frees it.
    state->ws = new client;
    const mg_request_info *ri = mg_get_request_info(conn);
    state->ws->peer_ip = ri->remote_addr;
    state->ws->peer_port = static_cast<uint16_t>(ri->remote_port);
    self->browsers_.push_back(state->ws);
    return 0;
}

namespace {

// The state of the connection that a WebSocket callback is called for.
server::client *ws_client(const mg_connection *conn) {
    auto *state = static_cast<server::connection *>(mg_get_user_connection_data(conn));
    return state != nullptr ? state->ws : nullptr;
}

}  // namespace

void server::ws_ready(mg_connection *conn, void *self_) {
    auto *self = static_cast<server *>(self_);
    client *c = ws_client(conn);
    if (c == nullptr) return;
    std::string h;
    {
        std::shared_lock program(self->program_mutex_);
        h = self->hello_object().dump();
        c->generation = self->generation_;
    }
    mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, h.data(), h.size());
    std::string u = self->update(*c);
    c->last_send = clock::now();
    mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, u.data(), u.size());
}

int server::ws_data(mg_connection *conn, int bits, char *data, size_t len, void *self_) {
    auto *self = static_cast<server *>(self_);
    const int opcode = bits & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    client *c = ws_client(conn);
    if (c == nullptr) return 0;
    // Any frame, the pong to civetweb's ping of a silent connection too: a
    // page that stopped asking gives its place up.
    const bool next = opcode == MG_WEBSOCKET_OPCODE_TEXT && std::string_view(data, len) == "next";
    if (!next) return clock::now() - clock::time_point(clock::duration(c->asked.load())) < kStopAsking ? 1 : 0;
    c->asked = clock::now().time_since_epoch().count();
    // The browser has handled the last update: the next one goes when the
    // interval since the last is over. Only this connection's thread waits.
    const auto due = c->last_send + std::chrono::milliseconds(self->opts_.update_ms);
    const auto now = clock::now();
    if (due > now) std::this_thread::sleep_for(due - now);
    std::string u = self->update(*c);
    c->last_send = clock::now();
    return mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, u.data(), u.size()) > 0 ? 1 : 0;
}

void server::ws_close(const mg_connection *conn, void *self_) {
    auto *self = static_cast<server *>(self_);
    auto *state = static_cast<connection *>(mg_get_user_connection_data(conn));
    if (state == nullptr || state->ws == nullptr) return;  // refused in ws_connect
    {
        std::lock_guard lock(self->state_mutex_);
        --self->clients_;
        std::erase(self->browsers_, state->ws);
    }
    delete state->ws;
    state->ws = nullptr;
}

// ---- connections ----

// A new connection, on the worker thread that took it, before its request
// is read: the limit per peer. civetweb tells nothing of the peer yet, so the
// process's own accepted sockets are looked at: each gets a place of its
// peer's as it is first seen, while the peer has one free, or is shut down
// at once. A connection that sends nothing or trickles thus holds a worker
// only within its peer's share. A place frees when its socket is gone.
int server::init_connection(const mg_connection *conn, void **data) {
    *data = new connection;
    auto *self = static_cast<server *>(mg_get_user_data(mg_get_context(conn)));
    if (self != nullptr) self->admit();
    return 0;
}

void server::admit() {
    const listen_end *at = listening_.load();
    if (at == nullptr) return;  // start() has not learned its port yet
    std::lock_guard lock(peers_mutex_);
    const std::vector<accepted> found = accepted_sockets(*at);
    std::map<std::string, std::set<uint16_t>> present;
    for (const accepted &a : found) present[a.ip].insert(a.port);
    // Places and refusals of sockets that are gone.
    for (auto it = peers_.begin(); it != peers_.end();) {
        auto here = present.find(it->first);
        for (std::set<uint16_t> *ports : {&it->second.admitted, &it->second.refused})
            std::erase_if(*ports, [&](uint16_t p) { return here == present.end() || !here->second.contains(p); });
        it = it->second.admitted.empty() && it->second.refused.empty() ? peers_.erase(it) : std::next(it);
    }
    for (const accepted &a : found) {
        peer_places &p = peers_[a.ip];
        if (p.admitted.contains(a.port) || p.refused.contains(a.port)) continue;
        if (p.admitted.size() < kMaxPerPeer) {
            p.admitted.insert(a.port);
            continue;
        }
        p.refused.insert(a.port);
        if (shut_down(a, *at)) ++refused_connections_;
    }
}

void server::connection_close(const mg_connection *conn) {
    auto *state = static_cast<connection *>(mg_get_user_connection_data(conn));
    if (state == nullptr) return;
    mg_set_user_connection_data(conn, nullptr);
    auto *self = static_cast<server *>(mg_get_user_data(mg_get_context(conn)));
    if (self != nullptr && state->ws != nullptr) {  // a WebSocket that ended without ws_close
        std::lock_guard lock(self->state_mutex_);
        --self->clients_;
        std::erase(self->browsers_, state->ws);
    }
    delete state->ws;
    delete state;
}

}  // namespace plc_host::web
