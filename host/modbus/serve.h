// serve.h - a Modbus TCP server for the PLC's located variables.
//
// The address map (map.h) ties coils, discrete inputs, input registers and
// holding registers to the located variables of the module; for the module
// of this build that is
//   coils 0-9           var0..var9   %QX0.0..%QX1.1  read / write
//   coils 100-108       var10..var18 %IX0.0..%IX1.0  read / write
//   discrete inputs 0-8 var10..var18 %IX0.0..%IX1.0  read only
//
// Function codes 1, 2, 3, 4 (reads), 5, 6, 15, 16 (writes) and 23 (write
// and read registers) are served; every other code gets the
// illegal-function exception, every address outside the map the
// illegal-data-address exception. Any unit id is answered (and echoed): the
// server is one device.
//
// Modbus has no authentication: whoever reaches the port can read and write
// the I/O image. The server listens on 127.0.0.1 unless told otherwise.
//
// Threads: serve() runs on the calling thread and does all its work there:
// that thread owns the listening socket, every connection and every libmodbus
// context, none of which is ever touched by another thread. The only data it
// shares are the cells of the image (through io_image, which must make each
// access race-free against the PLC's cycle thread), the exchange that hands
// it a new map and image, and the stop flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "map.h"
#include "protocol.h"

namespace plc::modbus {

// The cells of the located variables, as the server reads and writes them,
// by their index in the map's location list. Values are the cell's bytes,
// little-endian, in the low bytes of a 64-bit word. serve() calls these only
// from its own thread, with a cell the map has.
class io_image {
public:
    virtual ~io_image() = default;
    virtual uint64_t read(unsigned cell) const noexcept = 0;
    virtual void write(unsigned cell, uint64_t value) noexcept = 0;
    // True, with the value the program sees in *value, while the debugger
    // forces the cell's variable: a read answers that value and a write is
    // refused (exception_server_device_failure).
    virtual bool forced(unsigned cell, uint64_t *value) const noexcept {
        (void)cell;
        (void)value;
        return false;
    }
    // True while every write is refused (exception_server_device_failure),
    // such as while a watchdog holds the PLC in its safe state. Reads go on.
    virtual bool writes_refused() const noexcept { return false; }
};

// io_image over the cells' addresses in a loaded module, each of the size
// the map gives it (1, 2, 4 or 8 bytes). The cells are shared with the cycle
// thread without a lock: each access is one relaxed atomic access of the
// cell's width when the cell is aligned to it (so a reader never sees half
// of an old value), byte by byte otherwise. A cell without an address reads
// 0 and takes no write.
class pointer_io : public io_image {
public:
    struct cell {
        void *at = nullptr;
        unsigned size = 1;
    };
    explicit pointer_io(std::vector<cell> cells) noexcept : cells_(std::move(cells)) {}
    uint64_t read(unsigned cell) const noexcept override;
    void write(unsigned cell, uint64_t value) noexcept override;

private:
    std::vector<cell> cells_;
};

inline constexpr uint16_t default_port = 1502;
inline constexpr unsigned default_max_clients = 64;
inline constexpr unsigned max_max_clients = 1024;
inline constexpr unsigned default_idle_timeout_ms = 60000;
inline constexpr unsigned default_frame_timeout_ms = 2000;
// A day: a longer time-out is a typo, and it keeps milliseconds well inside
// the poll() time-outs the server computes from it.
inline constexpr unsigned max_timeout_ms = 86400000;

// What a running server has done, for a status page or /metrics: written
// by serve()'s thread, read by any thread at any time (relaxed atomics, each
// figure on its own).
struct counters {
    std::atomic<unsigned> clients{0};              // connected now
    std::atomic<unsigned long long> connections{0};// accepted since the start
    std::atomic<unsigned long long> requests[256] = {};   // by function code
    std::atomic<unsigned long long> exceptions[256] = {}; // answered with an exception, by function code
};

struct options {
    // Address to listen on: an IPv4 or IPv6 literal or a host name.
    std::string host = "127.0.0.1";
    // 0 picks any free port; `listening` is told which.
    uint16_t port = default_port;
    // Connections served at once (1..max_max_clients); one more is accepted
    // and closed at once, so that it sees a refusal instead of hanging.
    unsigned max_clients = default_max_clients;
    // A connection that sends no frame for this long is closed (>= 1).
    unsigned idle_timeout_ms = default_idle_timeout_ms;
    // A connection that starts a frame and does not complete it within this
    // long is closed (>= 1), so a stalled client cannot hold its slot.
    unsigned frame_timeout_ms = default_frame_timeout_ms;
    // Called once on serve()'s thread when the socket listens, with the port.
    std::function<void(uint16_t port)> listening;
    // Where serve() counts what it does; none: it counts for its log only.
    counters *figures = nullptr;
};

// One line of the server's log, without a newline. Called on serve()'s thread.
using log_sink = std::function<void(const std::string &line)>;

// Parses "HOST:PORT" into opts.host and opts.port ("[::1]:1502" for an IPv6
// literal). Returns "" on success, else what is wrong; opts is then unchanged.
std::string parse_listen(std::string_view text, options &opts);

// Checks the options; "" when they are valid, else what is wrong.
std::string check_options(const options &opts);

// What serve() serves, which another thread may replace while it runs (a
// program changed online brings its own map and cells): serve() takes the
// pair at the start of each request and holds it to the end of that request,
// so a request is answered wholly by one map, and replace() returns once
// serve() has let go of the former pair (at most one request later): the
// caller may then free the old map and cells.
class exchange {
public:
    exchange(const address_map &map, io_image &io) : map_(&map), io_(&io) {}
    // Any thread but serve()'s own.
    void replace(const address_map &map, io_image &io);

    // serve()'s side: the current pair, held until the lock is released.
    struct held {
        const address_map *map;
        io_image *io;
        uint64_t generation;  // changes with every replace()
    };
    std::unique_lock<std::mutex> hold(held *out);

private:
    std::mutex mutex_;
    const address_map *map_;  // guarded by mutex_, as are the two below
    io_image *io_;
    uint64_t generation_ = 0;
};

// Serves the cells of `io` through `map` until `stop` becomes true (checked
// at least every 100 ms), then closes every connection and the listening
// socket and returns 0. Returns 1 at once, having logged the reason, when the
// options are invalid or the socket cannot listen. Never throws.
int serve(const options &opts, const address_map &map, io_image &io, std::atomic<bool> &stop,
          const log_sink &log);
// The same over what `served` holds at each request: a map replaced while
// the server runs keeps every client connected, and an address the new map
// lacks is answered with the illegal-data-address exception from then on.
int serve(const options &opts, exchange &served, std::atomic<bool> &stop, const log_sink &log);

}  // namespace plc::modbus
