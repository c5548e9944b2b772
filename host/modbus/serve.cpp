// serve.cpp - the server loop: one thread, poll() over the listening socket
// and every connection, one libmodbus context per connection.
//
// Frames are received here, not by libmodbus: modbus_receive() waits with
// select(), whose fd_set overflows for descriptors past FD_SETSIZE, and reads
// a frame in blocking steps that a slow client can stretch at will. Instead
// each connection reads, without blocking, exactly the bytes its current
// frame still needs into a buffer of MODBUS_TCP_MAX_ADU_LENGTH bytes; a whole
// frame is checked by check_request() (protocol.h), and only a request that
// passed every check reaches modbus_reply(), which formats the answer from a
// mapping that this thread refreshes from the I/O image just before, for the
// addresses the request reads only.
#include "serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include <modbus/modbus-tcp.h>
#include <modbus/modbus.h>

#include "text_fields.h"

namespace plc::modbus {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest wait in poll(): the stop flag is looked at least this often.
constexpr milliseconds stop_poll_interval{100};
// Frames taken from one connection per poll round, so that a client that
// floods requests shares the thread fairly with the others.
constexpr int frames_per_round = 4;
// New connections accepted per poll round.
constexpr int accepts_per_round = 32;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr milliseconds accept_pause{100};

std::string errno_text(int e) { return std::strerror(e); }

std::string address_text(const sockaddr *sa) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (sa->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, sa, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        port = ntohs(in.sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof in6);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        port = ntohs(in6.sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

// One client connection, owned by the server thread together with its
// libmodbus context.
struct connection {
    int fd = -1;
    modbus_t *ctx = nullptr;
    // The frame being received. Always the full MODBUS_TCP_MAX_ADU_LENGTH
    // bytes, zeroed between frames, so that nothing libmodbus reads while
    // answering can lie outside this buffer or carry an earlier frame.
    std::array<uint8_t, max_adu_length> frame{};
    std::size_t have = 0;            // bytes of the frame received so far
    std::size_t need = mbap_length;  // bytes the frame has in all, once known
    clock::time_point last_frame;    // connection or last whole frame
    clock::time_point frame_start;   // first byte of the frame being received
    std::string peer;
    std::string close_reason;        // non-empty: to be closed this round
};

class server {
public:
    server(const options &opts, exchange &served, const log_sink &log) : opts_(opts), served_(served), log_(log) {}
    ~server() { shut_down(); }
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    int run(std::atomic<bool> &stop);

private:
    void say(const std::string &line) const {
        if (log_) log_("modbus: " + line);
    }
    bool listen_socket();
    void accept_new(clock::time_point now);
    void end_accept_burst() {
        if (accept_failures_ > 1)
            say("accepting again after " + std::to_string(accept_failures_) + " failed attempts");
        accept_failures_ = 0;
    }
    unsigned long long accept_failures_ = 0;  // failed accepts in a row
    void read_frames(connection &c, clock::time_point now);
    bool answer(connection &c);
    bool adopt(const exchange::held &now);
    uint64_t program_value(unsigned cell) const;
    bool any_forced(const request &req) const;
    void apply_write(std::span<const uint8_t> adu, const request &req);
    void refresh(table t, uint32_t first, uint32_t count);
    void expire(connection &c, clock::time_point now) const;
    void close_marked();
    void close_connection(connection &c);
    void shut_down();
    int poll_timeout_ms(clock::time_point now) const;

    const options &opts_;
    exchange &served_;
    // The pair taken from served_ at the last request, valid while its hold
    // lasts (answer() takes it again for each request).
    const address_map *map_ = nullptr;
    io_image *io_ = nullptr;
    uint64_t generation_ = 0;
    const log_sink &log_;
    int listen_fd_ = -1;
    modbus_mapping_t *mapping_ = nullptr;
    std::vector<connection> conns_;
    std::vector<pollfd> fds_;
    clock::time_point accept_paused_until_{};
    // Counters for the closing line of the log.
    unsigned long long requests_ = 0, exceptions_ = 0, accepted_ = 0, refused_ = 0;
};

bool server::listen_socket() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(opts_.port);
    if (int rc = getaddrinfo(opts_.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        say("cannot listen on " + opts_.host + ":" + port + ": " + gai_strerror(rc));
        return false;
    }
    std::string last_error = "no address";
    for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        ai->ai_protocol);
        if (fd < 0) {
            last_error = errno_text(errno);
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
            last_error = errno_text(errno);
            close(fd);
            continue;
        }
        listen_fd_ = fd;
        break;
    }
    freeaddrinfo(found);
    if (listen_fd_ < 0) {
        say("cannot listen on " + opts_.host + ":" + port + ": " + last_error);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&bound), &len);
    const auto *sa = reinterpret_cast<const sockaddr *>(&bound);
    uint16_t bound_port = 0;
    if (sa->sa_family == AF_INET)
        bound_port = ntohs(reinterpret_cast<const sockaddr_in *>(&bound)->sin_port);
    else if (sa->sa_family == AF_INET6)
        bound_port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&bound)->sin6_port);
    say("listening on " + address_text(sa) + ", at most " + std::to_string(opts_.max_clients) +
        " clients");
    if (!is_loopback(sa))
        say("warning: " + address_text(sa) +
            " is reachable from other machines and Modbus has no authentication: anyone who "
            "reaches it can read and write the PLC's I/O");
    if (opts_.listening) opts_.listening(bound_port);
    return true;
}

void server::accept_new(clock::time_point now) {
    for (int i = 0; i < accepts_per_round; ++i) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) {
                end_accept_burst();
                return;
            }
            if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
            // Out of descriptors or memory: the listener stays readable, so
            // pause accepting rather than spin; the pending client waits in
            // the backlog. Said once per burst of failures, with their count
            // when it ends, not at every retry.
            if (accept_failures_++ == 0)
                say("cannot accept a connection: " + errno_text(e) + " (retried every " +
                    std::to_string(accept_pause.count()) + " ms; the count follows when it succeeds)");
            accept_paused_until_ = now + accept_pause;
            return;
        }
        end_accept_burst();
        const std::string who = address_text(reinterpret_cast<const sockaddr *>(&peer));
        if (conns_.size() >= opts_.max_clients) {
            ++refused_;
            say("client " + who + " refused: " + std::to_string(opts_.max_clients) +
                " clients already connected");
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A reply is at most 260 bytes: a client that leaves this much of
        // them unread has stopped reading, and is closed when it fills up
        // instead of after megabytes of an autotuned buffer.
        int send_buffer = 64 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        // The context only formats replies and sends them on `fd`; it never
        // connects, listens or receives.
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", opts_.port);
        if (ctx == nullptr || modbus_set_socket(ctx, fd) != 0) {
            say("client " + who + " refused: no Modbus context: " + modbus_strerror(errno));
            if (ctx != nullptr) modbus_free(ctx);
            close(fd);
            continue;
        }
        ++accepted_;
        connection &c = conns_.emplace_back();
        c.fd = fd;
        c.ctx = ctx;
        c.last_frame = now;
        c.peer = who;
        if (opts_.figures != nullptr) {
            opts_.figures->connections.fetch_add(1, std::memory_order_relaxed);
            opts_.figures->clients.store(static_cast<unsigned>(conns_.size()), std::memory_order_relaxed);
        }
        say("client " + who + " connected (" + std::to_string(conns_.size()) + " of " +
            std::to_string(opts_.max_clients) + ")");
    }
}

void server::read_frames(connection &c, clock::time_point now) {
    for (int frames = 0; frames < frames_per_round;) {
        const ssize_t n = recv(c.fd, c.frame.data() + c.have, c.need - c.have, 0);
        if (n > 0) {
            if (c.have == 0) c.frame_start = now;
            c.have += static_cast<std::size_t>(n);
            if (c.need == mbap_length && c.have == mbap_length) {
                const std::size_t total =
                    frame_length(std::span<const uint8_t, mbap_length>(c.frame.data(), mbap_length));
                if (total == 0) {
                    c.close_reason = "not a Modbus TCP frame header";
                    return;
                }
                c.need = total;
            }
            if (c.have == c.need) {
                if (!answer(c)) return;
                c.frame.fill(0);
                c.have = 0;
                c.need = mbap_length;
                c.last_frame = now;
                ++frames;
            }
            continue;
        }
        if (n == 0) {
            c.close_reason = c.have > 0 ? "disconnected in the middle of a frame" : "disconnected";
            return;
        }
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) return;
        if (e == EINTR) continue;
        c.close_reason = errno_text(e);
        return;
    }
}

// What the program sees: the forced value while a force holds, else the cell.
uint64_t server::program_value(unsigned cell) const {
    uint64_t v = 0;
    if (io_->forced(cell, &v)) return v;
    return io_->read(cell);
}

bool server::any_forced(const request &req) const {
    const table t = req.written_table();
    const uint32_t first = req.first_written(), count = req.count_written();
    uint64_t ignored = 0;
    for (uint32_t a = first; a < first + count; ++a)
        if (io_->forced(map_->at(t, a)->cell, &ignored)) return true;
    return false;
}

// Writes the cells straight from the checked request, variable by variable
// in address order and only the addressed ones, so a write never copies a
// stale snapshot back over cells the cycle thread changed meanwhile.
void server::apply_write(std::span<const uint8_t> adu, const request &req) {
    const uint32_t first = req.first_written(), count = req.count_written();
    if (req.written_table() == table::coils) {
        for (uint32_t k = 0; k < count; ++k)
            io_->write(map_->at(table::coils, first + k)->cell, written_coil(adu, req, k) ? 1 : 0);
        return;
    }
    uint16_t regs[4];
    for (uint32_t a = first; a < first + count;) {
        const binding *b = map_->at(table::holding_registers, a);
        for (unsigned k = 0; k < b->count; ++k) regs[k] = written_register(adu, req, a - first + k);
        // check_request has found every value in range.
        if (const auto v = map_->value_of(*b, std::span<const uint16_t>(regs, b->count)))
            io_->write(b->cell, *v);
        a += b->count;
    }
}

// Copies the addressed part of the image into the mapping that modbus_reply
// reads, each variable read once so that its registers agree.
void server::refresh(table t, uint32_t first, uint32_t count) {
    for (uint32_t a = first; a < first + count;) {
        const binding *b = map_->at(t, a);
        const uint64_t v = program_value(b->cell);
        switch (t) {
        case table::coils: mapping_->tab_bits[a] = v != 0 ? 1 : 0; break;
        case table::discrete_inputs: mapping_->tab_input_bits[a] = v != 0 ? 1 : 0; break;
        case table::holding_registers:
        case table::input_registers: {
            uint16_t *regs = t == table::holding_registers ? mapping_->tab_registers
                                                           : mapping_->tab_input_registers;
            for (uint32_t k = 0; k < b->count; ++k) regs[b->first + k] = map_->register_of(*b, v, k);
            break;
        }
        }
        a = b->first + b->count;
    }
}

// Takes the map and image that `now` holds, with a mapping as large as the
// map; false (said once) when that mapping cannot be had.
bool server::adopt(const exchange::held &now) {
    map_ = now.map;
    io_ = now.io;
    generation_ = now.generation;
    if (mapping_ != nullptr) modbus_mapping_free(mapping_);
    // Tables as large as the map: every address a checked request names
    // lies inside them.
    mapping_ = modbus_mapping_new(static_cast<int>(map_->extent(table::coils)),
                                  static_cast<int>(map_->extent(table::discrete_inputs)),
                                  static_cast<int>(map_->extent(table::holding_registers)),
                                  static_cast<int>(map_->extent(table::input_registers)));
    if (mapping_ == nullptr) {
        say("cannot allocate the Modbus mapping: " + std::string(modbus_strerror(errno)));
        return false;
    }
    return true;
}

bool server::answer(connection &c) {
    ++requests_;
    const std::span<const uint8_t> adu(c.frame.data(), c.have);
    exchange::held now{};
    const std::unique_lock hold = served_.hold(&now);
    if (now.generation != generation_ && adopt(now))
        say("serving the map of the program now running: " + std::to_string(map_->locations().size()) +
            " located variables");
    check_result checked = check_request(adu, *map_);
    // Without a mapping as large as the map, nothing can be answered from
    // the image.
    if (checked.exception == 0 && mapping_ == nullptr) checked.exception = exception_server_device_failure;
    if (checked.exception == 0 && checked.req.writes() && (io_->writes_refused() || any_forced(checked.req)))
        checked.exception = exception_server_device_failure;
    // The function code follows the 7-byte MBAP header.
    const unsigned function = adu.size() > mbap_length ? adu[mbap_length] : 0;
    if (opts_.figures != nullptr) opts_.figures->requests[function].fetch_add(1, std::memory_order_relaxed);
    if (checked.exception != 0) {
        ++exceptions_;
        if (opts_.figures != nullptr) opts_.figures->exceptions[function].fetch_add(1, std::memory_order_relaxed);
        const auto reply = exception_reply(adu, checked.exception);
        const ssize_t sent = send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(reply.size())) {
            c.close_reason = "exception reply not sent (the client does not read its replies)";
            return false;
        }
        return true;
    }
    const request &req = checked.req;
    if (req.writes()) apply_write(adu, req);
    // After the write, so that the reply of function 23 reads what it wrote.
    switch (req.function) {
    case fc_read_coils: refresh(table::coils, req.address, req.quantity); break;
    case fc_read_discrete_inputs: refresh(table::discrete_inputs, req.address, req.quantity); break;
    case fc_read_holding_registers:
    case fc_write_and_read_registers:
        refresh(table::holding_registers, req.address, req.quantity);
        break;
    case fc_read_input_registers: refresh(table::input_registers, req.address, req.quantity); break;
    default: break;
    }
    if (modbus_reply(c.ctx, adu.data(), static_cast<int>(adu.size()), mapping_) < 0) {
        c.close_reason = "reply not sent: " + std::string(modbus_strerror(errno));
        return false;
    }
    return true;
}

void server::expire(connection &c, clock::time_point now) const {
    if (!c.close_reason.empty()) return;
    if (c.have > 0 && now - c.frame_start >= milliseconds(opts_.frame_timeout_ms))
        c.close_reason = "stalled in the middle of a frame for " +
                         std::to_string(opts_.frame_timeout_ms) + " ms";
    else if (c.have == 0 && now - c.last_frame >= milliseconds(opts_.idle_timeout_ms))
        c.close_reason = "silent for " + std::to_string(opts_.idle_timeout_ms) + " ms";
}

void server::close_connection(connection &c) {
    if (c.ctx != nullptr) {
        modbus_set_socket(c.ctx, -1);
        modbus_free(c.ctx);
        c.ctx = nullptr;
    }
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
}

void server::close_marked() {
    for (connection &c : conns_) {
        if (c.close_reason.empty()) continue;
        say("client " + c.peer + " closed: " + c.close_reason);
        close_connection(c);
    }
    std::erase_if(conns_, [](const connection &c) { return c.fd < 0; });
    if (opts_.figures != nullptr)
        opts_.figures->clients.store(static_cast<unsigned>(conns_.size()), std::memory_order_relaxed);
}

int server::poll_timeout_ms(clock::time_point now) const {
    clock::time_point wake = now + stop_poll_interval;
    for (const connection &c : conns_) {
        const clock::time_point due = c.have > 0
                                          ? c.frame_start + milliseconds(opts_.frame_timeout_ms)
                                          : c.last_frame + milliseconds(opts_.idle_timeout_ms);
        wake = std::min(wake, due);
    }
    if (accept_paused_until_ > now) wake = std::min(wake, accept_paused_until_);
    if (wake <= now) return 0;
    // Round up, so that a deadline is never polled a hair too early and
    // spun on.
    return static_cast<int>(
        std::chrono::ceil<milliseconds>(wake - now).count());
}

void server::shut_down() {
    for (connection &c : conns_) close_connection(c);
    conns_.clear();
    if (opts_.figures != nullptr) opts_.figures->clients.store(0, std::memory_order_relaxed);
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    if (mapping_ != nullptr) modbus_mapping_free(mapping_);
    mapping_ = nullptr;
}

int server::run(std::atomic<bool> &stop) {
    if (const std::string bad = check_options(opts_); !bad.empty()) {
        say("invalid options: " + bad);
        return 1;
    }
    {
        exchange::held now{};
        const std::unique_lock hold = served_.hold(&now);
        if (!adopt(now)) return 1;
    }
    if (!listen_socket()) return 1;
    conns_.reserve(opts_.max_clients);
    fds_.reserve(opts_.max_clients + 1);

    int result = 0;
    while (!stop.load()) {
        clock::time_point now = clock::now();
        fds_.clear();
        const bool accepting = accept_paused_until_ <= now;
        fds_.push_back({listen_fd_, static_cast<short>(accepting ? POLLIN : 0), 0});
        for (const connection &c : conns_) fds_.push_back({c.fd, POLLIN, 0});
        const int ready = poll(fds_.data(), fds_.size(), poll_timeout_ms(now));
        if (ready < 0) {
            if (errno == EINTR) continue;
            say("poll failed: " + errno_text(errno));
            result = 1;
            break;
        }
        now = clock::now();
        // fds_[i + 1] belongs to conns_[i]: both were built together above
        // and nothing is added or removed until close_marked().
        const std::size_t polled = conns_.size();
        for (std::size_t i = 0; i < polled; ++i) {
            if ((fds_[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                read_frames(conns_[i], now);
            expire(conns_[i], now);
        }
        close_marked();
        if (accepting && (fds_[0].revents & POLLIN) != 0) accept_new(now);
    }
    const std::size_t open_at_stop = conns_.size();
    shut_down();
    say("stopped: " + std::to_string(requests_) + " requests (" + std::to_string(exceptions_) +
        " answered with an exception), " + std::to_string(accepted_) + " connections served, " +
        std::to_string(refused_) + " refused, " + std::to_string(open_at_stop) +
        " open at the stop");
    return result;
}

}  // namespace

std::string parse_listen(std::string_view text, options &opts) {
    plc::text::host_port at;
    if (std::string bad = plc::text::parse_host_port(text, plc::text::listener, &at); !bad.empty()) return bad;
    opts.host = std::move(at.host);
    opts.port = at.port;
    return "";
}

std::string check_options(const options &opts) {
    if (opts.host.empty()) return "no host to listen on";
    if (opts.max_clients < 1 || opts.max_clients > max_max_clients)
        return "the client limit must be from 1 to " + std::to_string(max_max_clients) + ", got " +
               std::to_string(opts.max_clients);
    if (opts.idle_timeout_ms < 1) return "the idle time-out must be at least 1 ms";
    if (opts.frame_timeout_ms < 1) return "the frame time-out must be at least 1 ms";
    if (opts.idle_timeout_ms > max_timeout_ms)
        return "the idle time-out must be at most " + std::to_string(max_timeout_ms) + " ms";
    if (opts.frame_timeout_ms > max_timeout_ms)
        return "the frame time-out must be at most " + std::to_string(max_timeout_ms) + " ms";
    return "";
}

uint64_t pointer_io::read(unsigned which) const noexcept {
    const struct cell &c = cells_[which];
    if (c.at == nullptr) return 0;  // a located variable the module left unbound
    const auto at = reinterpret_cast<uintptr_t>(c.at);
    auto load = [&]<class T>(T *) -> uint64_t {
        return std::atomic_ref<T>(*static_cast<T *>(c.at)).load(std::memory_order_relaxed);
    };
    if (at % c.size == 0) {
        switch (c.size) {
        case 1: return load(static_cast<uint8_t *>(nullptr));
        case 2: return load(static_cast<uint16_t *>(nullptr));
        case 4: return load(static_cast<uint32_t *>(nullptr));
        case 8: return load(static_cast<uint64_t *>(nullptr));
        default: break;
        }
    }
    uint64_t v = 0;
    auto *bytes = static_cast<uint8_t *>(c.at);
    for (unsigned i = 0; i < c.size && i < 8; ++i)
        v |= uint64_t{std::atomic_ref<uint8_t>(bytes[i]).load(std::memory_order_relaxed)} << (8 * i);
    return v;
}

void pointer_io::write(unsigned which, uint64_t value) noexcept {
    const struct cell &c = cells_[which];
    if (c.at == nullptr) return;
    const auto at = reinterpret_cast<uintptr_t>(c.at);
    auto store = [&]<class T>(T *) {
        std::atomic_ref<T>(*static_cast<T *>(c.at)).store(static_cast<T>(value), std::memory_order_relaxed);
    };
    if (at % c.size == 0) {
        switch (c.size) {
        case 1: return store(static_cast<uint8_t *>(nullptr));
        case 2: return store(static_cast<uint16_t *>(nullptr));
        case 4: return store(static_cast<uint32_t *>(nullptr));
        case 8: return store(static_cast<uint64_t *>(nullptr));
        default: break;
        }
    }
    auto *bytes = static_cast<uint8_t *>(c.at);
    for (unsigned i = 0; i < c.size && i < 8; ++i)
        std::atomic_ref<uint8_t>(bytes[i]).store(static_cast<uint8_t>(value >> (8 * i)),
                                                 std::memory_order_relaxed);
}

void exchange::replace(const address_map &map, io_image &io) {
    std::lock_guard lock(mutex_);
    map_ = &map;
    io_ = &io;
    ++generation_;
}

std::unique_lock<std::mutex> exchange::hold(held *out) {
    std::unique_lock lock(mutex_);
    *out = {map_, io_, generation_};
    return lock;
}

int serve(const options &opts, const address_map &map, io_image &io, std::atomic<bool> &stop,
          const log_sink &log) {
    exchange served(map, io);
    return serve(opts, served, stop, log);
}

int serve(const options &opts, exchange &served, std::atomic<bool> &stop, const log_sink &log) {
    try {
        server s(opts, served, log);
        return s.run(stop);
    } catch (const std::exception &e) {
        // Allocation (log lines, the connection table) or a throwing
        // `listening` callback; the server's destructor has closed every
        // socket by now.
        if (log) {
            try {
                log(std::string("modbus: stopped: ") + e.what());
            } catch (...) {
            }
        }
        return 1;
    } catch (...) {
        return 1;
    }
}

}  // namespace plc::modbus
