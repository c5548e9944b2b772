// modbus_server.cpp - the Modbus server beside the runner (modbus_server.h).
#include "modbus_server.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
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

std::vector<plc::modbus::pointer_io::cell> cells_of(const module &m, const modbus_variables &vars) {
    std::vector<plc::modbus::pointer_io::cell> c;
    for (const variable *v : vars.vars)
        c.push_back({m.io_byte(*v), static_cast<unsigned>(v->element().size)});
    return c;
}

std::vector<uint32_t> indices_of(const modbus_variables &vars) {
    std::vector<uint32_t> out;
    for (const variable *v : vars.vars) out.push_back(v->index);
    return out;
}

}  // namespace

modbus_variables located_variables(const variable_map &map) {
    modbus_variables out;
    for (const variable &v : map.all()) {
        if (!v.located()) continue;
        out.vars.push_back(&v);
        plc::modbus::location l{v.name, v.address, v.type, {}};
        // A subrange's bounds refuse a write outside them; bounds past the
        // range of int64_t leave the type's own range to do that.
        if (const auto &r = v.vtype.range) {
            auto to_int = [](const whole &w) -> std::optional<int64_t> {
                if (!w.negative && w.magnitude <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(w.magnitude);
                if (w.negative && w.magnitude <= uint64_t{1} << 63) return static_cast<int64_t>(0 - w.magnitude);
                return std::nullopt;
            };
            const auto lo = to_int(r->first), hi = to_int(r->second);
            if (lo && hi) l.range = std::pair<int64_t, int64_t>{*lo, *hi};
        }
        out.locations.push_back(std::move(l));
    }
    return out;
}

std::optional<plc::modbus::address_map> build_modbus_map(const modbus_variables &vars,
                                                         const plc::modbus::map_settings &settings,
                                                         std::string *error) {
    return plc::modbus::address_map::build(vars.locations, settings, error);
}

void force_table::publish(const std::map<uint32_t, raw_value> &forces) {
    std::lock_guard lock(mutex_);
    if (forces_ != forces) forces_ = forces;
}

bool force_table::find(uint32_t index, uint64_t *value) const {
    std::lock_guard lock(mutex_);
    auto it = forces_.find(index);
    if (it == forces_.end()) return false;
    *value = it->second.word();
    return true;
}

modbus_server::modbus_server(const plc::modbus::options &opts, const module &m,
                             const modbus_variables &vars, plc::modbus::address_map map)
    : mod_(&m),
      opts_(opts),
      program_(std::make_unique<served>(std::move(map), cells_of(m, vars), indices_of(vars), forces_, refusing_)),
      exchange_(program_->map, program_->io) {
    opts_.listening = [this](uint16_t) { listening(); };
}

modbus_server::~modbus_server() {
    swaps_.reset();
    stop();
}

void modbus_server::follow_swaps(event_stream &events) {
    swaps_ = events.subscribe(events::k_swap, [this](const events::body &b) {
        const auto &e = std::get<events::swap>(b);
        if (e.mod != nullptr && e.map != nullptr) swapped(*e.mod, *e.map);
    });
}

void modbus_server::swapped(const module &m, const variable_map &map) {
    modbus_variables vars = located_variables(map);
    const plc::modbus::map_settings settings = program_->map.settings();
    std::string error;
    std::optional<plc::modbus::address_map> built = build_modbus_map(vars, settings, &error);
    std::string said;
    if (!built) {
        // The old cells go with the old program: serving nothing is the
        // one answer that is not wrong.
        said = "the new program's located variables cannot be served, none is until the next change: " + error;
        vars = {};
        built = plc::modbus::address_map::build({}, settings, &error);
        if (!built) return;  // an empty map always builds
    }
    auto next = std::make_unique<served>(std::move(*built), cells_of(m, vars), indices_of(vars), forces_, refusing_);
    std::string gone;
    for (const plc::modbus::location &was : program_->map.locations()) {
        const bool kept = std::any_of(next->map.locations().begin(), next->map.locations().end(),
                                      [&](const plc::modbus::location &l) {
                                          return l.name == was.name && l.address == was.address;
                                      });
        if (!kept) gone += (gone.empty() ? "" : ", ") + was.name + " (" + was.address + ")";
    }
    // From here no request reads or writes the old cells.
    exchange_.replace(next->map, next->io);
    {
        std::lock_guard lock(module_mutex_);
        mod_ = &m;
    }
    program_ = std::move(next);
    if (said.empty())
        said = "serving the " + std::to_string(program_->map.locations().size()) +
               " located variables of the new program" + (gone.empty() ? "" : "; no longer served: " + gone);
    queued(said);
}

void modbus_server::queued(const std::string &text) {
    uint32_t tick = 0;
    {
        std::lock_guard lock(module_mutex_);
        tick = mod_->tick();
    }
    line l{steady::now(), tick, without_prefix(text)};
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
            const int rc = plc::modbus::serve(opts_, exchange_, stop_,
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

void modbus_server::attach(session &s) {
    s.add_force_listener([this](const std::map<uint32_t, raw_value> &forces) { forces_.publish(forces); });
    follow_swaps(s.events());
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
