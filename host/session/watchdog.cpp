// watchdog.cpp - see watchdog.h.
#include "watchdog.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace plc_host {

namespace {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

std::string ms(int64_t ns) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f ms", static_cast<double>(ns) / 1e6);
    return b;
}

// What a host can see of the cycles: begun, finished and the longest
// execution, exactly from the module's statistics when it keeps them.
struct observed {
    uint64_t begun = 0, finished = 0;
    int64_t longest = -1;
    bool exact = false;
};

observed look(const module &m, session &s) {
    observed o;
    if (m.has_cycle_statistics()) {
        plc_cycle_statistics st{};
        m.api().GetCycleStatistics(&st);
        o.begun = st.cycles;
        o.finished = st.execution.count;
        o.longest = st.execution.max_ns;
        o.exact = true;
        return o;
    }
    o.begun = s.cycles_run();
    std::optional<sample> last = s.latest();
    o.finished = last ? last->cycle : 0;
    return o;
}

// Time after a fault that ends the run within which a stuck cycle must come
// back for the PLC to be stopped cleanly.
constexpr auto kStuckGrace = std::chrono::seconds(2);

}  // namespace

std::string parse_watchdog_time(const std::string &text, uint64_t *ns) {
    const std::string bad = "expected a time such as 100ms or 2s (at least 1 ms, at most 1 hour), found \"" + text + "\"";
    std::size_t at = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    uint64_t n = 0;
    if (at == 0 || std::from_chars(text.data(), text.data() + at, n).ec != std::errc() || n > 3600000) return bad;
    std::string unit = text.substr(at);
    unit.erase(0, unit.find_first_not_of(' '));
    uint64_t scale = 0;
    if (unit.empty() || unit == "ms") scale = 1000000;
    else if (unit == "s") scale = 1000000000;
    else return bad;
    const uint64_t v = n * scale;
    if (v < 1000000 || v > 3600ull * 1000000000ull) return bad;
    *ns = v;
    return "";
}

watchdog_judge::verdict watchdog_judge::observe(int64_t now, uint64_t begun, uint64_t finished, int64_t longest,
                                                bool paused) {
    verdict ok;
    if (!seen_ || begun < begun_ || finished < finished_) {
        // The first look, or counters that restarted (a statistics reset):
        // what they say from here on is measured from now.
        const bool first = !seen_;
        seen_ = true;
        begun_ = begun;
        finished_ = finished;
        begun_at_ = finished_at_ = now;
        if (first || longest >= 0) longest_ = longest;
        return ok;
    }
    if (finished != finished_) {
        finished_ = finished;
        finished_at_ = now;
        started_ = true;
    }
    if (begun != begun_) {
        begun_ = begun;
        begun_at_ = now;
    }
    if (longest >= 0 && longest != longest_) {
        longest_ = longest;
        if (longest > limit_) return {kind::overrun, finished, longest, true};
    }
    // A cycle in progress is judged by how long it runs, not by the time
    // since the one before it ended, which includes the wait for its tick.
    if (begun > finished) {
        if (now - begun_at_ > limit_) return {kind::overrun, begun, now - begun_at_};
        finished_at_ = std::max(finished_at_, begun_at_);
        return ok;
    }
    if (paused) finished_at_ = now;
    else if (started_ && now - finished_at_ > limit_) return {kind::stalled, finished, now - finished_at_};
    return ok;
}

task_watchdog::task_watchdog(const watchdog_settings &settings, const module &m, std::function<void(bool)> safe)
    : settings_(settings), mod_(m), safe_(std::move(safe)) {}

task_watchdog::~task_watchdog() { stop(); }

bool task_watchdog::start(std::string *error) {
    if (session_ == nullptr) {
        *error = "watchdog: no session to watch";
        return false;
    }
    {
        std::lock_guard lock(wake_mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void task_watchdog::stop() {
    {
        std::lock_guard lock(wake_mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // A run that stops while a fault holds (with recover, a cycle that never
    // came back): stopping the PLC would wait for that cycle for ever.
    if (active_.load() && !tripped_.load()) leave_if_stuck(finished_at_fault_.load());
}

bool task_watchdog::poll(reporter &out, const session &, std::string *error) {
    // Each fault, and its end, once on the run's event stream.
    const status now = current();
    const bool new_fault = now.faults != published_faults_;
    if (new_fault) out.watchdog(true, now.reason);
    // A fault that began and ended between two polls is published as both.
    if (!now.active && (published_active_ || new_fault)) out.watchdog(false, "");
    published_faults_ = now.faults;
    published_active_ = now.active;
    if (!tripped_.load() || reported_) return true;
    reported_ = true;
    *error = "the task watchdog ends the run (status 3): " + current().reason;
    return false;
}

task_watchdog::status task_watchdog::current() const {
    status s;
    s.active = active_.load();
    s.faults = faults_.load();
    std::lock_guard lock(reason_mutex_);
    s.reason = reason_;
    return s;
}

void task_watchdog::run() {
    const int64_t limit = static_cast<int64_t>(settings_.limit_ns);
    const auto every = std::chrono::nanoseconds(std::clamp<int64_t>(limit / 10, 1000000, 50000000));
    watchdog_judge judge(limit);
    std::unique_lock lock(wake_mutex_);
    while (!stopping_) {
        lock.unlock();
        const observed o = look(mod_, *session_);
        // Without the statistics a dropped sample looks like a cycle in
        // progress; while paused that could last, so only exact counts are
        // judged then.
        const bool paused = session_->paused() || session_->timer_held();
        watchdog_judge::verdict v =
            judge.observe(now_ns(), o.begun, o.finished, o.longest, paused);
        if (!o.exact && paused && v.what == watchdog_judge::kind::overrun) v = {};
        if (v.what != watchdog_judge::kind::ok && !active_.load()) {
            finished_at_fault_.store(o.finished);
            fault(v);
            if (!settings_.recover) {
                leave_if_stuck(o.finished);
                return;
            }
        } else if (v.what == watchdog_judge::kind::ok && active_.load() && o.finished > finished_at_fault_.load()) {
            clear();
        }
        lock.lock();
        wake_.wait_for(lock, every, [this] { return stopping_; });
    }
}

void task_watchdog::fault(const watchdog_judge::verdict &v) {
    const std::string limit = ms(static_cast<int64_t>(settings_.limit_ns));
    std::string text;
    if (v.what == watchdog_judge::kind::overrun && v.ended) {
        text = "watchdog: a cycle ran for " + ms(v.for_ns) + ", longer than the limit of " + limit +
               " (it finished before cycle " + std::to_string(session_->cycles_run() + 1) + ")";
    } else if (v.what == watchdog_judge::kind::overrun) {
        const uint64_t cycle = session_->cycles_run();
        text = "watchdog: cycle " + std::to_string(cycle) + " has run for " + ms(v.for_ns) +
               ", longer than the limit of " + limit;
    } else {
        std::optional<sample> last = session_->latest();
        text = "watchdog: no cycle has finished for " + ms(v.for_ns) + " (the limit is " + limit + ")" +
               (last ? "; the last was cycle " + std::to_string(last->cycle) : std::string());
    }
    text += settings_.recover ? "; the I/O is held in its safe state until a cycle finishes"
                              : "; the I/O is in its safe state and plc-host stops with status 3";
    {
        std::lock_guard lock(reason_mutex_);
        reason_ = text;
    }
    faults_.fetch_add(1);
    active_.store(true);
    // The safe state first: it is what protects the machine.
    if (safe_) safe_(true);
    session_->log(0, text);
    if (!settings_.recover) tripped_.store(true);
}

void task_watchdog::clear() {
    if (safe_) safe_(false);
    active_.store(false);
    session_->log(1, "watchdog: cycle " + std::to_string(session_->cycles_run()) +
                         " finished; the fault is cleared and the I/O leaves its safe state");
}

void task_watchdog::leave_if_stuck(uint64_t finished_at_fault) {
    // The owner ends the run when it next polls; stopping the PLC waits for
    // the cycle thread, which a cycle that never returns keeps for ever.
    const auto until = steady::now() + kStuckGrace;
    while (steady::now() < until) {
        if (look(mod_, *session_).finished > finished_at_fault) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr,
                 "plc-host: watchdog: the cycle has not come back %lld s after the %s; plc-host exits with "
                 "status 3 without stopping the PLC\n",
                 static_cast<long long>(kStuckGrace.count()), tripped_.load() ? "fault" : "stop");
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(exit_watchdog);
}

}  // namespace plc_host
