// session_link.cpp - host_link on plc-host's session (see session_link.h).
#include "session_link.h"

#include <algorithm>
#include <chrono>

namespace plc_host::opcua {

namespace {

// Cycles kept for a server thread that fell behind (a slow client's
// request): at a 1 ms tick, four seconds.
constexpr std::size_t max_queued = 4096;

int64_t wall_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

session_link::session_link(const module &m, std::function<std::string()> watchdog_fault)
    : mod_(m), watchdog_fault_(std::move(watchdog_fault)) {}

void session_link::prepare(session &s) {
    s.add_sample_listener([this](const sample &smp) { take(smp); });
}

void session_link::take(const sample &s) {
    cycle c{s, wall_now_ns()};
    std::lock_guard lock(queue_mutex_);
    if (queue_.size() == max_queued) {
        queue_.pop_front();
        ++overflow_;
    }
    queue_.push_back(std::move(c));
}

void session_link::refresh(const session &s) {
    const session::counters c = s.stats();
    std::lock_guard lock(queue_mutex_);
    counters_ = c;
}

std::vector<cycle> session_link::take_cycles() {
    std::deque<cycle> taken;
    {
        std::lock_guard lock(queue_mutex_);
        taken.swap(queue_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::map<uint32_t, raw_value> session_link::forces() const {
    return session_ ? session_->forces() : std::map<uint32_t, raw_value>{};
}

outcome session_link::write(const variable &v, const raw_value &value) {
    if (session_ == nullptr) return outcome::refused("the PLC is not running");
    if (!v.located() || v.vtype.element == elem_string)
        return outcome::refused(v.label() + " is not a located variable of an elementary type");
    session_->set_byte(v, value);
    return outcome::done();
}

outcome session_link::force(const variable &v, const raw_value &value) {
    if (session_ == nullptr) return outcome::refused("the PLC is not running");
    std::string error;
    if (!session_->force(v, value, &error)) return outcome::refused(error);
    return outcome::done();
}

outcome session_link::release(const variable *v) {
    if (session_ == nullptr) return outcome::refused("the PLC is not running");
    std::string error;
    std::vector<const variable *> which;
    if (v != nullptr) which.push_back(v);
    if (!session_->release(which, &error)) return outcome::refused(error);
    return outcome::done();
}

uint64_t session_link::pause() { return session_ ? session_->pause() : 0; }
uint64_t session_link::step(uint64_t n, const std::function<bool()> &cancel) {
    return session_ ? session_->step(n, cancel) : 0;
}
void session_link::resume() {
    if (session_) session_->resume();
}

std::vector<log_entry> session_link::take_logs() {
    const module_api &api = mod_.api();
    std::vector<log_entry> found;
    if (api.GetLogCount == nullptr || api.GetLogMessage == nullptr) return found;
    std::vector<char> buffer(LOG_BUFFER_SIZE);
    // At most this many records fit in a ring: older indices are gone.
    constexpr uint32_t max_in_ring = LOG_BUFFER_SIZE / 20;
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        const uint32_t count = api.GetLogCount(level);
        uint32_t &next = log_next_[level];
        if (count < next) next = 0;  // the numbering was restarted
        if (count - next > max_in_ring) {
            lost_logs_ += count - max_in_ring - next;
            next = count - max_in_ring;
        }
        for (; next != count; ++next) {
            uint32_t tick = 0, sec = 0, nsec = UINT32_MAX;
            const uint32_t size = api.GetLogMessage(level, next, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                                    &tick, &sec, &nsec);
            if (size == 0 && nsec == UINT32_MAX) {
                // Still being written (the newest): try again next time.
                // Overwritten (older): skip it.
                if (next + 1 == count) break;
                ++lost_logs_;
                continue;
            }
            log_entry e;
            e.level = level;
            e.index = next;
            e.tick = tick;
            e.sec = sec;
            e.nsec = nsec;
            std::size_t n = std::min<std::size_t>(size, buffer.size());
            while (n > 0 && buffer[n - 1] == '\0') --n;
            e.text.assign(buffer.data(), n);
            found.push_back(std::move(e));
        }
    }
    return found;
}

cycle_figures session_link::figures() const {
    cycle_figures f;
    {
        std::lock_guard lock(queue_mutex_);
        f.cycles = counters_.cycles;
        f.samples = counters_.samples;
        f.dropped = counters_.dropped + overflow_;
    }
    if (session_ != nullptr) f.paused = session_->paused();
    f.lost_logs = lost_logs_;
    if (mod_.has_cycle_statistics()) {
        plc_cycle_statistics st{};
        mod_.api().GetCycleStatistics(&st);
        f.overruns = st.overruns;
        f.execution_min_ns = st.execution.min_ns;
        f.execution_max_ns = st.execution.max_ns;
        f.execution_mean_ns = st.execution.mean_ns;
        f.latency_max_ns = st.wakeup_latency.max_ns;
    }
    if (watchdog_fault_) f.watchdog_fault = watchdog_fault_();
    return f;
}

}  // namespace plc_host::opcua
