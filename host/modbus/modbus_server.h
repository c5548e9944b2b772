// modbus_server.h - plc-host serve's Modbus TCP server (plc_modbus, serve.h)
// as a companion of the runner: it serves the module's I/O image on a thread
// of its own while run_scenario plays, and hands its log lines to the
// runner's reporter.
//
// Threads: the server thread runs plc::modbus::serve(), which owns every
// socket and libmodbus context; it shares with the owner's thread only the
// cells of the located variables (relaxed atomic accesses of their width, as
// the cycle thread does), the published forces (force_table), the stop flag,
// the map and cells it serves (through the exchange, which hands a new
// program's over between two requests), the module it stamps its lines with
// (under module_mutex_) and the queue of log lines (under mutex_). Everything
// else here is called from the owner's thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "module.h"
#include "runner.h"
#include "map.h"
#include "serve.h"
#include "session.h"
#include "variables.h"

namespace plc_host {

// The located variables of the map, as the Modbus address map takes them,
// in the map's index order: the i-th location is vars[i].
struct modbus_variables {
    std::vector<const variable *> vars;
    std::vector<plc::modbus::location> locations;
};
modbus_variables located_variables(const variable_map &map);

// Builds the address map of the map's located variables. On failure (an
// unmappable or overlapping location) returns nullopt with the reasons in
// *error.
std::optional<plc::modbus::address_map> build_modbus_map(const modbus_variables &vars,
                                                         const plc::modbus::map_settings &settings,
                                                         std::string *error);

// The forces the server sees, published by the session as each force is
// accepted or released (on whichever thread did it) and read by the server
// thread per request.
class force_table {
public:
    void publish(const std::map<uint32_t, raw_value> &forces);
    bool find(uint32_t index, uint64_t *value) const;

private:
    mutable std::mutex mutex_;
    std::map<uint32_t, raw_value> forces_;  // guarded by mutex_
};

class modbus_server final : public run_companion {
public:
    // `vars` and `map` from located_variables and build_modbus_map on the
    // variable map `m` was bound to; `opts` passed check_options. The server
    // starts in start().
    modbus_server(const plc::modbus::options &opts, const module &m, const modbus_variables &vars,
                  plc::modbus::address_map map);
    ~modbus_server() override;
    modbus_server(const modbus_server &) = delete;
    modbus_server &operator=(const modbus_server &) = delete;

    // Starts the server thread and waits until it listens; false with the
    // server's reason when it cannot.
    bool start(std::string *error) override;
    // Prints the log lines queued since the last call; false once (with
    // *error) when the server ended without being asked to.
    bool poll(reporter &out, const session &s, std::string *error) override;
    // Follows the session's forces from now on: a write to a variable is
    // refused from the moment its force is accepted. Follows its online
    // changes too (follow_swaps).
    void attach(session &s) override;
    // Serves the located variables of each program swapped in on `events`
    // from the swap on, keeping every client connected: a variable that has
    // gone is refused as an unmapped address, a new one is served. The
    // handler returns once the server thread has let go of the old cells.
    void follow_swaps(event_stream &events);
    // The same for one swap, on the thread that publishes it: `m` bound to
    // `map`, which replace the program served until now.
    void swapped(const module &m, const variable_map &map);
    // Asks the server to close everything and joins its thread.
    void stop() override;
    // From any thread: refuse every write with exception 4 (true) or serve
    // them again (false).
    void refuse_writes(bool refuse) { refusing_.store(refuse, std::memory_order_relaxed); }

private:
    enum class state { idle, starting, listening, ended };
    struct line {
        steady::time_point at;
        uint32_t tick = 0;
        std::string text;  // without the "modbus: " prefix
    };

    // The log sink and the listening callback, on the server thread.
    void queued(const std::string &text);
    void listening();

    // The module's cells, with what the debugger forces.
    class cells final : public plc::modbus::pointer_io {
    public:
        cells(std::vector<cell> c, std::vector<uint32_t> index, const force_table &f, const std::atomic<bool> &refusing)
            : pointer_io(std::move(c)), index_(std::move(index)), forces_(f), refusing_(refusing) {}
        bool forced(unsigned which, uint64_t *value) const noexcept override {
            return forces_.find(index_[which], value);
        }
        bool writes_refused() const noexcept override { return refusing_.load(std::memory_order_relaxed); }

    private:
        std::vector<uint32_t> index_;  // variable index by cell
        const force_table &forces_;
        const std::atomic<bool> &refusing_;
    };

    // What one program's located variables are served through.
    struct served {
        served(plc::modbus::address_map m, std::vector<plc::modbus::pointer_io::cell> c, std::vector<uint32_t> index,
               const force_table &f, const std::atomic<bool> &refusing)
            : map(std::move(m)), io(std::move(c), std::move(index), f, refusing) {}
        plc::modbus::address_map map;
        cells io;
    };

    // The module the lines are stamped with; the server thread reads its
    // tick under the lock, which a swap takes to replace it.
    std::mutex module_mutex_;
    const module *mod_;  // guarded by module_mutex_
    plc::modbus::options opts_;
    force_table forces_;
    std::atomic<bool> refusing_{false};  // declared before program_, which refers to it
    // Owner's thread; the server thread reaches it only through exchange_.
    std::unique_ptr<served> program_;
    plc::modbus::exchange exchange_;
    // Written by the owner (stop), read by the server thread's loop.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    bool asked_to_stop_ = false;    // owner's thread only
    bool failure_reported_ = false; // owner's thread only

    // Guarded by mutex_: the server thread appends lines and moves the state
    // on; the owner takes the lines and waits for the state.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<line> lines_;
    unsigned long long dropped_lines_ = 0;
    state state_ = state::idle;
    int result_ = 0;  // serve()'s result, once ended

    // Last: ended before anything a swap touches goes.
    events::subscription swaps_;
};

}  // namespace plc_host
