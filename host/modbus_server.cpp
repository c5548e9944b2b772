// modbus_server.cpp - the Modbus server beside the runner (modbus_server.h).
#include "modbus_server.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace plc_host {

namespace {

// Lines kept for the owner between two polls. The owner polls every few
// milliseconds; only a stalled standard output lets the queue fill, and then
// the server must not grow it without bound: the excess is counted instead.
constexpr std::size_t kLineLimit = 10000;

const std::string kPrefix = "modbus: ";

std::string without_prefix(const std::string &text) {
    return text.rfind(kPrefix, 0) == 0 ? text.substr(kPrefix.size()) : text;
}

// %QX0.0..%QX0.7, %QX1.0, ...: bit `i` of a byte-numbered bit address.
std::string bit_address(char kind, unsigned i) {
    return std::string("%") + kind + "X" + std::to_string(i / 8) + "." + std::to_string(i % 8);
}

struct io_bytes {
    uint8_t *at[plc::modbus::io_image_size];
};

io_bytes bytes_of(const module &m, const modbus_variables &vars) {
    io_bytes b{};
    for (unsigned i = 0; i < plc::modbus::io_image_size; ++i) b.at[i] = m.io_byte(*vars[i]);
    return b;
}

}  // namespace

bool find_modbus_variables(const variable_map &map, modbus_variables *out, std::string *error) {
    using namespace plc::modbus;
    for (unsigned i = 0; i < io_image_size; ++i) {
        const std::string address =
            i < io_output_count ? bit_address('Q', i) : bit_address('I', i - io_output_count);
        const variable *v = map.find(address);
        if (v == nullptr || v->address != address || v->element().size != 1) {
            *error = "the Modbus mapping needs a located one-byte variable at " + address +
                     " (it serves %QX0.0-%QX1.1 and %IX0.0-%IX1.0), and the variable map has " +
                     (v == nullptr ? std::string("none") : v->label() + ", of type " + v->type);
            return false;
        }
        (*out)[i] = v;
    }
    return true;
}

modbus_server::modbus_server(const plc::modbus::options &opts, const module &m,
                             const modbus_variables &vars)
    : mod_(m), opts_(opts), io_(bytes_of(m, vars).at) {
    opts_.listening = [this](uint16_t) { listening(); };
}

modbus_server::~modbus_server() { stop(); }

void modbus_server::queued(const std::string &text) {
    line l{steady::now(), mod_.tick(), without_prefix(text)};
    {
        std::lock_guard lock(mutex_);
        if (lines_.size() < kLineLimit) lines_.push_back(std::move(l));
        else ++dropped_lines_;
    }
}

void modbus_server::listening() {
    {
        std::lock_guard lock(mutex_);
        state_ = state::listening;
    }
    changed_.notify_all();
}

bool modbus_server::start(std::string *error) {
    {
        std::lock_guard lock(mutex_);
        state_ = state::starting;
    }
    try {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "plc-modbus");  // for top -H and chrt -p
            const int rc = plc::modbus::serve(opts_, io_, stop_,
                                              [this](const std::string &text) { queued(text); });
            {
                std::lock_guard lock(mutex_);
                state_ = state::ended;
                result_ = rc;
            }
            changed_.notify_all();
        });
    } catch (const std::system_error &e) {
        *error = std::string("modbus: cannot start the server thread: ") + e.what();
        return false;
    }
    std::unique_lock lock(mutex_);
    // Resolving a host name may take the resolver's own time-outs; listening
    // on an address is immediate.
    changed_.wait(lock, [this] { return state_ != state::starting; });
    if (state_ == state::listening) return true;
    // serve() logged why as its last line; it is the error, not a log line.
    *error = kPrefix + (lines_.empty() ? "the server did not start" : lines_.back().text);
    lines_.clear();
    return false;
}

bool modbus_server::poll(reporter &out, const session &s, std::string *error) {
    std::deque<line> taken;
    unsigned long long dropped = 0;
    bool ended = false;
    int result = 0;
    {
        std::lock_guard lock(mutex_);
        taken.swap(lines_);
        dropped = std::exchange(dropped_lines_, 0);
        ended = state_ == state::ended;
        result = result_;
    }
    // Times on the session's clock: it started before the server, so a line
    // of the start (before the first cycle) shows as 0.
    const steady::time_point now = steady::now();
    const double elapsed = s.elapsed();
    for (const line &l : taken) {
        const double ago = std::chrono::duration<double>(now - l.at).count();
        out.modbus({std::max(0.0, elapsed - ago), l.tick, s.cycle_of_tick(l.tick)}, l.text);
    }
    if (dropped > 0)
        out.modbus({elapsed, s.tick(), s.cycle_of_tick(s.tick())},
                   std::to_string(dropped) + " log line(s) dropped: standard output did not keep up");
    if (!ended || failure_reported_ || (asked_to_stop_ && result == 0)) return true;
    failure_reported_ = true;
    *error = "modbus: the server stopped on an error (its log above says why)";
    return false;
}

void modbus_server::stop() {
    asked_to_stop_ = true;
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace plc_host
