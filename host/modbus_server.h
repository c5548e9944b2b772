// modbus_server.h - plc-host serve's Modbus TCP server (plc_modbus, serve.h)
// as a companion of the runner: it serves the module's I/O image on a thread
// of its own while run_scenario plays, and hands its log lines to the
// runner's reporter.
//
// Threads: the server thread runs plc::modbus::serve(), which owns every
// socket and libmodbus context; it shares with the owner's thread only the
// I/O bytes (relaxed atomic byte accesses, as the cycle thread does), the
// stop flag and the queue of log lines (under mutex_). Everything else here
// is called from the owner's thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "module.h"
#include "runner.h"
#include "serve.h"
#include "session.h"
#include "variables.h"

namespace plc_host {

// The variables behind the Modbus mapping, in the order of plc::modbus's I/O
// image: %QX0.0..%QX1.1 (coils 0-9), then %IX0.0..%IX1.0 (coils 100-108,
// discrete inputs 0-8).
using modbus_variables = std::array<const variable *, plc::modbus::io_image_size>;

// Finds them in the map: each must be a located one-byte variable. On
// failure returns false with what is missing in *error.
bool find_modbus_variables(const variable_map &map, modbus_variables *out, std::string *error);

class modbus_server final : public run_companion {
public:
    // `vars` from find_modbus_variables on the map `m` was bound to; `opts`
    // passed check_options. The server starts in start().
    modbus_server(const plc::modbus::options &opts, const module &m, const modbus_variables &vars);
    ~modbus_server() override;
    modbus_server(const modbus_server &) = delete;
    modbus_server &operator=(const modbus_server &) = delete;

    // Starts the server thread and waits until it listens; false with the
    // server's reason when it cannot.
    bool start(std::string *error) override;
    // Prints the log lines queued since the last call; false once (with
    // *error) when the server ended without being asked to.
    bool poll(reporter &out, const session &s, std::string *error) override;
    // Asks the server to close everything and joins its thread.
    void stop() override;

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

    const module &mod_;
    plc::modbus::options opts_;
    plc::modbus::pointer_io io_;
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
};

}  // namespace plc_host
