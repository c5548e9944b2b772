// session_link.cpp - host_link on plc-host's session (see session_link.h).
#include "session_link.h"

#include <algorithm>
#include <chrono>

namespace plc_host::opcua {

namespace {

// Cycles kept for a server thread that fell behind (a slow client's
// request): at a 1 ms tick, four seconds.
constexpr std::size_t max_queued = 4096;

// Wall-clock time rather than a steady clock, so the value counts from the system clock's epoch
// and can jump when that clock is set.
int64_t wall_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Log events the server has not taken yet beyond this many are dropped and
// counted: the server takes them every round of its loop.
constexpr std::size_t max_queued_logs = 10000;

// Keeps pointers, not copies: the module and the map must outlive the link or its switch to a
// swapped-in program.
session_link::session_link(const module &m, const variable_map &map, std::function<std::string()> watchdog_fault)
    : mod_(&m), map_(&map), watchdog_fault_(std::move(watchdog_fault)) {}

void session_link::prepare(session &s) {
    cycles_ = s.events().subscribe(events::k_cycle, [this](const events::body &b) { take(std::get<events::cycle>(b).s); });
    swaps_ = s.events().subscribe(events::k_swap, [this](const events::body &b) {
        const auto &e = std::get<events::swap>(b);
        if (e.mod != nullptr && e.map != nullptr) swapped(*e.mod, *e.map, e.cycle);
    });
    logs_ = std::make_shared<events::mailbox>(events::k_log, max_queued_logs);
    log_subscription_ = s.events().subscribe(logs_);
}

// Runs for each published cycle. The time stamp is taken before the lock, so waiting for the queue
// does not shift it.
void session_link::take(const sample &s) {
    cycle c{s, wall_now_ns()};
    std::lock_guard lock(queue_mutex_);
    if (s.cycle < first_cycle_) return;  // the old program's, by its map
    // A full queue gives up its oldest cycle: with 4096 waiting, the next one pushes out the first
    // and overflow_ grows by one. figures() reports that loss.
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
        // Swapping with an empty deque keeps the lock short however many cycles wait; moving them
        // into the vector happens after it is released.
        taken.swap(queue_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::map<uint32_t, raw_value> session_link::forces() const {
    return session_ ? session_->forces() : std::map<uint32_t, raw_value>{};
}

// A command carried out as the console's are, against this link's session.
// A write under a force is refused: a client's write must take effect or fail.
std::optional<reply> session_link::run(host_command &&c, const std::function<bool()> &cancel) const {
    // Without an attached session no command runs. carry_out() turns the empty result into a
    // refusal, while pause() and step() turn it into 0.
    if (session_ == nullptr) return std::nullopt;
    command_context ctx{*mod_, *map_, *session_};
    ctx.refuse_writes_under_force = true;
    if (cancel) ctx.cancel = cancel;
    return execute(c, ctx);
}

outcome session_link::carry_out(host_command &&c) const {
    const std::optional<reply> r = run(std::move(c));
    if (!r) return outcome::refused("the PLC is not running");
    if (r->ok()) return outcome::done();
    std::string why;
    // Joins the errors into one line, so "a" and "b" become "a; b"; a failed reply without error
    // texts falls back to its status name.
    for (const std::string &e : r->errors) why += (why.empty() ? "" : "; ") + e;
    return outcome::refused(why.empty() ? status_name(r->status) : why);
}

outcome session_link::write(const variable &v, const raw_value &value) {
    if (!v.located() || v.vtype.element == elem_string)
        return outcome::refused(v.label() + " is not a located variable of an elementary type");
    return carry_out({cmd::set{&v, value}, {}, "set " + v.name});
}

outcome session_link::force(const variable &v, const raw_value &value) {
    return carry_out({cmd::force{&v, value}, {}, "force " + v.name});
}

outcome session_link::release(const variable *v) {
    // A null v sends the command with an empty variable list.
    cmd::release r;
    if (v != nullptr) r.vars.push_back(v);
    return carry_out({std::move(r), {}, "release"});
}

uint64_t session_link::pause() {
    const std::optional<reply> r = run({cmd::pause{}, {}, "pause"});
    // 0 stands both for no session and for a reply that carries no cycle.
    return r && r->cycle ? *r->cycle : 0;
}

uint64_t session_link::step(uint64_t n, const std::function<bool()> &cancel) {
    const std::optional<reply> r = run({cmd::step{n}, {}, "step"}, cancel);
    return r && r->cycle ? *r->cycle : 0;
}

void session_link::resume() { (void)run({cmd::resume{}, {}, "resume"}); }

std::vector<log_entry> session_link::take_logs() {
    std::vector<log_entry> found;
    std::vector<events::body> taken;
    if (!logs_ || !logs_->take(&taken)) return found;
    found.reserve(taken.size());
    // std::get throws if the body holds another event, so this relies on the mailbox being made
    // for k_log alone.
    for (events::body &b : taken) found.push_back(std::move(std::get<events::log>(b).e));
    return found;
}

cycle_figures session_link::figures() const {
    cycle_figures f;
    {
        std::lock_guard lock(queue_mutex_);
        f.cycles = counters_.cycles;
        f.samples = counters_.samples;
        // Adds the losses of both stages: 3 dropped by the session's count and 2 pushed out of
        // this queue give 5.
        f.dropped = counters_.dropped + overflow_;
    }
    if (session_ != nullptr) f.paused = session_->paused();
    f.lost_logs = logs_ ? logs_->lost() : 0;
    // A module without cycle statistics leaves these figures at their defaults.
    if (mod_->has_cycle_statistics()) {
        plc_cycle_statistics st{};
        mod_->api().GetCycleStatistics(&st);
        f.overruns = st.overruns;
        f.execution_min_ns = st.execution.min_ns;
        f.execution_max_ns = st.execution.max_ns;
        f.execution_mean_ns = st.execution.mean_ns;
        f.latency_max_ns = st.wakeup_latency.max_ns;
    }
    if (watchdog_fault_) f.watchdog_fault = watchdog_fault_();
    return f;
}

void session_link::swapped(const module &m, const variable_map &map, uint64_t cycle) {
    program p{&m, &map, cycle, {}};
    // Built before either lock is taken, with one entry per variable in the order of map.all().
    // Without a session every entry is false.
    for (const variable &v : map.all()) p.traced.push_back(v.traceable() && session_ != nullptr && session_->traces(v));
    {
        std::lock_guard lock(queue_mutex_);
        // Purging and raising first_cycle_ share one lock, so no old cycle can slip in between.
        // For a swap at cycle 500, a queued 499 goes and 500 stays; a 499 arriving later is turned
        // away by take().
        std::erase_if(queue_, [&](const struct cycle &c) { return c.state.cycle < cycle; });
        first_cycle_ = cycle;
    }
    std::unique_lock lock(swap_mutex_);
    if (!serving_) {
        mod_ = &m;
        map_ = &map;
        return;
    }
    pending_ = std::move(p);
    // The server thread takes it at the start of its next round, which
    // comes within a base tick unless a request is in progress.
    swap_taken_.wait(lock, [this] { return !pending_ || !serving_; });
    if (pending_) {  // the server thread ended without it
        mod_ = &m;
        map_ = &map;
        pending_.reset();
    }
}

// Turning this off also wakes a swap still waiting in swapped(), which then installs the program
// itself instead of blocking forever.
void session_link::serving(bool on) {
    {
        std::lock_guard lock(swap_mutex_);
        serving_ = on;
    }
    swap_taken_.notify_all();
}

// Returns a copy and leaves pending_ set, so swapped() keeps waiting until swap_applied() clears
// it. A second call before that returns the same program again.
std::optional<session_link::program> session_link::take_swap() {
    std::lock_guard lock(swap_mutex_);
    if (!pending_) return std::nullopt;
    return *pending_;
}

// The pointers change and pending_ clears under one lock, so the woken swapped() returns only once
// the link acts on the new program.
void session_link::swap_applied(const program &p) {
    {
        std::lock_guard lock(swap_mutex_);
        mod_ = p.mod;
        map_ = p.map;
        pending_.reset();
    }
    swap_taken_.notify_all();
}

}  // namespace plc_host::opcua
